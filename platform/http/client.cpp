#include "platform/http/client.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "common/quote.h"
#include "platform/http/basic_auth.h"
#include "platform/http/causes.h"
#include "platform/http/proxy.h"
#include "platform/http/resend.h"
#include "platform/http/tls.h"
#include "platform/http/url.h"

namespace http {
namespace {

constexpr std::size_t kRedirectDrainLimit = 2048;

common::Error RequestError(const std::string& address, const std::string& cause) {
  return common::Error("Get " + common::Quote(address) + ": " + cause);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reads and drops a redirect's body that declares no length or one of at most 2048 bytes, so
// that the connection may serve the next request; any other body is given up at once. A body
// of at most 2048 bytes is read to its end, even when the end comes apart from the last bytes
// (an HTTP/2 END_STREAM in a frame of its own): giving up a stream that is about to end would
// leave its last frame to arrive while the connection is judged for reuse.
void DrainRedirectBody(Connection& connection) {
  const auto length = FindHeader(connection.headers(), "Content-Length");
  if (!length ||
      (!length->empty() && std::strtoull(std::string(*length).c_str(), nullptr, 10) <= kRedirectDrainLimit)) {
    // The byte past the limit tells a body that ends at the limit from a longer one.
    std::array<char, kRedirectDrainLimit + 1> sink;
    std::size_t drained = 0;
    while (drained < sink.size()) {
      auto n = connection.ReadBody(std::span(sink).subspan(drained), Wait::kYes);
      if (!n.ok() || n.value().at_end()) break;
      drained += n.value().bytes;
    }
  }
  connection.Abandon();
}

RequestHead HeadFor(const Url& url, const Route& route, const std::optional<std::string>& referer) {
  RequestHead head{url.scheme(), url.authority(), url.request_target(), std::nullopt, referer, std::nullopt};
  if (url.has_credentials()) head.authorization = BasicAuthorization(url.user(), url.password());
  // A proxy sent the request itself is asked for the whole address.
  if (route.proxy && PathThrough(*route.proxy, route.scheme) == ProxyPath::kForward) {
    head.target = url.ForRequest();
    if (route.proxy->credentials) {
      head.proxy_authorization = BasicAuthorization(route.proxy->credentials->user, route.proxy->credentials->password);
    }
  }
  return head;
}

void Sleep(std::chrono::seconds pause) { std::this_thread::sleep_for(pause); }

}  // namespace

Client::Client(ProxySettings proxies, Transport transport)
    : proxies_(std::move(proxies)), transport_(std::move(transport)) {
  if (!transport_.pause) transport_.pause = Sleep;
}

common::Result<std::unique_ptr<Connection>> Client::Send(const Route& route, const RequestHead& head) {
  for (int resend = 0;; ++resend) {
    std::unique_ptr<Connection> connection = pool_.Take(route);
    const bool reused = connection != nullptr;
    if (!connection) {
      auto opened = transport_.open(route);
      if (!opened.ok()) return opened.error();
      connection = std::move(opened.value());
    }
    const std::optional<SendFailure> failure = connection->Send(head, reused);
    if (!failure) return connection;
    if (!failure->resendable || resend == kMaxResends) return common::Error(failure->cause);
    connection.reset();
    static std::mt19937 random{std::random_device{}()};
    transport_.pause(ResendPause(resend, std::uniform_real_distribution<double>(0.0, 1.0)(random)));
  }
}

common::Result<Response> Client::Get(const std::string& url) {
  auto parsed = Url::Parse(url);
  if (!parsed.ok()) return RequestError(url, parsed.error().message());
  Url current = std::move(parsed.value());
  std::optional<std::string> referer;

  for (int request = 1;; ++request) {
    const std::string scheme = current.scheme();
    if (scheme != "http" && scheme != "https") {
      return RequestError(current.Redacted(), CauseText<Cause::kUnsupportedScheme>(common::Quote(scheme)));
    }
    const auto port = static_cast<std::uint16_t>(current.port());
    auto proxy = proxies_.Choose({scheme, current.bare_host(), port});
    if (!proxy.ok()) return RequestError(current.Redacted(), proxy.error().message());
    Route route{scheme, current.bare_host(), current.is_ip_literal(), port, std::move(proxy.value())};

    auto sent = Send(route, HeadFor(current, route, referer));
    if (!sent.ok()) return RequestError(current.Redacted(), sent.error().message());
    auto lease = std::make_unique<Lease>(pool_, route, std::move(sent.value()));
    Connection& connection = lease->connection();

    const auto location = FindHeader(connection.headers(), "Location");
    if (!IsRedirect(connection.status()) || !location || location->empty()) return Response(std::move(lease));
    const std::string sent_location(*location);
    auto next = current.Resolve(sent_location);
    if (!next.ok()) {
      return RequestError(current.Redacted(), CauseText<Cause::kBadLocation>(common::Quote(MaskPassword(sent_location)),
                                                                             next.error().message()));
    }
    DrainRedirectBody(connection);
    lease.reset();
    if (request == kMaxRequests) {
      return RequestError(MaskPassword(sent_location),
                          CauseText<Cause::kTooManyRedirects>(std::to_string(kMaxRequests)));
    }
    referer = RefererFor(current, next.value());
    current = std::move(next.value());
  }
}

common::Result<Response> Get(const std::string& url) {
  // TLS is set up before the client, whose pool may hold TLS connections until exit.
  static Client client = [] {
    InitTls();
    return Client(ProxySettings(ReadProxyEnvironment()));
  }();
  return client.Get(url);
}

}  // namespace http
