// Absolute web addresses, parsed and rendered by libcurl's URL parser so that what we reason
// about is exactly what libcurl will request.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace http {

class Url {
 public:
  // Parses an absolute address. Any scheme is accepted here; which ones may be requested is
  // the client's decision.
  static common::Result<Url> Parse(const std::string& text);

  // Resolves `reference` (absolute, or relative to this address, as in a Location header).
  common::Result<Url> Resolve(const std::string& reference) const;

  std::string scheme() const;    // lower case: "https"
  std::string host() const;      // as written, IPv6 literals in brackets
  int port() const;              // explicit or the scheme's default
  std::string user() const;      // percent-decoded; empty when absent
  std::string password() const;  // percent-decoded; empty when absent
  bool has_credentials() const;

  // The address as libcurl is given it: no user name, password or fragment.
  std::string ForRequest() const;
  // The address for messages: the password, if any, shown as "***".
  std::string Redacted() const;

 private:
  using Handle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
  explicit Url(Handle handle) : handle_(std::move(handle)) {}

  std::optional<std::string> Part(CURLUPart part, unsigned flags = 0) const;

  Handle handle_;
};

// Whether `text` has the form of a scheme name: a letter, then letters, digits, "+", "-" or ".".
bool IsSchemeSyntax(std::string_view text);

// The Referer header for a request to `to` that follows a redirect answered to `from`: the
// address of `from` without user name, password or fragment; none when the redirect leaves
// https for plain http.
std::optional<std::string> RefererFor(const Url& from, const Url& to);

}  // namespace http
