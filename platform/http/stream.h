// Byte streams that the HTTP codecs read and write without knowing what carries them: a TCP
// socket, a tunnel through a proxy (which is that proxy's stream, after the tunnel's handshake),
// or TLS over either.
//
// Only the socket at the bottom ever waits (poll) for the network, and only when its caller
// asked it to. A layer above asks the one below for bytes only when it has none of its own
// left, so nothing buffered in a layer (TLS records read ahead, say) can be stranded by a wait on
// an idle socket.
//
// Writes never wait: what the network cannot take at once is kept by the socket and goes out
// during the next wait, which then waits for the socket to become readable or writable, so a
// peer that keeps sending while it does not read can never stop our reading.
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

// What Read returns with Wait::kNo where it would have had to wait for the network.
inline constexpr std::size_t kWouldWait = static_cast<std::size_t>(-1);

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one and up to buffer.size() bytes; 0 at the end of the stream. With
  // Wait::kYes it waits as long as needed; with Wait::kNo it returns kWouldWait instead.
  virtual common::Result<std::size_t> Read(std::span<char> buffer, Wait wait) = 0;
  // Hands all of `data` on towards the network without waiting (see above).
  virtual common::Error Write(std::span<const char> data) = 0;
  // Whether written bytes are still waiting to go out.
  virtual bool OutputPending() const = 0;
  // Whether bytes, or the end of the stream, are waiting to be read. Reads nothing.
  virtual bool HasUnread() = 0;
  // Waits until the network has something for a read that returned kWouldWait, or until
  // pending output has all gone out: either is progress that the caller may act on.
  virtual common::Error AwaitNetwork() = 0;
};

// A connected, non-blocking TCP socket. Waits are bounded by the deadline, when one is set: past
// it, reads fail with "i/o timeout".
class SocketStream final : public Stream {
 public:
  explicit SocketStream(common::UniqueFd fd);

  common::Result<std::size_t> Read(std::span<char> buffer, Wait wait) override;
  common::Error Write(std::span<const char> data) override;
  bool OutputPending() const override { return !unsent_.empty(); }
  bool HasUnread() override;
  common::Error AwaitNetwork() override;

  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

 private:
  // Sends what the kernel takes of `data` now, without waiting; returns how much that was.
  std::size_t SendNow(std::span<const char> data);
  // Sends what it can of unsent_ without waiting.
  common::Error SendSome();

  common::UniqueFd fd_;
  std::string unsent_;  // written, not yet taken by the kernel
  std::optional<Clock::time_point> deadline_;
  common::Error send_error_;  // the first failed send: the connection is broken
};

}  // namespace http
