#include "platform/http/url.h"

#include <algorithm>

#include "common/text.h"
#include "platform/http/authority.h"
#include "platform/http/causes.h"
#include "platform/http/ip_address.h"

namespace http {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return common::HexDigitValue(c) >= 0; }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Bytes that can stand in a request target (and in a fragment) without an escape. A strict
// reading of the grammar would escape more ('[', ']'), but servers and browsers take those as
// they are, so they stay as the server wrote them.
bool IsTargetChar(char c) {
  return c > 0x20 && c < 0x7f && std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos;
}
bool IsFragmentChar(char c) { return IsTargetChar(c) && c != '#'; }
bool IsUserChar(char c) { return IsUnreserved(c) || IsSubDelim(c); }
bool IsPasswordChar(char c) { return IsUserChar(c) || c == ':'; }

// `text` with every byte that `keep` refuses percent-encoded. Escapes already there stay as
// written; a '%' that starts none is itself encoded, so every '%' of the result starts one.
std::string Escape(std::string_view text, bool (*keep)(char)) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' ? EscapeAt(text, i).has_value() : keep(c)) {
      escaped += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    escaped += '%';
    escaped += kHexDigits[byte >> 4];
    escaped += kHexDigits[byte & 0xf];
  }
  return escaped;
}

// The user name and password are kept as Escape left them, where every '%' starts an escape,
// so decoding them cannot fail.
std::string Unescape(std::string_view text) { return PercentDecode(text).value_or(std::string(text)); }

int DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

std::string_view WithoutTrailingDot(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

// Whether the last label of a name is a number ("127.1", "0x7f000001"). The resolver would
// read such a name as an IPv4 address in a form of its own, while NO_PROXY, TLS and we take it
// for a name; it is refused rather than seen two ways.
bool EndsInNumber(std::string_view name) {
  name = WithoutTrailingDot(name);
  const std::string_view label = name.substr(name.rfind('.') + 1);
  if (label.empty()) return false;
  if (std::all_of(label.begin(), label.end(), IsDigit)) return true;
  return label.starts_with("0x") && std::all_of(label.begin() + 2, label.end(), IsHexDigit);
}

// A registered name, lower-cased: unreserved characters, sub-delims and escapes. An escape is
// decoded, and must stand for an unreserved character: anything else (a space, a NUL, a byte
// of UTF-8) cannot be a host we connect to.
std::optional<std::string> ParseRegName(std::string_view text) {
  std::string name;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      const std::optional<char> decoded = EscapeAt(text, i);
      if (!decoded || !IsUnreserved(*decoded)) return std::nullopt;
      c = *decoded;
      i += 2;
    } else if (!IsUnreserved(c) && !IsSubDelim(c)) {
      return std::nullopt;
    }
    name += common::AsciiLower(c);
  }
  if (EndsInNumber(name) && !IsIpv4Address(WithoutTrailingDot(name))) return std::nullopt;
  return name;
}

// Section 5.2.4 of RFC 3986.
std::string RemoveDotSegments(std::string_view input) {
  std::string output;
  const auto drop_last_segment = [&output] {
    const auto slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./") || input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.remove_prefix(3);
      drop_last_segment();
    } else if (input == "/..") {
      input = "/";
      drop_last_segment();
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      const std::size_t end = std::min(input.find('/', 1), input.size());
      output.append(input.substr(0, end));
      input.remove_prefix(end);
    }
  }
  return output;
}

// Section 5.2.3 of RFC 3986.
std::string MergePaths(bool base_has_authority, std::string_view base_path, std::string_view path) {
  std::string merged;
  if (base_has_authority && base_path.empty()) {
    merged = "/";
  } else if (const auto slash = base_path.rfind('/'); slash != std::string_view::npos) {
    merged = base_path.substr(0, slash + 1);
  }
  merged += path;
  return merged;
}

}  // namespace

bool IsSchemeSyntax(std::string_view text) {
  if (text.empty() || !IsAlpha(text[0])) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; });
}

