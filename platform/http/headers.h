// Header fields of a response, and finding them by name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Header {
  std::string name;   // as the server sent it
  std::string value;  // without surrounding blanks
};

// The first value of the field `name` (compared without regard to case), if present.
std::optional<std::string_view> FindHeader(const std::vector<Header>& headers, std::string_view name);

}  // namespace http
