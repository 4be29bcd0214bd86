#include "platform/http/gzip.h"

#include <cstring>
#include <string>

namespace http {
namespace {

constexpr int kGzipOnly = 16 + MAX_WBITS;  // zlib: expect the gzip wrapper, check CRC and length

// zlib tells its failures apart only by the text in stream.msg, which is never shown: it only
// picks one of our own causes. Its header failures ("incorrect header check", "unknown
// compression method", "header crc mismatch", ...) name the header or the method, its trailer
// failures ("incorrect data check", "incorrect length check") a check; the rest are faults in
// the compressed data itself.
common::Error DecodeError(const z_stream& stream, int rc) {
  if (rc == Z_MEM_ERROR) return common::Error("gzip: out of memory");
  const char* msg = stream.msg != nullptr ? stream.msg : "";
  if (std::strstr(msg, "header") != nullptr || std::strstr(msg, "method") != nullptr) {
    return common::Error("gzip: invalid header");
  }
  if (std::strstr(msg, "check") != nullptr) return common::Error("gzip: invalid checksum");
  return common::Error("gzip: corrupt data");
}

}  // namespace

GzipDecoder::GzipDecoder() { initialised_ = inflateInit2(&stream_, kGzipOnly) == Z_OK; }

GzipDecoder::~GzipDecoder() {
  if (initialised_) inflateEnd(&stream_);
}

common::Error GzipDecoder::Decode(std::span<const char>& input, std::span<char>& output) {
  if (!initialised_) return common::Error("gzip: out of memory");
  if (failure_) return common::Error(*failure_);
  while (!output.empty()) {
    if (!in_member_) {
      if (input.empty()) break;
      inflateReset(&stream_);
      in_member_ = true;
    }
    // zlib's interface is not const-correct; it never writes through next_in.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    stream_.next_out = reinterpret_cast<Bytef*>(output.data());
    stream_.avail_out = static_cast<uInt>(output.size());
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    const std::size_t consumed = input.size() - stream_.avail_in;
    const std::size_t produced = output.size() - stream_.avail_out;
    input = input.subspan(consumed);
    output = output.subspan(produced);
    if (rc == Z_STREAM_END) {
      in_member_ = false;
    } else if (rc == Z_BUF_ERROR || (rc == Z_OK && consumed == 0 && produced == 0)) {
      break;  // needs more input
    } else if (rc != Z_OK) {
      common::Error error = DecodeError(stream_, rc);
      failure_ = error.message();
      return error;
    }
  }
  return {};
}

common::Error GzipDecoder::Finish() const {
  if (failure_) return common::Error(*failure_);
  if (in_member_) return common::Error("unexpected EOF");
  return {};
}

}  // namespace http
