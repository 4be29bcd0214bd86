// The incremental gzip decoder over arbitrary input, fed in arbitrary pieces into arbitrary
// output room, the two ways the client drives it: pulled by a reader (as Body::Read does) and
// pushed by the transfer (as the writer sink does).
//
// Input: four control bytes, then data.
//   byte 0: bit 0 set = "encode first": the data is plain text that the target gzips itself (so
//           the decoder also meets long valid streams), bits 1-3 the class of input piece
//           sizes, bits 4-6 the class of output room sizes;
//   byte 1: seed of the piece and room sizes;
//   byte 2: encode first only: number of members (1 to 3) and compression level;
//   byte 3: encode first only: how many bytes to cut off the end of the coded stream.
//
// Properties:
//   - nothing is written beyond the output room (a guard region after it stays untouched);
//   - the input and output views only ever move forward, within what was given;
//   - when no output was produced, all the input was taken (the reader replaces its input when
//     it asks for more, so input left behind would be lost);
//   - the decoded body equals zlib's own decoding of the whole input, member by member, and the
//     decoder fails when that fails: never success on a truncated or corrupt stream, and before
//     a failure exactly the bytes zlib decoded ahead of it;
//   - a valid stream cut inside a member fails with "unexpected EOF"; one cut at a member
//     boundary is the members before the cut;
//   - every failure is a "gzip: ..." message or "unexpected EOF".
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/gzip.h"
#include "property.h"
#include "tests/support/gzip_member.h"

namespace {

constexpr std::size_t kSizeClasses[] = {1, 2, 7, 64, 512, 4096, 32768, 65536};
constexpr std::size_t kGuard = 64;
constexpr unsigned char kGuardByte = 0xA5;
constexpr std::size_t kMaxDecoded = 1 << 20;  // beyond this a bomb only costs time

// xorshift: sizes that vary from call to call, the same for the same seed.
class Sizes {
 public:
  Sizes(std::uint32_t seed, std::size_t max_piece, std::size_t max_room)
      : state_(seed * 2654435761u + 1), max_piece_(max_piece), max_room_(max_room) {}
  std::size_t Piece() { return 1 + Next() % max_piece_; }
  std::size_t Room() { return 1 + Next() % max_room_; }

 private:
  std::uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  std::uint32_t state_;
  std::size_t max_piece_, max_room_;
};

struct Decoded {
  bool ok = true;
  std::string body;
  std::string error;
};

// zlib's decoding of the whole input at once, member after member.
std::optional<Decoded> Reference(std::string_view coded) {
  Decoded result;
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::size_t at = 0;
  std::vector<unsigned char> buffer(1 << 16);
  while (at < coded.size()) {
    inflateReset(&z);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data() + at));
    z.avail_in = static_cast<uInt>(coded.size() - at);
    int rc;
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = inflate(&z, Z_NO_FLUSH);
      result.body.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
      if (result.body.size() > kMaxDecoded) {
        inflateEnd(&z);
        return std::nullopt;
      }
    } while (rc == Z_OK);
    if (rc != Z_STREAM_END) {  // corrupt, or Z_BUF_ERROR: the input ended inside the member
      result.ok = false;
      break;
    }
    at = coded.size() - z.avail_in;
  }
  inflateEnd(&z);
  return result;
}

// An output buffer of `room` bytes followed by a guard region.
struct Room {
  explicit Room(std::size_t size) : size(size), bytes(new char[size + kGuard]) {
    std::memset(bytes.get(), 0, size);
    std::memset(bytes.get() + size, kGuardByte, kGuard);
  }
  bool GuardIntact() const {
    for (std::size_t i = 0; i < kGuard; ++i) {
      if (static_cast<unsigned char>(bytes[size + i]) != kGuardByte) return false;
    }
    return true;
  }
  std::size_t size;
  std::unique_ptr<char[]> bytes;
};

// One Decode call with all the checks on how the views move. Returns the bytes produced.
common::Error DecodeChecked(http::GzipDecoder& decoder, std::span<const char>& input, std::size_t room,
                            std::string& body, std::string_view coded) {
  Room out(room);
  std::span<char> view(out.bytes.get(), room);
  const std::span<const char> before = input;
  common::Error error = decoder.Decode(input, view);
  CHECK_PROPERTY(out.GuardIntact(), {"coded", coded});
  CHECK_PROPERTY(view.data() + view.size() == out.bytes.get() + room && view.data() >= out.bytes.get(),
                 {"coded", coded});
  CHECK_PROPERTY(input.data() + input.size() == before.data() + before.size() && input.data() >= before.data(),
                 {"coded", coded});
  const std::size_t produced = room - view.size();
  body.append(out.bytes.get(), produced);
  // Room left with no error means more input is needed: all that was given must be taken.
  if (!error && !view.empty()) CHECK_PROPERTY(input.empty(), {"coded", coded});
  return error;
}

