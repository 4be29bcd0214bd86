#include "platform/http/gzip.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/causes.h"

namespace http {
namespace {

// ISA-L keeps up to 64 bits of input in its bit buffer. When a member ends, it gives back the
// whole bytes it did not use by moving next_in back, and those may have come in earlier calls.
constexpr std::size_t kReadAhead = 8;

// The output room of a replayed call (the replay is described at GzipDecoder::Inflater).
constexpr std::size_t kReplayRoom = 256 * 1024;

// Header flags (FLG): the top three bits are reserved and must be zero.
constexpr unsigned kFlagHeaderCrc = 0x02;
constexpr unsigned kFlagExtra = 0x04;
constexpr unsigned kFlagName = 0x08;
constexpr unsigned kFlagComment = 0x10;
constexpr unsigned kFlagsReserved = 0xe0;

// The header of one member, parsed as its bytes arrive: ten fixed bytes (magic, method, flags,
// time, extra flags, system), then the extra field, name, comment and header CRC that the flags
// announce. Ours rather than ISA-L's: a body that is not gzip fails at its first byte, as
// trailing garbage after a member does, and ISA-L lets reserved flags pass and skips the header
// CRC when the header comes in pieces.
class MemberHeader {
 public:
  enum class Step { kMore, kDone, kInvalid };

  // Takes bytes from the front of `input`, never beyond the header's end.
  Step Take(std::span<const char>& input) {
    std::size_t n = 0;  // bytes of input taken
    std::size_t crc_from = 0;
    Step step = Step::kMore;
    while (step == Step::kMore && n < input.size()) {
      const auto byte = static_cast<unsigned char>(input[n]);
      switch (part_) {
        case Part::kFixed:
          if (!FixedByteValid(at_, byte)) return Step::kInvalid;
          if (at_ == 3) flags_ = byte;
          ++n;
          if (++at_ == kFixedSize) NextPart(Part::kFixed);
          break;
        case Part::kExtraLength:
          extra_left_ |= std::size_t{byte} << (8 * at_);
          ++n;
          if (++at_ == 2) {
            at_ = 0;
            if (extra_left_ > 0) {
              part_ = Part::kExtra;
            } else {
              NextPart(Part::kExtra);
            }
          }
          break;
        case Part::kExtra: {
          const std::size_t m = std::min(extra_left_, input.size() - n);
          n += m;
          extra_left_ -= m;
          if (extra_left_ == 0) NextPart(Part::kExtra);
          break;
        }
        case Part::kName:
        case Part::kComment: {  // zero-terminated
          const void* end = std::memchr(input.data() + n, 0, input.size() - n);
          if (end == nullptr) {
            n = input.size();
          } else {
            n = static_cast<std::size_t>(static_cast<const char*>(end) - input.data()) + 1;
            NextPart(part_);
          }
          break;
        }
        case Part::kCrc:
          if (at_ == 0) crc_ = crc32_gzip_refl(crc_, Bytes(input, crc_from, n), n - crc_from);  // of all before it
          stored_crc_ |= unsigned{byte} << (8 * at_);
          crc_from = ++n;
          if (++at_ == 2) {
            if (stored_crc_ != (crc_ & 0xffff)) return Step::kInvalid;
            part_ = Part::kDone;
          }
          break;
        case Part::kDone: break;
      }
      if (part_ == Part::kDone) step = Step::kDone;
    }
    crc_ = crc32_gzip_refl(crc_, Bytes(input, crc_from, n), n - crc_from);
    input = input.subspan(n);
    return step;
  }

 private:
  enum class Part { kFixed, kExtraLength, kExtra, kName, kComment, kCrc, kDone };
  static constexpr std::size_t kFixedSize = 10;

  static bool FixedByteValid(std::size_t at, unsigned char byte) {
    switch (at) {
      case 0: return byte == 0x1f;
      case 1: return byte == 0x8b;
      case 2: return byte == 8;  // deflate, the only method
      case 3: return (byte & kFlagsReserved) == 0;
      default: return true;
    }
  }

  static const unsigned char* Bytes(std::span<const char> input, std::size_t from, std::size_t to) {
    return from == to ? nullptr : reinterpret_cast<const unsigned char*>(input.data() + from);
  }

  // Moves on from `done` to the next part that the flags announce.
  void NextPart(Part done) {
    at_ = 0;
    const Part order[] = {Part::kFixed, Part::kExtraLength, Part::kExtra, Part::kName, Part::kComment, Part::kCrc};
    const unsigned flag[] = {0, kFlagExtra, kFlagExtra, kFlagName, kFlagComment, kFlagHeaderCrc};
    std::size_t i = 0;
    while (order[i] != done) ++i;
    for (++i; i < std::size(order); ++i) {
      if ((flags_ & flag[i]) != 0) {
        part_ = order[i];
        return;
      }
    }
    part_ = Part::kDone;
  }

