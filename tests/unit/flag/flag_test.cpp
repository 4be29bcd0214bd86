#include "platform/flag/flag.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/quote.h"

namespace {

constexpr std::string_view kDefault = "启动进程2019年7月4日";

struct ParseCase {
  std::vector<std::string> arguments;
  flag::Outcome outcome;
  std::string message;  // for kError
  std::size_t rest;     // for kContinue
  std::string help;     // the value left in -help, whatever the outcome
};

// Names the case after its arguments, so the test names stay readable and stable.
void PrintTo(const ParseCase& c, std::ostream* out) {
  *out << '[';
  for (std::size_t i = 0; i < c.arguments.size(); ++i) {
    *out << (i > 0 ? " " : "") << common::Quote(c.arguments[i]);
  }
  *out << ']';
}

using flag::Outcome;

// One declared flag, `help`, as the launcher declares it.
const ParseCase kParseCases[] = {
    {{}, Outcome::kContinue, "", 0, std::string(kDefault)},
    // The first word ends the flags: what follows it is never examined.
    {{"ls", "-l"}, Outcome::kContinue, "", 0, std::string(kDefault)},
    {{"ls", "-help"}, Outcome::kContinue, "", 0, std::string(kDefault)},
    {{"-"}, Outcome::kContinue, "", 0, std::string(kDefault)},
    {{"-", "-x"}, Outcome::kContinue, "", 0, std::string(kDefault)},
    {{""}, Outcome::kContinue, "", 0, std::string(kDefault)},
    {{"--"}, Outcome::kContinue, "", 1, std::string(kDefault)},
    {{"--", "-x"}, Outcome::kContinue, "", 1, std::string(kDefault)},
    {{"--", "--"}, Outcome::kContinue, "", 1, std::string(kDefault)},
    // Help requests: h is not declared, so -h in any spelling asks for the usage.
    {{"-h"}, Outcome::kHelp, "", 0, std::string(kDefault)},
    {{"--h"}, Outcome::kHelp, "", 0, std::string(kDefault)},
    {{"-h=x"}, Outcome::kHelp, "", 0, std::string(kDefault)},
    {{"--h=x"}, Outcome::kHelp, "", 0, std::string(kDefault)},
    {{"-h", "-nope"}, Outcome::kHelp, "", 0, std::string(kDefault)},
    {{"-help=v", "-h"}, Outcome::kHelp, "", 0, "v"},
    // Bad syntax names the argument exactly as typed.
    {{"---x"}, Outcome::kError, "bad flag syntax: ---x", 0, std::string(kDefault)},
    {{"---"}, Outcome::kError, "bad flag syntax: ---", 0, std::string(kDefault)},
    {{"-=x"}, Outcome::kError, "bad flag syntax: -=x", 0, std::string(kDefault)},
    {{"--=x"}, Outcome::kError, "bad flag syntax: --=x", 0, std::string(kDefault)},
    {{"-="}, Outcome::kError, "bad flag syntax: -=", 0, std::string(kDefault)},
    // Undeclared names are shown after one dash, however many were typed.
    {{"-x"}, Outcome::kError, "flag provided but not defined: -x", 0, std::string(kDefault)},
    {{"--xyz"}, Outcome::kError, "flag provided but not defined: -xyz", 0, std::string(kDefault)},
    {{"--xyz=1"}, Outcome::kError, "flag provided but not defined: -xyz", 0, std::string(kDefault)},
    {{"-Help"}, Outcome::kError, "flag provided but not defined: -Help", 0, std::string(kDefault)},
    {{"-help", "v", "-nope"}, Outcome::kError, "flag provided but not defined: -nope", 0, "v"},
    // A value is needed.
    {{"-help"}, Outcome::kError, "flag needs an argument: -help", 0, std::string(kDefault)},
    {{"--help"}, Outcome::kError, "flag needs an argument: -help", 0, std::string(kDefault)},
    {{"-help", "a", "-help"}, Outcome::kError, "flag needs an argument: -help", 0, "a"},
    // Values: the next argument whatever it looks like, or the text after the first '='.
    {{"-help", "-x", "ls"}, Outcome::kContinue, "", 2, "-x"},
    {{"-help", "--", "ls"}, Outcome::kContinue, "", 2, "--"},
    {{"-help", "-h"}, Outcome::kContinue, "", 2, "-h"},
    {{"--help=v"}, Outcome::kContinue, "", 1, "v"},
    {{"-help="}, Outcome::kContinue, "", 1, ""},
    {{"-help=a=b"}, Outcome::kContinue, "", 1, "a=b"},
    {{"-help", ""}, Outcome::kContinue, "", 2, ""},
    {{"-help", "a", "--help=b", "-help", "c", "ls"}, Outcome::kContinue, "", 5, "c"},
    {{"-help=x", "--", "-nope"}, Outcome::kContinue, "", 2, "x"},
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, OutcomeMessageRestAndValue) {
  const ParseCase& c = GetParam();
  flag::StringValue help{kDefault};
  const flag::Flag flags[] = {{"help", "输出帮助信息", &help}};

  const flag::ParseResult result = flag::Parse(flags, c.arguments);

  EXPECT_EQ(result.outcome, c.outcome);
  EXPECT_EQ(result.message, c.message);
  if (c.outcome == Outcome::kContinue) {
    EXPECT_EQ(result.rest, c.rest);
  }
  EXPECT_EQ(help.value(), c.help);
}

INSTANTIATE_TEST_SUITE_P(Flag, ParseTest, testing::ValuesIn(kParseCases));

TEST(FlagParse, HelpIsARequestOnlyWhileUndeclared) {
  const std::vector<std::vector<std::string>> requests = {{"-help"}, {"--help"}, {"-help=x"}, {"-h"}, {"--h=x"}};
  for (const std::vector<std::string>& arguments : requests) {
    EXPECT_EQ(flag::Parse({}, arguments).outcome, Outcome::kHelp) << arguments[0];
  }
  EXPECT_EQ(flag::Parse({}, std::vector<std::string>{"-x"}).message, "flag provided but not defined: -x");
}

// A kind whose every value is invalid, to see how the parse reports a value that Set rejects.
class RejectingValue final : public flag::Value {
 public:
  std::string_view KindWord() const override { return "number"; }
  common::Error Set(std::string_view) override { return common::Error("not a number"); }
  std::optional<std::string> DefaultText() const override { return std::nullopt; }
};

TEST(FlagParse, RejectedValueIsAnError) {
  RejectingValue count;
  const flag::Flag flags[] = {{"count", "how many", &count}};
  const flag::ParseResult result = flag::Parse(flags, std::vector<std::string>{"-count", "a\"b", "ls"});
  EXPECT_EQ(result.outcome, Outcome::kError);
  EXPECT_EQ(result.message, "invalid value \"a\\\"b\" for flag -count: not a number");
}

TEST(FlagUsage, LauncherTableByteForByte) {
  flag::StringValue help{kDefault};
  const flag::Flag flags[] = {{"help", "输出帮助信息", &help}};
  EXPECT_EQ(flag::Usage("./kindler", flags),
            "Usage of ./kindler:\n"
            "  -help string\n"
            "    \t输出帮助信息 (default \"启动进程2019年7月4日\")\n");
  // The default is shown, not the value the command line set.
  ASSERT_FALSE(help.Set("other"));
  EXPECT_EQ(flag::Usage("", flags),
            "Usage of :\n"
            "  -help string\n"
            "    \t输出帮助信息 (default \"启动进程2019年7月4日\")\n");
}

TEST(FlagUsage, NameOrderQuotedDefaultsAndKinds) {
  flag::StringValue zeta{"a \"q\" \\ \n"};
  flag::StringValue alpha{""};
  RejectingValue middle;
  const flag::Flag flags[] = {{"zeta", "last", &zeta}, {"alpha", "first", &alpha}, {"middle", "between", &middle}};
  EXPECT_EQ(flag::Usage("prog", flags),
            "Usage of prog:\n"
            "  -alpha string\n"
            "    \tfirst\n"
            "  -middle number\n"
            "    \tbetween\n"
            "  -zeta string\n"
            "    \tlast (default \"a \\\"q\\\" \\\\ \\n\")\n");
}

// The front door: the exit statuses and what reaches standard error.
class ParseOrExitTest : public testing::Test {
 protected:
  flag::StringValue help_{kDefault};
  const flag::Flag flags_[1] = {{"help", "输出帮助信息", &help_}};
};

TEST_F(ParseOrExitTest, ContinueReturnsIndexIntoCommandLine) {
  EXPECT_EQ(flag::ParseOrExit(flags_, std::vector<std::string>{"prog"}), 1u);
  EXPECT_EQ(flag::ParseOrExit(flags_, std::vector<std::string>{"prog", "-help", "v", "ls"}), 3u);
  EXPECT_EQ(help_.value(), "v");
}

TEST_F(ParseOrExitTest, HelpExitsZeroWithUsage) {
  EXPECT_EXIT(flag::ParseOrExit(flags_, std::vector<std::string>{"./prog", "-h"}), testing::ExitedWithCode(0),
              "^Usage of \\./prog:\n  -help string\n");
}

TEST_F(ParseOrExitTest, ErrorExitsTwoWithMessageThenUsage) {
  EXPECT_EXIT(flag::ParseOrExit(flags_, std::vector<std::string>{"./prog", "--nope"}), testing::ExitedWithCode(2),
              "^flag provided but not defined: -nope\nUsage of \\./prog:\n  -help string\n");
}

}  // namespace
