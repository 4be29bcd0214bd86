// Header fields of a response, and finding them by name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// The most a response head may take, whichever protocol carries it, interim heads included:
// HTTP/1.1 counts its lines' bytes, HTTP/2 its fields as a header list (RFC 9113: name and value
// and 32 bytes each). More fails the request with Cause::kHeadTooLarge.
inline constexpr std::size_t kMaxResponseHeadBytes = 300 * 1024;

struct Header {
  std::string name;   // as the server sent it
  std::string value;  // without surrounding blanks
};

// The first value of the field `name` (compared without regard to case), if present.
std::optional<std::string_view> FindHeader(const std::vector<Header>& headers, std::string_view name);

}  // namespace http