// As Body::Read: decode what is unread; when that gives nothing, fetch the next piece; at the
// end of the input, Finish.
Decoded Pull(std::string_view coded, Sizes sizes) {
  http::GzipDecoder decoder;
  Decoded result;
  std::span<const char> unread;
  std::size_t at = 0;
  for (;;) {
    const std::size_t before = result.body.size();
    if (common::Error error = DecodeChecked(decoder, unread, sizes.Room(), result.body, coded)) {
      return {false, result.body, error.message()};
    }
    if (result.body.size() > before) continue;
    if (at == coded.size()) break;
    const std::size_t piece = std::min(sizes.Piece(), coded.size() - at);
    unread = std::span(coded.data() + at, piece);
    at += piece;
  }
  if (common::Error error = decoder.Finish()) return {false, result.body, error.message()};
  return result;
}

// As the writer sink: each piece is decoded until it is all taken and the room was not filled.
Decoded Push(std::string_view coded, Sizes sizes) {
  http::GzipDecoder decoder;
  Decoded result;
  for (std::size_t at = 0; at < coded.size();) {
    const std::size_t piece = std::min(sizes.Piece(), coded.size() - at);
    std::span<const char> chunk(coded.data() + at, piece);
    at += piece;
    bool filled;
    do {
      const std::size_t room = sizes.Room();
      const std::size_t before = result.body.size();
      if (common::Error error = DecodeChecked(decoder, chunk, room, result.body, coded)) {
        return {false, result.body, error.message()};
      }
      filled = result.body.size() - before == room;
    } while (!chunk.empty() || filled);
  }
  if (common::Error error = decoder.Finish()) return {false, result.body, error.message()};
  return result;
}

void CheckDecoded(const Decoded& got, const Decoded& expected, std::string_view coded, std::string_view how) {
  if (!got.ok) {
    CHECK_PROPERTY(got.error.starts_with("gzip: ") || got.error == "unexpected EOF", {"driver", how},
                   {"error", got.error});
  }
  CHECK_PROPERTY(got.ok == expected.ok, {"driver", how}, {"coded", coded}, {"error", got.error});
  // What came out, also before a failure, is exactly what zlib made of the same bytes: nothing
  // decoded ahead of a fault is lost, and nothing is made up at it.
  CHECK_PROPERTY(got.body == expected.body, {"driver", how}, {"coded", coded}, {"body", got.body},
                 {"zlib", expected.body});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const bool encode_first = (data[0] & 1) != 0;
  const std::size_t max_piece = kSizeClasses[(data[0] >> 1) & 7];
  const std::size_t max_room = kSizeClasses[(data[0] >> 4) & 7];
  const std::uint32_t seed = data[1];
  const std::string_view payload(reinterpret_cast<const char*>(data) + 4, size - 4);

  std::string coded;
  std::optional<Decoded> expected;
  if (!encode_first) {
    coded = payload;
    expected = Reference(coded);
    if (!expected) return 0;
  } else {
    const std::size_t members = 1 + data[2] % 3;
    const int level = (data[2] / 3) % 10;
    std::vector<std::size_t> boundaries{0};  // coded offsets where a member ends
    std::vector<std::size_t> plain_ends{0};
    for (std::size_t m = 0; m < members; ++m) {
      const std::size_t from = payload.size() * m / members;
      const std::size_t to = payload.size() * (m + 1) / members;
      coded += test_support::GzipMember(payload.substr(from, to - from), level);
      boundaries.push_back(coded.size());
      plain_ends.push_back(to);
    }
    const std::size_t cut = data[3] % (coded.size() + 1);
    coded.resize(coded.size() - cut);
    expected = Decoded{};
    expected->ok = false;
    expected->error = "unexpected EOF";
    for (std::size_t b = 0; b < boundaries.size(); ++b) {
      if (boundaries[b] == coded.size()) {
        expected->ok = true;
        expected->error.clear();
        expected->body = payload.substr(0, plain_ends[b]);
      }
    }
    // zlib agrees with what the cut should give.
    const std::optional<Decoded> zlib = Reference(coded);
    CHECK_PROPERTY(zlib && zlib->ok == expected->ok, {"coded", coded});
    if (!expected->ok) expected->body = zlib->body;
  }

  // The coded bytes in an allocation of their own exact size.
  const std::unique_ptr<char[]> owned(new char[coded.size() + 1]);
  std::memcpy(owned.get(), coded.data(), coded.size());
  const std::string_view exact(owned.get(), coded.size());

  const Decoded pulled = Pull(exact, Sizes(seed, max_piece, max_room));
  CheckDecoded(pulled, *expected, exact, "pull");
  const Decoded pushed = Push(exact, Sizes(seed ^ 0x5A, max_piece, max_room));
  CheckDecoded(pushed, *expected, exact, "push");
  if (encode_first && !expected->ok) {
    CHECK_PROPERTY(pulled.error == "unexpected EOF" && pushed.error == "unexpected EOF", {"coded", exact},
                   {"pull", pulled.error}, {"push", pushed.error});
  }
  return 0;
}
