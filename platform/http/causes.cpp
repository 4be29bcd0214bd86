/*
 * Builds a cause's words in one pass over its pattern; inserted parts are not scanned again, so a
 * '<' inside one is harmless.
 */
#include "platform/http/causes.h"

#include <cassert>

namespace http {

std::string FillCause(std::string_view pattern, std::initializer_list<std::string_view> parts) {
  std::string text;
  const std::string_view* part = parts.begin();
  for (std::size_t at = 0; at < pattern.size();) {
    const std::size_t open = pattern.find('<', at);
    // Without another '<', this takes the whole tail.
    text.append(pattern.substr(at, open - at));
    if (open == std::string_view::npos) break;
    assert(part != parts.end());
    text.append(*part++);
    at = pattern.find('>', open) + 1;
  }
  return text;
}

}  // namespace http
