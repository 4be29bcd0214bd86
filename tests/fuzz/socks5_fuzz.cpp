// The SOCKS5 reply parsers over arbitrary bytes, and the request builders over arbitrary fields.
//
// Input: two control bytes, then data.
//   byte 0 (mod 5): 0 method reply (no password offered), 1 method reply (password offered),
//           2 password reply, 3 CONNECT reply: the data is the reply as received;
//           4 requests: the data gives a user name, a password and a host (see Requests);
//   byte 1: the port of mode 4.
//
// Properties of the parsers (each is given every prefix of the data, as the client calls it
// again each time more arrives):
//   - any split reads the same: the verdicts over the growing prefixes are "need more" up to
//     some length, then one and the same verdict (bytes used, or an error) for every longer one;
//   - the bytes used never exceed what was given;
//   - a complete reply's bytes used equal its length by its own fields (2 for the method and
//     password replies; 4 + address + 2 for CONNECT, the address being 4, 16 or 1 + n bytes by
//     address type), and its fields are those of a success;
//   - every failure is one of the parser's own "socks5: " messages.
// Properties of the builders: a request that is built has the layout of its RFC, with the fields
// given; one that is refused had a field that does not fit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/socks5.h"
#include "property.h"

namespace {

// One parse reduced to text: "more", "used N" or the error message.
using Parser = std::string (*)(std::string_view);

std::string Verdict(const common::Result<std::size_t>& result) {
  if (!result.ok()) return result.error().message();
  return result.value() == 0 ? "more" : "used " + std::to_string(result.value());
}

std::string MethodNoPassword(std::string_view received) {
  const auto r = http::ParseSocks5MethodReply(received, false);
  if (!r.ok()) return r.error().message();
  CHECK_PROPERTY(r.value().auth == http::Socks5Auth::kNone, {"received", received});
  return Verdict(r.value().used);
}

std::string MethodPassword(std::string_view received) {
  const auto r = http::ParseSocks5MethodReply(received, true);
  if (!r.ok()) return r.error().message();
  const bool chose_password = r.value().used > 0 && received[1] == 0x02;
  CHECK_PROPERTY((r.value().auth == http::Socks5Auth::kPassword) == chose_password, {"received", received});
  return Verdict(r.value().used);
}

std::string PasswordReply(std::string_view received) { return Verdict(http::ParseSocks5PasswordReply(received)); }

std::string ConnectReply(std::string_view received) { return Verdict(http::ParseSocks5ConnectReply(received)); }

unsigned char At(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// The length of a complete reply by its own fields, when the data holds a complete success.
std::optional<std::size_t> ExpectedLength(int mode, std::string_view d) {
  switch (mode) {
    case 0:
      if (d.size() >= 2 && At(d, 0) == 5 && At(d, 1) == 0) return 2;
      return std::nullopt;
    case 1:
      if (d.size() >= 2 && At(d, 0) == 5 && (At(d, 1) == 0 || At(d, 1) == 2)) return 2;
      return std::nullopt;
    case 2:
      if (d.size() >= 2 && At(d, 0) == 1 && At(d, 1) == 0) return 2;
      return std::nullopt;
    default: {
      if (d.size() < 5 || At(d, 0) != 5 || At(d, 1) != 0) return std::nullopt;
      std::size_t length = 0;
      if (At(d, 3) == 1) length = 4 + 4 + 2;
      if (At(d, 3) == 4) length = 4 + 16 + 2;
      if (At(d, 3) == 3) length = 4 + 1 + At(d, 4) + 2;
      if (length == 0 || d.size() < length) return std::nullopt;
      return length;
    }
  }
}

void CheckParser(int mode, std::string_view data) {
  static constexpr Parser kParsers[] = {MethodNoPassword, MethodPassword, PasswordReply, ConnectReply};
  const Parser parse = kParsers[mode];
  std::string settled;  // the first verdict other than "more"
  for (std::size_t n = 0; n <= data.size(); ++n) {
    const std::string_view prefix = data.substr(0, n);
    const std::string verdict = parse(prefix);
    if (settled.empty()) {
      if (verdict != "more") settled = verdict;
    } else {
      CHECK_PROPERTY(verdict == settled, {"data", data}, {"first", settled}, {"later", verdict});
    }
    if (verdict.starts_with("used ")) {
      CHECK_PROPERTY(std::stoul(verdict.substr(5)) <= n, {"data", data}, {"verdict", verdict});
    } else if (verdict != "more") {
      CHECK_PROPERTY(verdict.starts_with("socks5: "), {"data", data}, {"verdict", verdict});
    }
  }
  const std::optional<std::size_t> expected = ExpectedLength(mode, data);
  const std::string want = expected ? "used " + std::to_string(*expected) : std::string();
  CHECK_PROPERTY(expected ? settled == want : !settled.starts_with("used "), {"data", data}, {"verdict", settled},
                 {"expected", want});
}

// Requests: the data is cut in three at its first two NUL bytes (user, password, host; missing
// parts are empty); each field is also tried 255 bytes longer, so the length limits are met.
void CheckRequests(std::string_view data, std::uint16_t port) {
  std::string_view parts[3];
  std::string_view rest = data;
  for (int i = 0; i < 3; ++i) {
    const std::size_t nul = i < 2 ? rest.find('\0') : std::string_view::npos;
    parts[i] = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  for (const bool longer : {false, true}) {
    std::string user(parts[0]), password(parts[1]), host(parts[2]);
    if (longer) {
      user += std::string(255, 'u');
      password += std::string(255, 'p');
      host += std::string(255, 'h');
    }
    const auto login = http::Socks5PasswordRequest(user, password);
    const bool fits = !user.empty() && user.size() <= 255 && password.size() <= 255;
    CHECK_PROPERTY(login.ok() == fits, {"user", user}, {"password", password});
    if (login.ok()) {
      std::string expected{'\x01', static_cast<char>(user.size())};
      expected += user;
      expected += static_cast<char>(password.size());
      expected += password;
      CHECK_PROPERTY(login.value() == expected, {"request", login.value()});
    } else {
      CHECK_PROPERTY(login.error().message().starts_with("socks5: "), {"user", user});
    }
    const auto connect = http::Socks5ConnectRequest(host, port);
    CHECK_PROPERTY(connect.ok() == (!host.empty() && host.size() <= 255), {"host", host});
    if (connect.ok()) {
      const std::string expected = std::string{'\x05', '\x01', '\x00', '\x03', static_cast<char>(host.size())} + host +
                                   static_cast<char>(port >> 8) + static_cast<char>(port & 0xFF);
      CHECK_PROPERTY(connect.value() == expected, {"request", connect.value()});
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  const int mode = bytes[0] % 5;
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 2, size - 2);
  if (mode == 4) {
    CheckRequests(data, static_cast<std::uint16_t>(bytes[1] * 257));
  } else {
    CheckParser(mode, data);
  }
  return 0;
}
