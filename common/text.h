// Small text helpers for ASCII protocol and system text (names, lists, escapes): lower-casing,
// comparing without regard to case, splitting at a separator, and the value of a hex digit. Bytes
// outside ASCII pass unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string_view text);

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The parts of `text` between the separators, empty parts included: "a::b" gives "a", "", "b",
// and "" gives one empty part. The views point into `text`.
std::vector<std::string_view> Split(std::string_view text, char separator);

// The value of a hex digit of either case, -1 for any other character.
int HexDigitValue(char c);

}  // namespace common
