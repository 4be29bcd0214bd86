// Address parsing, Location resolution and the Referer rule over arbitrary text.
//
// Input: "base address \n Location value".
//
// Properties, for the base and for the resolved address:
//   - Parse and Resolve accept or refuse any text;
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

// The authority of an address as text: what lies between "://" and the path, query or fragment.
// User information would be there, before an "@".
std::string_view Authority(std::string_view address) {
  const std::size_t start = address.find("://");
  if (start == std::string_view::npos) return {};
  address.remove_prefix(start + 3);
  return address.substr(0, address.find_first_of("/?#"));
}

// No user information, by the text and, where libcurl can read its own rendering back (it cannot
// always for schemes it does not speak: a control character decoded into the host), by parsing.
bool HasNoCredentials(const std::string& address) {
  if (Authority(address).find('@') != std::string_view::npos) return false;
  const auto reparsed = http::Url::Parse(address);
  return !reparsed.ok() || !reparsed.value().has_credentials();
}

void CheckAddress(const http::Url& url, std::string_view input) {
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
    CHECK_PROPERTY(userinfo.size() < authority.size() &&
                       userinfo.substr(userinfo.find(':') + 1) == "***" &&
                       userinfo.find(':') != std::string_view::npos,
                   {"input", input}, {"redacted", redacted});
    const auto shown = http::Url::Parse(redacted);
    if (!shown.ok()) return;  // libcurl cannot always read its own rendering; see HasNoCredentials
    CHECK_PROPERTY(shown.value().password() == "***", {"input", input}, {"redacted", redacted});
    // The same address in every other part, so the password has nowhere else to be.
    CHECK_PROPERTY(shown.value().user() == user && shown.value().ForRequest() == requested,
                   {"input", input}, {"redacted", redacted});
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
  (void)from.value().port();
  (void)from.value().host();

  const auto to = from.value().Resolve(location);
  if (!to.ok()) return 0;
  CheckAddress(to.value(), input);
  CheckReferer(from.value(), to.value(), input);
  // A redirect chain: the resolved address is the base of the next hop.
  CheckReferer(to.value(), from.value(), input);
  return 0;
}