  Part part_ = Part::kFixed;
  std::size_t at_ = 0;  // bytes taken of the current part, where it has a fixed size
  unsigned flags_ = 0;
  std::size_t extra_left_ = 0;
  std::uint32_t crc_ = 0;
  unsigned stored_crc_ = 0;
};

// ISA-L checks the trailer's CRC and length; its other failures are faults in the deflate data.
std::string DecodeError(int rc) {
  return rc == ISAL_INCORRECT_CHECKSUM ? CauseText<Cause::kGzipInvalidChecksum>() : CauseText<Cause::kGzipCorrupt>();
}

std::uint32_t Clamp(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); }

}  // namespace

// Members one after another: our header parser, then ISA-L's inflate for the deflate data and
// the trailer.
//
// The replay. Before a fault exactly the bytes decoded ahead of it come out, no fewer and no more,
// and ISA-L alone does not give that. Its fast path, which takes a call with much input, may write
// the failing match into the output before it finds the match bad (up to 258 bytes that were never
// in the body), and a failed call does not tell how many of the bytes it wrote were good. Bytes it
// had decoded into its own buffer for want of room are lost with the failure. So before every call
// the state is saved (Save): inflate_state's fields (its decoding tables among them) and the valid
// part of its output buffer, which holds the window and the decoded bytes not yet handed out; the
// buffer's unused tail is not copied. When a call fails, what it wrote is not handed out, the state
// goes back to the copy (Restore), and from then on (exact_) the same input is fed again one byte
// per call. A call with one byte of input never takes the fast path: ISA-L's careful path checks
// each symbol and each distance before it writes any of it. So each replayed call either succeeds,
// and all it wrote is body, or fails with exactly the good symbols ahead of the fault written; and
// since the same bytes decode the same way, the fault comes back at the same place. A replayed call
// writes into pending_, a room of our own, from which the caller's output is served before any
// further call: its room must hold all one call can hand out, what ISA-L still held (at most two
// windows and a look-ahead, the size of its output buffer) and what the at most 64 bits in reach
// decode to (at most 32 matches of 258 bytes, two bits each): kReplayRoom, 256 KiB, holds both. The
// replay runs at most once per body, as the body ends with the fault, so its slowness costs nothing
// on the way through good data.
class GzipDecoder::Inflater {
 public:
  Inflater() : state_(std::make_unique<inflate_state>()), before_(std::make_unique<inflate_state>()) {
    isal_inflate_init(state_.get());
  }

  common::Error Decode(std::span<const char>& input, std::span<char>& output) {
    for (;;) {
      DrainPending(output);
      if (failure_ && pending_at_ == pending_size_) return common::Error(*failure_);
      if (output.empty()) return {};

      const bool from_carry = carry_size_ > 0;
      const std::span<const char> feed = from_carry ? std::span<const char>(carry_.data(), carry_size_) : input;
      if (phase_ == Phase::kBetween) {
        if (feed.empty()) return {};
        phase_ = Phase::kHeader;
        header_ = MemberHeader();
      }
      if (phase_ == Phase::kHeader) {
        std::span<const char> rest = feed;
        const MemberHeader::Step step = header_.Take(rest);
        Advance(input, from_carry, feed.size() - rest.size());
        if (step == MemberHeader::Step::kInvalid) {
          failure_ = CauseText<Cause::kGzipInvalidHeader>();
        } else if (step == MemberHeader::Step::kDone) {
          StartBody();
        } else if (!from_carry) {
          return {};  // the header goes on in the next input
        }
        continue;
      }
      if (feed.empty() && !room_filled_) return {};  // ISA-L holds nothing more: it needs input

      Call call{};
      std::span<char> room;
      if (!exact_) {
        room = output;
        Save();
        call = Inflate(feed, room);
        if (call.rc < 0) {
          Restore();
          exact_ = true;
          pending_.resize(kReplayRoom);
          continue;
        }
        output = output.subspan(call.produced);
      } else {
        room = std::span(pending_);
        call = Inflate(feed.first(std::min<std::size_t>(feed.size(), 1)), room);
        pending_size_ = call.produced;
      }
      room_filled_ = call.produced == room.size();
      if (call.consumed > 0) {
        Took(feed.first(static_cast<std::size_t>(call.consumed)));
        Advance(input, from_carry, static_cast<std::size_t>(call.consumed));
      }

      if (call.rc < 0) {
        failure_ = DecodeError(call.rc);
      } else if (state_->block_state == ISAL_BLOCK_FINISH) {
        phase_ = Phase::kBetween;
        if (call.consumed < 0 && !HandBack(static_cast<std::size_t>(-call.consumed))) {
          failure_ = CauseText<Cause::kGzipCorrupt>();
        }
      } else if (call.consumed == 0 && call.produced == 0 && !feed.empty()) {
        failure_ = CauseText<Cause::kGzipCorrupt>();  // ISA-L took nothing and made nothing: never loop on it
      }
    }
  }

