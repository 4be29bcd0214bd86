/*
 * Matches a command line against a table of flags and renders that table as usage text. Parse
 * walks the arguments with one index, looks up each name with Find and passes the text to the
 * flag's Value, which stores it. Its result carries only the outcome, so callers read the values
 * from their own Value objects. ParseOrExit turns that outcome into an index or an exit.
 */
#include "platform/flag/flag.h"

#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "common/print.h"
#include "common/quote.h"

namespace flag {
namespace {

const Flag* Find(std::span<const Flag> flags, std::string_view name) {
  for (const Flag& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

ParseResult Fail(std::string message, std::size_t rest) { return {Outcome::kError, std::move(message), rest}; }

}  // namespace

common::Error StringValue::Set(std::string_view text) {
  // Makes an owned copy, so the value outlives the argument text, while default_ remains a view
  // whose characters must stay alive.
  set_.emplace(text);
  return {};
}

std::optional<std::string> StringValue::DefaultText() const {
  // Reads default_, not set_, so usage text printed after a partial parse still shows the original
  // default.
  if (default_.empty()) return std::nullopt;
  return common::Quote(default_);
}

ParseResult Parse(std::span<const Flag> flags, std::span<const std::string> arguments) {
  std::size_t next = 0;
  while (next < arguments.size()) {
    const std::string& arg = arguments[next];
    // A lone "-" is an operand (conventionally standard input), not a flag.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name = arg;
    name.remove_prefix(1);
    if (name[0] == '-') {
      if (name.size() == 1) {  // "--" ends the flags and is itself consumed
        ++next;
        break;
      }
      name.remove_prefix(1);
    }
    // At least one character is left here, as a bare "--" was handled above. "---x" and "-=x" fail
    // with `next` still on the offending argument; later errors return an index past the flag.
    if (name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg, next);
    ++next;

    // The first '=' splits off an inline value; it cannot be at position 0 (checked above).
    std::optional<std::string_view> inline_value;
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      // Only the first '=' counts: "-name=a=b" gives "a=b", and "-name=" gives an empty value
      // without taking the next argument.
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Flag* found = Find(flags, name);
    if (found == nullptr) {
      // Reached only when the table lacks the name, so a declared "help" is an ordinary flag that
      // needs a value.
      if (name == "help" || name == "h") return {Outcome::kHelp, {}, next};
      return Fail("flag provided but not defined: -" + std::string(name), next);
    }
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else if (next < arguments.size()) {
      // The next argument is the value whatever it looks like, even "-x".
      value = arguments[next++];
    } else {
      return Fail("flag needs an argument: -" + std::string(name), next);
    }
    if (common::Error error = found->value->Set(value)) {
      return Fail("invalid value " + common::Quote(value) + " for flag -" + std::string(name) + ": " + error.message(),
                  next);
    }
  }
  return {Outcome::kContinue, {}, next};
}

std::string Usage(std::string_view program, std::span<const Flag> flags) {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags.size());
  for (const Flag& f : flags) sorted.push_back(&f);
  // Sorts pointers, leaving the caller's table in its own order.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string text = "Usage of ";
  text += program;
  text += ":\n";
  for (const Flag* f : sorted) {
    text += "  -";
    text += f->name;
    if (const std::string_view kind = f->value->KindWord(); !kind.empty()) {
      text += ' ';
      text += kind;
    }
    text += "\n    \t";
    text += f->usage;
    if (const std::optional<std::string> default_text = f->value->DefaultText()) {
      text += " (default ";
      text += *default_text;
      text += ')';
    }
    text += '\n';
  }
  return text;
}

std::size_t ParseOrExit(std::span<const Flag> flags, std::span<const std::string> command_line) {
  // Parse counts from after the program name, hence the + 1 on return: for "p -n v x" with -n
  // declared, rest is 2 and the result 3.
  const ParseResult result = Parse(flags, command_line.subspan(1));
  switch (result.outcome) {
    case Outcome::kContinue: return result.rest + 1;
    // exit does not return, so this case cannot fall into the next.
    case Outcome::kHelp: common::WriteStderr(Usage(command_line[0], flags)); exit(0);
    case Outcome::kError: common::WriteStderr(result.message + "\n" + Usage(command_line[0], flags)); exit(2);
  }
  return result.rest + 1;
}

}  // namespace flag
