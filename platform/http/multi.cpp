/*
 * Drives libcurl's multi socket interface with poll. Through OnSocket and OnTimer libcurl says
 * which sockets and what deadline it wants; Step waits on them and hands the outcome back through
 * Act. Those callbacks run inside libcurl calls and change watches_ and timer_ under the caller.
 * They hold a raw pointer to this object, so it must stay at one address.
 */
#include "platform/http/multi.h"

#include <poll.h>

#include <algorithm>

namespace http {

Multi::Multi() : handle_(curl_multi_init()) {
  curl_multi_setopt(handle_.get(), CURLMOPT_SOCKETFUNCTION, &Multi::OnSocket);
  curl_multi_setopt(handle_.get(), CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(handle_.get(), CURLMOPT_TIMERFUNCTION, &Multi::OnTimer);
  curl_multi_setopt(handle_.get(), CURLMOPT_TIMERDATA, this);
}

int Multi::OnSocket(CURL* easy, curl_socket_t socket, int what, void* self, void*) {
  auto& watches = static_cast<Multi*>(self)->watches_;
  // Each socket has at most one entry; a repeated report overwrites its handle and events.
  auto it = std::find_if(watches.begin(), watches.end(), [&](const Watch& w) { return w.socket == socket; });
  if (what == CURL_POLL_REMOVE) {
    if (it != watches.end()) watches.erase(it);
  } else if (it != watches.end()) {
    it->easy = easy;
    it->what = what;
  } else {
    watches.push_back({easy, socket, what});
  }
  return 0;
}

curl_socket_t Multi::SocketOf(CURL* easy) const {
  for (const Watch& w : watches_) {
    if (w.easy == easy) return w.socket;
  }
  return CURL_SOCKET_BAD;
}

int Multi::OnTimer(CURLM*, long timeout_ms, void* self) {
  auto& timer = static_cast<Multi*>(self)->timer_;
  // A negative timeout cancels the timer; 0 makes it due at the next Step that checks it.
  if (timeout_ms < 0) {
    timer.reset();
  } else {
    timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

void Multi::Act(curl_socket_t socket, int events) {
  int running = 0;
  curl_multi_socket_action(handle_.get(), socket, events, &running);
}

void Multi::Step(Clock::time_point wake_by, curl_socket_t readable_now) {
  if (readable_now != CURL_SOCKET_BAD) return Act(readable_now, CURL_CSELECT_IN);
  Clock::time_point now = Clock::now();
  if (timer_ && *timer_ <= now) {
    // Cleared before acting, since OnTimer may set a new deadline during the call and a later
    // reset would lose it.
    timer_.reset();
    return Act(CURL_SOCKET_TIMEOUT, 0);
  }
  if (timer_) wake_by = std::min(wake_by, *timer_);

  // libcurl changes its list of sockets while it acts, so the round works on a copy, kept
  // between rounds so that a body's many rounds allocate nothing.
  std::vector<pollfd>& fds = polled_;
  fds.clear();
  for (const Watch& w : watches_) {
    const short events = static_cast<short>(((w.what & CURL_POLL_IN) ? POLLIN : 0) |
                                            ((w.what & CURL_POLL_OUT) ? POLLOUT : 0));
    fds.push_back({w.socket, events, 0});
  }
  const int ready = poll(fds.data(), fds.size(), PollTimeoutUntil(wake_by, now));
  if (ready > 0) {
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      int events = 0;
      // A hang-up counts as readable, so that libcurl reads what is left and meets the end itself.
      if (p.revents & (POLLIN | POLLHUP)) events |= CURL_CSELECT_IN;
      if (p.revents & POLLOUT) events |= CURL_CSELECT_OUT;
      if (p.revents & (POLLERR | POLLNVAL)) events |= CURL_CSELECT_ERR;
      Act(p.fd, events);
    }
  } else if (timer_ && *timer_ <= Clock::now()) {
    timer_.reset();
    Act(CURL_SOCKET_TIMEOUT, 0);
  }
}

}  // namespace http
