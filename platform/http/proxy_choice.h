// Which proxy, if any, a request goes through: decided here from the environment, read once.
#pragma once

#include <string>

#include "common/error.h"
#include "platform/http/url.h"

namespace http {

class ProxyChoice {
 public:
  struct Route {
    std::string proxy;  // for libcurl, without credentials; empty for a direct connection
    std::string proxy_user;
    std::string proxy_password;
  };

  static ProxyChoice FromEnvironment();
  common::Result<Route> RouteFor(const Url& url) const;

 private:
  std::string https_proxy_;
  std::string http_proxy_;
};

}  // namespace http
