/*
 * Joins the credentials with a colon and encodes them through OpenSSL.
 */
#include "platform/http/basic_auth.h"

#include <openssl/evp.h>

namespace http {

std::string BasicAuthorization(const std::string& user, const std::string& password) {
  const std::string text = user + ":" + password;
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends.
  std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  encoded.resize(static_cast<std::size_t>(n));
  return "Basic " + encoded;
}

}  // namespace http
