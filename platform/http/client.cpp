#include "platform/http/client.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <random>
#include <optional>
#include <thread>
#include <utility>

#include "common/quote.h"
#include "platform/http/backoff.h"
#include "platform/http/gzip.h"
#include "platform/http/proxy.h"
#include "platform/http/transfer.h"
#include "platform/http/url.h"

namespace http {
namespace {

constexpr int kMaxRequests = 10;
constexpr std::size_t kRedirectDrainLimit = 2048;

// The shared default client: one multi handle whose connection cache serves every request.
struct Client {
  Multi multi;
  ProxySettings proxies;  // from the environment as it was at the first request
};

Client& DefaultClient() {
  static Client client = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return Client{{}, ProxySettings(ReadProxyEnvironment())};
  }();
  return client;
}

common::Error RequestError(const std::string& address, const std::string& cause) {
  return common::Error("Get " + common::Quote(address) + ": " + cause);
}

std::string Base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The scheme of an absolute address, lower-cased: what comes before the first colon, when it
// has the form of a scheme name.
std::optional<std::string> SchemeOf(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos || !IsSchemeSyntax(address.substr(0, colon))) return std::nullopt;
  std::string scheme(address.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool IsGzip(const std::vector<Header>& headers) {
  const auto coding = FindHeader(headers, "Content-Encoding");
  return coding && EqualsIgnoringCase(*coding, "gzip");
}

// Hands pushed body chunks to a writer, decoding gzip on the way when the answer is coded.
// Chunks are gathered into one buffer before they are written: a TLS record carries at most
// 16 KiB, and a write per record costs the file system far more than a write per buffer. What
// is gathered goes out whenever the transfer is about to wait for the network, so the file
// still grows as data arrives.
class WriterSink final : public Transfer::Sink {
 public:
  WriterSink(io::Writer& to, bool gzip) : to_(to), buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {
    if (gzip) decoder_.emplace();
  }

  bool Take(std::span<const char> chunk) override {
    if (!decoder_) return Gather(chunk);
    do {
      if (used_ == kBufferSize && !Flush()) return false;
      std::span<char> out(buffer_.get() + used_, kBufferSize - used_);
      const std::size_t room = out.size();
      if ((error_ = decoder_->Decode(chunk, out))) return false;
      used_ += room - out.size();
    } while (!chunk.empty() || used_ == kBufferSize);  // a full buffer may leave decoded bytes behind
    return true;
  }

  bool Flush() override {
    if (used_ == 0) return true;
    error_ = to_.Write(std::span(buffer_.get(), used_));
    used_ = 0;
    return !error_;
  }

  // The first failure: ours (why the transfer stopped), the transfer's, or a gzip stream that
  // ended inside a member. Whatever arrived before a failure of the transfer is written first.
  common::Error Finish(common::Error transfer_error) {
    if (!error_) Flush();
    if (error_) return std::move(error_);
    if (transfer_error) return transfer_error;
    if (decoder_) return decoder_->Finish();
    return {};
  }

 private:
  static constexpr std::size_t kBufferSize = 128 * 1024;

  bool Gather(std::span<const char> chunk) {
    // A chunk that fills a buffer by itself is written as it is.
    if (used_ == 0 && chunk.size() >= kBufferSize) return !(error_ = to_.Write(chunk));
    while (!chunk.empty()) {
      if (used_ == kBufferSize && !Flush()) return false;
      const std::size_t n = std::min(chunk.size(), kBufferSize - used_);
      std::memcpy(buffer_.get() + used_, chunk.data(), n);
      used_ += n;
      chunk = chunk.subspan(n);
    }
    return true;
  }

  io::Writer& to_;
  std::optional<GzipDecoder> decoder_;
  std::unique_ptr<char[]> buffer_;  // not value-initialised: only its first used_ bytes count
  std::size_t used_ = 0;
  common::Error error_;
};

}  // namespace

struct Body::Decoding {
  GzipDecoder decoder;
  std::array<char, 32 * 1024> coded;
  std::span<const char> unread;
};

Body::Body(Transfer* transfer, bool gzip) : transfer_(transfer), gzip_(gzip) {}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::~Body() = default;

common::Result<std::size_t> Body::Read(std::span<char> buffer) {
  if (!gzip_) return transfer_->ReadRaw(buffer);
  if (buffer.empty()) return std::size_t{0};
  if (!decoding_) decoding_ = std::make_unique<Decoding>();
  Decoding& d = *decoding_;
  for (;;) {
    std::span<char> out = buffer;
    if (common::Error error = d.decoder.Decode(d.unread, out)) return error;
    if (out.size() < buffer.size()) return buffer.size() - out.size();
    auto n = transfer_->ReadRaw(d.coded);
    if (!n.ok()) return n.error();
    if (n.value() == 0) {
      if (common::Error error = d.decoder.Finish()) return error;
      return std::size_t{0};
    }
    d.unread = std::span(d.coded.data(), n.value());
  }
}

common::Error Body::WriteTo(io::Writer& to) {
  WriterSink sink(to, gzip_);
  common::Error transfer_error = transfer_->PushRaw(sink);
  return sink.Finish(std::move(transfer_error));
}

namespace {

// A decoded answer no longer has the coding or the length it was sent with.
std::vector<Header> DecodedHeaders(const std::vector<Header>& headers) {
  std::vector<Header> kept;
  for (const Header& h : headers) {
    if (!EqualsIgnoringCase(h.name, "Content-Encoding") && !EqualsIgnoringCase(h.name, "Content-Length")) {
      kept.push_back(h);
    }
  }
  return kept;
}

}  // namespace

Response::Response(std::unique_ptr<Transfer> transfer)
    : transfer_(std::move(transfer)),
      gzip_(IsGzip(transfer_->answer().headers())),
      headers_(gzip_ ? DecodedHeaders(transfer_->answer().headers()) : transfer_->answer().headers()),
      body_(transfer_.get(), gzip_) {}
Response::Response(Response&& other) noexcept = default;
Response& Response::operator=(Response&& other) noexcept = default;
Response::~Response() = default;

int Response::status() const { return transfer_->answer().status(); }
const std::vector<Header>& Response::headers() const { return headers_; }

namespace {

// Reads and drops up to 2048 bytes of a redirect's body, when it declares no length or one
// that small, so that the connection may serve the next request.
void DrainRedirectBody(Transfer& transfer) {
  const auto length = FindHeader(transfer.answer().headers(), "Content-Length");
  if (length && (length->empty() || std::strtoull(std::string(*length).c_str(), nullptr, 10) > kRedirectDrainLimit)) {
    return;
  }
  std::array<char, kRedirectDrainLimit> sink;
  std::size_t drained = 0;
  while (drained < sink.size()) {
    auto n = transfer.ReadRaw(std::span(sink).subspan(drained));
    if (!n.ok() || n.value() == 0) return;
    drained += n.value();
  }
}

// Sends one request, again after a failure that left it untouched by the server (HTTP/2 only;
// libcurl itself sends again at once when a reused connection fails before any answer).
common::Result<std::unique_ptr<Transfer>> Send(Client& client, const Transfer::Request& plan) {
  for (int resend = 0;; ++resend) {
    auto transfer = std::make_unique<Transfer>(client.multi, plan);
    auto failure = transfer->AwaitHeaders();
    if (!failure) return transfer;
    if (!failure->resendable || resend == kMaxResends) return common::Error(failure->cause);
    transfer.reset();
    static std::mt19937 random{std::random_device{}()};
    std::this_thread::sleep_for(ResendPause(resend, std::uniform_real_distribution<double>(0.0, 1.0)(random)));
  }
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
    const std::string host = current.host();
    auto proxy = client.proxies.Choose({scheme, host, static_cast<std::uint16_t>(current.port())});
    if (!proxy.ok()) return RequestError(current.Redacted(), proxy.error().message());

    std::string bare_host = host;
    if (bare_host.starts_with('[')) bare_host = bare_host.substr(1, bare_host.size() - 2);
    Transfer::Request plan{current.ForRequest(), std::nullopt, referer, std::move(proxy.value()),
                           bare_host, static_cast<std::uint16_t>(current.port())};
    if (current.has_credentials()) plan.authorization = "Basic " + Base64(current.user() + ":" + current.password());
    auto sent = Send(client, plan);
    if (!sent.ok()) return RequestError(current.Redacted(), sent.error().message());
    std::unique_ptr<Transfer> transfer = std::move(sent.value());

    const HeaderCollector& answer = transfer->answer();
    const auto location = FindHeader(answer.headers(), "Location");
    if (!IsRedirect(answer.status()) || !location || location->empty()) {
      return Response(std::move(transfer));
    }
    const std::string sent_location(*location);
    auto next = current.Resolve(sent_location);
    if (!next.ok()) {
      // libcurl parses only hierarchical addresses; "data:..." or "mailto:..." are addresses
      // all the same, just not ones we request.
      const auto other = SchemeOf(sent_location);
      if (other && *other != "http" && *other != "https") {
        return RequestError(sent_location, "unsupported protocol scheme " + common::Quote(*other));
      }
      return RequestError(current.Redacted(), "failed to parse Location header " +
                                                  common::Quote(sent_location) + ": " +
                                                  next.error().message());
    }
    DrainRedirectBody(*transfer);
    transfer.reset();
    if (request == kMaxRequests) return RequestError(sent_location, "stopped after 10 redirects");
    referer = RefererFor(current, next.value());
    current = std::move(next.value());
  }
}

}  // namespace http
