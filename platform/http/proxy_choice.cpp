/*
 * Reads the proxy variables into a ProxyChoice once, then answers from the stored strings which of
 * them a URL uses, or none for local hosts.
 */
#include "platform/http/proxy_choice.h"

#include <cstdlib>

namespace http {
namespace {

std::string FirstNonEmpty(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    // A variable set to the empty string counts as unset, so an empty HTTPS_PROXY lets https_proxy
    // apply.
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

ProxyChoice ProxyChoice::FromEnvironment() {
  ProxyChoice choice;
  choice.https_proxy_ = FirstNonEmpty("HTTPS_PROXY", "https_proxy");
  choice.http_proxy_ = FirstNonEmpty("HTTP_PROXY", "http_proxy");
  return choice;
}

common::Result<ProxyChoice::Route> ProxyChoice::RouteFor(const Url& url) const {
  const std::string host = url.host();
  if (host == "localhost" || host.starts_with("127.") || host == "[::1]") return Route{};
  return Route{url.scheme() == "https" ? https_proxy_ : http_proxy_, "", ""};
}

}  // namespace http
