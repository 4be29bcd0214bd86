// Incremental gzip decoding of a body as it arrives, member after member: a gzip stream may
// hold several members one after another, and the decoded body is all of them in order.
#pragma once

#include <memory>
#include <span>

#include "common/error.h"

namespace http {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes from the front of `input` into the front of `output`, and moves both past what was
  // used. Stops when `output` is full or more input is needed. Never writes beyond `output`.
  // A failure is returned only once every byte decoded ahead of the fault has been handed out,
  // over as many calls as the room needs; from then on every call fails the same way.
  common::Error Decode(std::span<const char>& input, std::span<char>& output);

  // To be called when the coded stream has ended: "unexpected EOF" when it ended inside a
  // member. An empty stream is an empty body.
  common::Error Finish() const;

 private:
  class Inflater;
  std::unique_ptr<Inflater> inflater_;  // on the heap: ISA-L's state with its window is ~85 KiB
};

}  // namespace http