  common::Error Finish() const {
    if (failure_) return common::Error(*failure_);
    if (phase_ != Phase::kBetween || carry_size_ > 0) return common::Error(CauseText<Cause::kUnexpectedEof>());
    return {};
  }

 private:
  enum class Phase { kBetween, kHeader, kBody };
  struct Call {
    int rc;
    std::ptrdiff_t consumed;  // negative when a member's end gave read-ahead bytes back
    std::size_t produced;
  };

  Call Inflate(std::span<const char> feed, std::span<char> out) {
    static const char kNothing = 0;  // somewhere valid for next_in to point when there is no input
    // ISA-L's interface is not const-correct; it never writes through next_in.
    state_->next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(feed.empty() ? &kNothing : feed.data()));
    state_->avail_in = Clamp(feed.size());
    state_->next_out = reinterpret_cast<std::uint8_t*>(out.data());
    state_->avail_out = Clamp(out.size());
    const int rc = isal_inflate(state_.get());
    return {rc, static_cast<std::ptrdiff_t>(Clamp(feed.size())) - static_cast<std::ptrdiff_t>(state_->avail_in),
            Clamp(out.size()) - state_->avail_out};
  }

  void StartBody() {
    isal_inflate_reset(state_.get());
    state_->crc_flag = ISAL_GZIP_NO_HDR_VER;  // deflate data, then the trailer's CRC and length checked
    phase_ = Phase::kBody;
    room_filled_ = false;
    recent_size_ = 0;
  }

  // Drops `n` bytes from the front of what was fed: the carry, else the input.
  void Advance(std::span<const char>& input, bool from_carry, std::size_t n) {
    if (!from_carry) {
      input = input.subspan(n);
      return;
    }
    carry_size_ -= n;
    std::memmove(carry_.data(), carry_.data() + n, carry_size_);
  }

  static std::size_t SavedSize(const inflate_state& state) {
    return offsetof(inflate_state, tmp_out_buffer) + static_cast<std::size_t>(state.tmp_out_valid);
  }
  void Save() { std::memcpy(before_.get(), state_.get(), SavedSize(*state_)); }
  void Restore() { std::memcpy(state_.get(), before_.get(), SavedSize(*before_)); }

  // ISA-L took `bytes`, the next ones of the stream.
  void Took(std::span<const char> bytes) {
    if (bytes.size() >= kReadAhead) {
      std::memcpy(recent_.data(), bytes.data() + bytes.size() - kReadAhead, kReadAhead);
      recent_size_ = kReadAhead;
      return;
    }
    const std::size_t keep = std::min(recent_size_, kReadAhead - bytes.size());
    std::memmove(recent_.data(), recent_.data() + recent_size_ - keep, keep);
    std::memcpy(recent_.data() + keep, bytes.data(), bytes.size());
    recent_size_ = keep + bytes.size();
  }

  // The last `n` bytes ISA-L took were given back: they start the next member, ahead of any carry.
  bool HandBack(std::size_t n) {
    if (n > recent_size_ || n + carry_size_ > carry_.size()) return false;
    std::memmove(carry_.data() + n, carry_.data(), carry_size_);
    std::memcpy(carry_.data(), recent_.data() + recent_size_ - n, n);
    carry_size_ += n;
    recent_size_ -= n;
    return true;
  }

  void DrainPending(std::span<char>& output) {
    const std::size_t n = std::min(pending_size_ - pending_at_, output.size());
    if (n == 0) return;
    std::memcpy(output.data(), pending_.data() + pending_at_, n);
    output = output.subspan(n);
    pending_at_ += n;
    if (pending_at_ == pending_size_) pending_at_ = pending_size_ = 0;
  }

  std::unique_ptr<inflate_state> state_;
  std::unique_ptr<inflate_state> before_;  // the state before the current call
  Phase phase_ = Phase::kBetween;
  MemberHeader header_;
  bool room_filled_ = false;               // the last call filled its room: ISA-L may hold decoded bytes
  std::array<char, kReadAhead> recent_{};  // the last bytes ISA-L took of this member
  std::size_t recent_size_ = 0;
  std::array<char, 2 * kReadAhead> carry_{};  // given back at a member's end, fed first
  std::size_t carry_size_ = 0;
  bool exact_ = false;  // replaying: since a failed call
  std::vector<char> pending_;
  std::size_t pending_at_ = 0;
  std::size_t pending_size_ = 0;
  std::optional<std::string> failure_;
};

GzipDecoder::GzipDecoder() : inflater_(std::make_unique<Inflater>()) {}
GzipDecoder::~GzipDecoder() = default;

common::Error GzipDecoder::Decode(std::span<const char>& input, std::span<char>& output) {
  return inflater_->Decode(input, output);
}

common::Error GzipDecoder::Finish() const { return inflater_->Finish(); }

}  // namespace http
