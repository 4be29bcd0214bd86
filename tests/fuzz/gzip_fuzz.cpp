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
//   - the decoded body is measured against zlib's own decoding of the whole input, member by
//     member, by how zlib ended:
//       * zlib decodes it all: exactly zlib's bytes, and success;
//       * zlib refuses a block for an incomplete Huffman code (one whose code lengths leave part
//         of the code space unused): the bytes zlib decoded ahead of that block come first, and
//         after them whatever ISA-L's reading gives, success included (ISA-L accepts such a
//         code, and the member's CRC-32 and length still decide);
//       * zlib refuses the stream for anything else (an over-subscribed code, a bad symbol,
//         distance, header or trailer): failure, after exactly zlib's bytes;
//       * the input ends inside a member: failure, after a prefix of zlib's bytes at most
//         kCutShortfall bytes short of them;
//     so never success on a truncated stream or where zlib and ISA-L both refuse;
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

// Where the input ends inside a member, ISA-L may hold back the last literals whose bits are
// already in: a slot of its decoding table holds up to three literals at once, and when the
// bits of the whole slot are not all there it emits none of them, though the first one or two
// are complete. zlib emits each literal as soon as its own bits are in. Measured over half a
// million cuts of zlib streams with codes up to 15 bits long: 0, 1 or 2 bytes short, never more.
constexpr std::size_t kCutShortfall = 2;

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

// How zlib's decoding of the whole input ended.
enum class ZlibEnd { kDecoded, kCut, kIncompleteCode, kRefused };

struct Reference {
  Decoded decoded;
  ZlibEnd end = ZlibEnd::kDecoded;
};

// Deflate's bits, least significant first, from a bit offset on.
class BitReader {
 public:
  BitReader(std::string_view bytes, std::size_t bit) : bytes_(bytes), bit_(bit) {}
  // Nothing when the bytes end first.
  std::optional<unsigned> Take(unsigned count) {
    unsigned value = 0;
    for (unsigned i = 0; i < count; ++i, ++bit_) {
      if (bit_ / 8 >= bytes_.size()) return std::nullopt;
      value |= ((static_cast<unsigned char>(bytes_[bit_ / 8]) >> (bit_ % 8)) & 1u) << i;
    }
    return value;
  }

 private:
  std::string_view bytes_;
  std::size_t bit_;
};

constexpr unsigned kMaxCodeBits = 15;

// The code space a code's lengths leave unused, in codes of the longest length: above zero the
// code is incomplete, below zero over-subscribed.
std::int64_t CodeSpaceLeft(std::span<const unsigned> lengths) {
  std::int64_t left = std::int64_t{1} << kMaxCodeBits;
  for (const unsigned length : lengths) {
    if (length > 0) left -= std::int64_t{1} << (kMaxCodeBits - length);
  }
  return left;
}

// One symbol of the canonical code of `lengths`, bit by bit (codes are sent first bit first).
std::optional<unsigned> DecodeSymbol(BitReader& bits, std::span<const unsigned> lengths) {
  unsigned code = 0;
  unsigned first = 0;  // first code of the current length
  for (unsigned length = 1; length <= kMaxCodeBits; ++length) {
    const std::optional<unsigned> bit = bits.Take(1);
    if (!bit) return std::nullopt;
    code |= *bit;
    unsigned count = 0;
    for (unsigned symbol = 0; symbol < lengths.size(); ++symbol) {
      if (lengths[symbol] != length) continue;
      if (code - first == count) return symbol;
      ++count;
    }
    first = (first + count) << 1;
    code <<= 1;
  }
  return std::nullopt;
}

// The bit offset, within `member`, of the header of the block where zlib fails: the last block
// boundary zlib reached, found by stopping zlib at each one.
std::optional<std::size_t> FailedBlockBit(std::string_view member) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  z.avail_in = static_cast<uInt>(member.size());
  std::vector<unsigned char> sink(1 << 16);
  std::optional<std::size_t> block;
  int rc;
  do {
    z.next_out = sink.data();
    z.avail_out = static_cast<uInt>(sink.size());
    rc = inflate(&z, Z_BLOCK);
    // At a boundary, data_type's low bits count the bits zlib holds of the last byte it took.
    if (rc == Z_OK && (z.data_type & 128) != 0) {
      block = (member.size() - z.avail_in) * 8 - static_cast<std::size_t>(z.data_type & 7);
    }
  } while (rc == Z_OK);
  inflateEnd(&z);
  return block;
}

