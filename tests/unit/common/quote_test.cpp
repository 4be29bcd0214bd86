#include "common/quote.h"

#include <gtest/gtest.h>

namespace {

struct QuoteCase {
  std::string input;
  std::string quoted;
};

TEST(Quote, Table) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"启动进程2019年7月4日", R"("启动进程2019年7月4日")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},  // é and an emoji
      {"\xff", R"("\xff")"},                                                 // not UTF-8 at all
      {"ab\xe4\xb8", R"("ab\xe4\xb8")"},                                     // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                                         // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                                 // a surrogate
      {"ภาษาไทย हिन्दी", R"("ภาษาไทย हिन्दी")"},  // Thai and Devanagari: U+0800 to U+0FFF, three bytes
      {"\xe0\xa2\x90", R"("\u0890")"},          // a format character among them (Arabic pound mark above)
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"a\xe2\x80\xa8"
       "b",
       R"("a\u2028b")"},                        // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // noncharacter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::Quote(c.input), c.quoted) << "input: " << c.quoted;
  }
}

}  // namespace
