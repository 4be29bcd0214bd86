#include "platform/http/client.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "common/quote.h"
#include "common/text.h"
#include "platform/http/basic_auth.h"
#include "platform/http/connection.h"
#include "platform/http/gzip.h"
#include "platform/http/proxy.h"
#include "platform/http/resend.h"
#include "platform/http/tls.h"
#include "platform/http/tunnel.h"
#include "platform/http/url.h"

namespace http {
namespace {

constexpr int kMaxRequests = 10;
constexpr std::size_t kRedirectDrainLimit = 2048;

// The shared default client: idle connections for the next request, and the proxy settings.
struct Client {
  Client() : proxies(ReadProxyEnvironment()) { InitTls(); }  // before the pool can hold TLS connections

  ConnectionPool pool;
  ProxySettings proxies;  // from the environment as it was at the first request
};

Client& DefaultClient() {
  static Client client;
  return client;
}

common::Error RequestError(const std::string& address, const std::string& cause) {
  return common::Error("Get " + common::Quote(address) + ": " + cause);
}

// The scheme of an absolute address, lower-cased: what comes before the first colon, when it
// has the form of a scheme name.
std::optional<std::string> SchemeOf(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos || !IsSchemeSyntax(address.substr(0, colon))) return std::nullopt;
  return common::AsciiLower(address.substr(0, colon));
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool IsGzip(const std::vector<Header>& headers) {
  const auto coding = FindHeader(headers, "Content-Encoding");
  return coding && common::EqualsIgnoringAsciiCase(*coding, "gzip");
}

// A decoded answer no longer has the coding or the length it was sent with.
std::vector<Header> DecodedHeaders(const std::vector<Header>& headers) {
  std::vector<Header> kept;
  for (const Header& h : headers) {
    if (!common::EqualsIgnoringAsciiCase(h.name, "Content-Encoding") &&
        !common::EqualsIgnoringAsciiCase(h.name, "Content-Length")) {
      kept.push_back(h);
    }
  }
  return kept;
}

}  // namespace

// A request's connection from the moment its answer's head is in. When it goes, the connection
// goes back to the pool if it may carry another request.
struct Exchange {
  Exchange(ConnectionPool& pool_in, Route route_in, std::unique_ptr<Connection> connection_in)
      : pool(pool_in), route(std::move(route_in)), connection(std::move(connection_in)) {}
  ~Exchange() { pool.Give(route, std::move(connection)); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  ConnectionPool& pool;
  Route route;
  std::unique_ptr<Connection> connection;
};

namespace {

// Body bytes gathered into one buffer before they are written: a read brings at most one TLS
// record or HTTP/2 frame, and a write per record costs the file system far more than a write per
// buffer. What is gathered goes out whenever the connection is about to wait for the network, so
// the file still grows as data arrives.
class Gatherer {
 public:
  explicit Gatherer(io::Writer& to) : to_(to), buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

  // Where the next bytes go. A full buffer is written out and used again from its start.
  common::Result<std::span<char>> Room() {
    if (used_ == kBufferSize) {
      if (!Flush()) return common::Error(kWriteFailed);
      used_ = written_ = 0;
    }
    return std::span(buffer_.get() + used_, kBufferSize - used_);
  }
  void Added(std::size_t n) { used_ += n; }

  // Writes what was gathered and not yet written. It may run while a read fills Room(): it never
  // moves the buffer's fill position, only writes the bytes before it.
  bool Flush() {
    if (error_) return false;
    if (used_ > written_) error_ = to_.Write(std::span(buffer_.get() + written_, used_ - written_));
    written_ = used_;
    return !error_;
  }
  common::Error& error() { return error_; }

  static constexpr const char* kWriteFailed = "write failed";

 private:
  static constexpr std::size_t kBufferSize = 128 * 1024;

