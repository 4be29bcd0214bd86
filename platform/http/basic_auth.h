// The Basic scheme of HTTP authentication, for Authorization (credentials in an address) and
// Proxy-Authorization (credentials in a proxy's address).
#pragma once

#include <string>

namespace http {

// "Basic " and the base64 of "user:password".
std::string BasicAuthorization(const std::string& user, const std::string& password);

}  // namespace http