// Whether zlib's refusal `message` of a block in `member` is for an incomplete code, rather than
// an over-subscribed one, which ISA-L refuses as well. zlib names the code it refused but says
// the same of both kinds, so the block's header is read here: the code-length code's lengths,
// and with that code the literal/length and distance codes' lengths.
bool RefusedForIncompleteCode(std::string_view member, std::string_view message) {
  const bool length_code = message == "invalid code lengths set";
  const bool literal_code = message == "invalid literal/lengths set";
  const bool distance_code = message == "invalid distances set";
  if (!length_code && !literal_code && !distance_code) return false;
  const std::optional<std::size_t> at = FailedBlockBit(member);
  if (!at) return false;
  BitReader bits(member, *at);
  const std::optional<unsigned> type = bits.Take(3);  // BFINAL, BTYPE
  const std::optional<unsigned> literals = bits.Take(5);
  const std::optional<unsigned> distances = bits.Take(5);
  const std::optional<unsigned> length_codes = bits.Take(4);
  if (!type || (*type >> 1) != 2 || !literals || !distances || !length_codes) return false;

  constexpr unsigned kLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  std::vector<unsigned> code_lengths(19, 0);
  for (unsigned i = 0; i < *length_codes + 4; ++i) {
    const std::optional<unsigned> length = bits.Take(3);
    if (!length) return false;
    code_lengths[kLengthOrder[i]] = *length;
  }
  if (length_code) return CodeSpaceLeft(code_lengths) > 0;

  // The literal/length and distance lengths, one sequence with repeats that may run across both.
  const std::size_t literal_count = *literals + 257;
  std::vector<unsigned> lengths;
  while (lengths.size() < literal_count + *distances + 1) {
    const std::optional<unsigned> symbol = DecodeSymbol(bits, code_lengths);
    if (!symbol) return false;
    if (*symbol < 16) {
      lengths.push_back(*symbol);
      continue;
    }
    if (*symbol == 16 && lengths.empty()) return false;
    const unsigned repeated = *symbol == 16 ? lengths.back() : 0;
    const unsigned extra_bits = *symbol == 16 ? 2 : *symbol == 17 ? 3 : 7;
    const unsigned base = *symbol == 18 ? 11 : 3;
    const std::optional<unsigned> extra = bits.Take(extra_bits);
    if (!extra) return false;
    lengths.insert(lengths.end(), base + *extra, repeated);
  }
  const std::span<const unsigned> all(lengths);
  return CodeSpaceLeft(literal_code ? all.first(literal_count) : all.subspan(literal_count, *distances + 1)) > 0;
}

// zlib's decoding of the whole input at once, member after member.
std::optional<Reference> DecodeWithZlib(std::string_view coded) {
  Reference result;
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
      result.decoded.body.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
      if (result.decoded.body.size() > kMaxDecoded) {
        inflateEnd(&z);
        return std::nullopt;
      }
    } while (rc == Z_OK);
    if (rc != Z_STREAM_END) {
      result.decoded.ok = false;
      if (rc == Z_BUF_ERROR) {  // the input ended inside the member
        result.end = ZlibEnd::kCut;
      } else {
        const std::string message = z.msg != nullptr ? z.msg : "";
        result.end = RefusedForIncompleteCode(coded.substr(at), message) ? ZlibEnd::kIncompleteCode : ZlibEnd::kRefused;
      }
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

void CheckDecoded(const Decoded& got, const Reference& zlib, std::string_view coded, std::string_view how) {
  if (!got.ok) {
    CHECK_PROPERTY(got.error.starts_with("gzip: ") || got.error == "unexpected EOF", {"driver", how},
                   {"error", got.error});
  }
  const std::string& expected = zlib.decoded.body;
  switch (zlib.end) {
    case ZlibEnd::kDecoded:
    case ZlibEnd::kRefused:
      // Also before a failure, exactly what zlib made of the same bytes: nothing decoded ahead
      // of a fault is lost, and nothing is made up at it.
      CHECK_PROPERTY(got.ok == zlib.decoded.ok, {"driver", how}, {"coded", coded}, {"error", got.error});
      CHECK_PROPERTY(got.body == expected, {"driver", how}, {"coded", coded}, {"body", got.body}, {"zlib", expected});
      break;
    case ZlibEnd::kIncompleteCode:
      CHECK_PROPERTY(got.body.starts_with(expected), {"driver", how}, {"coded", coded}, {"body", got.body},
                     {"zlib", expected});
      break;
    case ZlibEnd::kCut:
      // Failure, though not always "unexpected EOF": our header parser refuses a first byte that
      // is not gzip's, where zlib waits for the second.
      CHECK_PROPERTY(!got.ok, {"driver", how}, {"coded", coded});
      CHECK_PROPERTY(expected.starts_with(got.body) && expected.size() - got.body.size() <= kCutShortfall,
                     {"driver", how}, {"coded", coded}, {"body", got.body}, {"zlib", expected});
      break;
  }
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
  std::optional<Reference> zlib;
  if (!encode_first) {
    coded = payload;
    zlib = DecodeWithZlib(coded);
    if (!zlib) return 0;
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
    std::optional<std::string> whole;  // the plain text, when the cut is at a member boundary
    for (std::size_t b = 0; b < boundaries.size(); ++b) {
      if (boundaries[b] == coded.size()) whole = payload.substr(0, plain_ends[b]);
    }
    // zlib agrees with what the cut should give.
    zlib = DecodeWithZlib(coded);
    CHECK_PROPERTY(zlib && zlib->end == (whole ? ZlibEnd::kDecoded : ZlibEnd::kCut), {"coded", coded});
    if (whole) CHECK_PROPERTY(zlib->decoded.body == *whole, {"coded", coded});
  }

  // The coded bytes in an allocation of their own exact size.
  const std::unique_ptr<char[]> owned(new char[coded.size() + 1]);
  std::memcpy(owned.get(), coded.data(), coded.size());
  const std::string_view exact(owned.get(), coded.size());

  const Decoded pulled = Pull(exact, Sizes(seed, max_piece, max_room));
  CheckDecoded(pulled, *zlib, exact, "pull");
  const Decoded pushed = Push(exact, Sizes(seed ^ 0x5A, max_piece, max_room));
  CheckDecoded(pushed, *zlib, exact, "push");
  if (encode_first && !zlib->decoded.ok) {
    CHECK_PROPERTY(pulled.error == "unexpected EOF" && pushed.error == "unexpected EOF", {"coded", exact},
                   {"pull", pulled.error}, {"push", pushed.error});
  }
  return 0;
}
