// Writes the cause catalogue out for what is made from it outside the code:
//   cause_list patterns          every cause's pattern, one per line (for the tests)
//   cause_list page IN OUT       IN with its line kMarker replaced by the catalogue as a troff
//                                list (for the manual page), written to OUT
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/http/causes.h"

namespace {

// A troff comment, so that the page renders even before it is filled.
constexpr std::string_view kMarker = ".\\\" the cause catalogue goes here";

// Text for a troff macro argument in double quotes, or for a line of running text.
std::string TroffText(std::string_view text, bool argument) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '"' && argument) {
      out += "\\(dq";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // A line of text that starts with a control character would be read as a request.
  if (!argument && (out.starts_with('.') || out.starts_with('\''))) out.insert(0, "\\&");
  return out;
}

// The pattern in bold, its parts in italics: ".BI" alternates the two from bold.
std::string TroffPattern(std::string_view pattern) {
  std::string line = ".BI";
  bool bold = true;
  while (!pattern.empty()) {
    const std::size_t end = bold ? pattern.find('<') : pattern.find('>');
    line += " \"" + TroffText(pattern.substr(0, end), true) + "\"";
    pattern = end == std::string_view::npos ? std::string_view() : pattern.substr(end + 1);
    bold = !bold;
  }
  return line;
}

std::string TroffList() {
  std::string list;
  for (const http::CauseEntry& entry : http::kCauses) {
    list += ".TP\n" + TroffPattern(entry.pattern) + "\n" + TroffText(entry.when, false) + "\n";
  }
  return list;
}

int FillPage(const char* in_path, const char* out_path) {
  std::ifstream in(in_path);
  std::ostringstream page;
  bool filled = false;
  for (std::string line; std::getline(in, line);) {
    if (line == kMarker) {
      page << TroffList();
      filled = true;
    } else {
      page << line << '\n';
    }
  }
  if (!in.eof() || !filled) {
    std::cerr << "cause_list: " << in_path << " could not be read or has no line " << kMarker << "\n";
    return 1;
  }
  std::ofstream out(out_path);
  out << page.str();
  out.close();
  if (!out) {
    std::cerr << "cause_list: " << out_path << " could not be written\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "patterns" && argc == 2) {
    for (const http::CauseEntry& entry : http::kCauses) std::cout << entry.pattern << '\n';
    return std::cout.flush() ? 0 : 1;
  }
  if (mode == "page" && argc == 4) return FillPage(argv[2], argv[3]);
  std::cerr << "usage: cause_list patterns | cause_list page IN OUT\n";
  return 2;
}
