// The header block of an answer, decoded from the raw lines that libcurl hands over one at a
// time: status lines of interim (1xx) answers, their fields and blank lines included.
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

class HeaderCollector {
 public:
  // Takes one raw line, line ending included. Returns true once the header block of the final
  // answer (status 200 or above) is complete; lines after that (trailers) are ignored.
  bool Feed(std::string_view line);

  bool complete() const { return complete_; }
  int status() const { return status_; }
  const std::vector<Header>& headers() const { return headers_; }

 private:
  int status_ = 0;
  bool complete_ = false;
  std::vector<Header> headers_;
};

// The first value of the field `name` (compared without regard to case), if present.
std::optional<std::string_view> FindHeader(const std::vector<Header>& headers,
                                           std::string_view name);

bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace http