  io::Writer& to_;
  std::unique_ptr<char[]> buffer_;  // not value-initialised: only its first used_ bytes count
  std::size_t used_ = 0;
  std::size_t written_ = 0;
  common::Error error_;
};

// Reads the whole body into the gatherer: straight into its buffer when the body is sent as it
// is, through the decoder when it is gzip-coded. Returns the body's read or decode error.
common::Error ReadInto(Gatherer& out, Connection& connection, bool gzip) {
  if (!gzip) {
    for (;;) {
      auto room = out.Room();
      if (!room.ok()) return room.error();
      auto n = connection.ReadBody(room.value());
      if (!n.ok()) return n.error();
      if (n.value() == 0) return {};
      out.Added(n.value());
    }
  }
  GzipDecoder decoder;
  std::array<char, 64 * 1024> coded;
  for (;;) {
    auto n = connection.ReadBody(coded);
    if (!n.ok()) return n.error();
    if (n.value() == 0) return decoder.Finish();
    std::span<const char> input(coded.data(), n.value());
    bool full = false;
    do {
      auto room = out.Room();
      if (!room.ok()) return room.error();
      std::span<char> rest = room.value();
      common::Error error = decoder.Decode(input, rest);
      out.Added(room.value().size() - rest.size());  // what was decoded before a failure is kept
      if (error) return error;
      full = rest.empty();
    } while (!input.empty() || full);  // a full buffer may leave decoded bytes behind
  }
}

}  // namespace

struct Body::Decoding {
  GzipDecoder decoder;
  std::array<char, 32 * 1024> coded;
  std::span<const char> unread;
};

Body::Body(Exchange* exchange, bool gzip) : exchange_(exchange), gzip_(gzip) {}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::~Body() = default;

common::Result<std::size_t> Body::Read(std::span<char> buffer) {
  Connection& connection = *exchange_->connection;
  if (!gzip_) return connection.ReadBody(buffer);
  if (buffer.empty()) return std::size_t{0};
  if (!decoding_) decoding_ = std::make_unique<Decoding>();
  Decoding& d = *decoding_;
  for (;;) {
    std::span<char> out = buffer;
    common::Error error = d.decoder.Decode(d.unread, out);
    if (out.size() < buffer.size()) return buffer.size() - out.size();  // a failure repeats at the next read
    if (error) return error;
    auto n = connection.ReadBody(d.coded);
    if (!n.ok()) return n.error();
    if (n.value() == 0) {
      if (common::Error finish = d.decoder.Finish()) return finish;
      return std::size_t{0};
    }
    d.unread = std::span(d.coded.data(), n.value());
  }
}

common::Error Body::WriteTo(io::Writer& to) {
  Connection& connection = *exchange_->connection;
  Gatherer out(to);
  connection.socket().set_before_wait([&out] { return out.Flush(); });
  common::Error read_error = ReadInto(out, connection, gzip_);
  connection.socket().set_before_wait(nullptr);
  // The first failure wins: a write (which stopped the reading), else the body's own. Bytes
  // gathered before a read failure are written first.
  if (!out.Flush()) return std::move(out.error());
  return read_error;
}

Response::Response(std::unique_ptr<Exchange> exchange)
    : exchange_(std::move(exchange)),
      gzip_(IsGzip(exchange_->connection->headers())),
      headers_(gzip_ ? DecodedHeaders(exchange_->connection->headers()) : exchange_->connection->headers()),
      body_(exchange_.get(), gzip_) {}
Response::Response(Response&& other) noexcept = default;
Response& Response::operator=(Response&& other) noexcept = default;
Response::~Response() = default;

int Response::status() const { return exchange_->connection->status(); }
const std::vector<Header>& Response::headers() const { return headers_; }

namespace {

// Reads and drops up to 2048 bytes of a redirect's body, when it declares no length or one that
// small, so that the connection may serve the next request; otherwise the body is given up.
void DrainRedirectBody(Connection& connection) {
  const auto length = FindHeader(connection.headers(), "Content-Length");
  if (!length ||
      (!length->empty() && std::strtoull(std::string(*length).c_str(), nullptr, 10) <= kRedirectDrainLimit)) {
    std::array<char, kRedirectDrainLimit> sink;
    std::size_t drained = 0;
    while (drained < sink.size()) {
      auto n = connection.ReadBody(std::span(sink).subspan(drained));
      if (!n.ok() || n.value() == 0) break;
      drained += n.value();
    }
  }
  connection.Abandon();
}

// Sends one request, on an idle connection of the route when there is one. It goes again, at
// once and then after growing pauses, after a failure that left it untouched by the server.
common::Result<std::unique_ptr<Connection>> Send(Client& client, const Route& route, const RequestHead& head) {
  for (int resend = 0;; ++resend) {
    std::unique_ptr<Connection> connection = client.pool.Take(route);
    if (!connection) {
      auto opened = OpenConnection(route);
      if (!opened.ok()) return opened.error();
      connection = std::move(opened.value());
    }
    const std::optional<SendFailure> failure = connection->Send(head);
    if (!failure) return connection;
    if (!failure->resendable || resend == kMaxResends) return common::Error(failure->cause);
    connection.reset();
    static std::mt19937 random{std::random_device{}()};
    std::this_thread::sleep_for(ResendPause(resend, std::uniform_real_distribution<double>(0.0, 1.0)(random)));
  }
}

RequestHead HeadFor(const Url& url, const Route& route, const std::optional<std::string>& referer) {
  RequestHead head{url.scheme(), url.authority(), url.request_target(), std::nullopt, referer, std::nullopt};
  if (url.has_credentials()) head.authorization = BasicAuthorization(url.user(), url.password());
  // Plain http through an http(s) proxy: the proxy is asked for the whole address.
  if (route.scheme == "http" && route.proxy && route.proxy->scheme != ProxyScheme::kSocks5) {
    head.target = url.ForRequest();
    if (route.proxy->credentials) {
      head.proxy_authorization = BasicAuthorization(route.proxy->credentials->user, route.proxy->credentials->password);
    }
  }
  return head;
}

}  // namespace

common::Result<Response> Get(const std::string& url) {
  Client& client = DefaultClient();
  auto parsed = Url::Parse(url);
  if (!parsed.ok()) return RequestError(url, parsed.error().message());
  Url current = std::move(parsed.value());
  std::optional<std::string> referer;

  for (int request = 1;; ++request) {
    const std::string scheme = current.scheme();
    if (scheme != "http" && scheme != "https") {
      return RequestError(current.Redacted(), "unsupported protocol scheme " + common::Quote(scheme));
    }
    const auto port = static_cast<std::uint16_t>(current.port());
    auto proxy = client.proxies.Choose({scheme, current.bare_host(), port});
    if (!proxy.ok()) return RequestError(current.Redacted(), proxy.error().message());
    Route route{scheme, current.bare_host(), current.is_ip_literal(), port, std::move(proxy.value())};

    auto sent = Send(client, route, HeadFor(current, route, referer));
    if (!sent.ok()) return RequestError(current.Redacted(), sent.error().message());
    auto exchange = std::make_unique<Exchange>(client.pool, route, std::move(sent.value()));
    Connection& connection = *exchange->connection;

    const auto location = FindHeader(connection.headers(), "Location");
    if (!IsRedirect(connection.status()) || !location || location->empty()) return Response(std::move(exchange));
    const std::string sent_location(*location);
    auto next = current.Resolve(sent_location);
    if (!next.ok()) {
      // Addresses such as "data:..." or "mailto:..." parse as addresses all the same, just not
      // ones we request.
      const auto other = SchemeOf(sent_location);
      if (other && *other != "http" && *other != "https") {
        return RequestError(MaskPassword(sent_location), "unsupported protocol scheme " + common::Quote(*other));
      }
      return RequestError(current.Redacted(), "failed to parse Location header " + common::Quote(sent_location) + ": " +
                                                  next.error().message());
    }
    DrainRedirectBody(connection);
    exchange.reset();
    if (request == kMaxRequests) return RequestError(MaskPassword(sent_location), "stopped after 10 redirects");
    referer = RefererFor(current, next.value());
    current = std::move(next.value());
  }
}

}  // namespace http
