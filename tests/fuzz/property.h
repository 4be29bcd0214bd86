// Property checks for the fuzz targets. A broken property aborts, so libFuzzer records the input
// as a crash artifact exactly as it does for a memory error; the message says which property
// broke and shows the values involved in %q form, so any byte is visible.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "common/quote.h"

namespace fuzz {

using Shown = std::pair<std::string_view, std::string_view>;  // label, value

[[noreturn]] inline void PropertyFailed(const char* property, const char* file, int line,
                                        std::initializer_list<Shown> values) {
  std::fprintf(stderr, "\n*** property failed: %s (%s:%d)\n", property, file, line);
  for (const auto& [label, value] : values) {
    std::fprintf(stderr, "    %.*s = %s\n", static_cast<int>(label.size()), label.data(), common::Quote(value).c_str());
  }
  std::abort();
}

}  // namespace fuzz

// CHECK_PROPERTY(condition, {"label", value}, ...): the values are shown when it fails.
#define CHECK_PROPERTY(condition, ...)                                                       \
  do {                                                                                       \
    if (!(condition)) ::fuzz::PropertyFailed(#condition, __FILE__, __LINE__, {__VA_ARGS__}); \
  } while (0)
