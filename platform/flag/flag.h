// Command-line flags in the single-dash style: -name value, -name=value, --name value,
// --name=value. Parsing stops at the first argument that is not a flag (a word, or a lone "-")
// and after a "--", which is consumed.
//
// A flag table is a list of `Flag`s, each naming a `Value` that stores what the command line
// gives. The parse itself prints nothing: it returns whether the run goes on, a help request
// (-h or -help when no such flag is declared) or an error message. ParseOrExit is the usual
// front door for a program: it prints to standard error and exits, 0 after a help request and
// 2 after an error.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace flag {

// What a kind of flag value must provide. One implementation per kind; only strings exist so
// far, and a new kind is a new implementation, with no change to the parser or the usage text.
class Value {
 public:
  // The word the usage text shows after the flag's name: "string".
  virtual std::string_view KindWord() const = 0;
  // Stores the text given on the command line, or says why it is not a valid value.
  virtual common::Error Set(std::string_view text) = 0;
  // The default as the usage text shows it, or nothing when the default is the kind's zero value
  // and is not worth showing.
  virtual std::optional<std::string> DefaultText() const = 0;

 protected:
  ~Value() = default;
};

// A string value: the default until the command line sets it, then the last text given.
// Constant-initialisable, so a program's flag table costs nothing before main.
class StringValue final : public Value {
 public:
  constexpr explicit StringValue(std::string_view default_value) : default_(default_value) {}

  std::string_view value() const { return set_ ? std::string_view(*set_) : default_; }

  std::string_view KindWord() const override { return "string"; }
  common::Error Set(std::string_view text) override;
  std::optional<std::string> DefaultText() const override;  // the default in %q form

 private:
  std::string_view default_;
  std::optional<std::string> set_;
};

struct Flag {
  std::string_view name;   // without the dash: "help"
  std::string_view usage;  // one line of text for the usage block
  Value* value;
};

enum class Outcome {
  kContinue,  // the flags are parsed; the program goes on
  kHelp,      // -h or -help was asked for and no such flag is declared
  kError,     // `message` says what was wrong
};

struct ParseResult {
  Outcome outcome = Outcome::kContinue;
  std::string message;   // for kError: "flag provided but not defined: -x"
  std::size_t rest = 0;  // index into the arguments of the first one left unparsed
};

// Parses `arguments` (the command line without the program name) against `flags`, storing
// values as it goes. Values set before an error stay set.
ParseResult Parse(std::span<const Flag> flags, std::span<const std::string> arguments);

// The usage block: "Usage of <program>:" and two lines per flag, in name order.
std::string Usage(std::string_view program, std::span<const Flag> flags);

// Parses `command_line` (program name first, as invoked; must not be empty) and returns the
// index into it of the first argument left unparsed. After a help request it writes the usage
// block to standard error and exits with status 0; after an error it writes the message, a
// newline and the usage block and exits with status 2.
std::size_t ParseOrExit(std::span<const Flag> flags, std::span<const std::string> command_line);

}  // namespace flag
