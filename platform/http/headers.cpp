/*
 * Looks up a header field by scanning the list from the front.
 */
#include "platform/http/headers.h"

#include "common/text.h"

namespace http {

std::optional<std::string_view> FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    // The view points into `headers` and must not outlive that element.
    if (common::EqualsIgnoringAsciiCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

}  // namespace http
