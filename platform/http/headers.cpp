#include "platform/http/headers.h"

#include <algorithm>
#include <cctype>

namespace http {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// "HTTP/1.1 200 OK" and "HTTP/2 200": the three digits after the version, or 0.
int ParseStatusLine(std::string_view line) {
  if (!line.starts_with("HTTP/")) return 0;
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

}  // namespace

bool HeaderCollector::Feed(std::string_view line) {
  if (complete_) return true;
  if (const int status = ParseStatusLine(line)) {  // a new answer starts: interim ones are forgotten
    status_ = status;
    headers_.clear();
    return false;
  }
  const std::string_view content = TrimBlanks(line);
  if (content.empty()) {  // the blank line that ends a block
    complete_ = status_ >= 200;
    return complete_;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // an obsolete folded continuation
    if (!headers_.empty()) {
      headers_.back().value += ' ';
      headers_.back().value += content;
    }
    return false;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  headers_.push_back({std::string(line.substr(0, colon)),
                      std::string(TrimBlanks(line.substr(colon + 1)))});
  return false;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::optional<std::string_view> FindHeader(const std::vector<Header>& headers,
                                           std::string_view name) {
  for (const Header& h : headers) {
    if (EqualsIgnoringCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

}  // namespace http
