// The flag parser over arbitrary argument vectors, checked against a model of the parse rules.
//
// Input: the first byte picks a flag table, the rest is the argument list with the arguments
// separated by NUL bytes (a real argument cannot hold one).
//
// Properties:
//   - the outcome is one of the three, and the parse is deterministic;
//   - an error message has one of the three forms, naming the argument or the flag as typed;
//   - `rest` never exceeds the argument count; when the run goes on it points at the argument
//     that stopped the parse, or just after a consumed "--";
//   - outcome, message, `rest` and every stored value agree with the model below;
//   - nothing is read beyond the arguments (the span and string views are bounds-checked in
//     this build, and the argument vector has no spare capacity for ASan to miss).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/flag/flag.h"
#include "property.h"

namespace {

struct Table {
  std::vector<std::string> names;
};

// Kindler's table, an empty one, one that declares "h" itself, and one with two flags.
const Table kTables[] = {{{"help"}}, {{}}, {{"h", "v"}}, {{"help", "x"}}};

struct Outcome {
  flag::Outcome outcome;
  std::string message;
  std::size_t rest;
  std::map<std::string, std::string> values;  // flags that were set, by name

  bool operator==(const Outcome&) const = default;
};

// The parse rules, written out step by step with no shortcut shared with the product.
Outcome Model(const Table& table, const std::vector<std::string>& args) {
  Outcome result{flag::Outcome::kContinue, {}, 0, {}};
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) {
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = s.substr(dashes);
    if (name[0] == '-' || name[0] == '=') {
      result.outcome = flag::Outcome::kError;
      result.message = "bad flag syntax: " + s;
      result.rest = i;
      return result;
    }
    ++i;
    std::optional<std::string> inline_value;
    if (const std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    bool declared = false;
    for (const std::string& n : table.names) declared = declared || n == name;
    if (!declared) {
      result.rest = i;
      if (name == "help" || name == "h") {
        result.outcome = flag::Outcome::kHelp;
      } else {
        result.outcome = flag::Outcome::kError;
        result.message = "flag provided but not defined: -" + name;
      }
      return result;
    }
    if (!inline_value) {
      if (i == args.size()) {
        result.outcome = flag::Outcome::kError;
        result.message = "flag needs an argument: -" + name;
        result.rest = i;
        return result;
      }
      inline_value = args[i++];
    }
    result.values[name] = *inline_value;
  }
  result.rest = i;
  return result;
}

// A value still showing this very array was never set; one set to the same text points elsewhere.
constexpr char kDefault[] = "default";

Outcome RunParser(const Table& table, const std::vector<std::string>& args) {
  std::vector<flag::StringValue> values(table.names.size(), flag::StringValue(kDefault));
  std::vector<flag::Flag> flags;
  flags.reserve(table.names.size());
  for (std::size_t i = 0; i < table.names.size(); ++i) {
    flags.push_back({table.names[i], "usage", &values[i]});
  }
  const flag::ParseResult parsed = flag::Parse(flags, args);
  Outcome result{parsed.outcome, parsed.message, parsed.rest, {}};
  for (std::size_t i = 0; i < table.names.size(); ++i) {
    if (values[i].value().data() != kDefault) {
      result.values[table.names[i]] = std::string(values[i].value());
    }
  }
  return result;
}

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string Show(const std::vector<std::string>& args) {
  std::string shown;
  for (const std::string& a : args) shown += common::Quote(a) + " ";
  return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Table& table = kTables[data[0] % std::size(kTables)];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> pieces;
  if (!rest.empty()) {
    std::size_t start = 0;
    while (true) {
      const std::size_t nul = rest.find('\0', start);
      pieces.emplace_back(rest.substr(start, nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }
  // Built at its exact size, so a read one past the last argument leaves the allocation.
  const std::vector<std::string> args(pieces.begin(), pieces.end());

  const Outcome got = RunParser(table, args);
  const std::string shown = Show(args);

  CHECK_PROPERTY(got.outcome == flag::Outcome::kContinue || got.outcome == flag::Outcome::kHelp ||
                     got.outcome == flag::Outcome::kError,
                 {"args", shown});
  CHECK_PROPERTY(got.rest <= args.size(), {"args", shown});
  if (got.outcome == flag::Outcome::kError) {
    const std::string& m = got.message;
    const bool bad_syntax = StartsWith(m, "bad flag syntax: -");
    const bool undefined = StartsWith(m, "flag provided but not defined: -");
    const bool needs_argument = StartsWith(m, "flag needs an argument: -");
    CHECK_PROPERTY(bad_syntax || undefined || needs_argument, {"args", shown}, {"message", m});
    // A bad syntax names an argument exactly as typed.
    if (bad_syntax) {
      bool typed = false;
      for (const std::string& a : args) typed = typed || m == "bad flag syntax: " + a;
      CHECK_PROPERTY(typed, {"args", shown}, {"message", m});
    }
    // A missing argument can only be for a declared flag.
    if (needs_argument) {
      bool declared = false;
      for (const std::string& n : table.names) declared = declared || m == "flag needs an argument: -" + n;
      CHECK_PROPERTY(declared, {"args", shown}, {"message", m});
    }
  } else {
    CHECK_PROPERTY(got.message.empty(), {"args", shown}, {"message", got.message});
  }
  if (got.outcome == flag::Outcome::kContinue && got.rest < args.size()) {
    const std::string& stop = args[got.rest];
    const bool after_double_dash = got.rest > 0 && args[got.rest - 1] == "--";
    CHECK_PROPERTY(stop.size() < 2 || stop[0] != '-' || after_double_dash, {"args", shown});
  }

  const Outcome again = RunParser(table, args);
  CHECK_PROPERTY(again == got, {"args", shown}, {"first message", got.message}, {"second message", again.message});

  const Outcome expected = Model(table, args);
  CHECK_PROPERTY(got.outcome == expected.outcome, {"args", shown}, {"message", got.message},
                 {"model message", expected.message});
  CHECK_PROPERTY(got.message == expected.message, {"args", shown}, {"message", got.message},
                 {"model message", expected.message});
  CHECK_PROPERTY(got.outcome != flag::Outcome::kContinue || got.rest == expected.rest, {"args", shown});
  CHECK_PROPERTY(got.values == expected.values, {"args", shown});

  // The usage block never depends on the parse, and always opens with the program name.
  std::vector<flag::StringValue> values(table.names.size(), flag::StringValue(kDefault));
  std::vector<flag::Flag> flags;
  flags.reserve(table.names.size());
  for (std::size_t i = 0; i < table.names.size(); ++i) flags.push_back({table.names[i], "usage", &values[i]});
  const std::string usage = flag::Usage(args.empty() ? "prog" : args[0], flags);
  CHECK_PROPERTY(StartsWith(usage, "Usage of " + (args.empty() ? std::string("prog") : args[0]) + ":\n"),
                 {"usage", usage});
  return 0;
}