// Splits as in appendix B of RFC 3986: scheme ":", "//" authority, path, "?" query, "#" fragment.
common::Result<Url> Url::ParseReference(std::string_view text) {
  Url url;
  if (const auto end = text.find_first_of(":/?#"); end != std::string_view::npos && text[end] == ':') {
    // A colon in the first segment makes it a scheme, so it has to be one.
    if (!IsSchemeSyntax(text.substr(0, end))) return common::Error(CauseText<Cause::kAddressInvalidScheme>());
    url.scheme_ = common::AsciiLower(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const std::string_view authority = text.substr(0, text.find_first_of("/?#"));
    if (common::Error error = url.ParseAuthority(authority)) return error;
    text.remove_prefix(authority.size());
  }
  const auto hash = text.find('#');
  if (hash != std::string_view::npos) {
    url.fragment_ = Escape(text.substr(hash + 1), IsFragmentChar);
    text = text.substr(0, hash);
  }
  const auto question = text.find('?');
  if (question != std::string_view::npos) {
    url.query_ = Escape(text.substr(question + 1), IsTargetChar);
    text = text.substr(0, question);
  }
  url.path_ = Escape(text, IsTargetChar);
  return url;
}

common::Error Url::ParseAuthority(std::string_view text) {
  has_authority_ = true;
  const AuthorityParts parts = SplitAuthority(text);
  if (parts.userinfo) {
    has_userinfo_ = true;
    user_ = Escape(*parts.user, IsUserChar);
    if (parts.password) password_ = Escape(*parts.password, IsPasswordChar);
  }

  if (parts.bracketed) {
    using Flaw = AuthorityParts::Flaw;
    if (parts.flaw == Flaw::kUnclosedBracket || !IsIpv6Address(parts.host)) {
      return common::Error(CauseText<Cause::kAddressInvalidIpv6>());
    }
    if (parts.flaw == Flaw::kTextAfterBracket) return common::Error(CauseText<Cause::kAddressInvalidHost>());
    host_ = '[' + common::AsciiLower(parts.host) + ']';
  } else {
    auto name = ParseRegName(parts.host);
    if (!name) return common::Error(CauseText<Cause::kAddressInvalidHost>());
    host_ = std::move(*name);
  }

  // "host:" with nothing after the colon means the default port.
  if (parts.port && !parts.port->empty()) {
    const std::optional<std::uint16_t> port = ParsePort(*parts.port);
    if (!port) return common::Error(CauseText<Cause::kAddressInvalidPort>());
    port_ = *port;
  }
  return common::Error();
}

common::Error Url::CheckComplete() const {
  if (scheme_ != "http" && scheme_ != "https") return common::Error();
  if (host_.empty()) return common::Error(CauseText<Cause::kAddressMissingHost>());
  if (bare_host().empty()) return common::Error(CauseText<Cause::kAddressInvalidHost>());
  return common::Error();
}

common::Result<Url> Url::Parse(const std::string& text) {
  auto parsed = ParseReference(text);
  if (!parsed.ok()) return parsed;
  Url& url = parsed.value();
  if (url.scheme_.empty()) return common::Error(CauseText<Cause::kAddressMissingScheme>());
  url.path_ = RemoveDotSegments(url.path_);
  if (common::Error error = url.CheckComplete()) return error;
  return parsed;
}

// Section 5.2.2 of RFC 3986, the strict form: a reference with a scheme is absolute even when
// the scheme is that of this address.
common::Result<Url> Url::Resolve(const std::string& reference) const {
  auto parsed = ParseReference(reference);
  if (!parsed.ok()) return parsed;
  Url& target = parsed.value();
  if (!target.scheme_.empty() || target.has_authority_) {
    target.path_ = RemoveDotSegments(target.path_);
  } else {
    if (target.path_.empty()) {
      target.path_ = path_;
      if (!target.query_) target.query_ = query_;
    } else if (target.path_.starts_with('/')) {
      target.path_ = RemoveDotSegments(target.path_);
    } else {
      target.path_ = RemoveDotSegments(MergePaths(has_authority_, path_, target.path_));
    }
    target.has_authority_ = has_authority_;
    target.has_userinfo_ = has_userinfo_;
    target.user_ = user_;
    target.password_ = password_;
    target.host_ = host_;
    target.port_ = port_;
  }
  if (target.scheme_.empty()) target.scheme_ = scheme_;
  if (common::Error error = target.CheckComplete()) return error;
  return parsed;
}

std::string Url::scheme() const { return scheme_; }
std::string Url::host() const { return host_; }
int Url::port() const { return port_.value_or(DefaultPort(scheme_)); }
std::string Url::user() const { return Unescape(user_); }
std::string Url::password() const { return Unescape(password_.value_or("")); }
bool Url::has_credentials() const { return has_userinfo_; }

std::string Url::bare_host() const {
  if (host_.starts_with('[')) return std::string(WithoutBrackets(host_));
  return std::string(WithoutTrailingDot(host_));
}

std::string Url::authority() const {
  std::string authority(WithoutTrailingDot(host_));
  if (port_ && *port_ != DefaultPort(scheme_)) authority.append(":").append(std::to_string(*port_));
  return authority;
}

std::string Url::request_target() const {
  std::string target = path_.empty() ? "/" : path_;
  if (query_) target.append("?").append(*query_);
  return target;
}

bool Url::is_ip_literal() const {
  return host_.starts_with('[') || (!host_.empty() && IsIpv4Address(WithoutTrailingDot(host_)));
}

std::string Url::Render(Userinfo userinfo, bool with_fragment) const {
  std::string text = scheme_ + ":";
  if (has_authority_) {
    text += "//";
    if (has_userinfo_ && userinfo != Userinfo::kOmit) {
      text += user_;
      if (password_) text.append(":").append(userinfo == Userinfo::kMasked ? "***" : *password_);
      text += "@";
    }
    text += host_;
    if (port_) text.append(":").append(std::to_string(*port_));
  } else if (path_.starts_with("//")) {
    // Without this the path would read back as an authority; "/." is a dot segment, which
    // parsing removes again.
    text += "/.";
  }
  text += path_;
  if (query_) text.append("?").append(*query_);
  if (fragment_ && with_fragment) text.append("#").append(*fragment_);
  return text;
}

std::string Url::ToString() const { return Render(Userinfo::kAsWritten, true); }
std::string Url::ForRequest() const { return Render(Userinfo::kOmit, false); }
std::string Url::Redacted() const { return Render(Userinfo::kMasked, true); }

std::optional<std::string> RefererFor(const Url& from, const Url& to) {
  if (from.scheme() == "https" && to.scheme() == "http") return std::nullopt;
  return from.ForRequest();
}

std::string MaskPassword(std::string_view address) {
  // An authority follows "//" at the very start, or right after the scheme.
  std::size_t start = 0;
  const std::size_t scheme_end = address.find(':');
  if (scheme_end != std::string_view::npos && IsSchemeSyntax(address.substr(0, scheme_end))) start = scheme_end + 1;
  if (address.substr(start, 2) != "//") return std::string(address);
  start += 2;
  const std::size_t end = std::min(address.find_first_of("/?#", start), address.size());
  const std::size_t at = address.rfind('@', end - 1);
  if (at == std::string_view::npos || at < start) return std::string(address);
  const std::size_t colon = address.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(address);
  return std::string(address.substr(0, colon + 1)) + "***" + std::string(address.substr(at));
}

}  // namespace http
