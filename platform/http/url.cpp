#include "platform/http/url.h"

#include <algorithm>
#include <cctype>

namespace http {
namespace {

// Parses a scheme libcurl itself would not speak (ftp:, gopher:) too, so that the client can
// refuse it by name rather than with a parse error.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

}  // namespace

bool IsSchemeSyntax(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

common::Result<Url> Url::Parse(const std::string& text) {
  Handle handle(curl_url(), &curl_url_cleanup);
  if (!handle) return common::Error("out of memory");
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), kParseFlags)) {
    return common::Error(curl_url_strerror(rc));
  }
  return Url(std::move(handle));
}

common::Result<Url> Url::Resolve(const std::string& reference) const {
  Handle handle(curl_url_dup(handle_.get()), &curl_url_cleanup);
  if (!handle) return common::Error("out of memory");
  // The fragment of the base never carries over to the resolved address.
  curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), kParseFlags)) {
    return common::Error(curl_url_strerror(rc));
  }
  return Url(std::move(handle));
}

std::optional<std::string> Url::Part(CURLUPart part, unsigned flags) const {
  char* raw = nullptr;
  if (curl_url_get(handle_.get(), part, &raw, flags) != CURLUE_OK || raw == nullptr) {
    return std::nullopt;
  }
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

std::string Url::scheme() const { return Part(CURLUPART_SCHEME).value_or(""); }
std::string Url::host() const { return Part(CURLUPART_HOST).value_or(""); }

int Url::port() const {
  const auto text = Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return text ? std::stoi(*text) : 0;
}

std::string Url::user() const { return Part(CURLUPART_USER, CURLU_URLDECODE).value_or(""); }
std::string Url::password() const {
  return Part(CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
}

bool Url::has_credentials() const {
  return Part(CURLUPART_USER).has_value() || Part(CURLUPART_PASSWORD).has_value();
}

std::string Url::ForRequest() const {
  Handle copy(curl_url_dup(handle_.get()), &curl_url_cleanup);
  curl_url_set(copy.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(copy.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(copy.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return Url(std::move(copy)).Part(CURLUPART_URL).value_or("");
}

std::string Url::Redacted() const {
  if (!Part(CURLUPART_PASSWORD)) return Part(CURLUPART_URL).value_or("");
  Handle copy(curl_url_dup(handle_.get()), &curl_url_cleanup);
  curl_url_set(copy.get(), CURLUPART_PASSWORD, "***", 0);
  return Url(std::move(copy)).Part(CURLUPART_URL).value_or("");
}

std::optional<std::string> RefererFor(const Url& from, const Url& to) {
  if (from.scheme() == "https" && to.scheme() == "http") return std::nullopt;
  return from.ForRequest();
}

}  // namespace http
