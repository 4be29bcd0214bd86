// Byte streams that the HTTP codecs read and write without knowing what carries them: a TCP
// socket, a tunnel through a proxy (which is that proxy's stream, after the tunnel's handshake),
// or TLS over either.
//
// Only the socket at the bottom ever waits (poll) for the network, and only when its caller
// asked it to. A layer above asks the one below for bytes only when it has none of its own
// left, so nothing buffered in a layer (TLS records read ahead, say) can be stranded by a wait on
// an idle socket.
//
// Writes never wait. Everything we send, whichever layer made it (a request, TLS's own records
// such as KeyUpdate answers and alerts, HTTP/2's acknowledgements and WINDOW_UPDATEs), is
// offered to the kernel at once; what the kernel refuses waits in one queue at the socket, which
// is offered again before every read and during every wait (for readable or writable, so a peer
// that keeps sending while it does not read can never stop our reading). The queue is bounded: a
// peer that keeps making us answer and reads none of it fails the write that would overflow it,
// with Cause::kNotReading, instead of growing our memory.
//
// A failed write ends the sending, not the reading: what the peer had sent by then, in our
// buffers and in the kernel's, is still read, and only a read that would need more fails, with
// the write's error. A reset after a whole answer then loses nothing of the answer.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "common/unique_fd.h"
#include "platform/http/clock.h"

namespace http {

enum class Wait { kNo, kYes };

// What a read that did not fail brought: bytes, the end of the stream (0 bytes), or, only for
// a read with Wait::kNo, nothing yet because the network has nothing for it.
struct ReadResult {
  static ReadResult Bytes(std::size_t n) { return {n, false}; }
  static ReadResult End() { return {0, false}; }
  static ReadResult WouldWait() { return {0, true}; }

  bool at_end() const { return bytes == 0 && !would_wait; }

  std::size_t bytes = 0;
  bool would_wait = false;
};

// Whether we can still send, and if not, why not.
enum class Sending {
  kOpen,
  kFailed,          // a write failed: the connection broke
  kPeerNotReading,  // the send queue met its bound: the peer reads nothing of ours
};

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one and up to buffer.size() bytes, or the end of the stream. With Wait::kYes
  // it waits as long as needed; with Wait::kNo it returns ReadResult::WouldWait() instead.
  virtual common::Result<ReadResult> Read(std::span<char> buffer, Wait wait) = 0;
  // Hands all of `data` on towards the network without waiting (see above). Once a write has
  // failed, every later one fails the same way.
  virtual common::Error Write(std::span<const char> data) = 0;
  virtual Sending sending() const = 0;
  // Whether bytes, or the end of the stream, are waiting to be read. Reads nothing.
  virtual bool HasUnread() = 0;
  // Waits until the network has something for a read that would have waited, or until queued
  // output has all gone out: either is progress that the caller may act on. Once the sending
  // has ended it does not wait: the next read returns what is left, or the write's error.
  virtual common::Error AwaitNetwork() = 0;
  // Bounds every later wait of this stream, and of the streams below it, by `deadline`: past
  // it, a read that would wait, or AwaitNetwork, fails with Cause::kIoTimeout. std::nullopt
  // lifts the bound. A stream that never waits has nothing to bound.
  virtual void SetDeadline(std::optional<Clock::time_point>) {}
};

// A connected, non-blocking TCP socket. Waits are bounded by the deadline, when one is set.
class SocketStream final : public Stream {
 public:
  // The most that may wait for the kernel to take it: far more than any request or answer of
  // ours, and beyond what the kernel's own send buffer already holds for a peer that reads.
  static constexpr std::size_t kMaxUnsent = 256 * 1024;

  explicit SocketStream(common::UniqueFd fd);

  common::Result<ReadResult> Read(std::span<char> buffer, Wait wait) override;
  common::Error Write(std::span<const char> data) override;
  Sending sending() const override { return sending_; }
  bool HasUnread() override;
  common::Error AwaitNetwork() override;
  void SetDeadline(std::optional<Clock::time_point> deadline) override { deadline_ = deadline; }

 private:
  // Sends what the kernel takes of `data` now, without waiting; returns how much that was.
  std::size_t SendNow(std::span<const char> data);
  // Offers the queue to the kernel again, without waiting.
  void SendQueued();
  // Ends the sending for good. The bytes the kernel holds for us now are all that may still be
  // read: they were sent before whatever ended the sending.
  void EndSending(Sending why, common::Error error);

  common::UniqueFd fd_;
  std::string unsent_;  // written, refused by the kernel so far: the send queue
  std::optional<Clock::time_point> deadline_;
  Sending sending_ = Sending::kOpen;
  common::Error send_error_;       // why the sending ended
  std::size_t readable_left_ = 0;  // once it has: of what had arrived then, the bytes not yet read
};

}  // namespace http
