// Absolute web addresses (RFC 3986): parsed, resolved against one another and rendered in the
// forms the HTTP engine sends (authority, request target) and the forms messages show.
//
// Path, query and fragment are kept as written, except that bytes which may not appear in a
// request line (controls, space, non-ASCII, '"', '<', '>', '\', '^', '`', '{', '|', '}', and a
// '%' that starts no escape) are percent-encoded, and the path loses its dot segments. Existing
// escapes are kept as they are. The host is lower-cased.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace http {

class Url {
 public:
  // Parses an absolute address. Any scheme is accepted here, with or without an authority;
  // which ones may be requested is the client's decision. http and https need a host.
  static common::Result<Url> Parse(const std::string& text);

  // Resolves `reference` (absolute, or relative to this address, as in a Location header) by
  // the rules of RFC 3986 section 5.2. The fragment of this address never carries over.
  common::Result<Url> Resolve(const std::string& reference) const;

  std::string scheme() const;    // lower case: "https"
  std::string host() const;      // as written, lower case, IPv6 literals in brackets
  int port() const;              // explicit or the scheme's default (0 when it has none)
  std::string user() const;      // percent-decoded; empty when absent
  std::string password() const;  // percent-decoded; empty when absent
  bool has_credentials() const;  // the address has user information ("user:pw@")

  // The host to connect to and to name in TLS: no brackets around an IPv6 literal, and no
  // trailing dot ("www.douyin.com." is the same host as "www.douyin.com").
  std::string bare_host() const;
  // Host[:port] as sent in Host and :authority: the host as written but without a trailing dot,
  // with ":port" only when the address gave a port other than the scheme's default.
  std::string authority() const;
  // Path and query as sent in the request line: "/" for an empty path.
  std::string request_target() const;
  // Whether the host is an IPv4 or IPv6 address rather than a name.
  bool is_ip_literal() const;

  // The whole address, password included. Parsing it gives back the same address.
  std::string ToString() const;
  // The address without user name, password or fragment: what is requested.
  std::string ForRequest() const;
  // The address for messages: the password, if any, shown as "***".
  std::string Redacted() const;

 private:
  enum class Userinfo { kOmit, kMasked, kAsWritten };

  Url() = default;

  // Splits and checks any URI reference, absolute or relative; no dot segments are removed.
  static common::Result<Url> ParseReference(std::string_view text);
  common::Error ParseAuthority(std::string_view text);
  // The checks that need the whole address: an http or https address needs a host.
  common::Error CheckComplete() const;
  std::string Render(Userinfo userinfo, bool with_fragment) const;

  std::string scheme_;  // empty only in a relative reference
  bool has_authority_ = false;
  bool has_userinfo_ = false;
  std::string user_;                     // percent-encoded, as written
  std::optional<std::string> password_;  // percent-encoded, as written
  std::string host_;
  std::optional<int> port_;  // only when the address gave one
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Whether `text` has the form of a scheme name: a letter, then letters, digits, "+", "-" or ".".
bool IsSchemeSyntax(std::string_view text);

// The Referer header for a request to `to` that follows a redirect answered to `from`: the
// address of `from` without user name, password or fragment; none when the redirect leaves
// https for plain http.
std::optional<std::string> RefererFor(const Url& from, const Url& to);

// `address` as written, but for the password of its user information, shown as "***". It works
// on the text, so a value that is relative, or that does not parse at all, keeps its form.
std::string MaskPassword(std::string_view address);

}  // namespace http
