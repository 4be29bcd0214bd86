/*
 * Moves a stream of any length through one fixed stack buffer.
 */
#include "platform/io/io.h"

#include <array>

namespace io {

common::Error Copy(Writer& to, Reader& from) {
  std::array<char, 32 * 1024> buffer;
  for (;;) {
    auto n = from.Read(buffer);
    if (!n.ok()) return n.error();
    if (n.value() == 0) return {};
    // Bytes past n are not from this read.
    if (auto error = to.Write(std::span(buffer.data(), n.value()))) return error;
  }
}

}  // namespace io
