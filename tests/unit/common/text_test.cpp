/*
 * Checks that hex digits of either case map to 0 through 15 and other characters to -1.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string_view>

namespace {

TEST(HexDigitValue, BothCasesAndNothingElse) {
  const std::string_view digits = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(common::HexDigitValue(digits[static_cast<std::size_t>(i)]), i);
    EXPECT_EQ(common::HexDigitValue(static_cast<char>(std::toupper(digits[static_cast<std::size_t>(i)]))), i);
  }
  // The explicit length keeps the NUL and the byte after it in the view.
  for (const char c : std::string_view("gG/:@`x \0\xff", 10))
    EXPECT_EQ(common::HexDigitValue(c), -1) << static_cast<int>(c);
}

}  // namespace
