// Streams of bytes: the reading and writing ends that a copy connects.
#pragma once

#include <cstddef>
#include <span>

#include "common/error.h"

namespace io {

class Reader {
 public:
  // Reads up to buffer.size() bytes into `buffer` and returns how many arrived; 0 means the
  // stream has ended. An error means the stream broke off; what was read before stays valid.
  virtual common::Result<std::size_t> Read(std::span<char> buffer) = 0;

 protected:
  ~Reader() = default;
};

class Writer {
 public:
  // Writes all of `data`, or returns why it could not.
  virtual common::Error Write(std::span<const char> data) = 0;

 protected:
  ~Writer() = default;
};

// A reader that can hand its bytes to a writer itself, in pieces of its own choosing, instead of
// through the copy's buffer.
class WriterTo {
 public:
  // Writes everything until the stream ends; returns the first read or write error.
  virtual common::Error WriteTo(Writer& to) = 0;

 protected:
  ~WriterTo() = default;
};

// Copies `from` into `to` until `from` ends, through one 32 KiB buffer. Returns the first read
// or write error; bytes written before it stay written.
common::Error Copy(Writer& to, Reader& from);
// The same, for a stream that hands its bytes to the writer itself.
inline common::Error Copy(Writer& to, WriterTo& from) { return from.WriteTo(to); }

}  // namespace io
