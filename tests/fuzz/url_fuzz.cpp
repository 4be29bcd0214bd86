// Address parsing, Location resolution and the Referer rule over arbitrary text.
//
// Input: "base address \n Location value".
//
// Properties, for the base and for the resolved address:
//   - Parse and Resolve accept or refuse any text;
//   - the full rendering parses back to an address that renders the same, in every form;
//   - what is sent is well formed: the request target holds only bytes a request line allows,
//     the authority and the host to connect to hold none that a host cannot, and an http(s)
//     address always has a host and a target starting with "/";
//   - the address as requested holds no user name, password or fragment;
//   - the address for messages shows a password only as "***", and is otherwise the same address;
//   - the Referer of a redirect holds no user name, password or fragment, is the requested form
//     of the address that was redirected, and is never sent from https to plain http.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/url.h"
#include "property.h"

namespace {

// The authority of a rendered address: what lies between "scheme://" and the path, query or
// fragment. An address without "//" right after its scheme has none, even when "://" appears
// later in its path. User information would be there, before an "@".
std::string_view Authority(std::string_view address) {
  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos || address.substr(colon + 1, 2) != "//") return {};
  address.remove_prefix(colon + 3);
  return address.substr(0, address.find_first_of("/?#"));
}

// No user information, by the text and by parsing it again.
bool HasNoCredentials(const std::string& address) {
  if (Authority(address).find('@') != std::string_view::npos) return false;
  const auto reparsed = http::Url::Parse(address);
  return reparsed.ok() && !reparsed.value().has_credentials();
}

bool IsRequestLineByte(char c) {
  return c > 0x20 && c < 0x7f && std::string_view("\"<>\\^`{|}#").find(c) == std::string_view::npos;
}

// Letters, digits, "-._~", sub-delims, and for IPv6 literals ":[]" (and "." of an embedded
// IPv4 address).
bool IsHostByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:[]").find(c) != std::string_view::npos;
}

template <typename Predicate>
bool All(std::string_view text, Predicate predicate) {
  for (const char c : text) {
    if (!predicate(c)) return false;
  }
  return true;
}

void CheckRoundTrip(const http::Url& url, std::string_view input) {
  const std::string whole = url.ToString();
  const auto again = http::Url::Parse(whole);
  CHECK_PROPERTY(again.ok(), {"input", input}, {"whole", whole});
  const http::Url& reparsed = again.value();
  CHECK_PROPERTY(reparsed.ToString() == whole, {"input", input}, {"whole", whole}, {"again", reparsed.ToString()});
  CHECK_PROPERTY(reparsed.ForRequest() == url.ForRequest() && reparsed.Redacted() == url.Redacted() &&
                     reparsed.user() == url.user() && reparsed.password() == url.password() &&
                     reparsed.port() == url.port() && reparsed.authority() == url.authority() &&
                     reparsed.request_target() == url.request_target(),
                 {"input", input}, {"whole", whole});
}

void CheckSentForms(const http::Url& url, std::string_view input) {
  const std::string target = url.request_target();
  CHECK_PROPERTY(All(target, IsRequestLineByte), {"input", input}, {"target", target});
  const std::string authority = url.authority();
  const std::string bare_host = url.bare_host();
  CHECK_PROPERTY(All(authority, IsHostByte) && All(bare_host, IsHostByte), {"input", input}, {"authority", authority},
                 {"bare_host", bare_host});
  // Only these are ever sent; an address of another scheme may have no host and a path such
  // as "text/plain,video".
  if (url.scheme() == "http" || url.scheme() == "https") {
    CHECK_PROPERTY(target.starts_with('/') && !bare_host.empty(), {"input", input}, {"target", target},
                   {"bare_host", bare_host});
  }
}

void CheckAddress(const http::Url& url, std::string_view input) {
  CheckRoundTrip(url, input);
  CheckSentForms(url, input);
  (void)url.is_ip_literal();

  const std::string user = url.user();
  const std::string password = url.password();

  const std::string requested = url.ForRequest();
  CHECK_PROPERTY(requested.find('#') == std::string::npos, {"input", input}, {"requested", requested});
  CHECK_PROPERTY(HasNoCredentials(requested), {"input", input}, {"requested", requested});

  const std::string redacted = url.Redacted();
  if (!password.empty()) {
    // The password in the user information of the text is the mask, and nothing more.
    const std::string_view authority = Authority(redacted);
    const std::string_view userinfo = authority.substr(0, authority.rfind('@'));
    CHECK_PROPERTY(userinfo.size() < authority.size() && userinfo.substr(userinfo.find(':') + 1) == "***" &&
                       userinfo.find(':') != std::string_view::npos,
                   {"input", input}, {"redacted", redacted});
    const auto shown = http::Url::Parse(redacted);
    CHECK_PROPERTY(shown.ok(), {"input", input}, {"redacted", redacted});
    CHECK_PROPERTY(shown.value().password() == "***", {"input", input}, {"redacted", redacted});
    // The same address in every other part, so the password has nowhere else to be.
    CHECK_PROPERTY(shown.value().user() == user && shown.value().ForRequest() == requested, {"input", input},
                   {"redacted", redacted});
  }
}

void CheckReferer(const http::Url& from, const http::Url& to, std::string_view input) {
  const std::optional<std::string> referer = http::RefererFor(from, to);
  if (from.scheme() == "https" && to.scheme() == "http") {
    CHECK_PROPERTY(!referer, {"input", input}, {"referer", *referer});
    return;
  }
  CHECK_PROPERTY(referer.has_value(), {"input", input});
  CHECK_PROPERTY(*referer == from.ForRequest(), {"input", input}, {"referer", *referer});
  CHECK_PROPERTY(referer->find('#') == std::string::npos, {"input", input}, {"referer", *referer});
  CHECK_PROPERTY(HasNoCredentials(*referer), {"input", input}, {"referer", *referer});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string base(input.substr(0, newline));
  const std::string location =
      newline == std::string_view::npos ? std::string() : std::string(input.substr(newline + 1));

  const auto from = http::Url::Parse(base);
  if (!from.ok()) return 0;
  CheckAddress(from.value(), input);
  (void)from.value().host();

  const auto to = from.value().Resolve(location);
  if (!to.ok()) return 0;
  CheckAddress(to.value(), input);
  CheckReferer(from.value(), to.value(), input);
  // A redirect chain: the resolved address is the base of the next hop.
  CheckReferer(to.value(), from.value(), input);
  return 0;
}
