// Cleaning of PATH candidates by text alone, over arbitrary bytes.
//
// Properties of Clean(x):
//   - idempotent: Clean(Clean(x)) == Clean(x);
//   - never empty; no "//"; no "." part (but the whole result "." for a path that cleans away);
//   - no ".." in a rooted result; in a relative one, ".." only as a run of leading parts;
//   - rooted stays rooted and relative stays relative;
//   - no trailing slash except "/" itself;
//   - the parts that are neither "." nor ".." keep their order: the result's plain parts are a
//     subsequence of the input's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exec/exec.h"
#include "property.h"

namespace {

std::vector<std::string_view> Parts(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string clean = exec::CleanPath(path);

  CHECK_PROPERTY(exec::CleanPath(clean) == clean, {"path", path}, {"clean", clean});
  CHECK_PROPERTY(!clean.empty(), {"path", path});
  CHECK_PROPERTY(clean.find("//") == std::string::npos, {"path", path}, {"clean", clean});
  const bool rooted = !path.empty() && path[0] == '/';
  CHECK_PROPERTY((clean[0] == '/') == rooted, {"path", path}, {"clean", clean});
  CHECK_PROPERTY(clean == "/" || clean.back() != '/', {"path", path}, {"clean", clean});

  std::string_view body(clean);
  if (rooted) body.remove_prefix(1);
  bool plain_seen = false;
  std::vector<std::string_view> plain;
  for (const std::string_view part : Parts(body)) {
    CHECK_PROPERTY(!part.empty(), {"path", path}, {"clean", clean});
    CHECK_PROPERTY(part != "." || clean == ".", {"path", path}, {"clean", clean});
    if (part == "..") {
      CHECK_PROPERTY(!rooted && !plain_seen, {"path", path}, {"clean", clean});
    } else if (part != ".") {
      plain_seen = true;
      plain.push_back(part);
    }
  }

  std::size_t next = 0;
  for (const std::string_view part : Parts(path)) {
    if (next < plain.size() && part == plain[next]) ++next;
  }
  CHECK_PROPERTY(next == plain.size(), {"path", path}, {"clean", clean});
  return 0;
}
