// Byte streams that the HTTP codecs read and write without knowing what carries them: a TCP
// socket, a tunnel through a proxy (which is that proxy's stream, after the tunnel's handshake),
// or TLS over either.
//
// Every stream blocks the caller until it can make progress, and only the socket at the bottom
// ever waits (poll) for the network. A layer above asks the one below for bytes only when it has
// none of its own left, so nothing buffered in a layer (TLS records read ahead, say) can be
// stranded by a wait on an idle socket, and a wait happens only when nothing can be done without
// new bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>

#include "common/error.h"
#include "common/unique_fd.h"
#include "platform/http/clock.h"

namespace http {

class SocketStream;

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one and up to buffer.size() bytes, waiting as long as needed; 0 at the end
  // of the stream.
  virtual common::Result<std::size_t> Read(std::span<char> buffer) = 0;
  // Writes all of `data`.
  virtual common::Error WriteAll(std::span<const char> data) = 0;
  // The socket at the bottom, where the waiting happens.
  virtual SocketStream& socket() = 0;
};

// A connected TCP socket. Waits are bounded by the deadline, when one is set: past it, reads and
// writes fail with "i/o timeout".
class SocketStream final : public Stream {
 public:
  explicit SocketStream(common::UniqueFd fd);

  common::Result<std::size_t> Read(std::span<char> buffer) override;
  common::Error WriteAll(std::span<const char> data) override;
  SocketStream& socket() override { return *this; }

  void set_deadline(std::optional<Clock::time_point> deadline) {
    deadline_ = deadline;
    timed_out_ = false;
  }
  bool timed_out() const { return timed_out_; }

  // Called before every wait for the network, for work that should not sit idle while the
  // network is slow (writing out gathered body bytes). When it returns false the wait does not
  // happen and the read or write fails with kStoppedByCaller.
  void set_before_wait(std::function<bool()> hook) { before_wait_ = std::move(hook); }
  static constexpr const char* kStoppedByCaller = "stopped by the caller";

 private:
  common::Error Wait(short events);

  common::UniqueFd fd_;
  std::optional<Clock::time_point> deadline_;
  bool timed_out_ = false;
  std::function<bool()> before_wait_;
};

}  // namespace http
