// Every cause of a failure that the client reports, in our own words, defined here once. The
// error line of a request is `Get "<address>": <cause>`, of a body its cause alone. Each cause is
// a pattern in which "<part>" stands for text given where the failure happens (a host, a quoted
// line, a code), and a sentence that says when it happens, which the manual page lists.
//
// Code writes a cause only through CauseText, which checks at compile time that it is given as
// many parts as the pattern has: CauseText<Cause::kLookupTimeout>(host); or, for a cause without
// parts kept as a constant, through FixedCause.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace http {

// Each value is also the index of its entry in kCauses, where FixedCause and CauseText look the
// pattern up. A new cause therefore goes in at the same place in both lists, and CausesInOrder
// stops the build when they differ. The values count up from 0, so none may be given a number of
// its own.
enum class Cause {
  // Reaching the server.
  kLookupNoSuchHost,
  // Says nothing about whether the name exists, unlike kLookupNoSuchHost: no usable answer came.
  // The lookup causes all take the host as their one part.
  kLookupServersFailed,
  kLookupFailed,
  kLookupOutOfMemory,
  // The lookup never began, whereas kLookupOutOfMemory is for one that ran short on the way.
  kLookupNotStarted,
  kLookupTimeout,
  kDialSocket,
  // Takes the address, then the reason: with "A" and "connection refused" it reads "dial tcp A:
  // connect: connection refused". When several addresses were tried, only the last is named.
  kDialConnect,
  // Takes the address alone, since a timeout has no system reason to add.
  kDialTimeout,
  // TLS, with the origin or with an https proxy.
  kTlsHandshakeTimeout,
  kCertificateUnknownAuthority,
  kCertificateExpired,
  // The part is the host that was asked for, not a name found in the certificate.
  kCertificateWrongHost,
  // For verification failures that the three certificate causes above do not cover. The number
  // must already be text, as CauseText makes a string_view of every part.
  kCertificateNotAccepted,
  kTlsNoCommonVersion,
  kTlsNotTls,
  // Takes number, name and phase in that order: "40", "handshake failure" and "handshake" give
  // "tls: the server sent alert 40 (handshake failure) during the handshake". Only the count of
  // parts is checked, so swapped ones would still compile.
  kTlsAlert,
  kTlsRenegotiation,
  kTlsClosedInHandshake,
  // The part is the phase that failed, as in kTlsAlert, but there is no alert from the server to
  // name.
  kTlsFailed,
  kTlsInvalidServerName,
  kTlsOutOfMemory,
  // Proxies.
  kProxy,
  // The status line has to arrive already quoted, because neither the pattern nor FillCause adds
  // quotes. The same holds for the other parts whose name begins with "quoted".
  kProxyRefusedTunnel,
  kProxyClosedBeforeAnswer,
  // Part of the answer had come, which separates this from kProxyClosedBeforeAnswer. kNoAnswer and
  // kUnexpectedEof draw the same line for the server.
  kProxyClosedInAnswer,
  // CGI hands a request's Proxy header to the program as HTTP_PROXY, so whoever sends the request
  // could otherwise choose the proxy. It concerns plain http addresses only.
  kProxyRefusedUnderCgi,
  kSocksMalformedReply,
  // The only SOCKS5 cause with a part, the proxy's reason; the others are fixed words.
  kSocksCouldNotConnect,
  kSocksNoMethod,
  kSocksCredentialsRefused,
  kSocksClosed,
  kSocksEmptyUser,
  // SOCKS5 sends the length of a user name, password or host name in a single byte, hence the
  // limit of 255 in this cause and its two siblings.
  kSocksUserTooLong,
  kSocksPasswordTooLong,
  kSocksEmptyHost,
  kSocksHostTooLong,
  // The connection and the response head, on either protocol.
  kNoAnswer,
  kUnexpectedEof,
  // The pattern is one part and nothing else, so the text of this cause is exactly the reason
  // passed in.
  kSystem,
  kIoTimeout,
  // Bounds the memory held for a server that keeps asking for answers and reads none: 256 KiB may
  // wait, and then the connection fails with this.
  kNotReading,
  kMalformedStatusLine,
  kMalformedHeaderLine,
  kTooManyEmptyLines,
  kUnexpectedSwitch,
  // Interim answers count towards the 300 KiB, so a long run of them cannot get round the limit.
  kHeadTooLarge,
  kConflictingLengths,
  // One value that is no length, shown quoted; kConflictingLengths is for two values that
  // disagree, and shows neither.
  kInvalidLength,
  // Chunked has to stand alone, so "gzip, chunked" ends here too.
  kUnsupportedTransferEncoding,
  // HTTP/2.
  kHttp2MalformedStatus,
  kHttp2MalformedResponse,
  kHttp2ServerReset,
  // For an error once the body has begun; the part is the HTTP/2 error code, as in
  // kHttp2ServerReset.
  kHttp2StreamClosed,
  // Seen only when a second sending met the same end, as with kHttp2LostBeforeAnswer. A request
  // the server did not take can go again without being carried out twice.
  kHttp2NotTaken,
  kHttp2LostBeforeAnswer,
  // The server had taken the request here, unlike in kHttp2NotTaken.
  kHttp2GoawayWithoutAnswer,
  kHttp2EndedWithoutAnswer,
  // The answer had begun and the connection closed inside its body, where
  // kHttp2GoawayWithoutAnswer has no answer at all.
  kHttp2Goaway,
  kHttp2ProtocolError,
  // The failure lies in our own session, where kHttp2ProtocolError puts it on the server.
  kHttp2SessionFailed,
  kHttp2CannotTakeRequest,
  kHttp2EmptyDataFlood,
  kHttp2ControlFlood,
  // Addresses and redirects.
  kTooManyRedirects,
  // The second part is itself the finished text of an address cause: a quoted value and "invalid
  // port" give "failed to parse Location header", the value, a colon and "invalid port".
  kBadLocation,
  kUnsupportedScheme,
  // The address causes have no parts, so FixedCause can supply their words.
  kAddressMissingScheme,
  kAddressInvalidScheme,
  kAddressMissingHost,
  kAddressInvalidHost,
  kAddressInvalidIpv6,
  kAddressInvalidPort,
  // The body.
  kMalformedChunked,
  kGzipInvalidHeader,
  // Covers a wrong length as well as a wrong checksum, both of which gzip keeps in its trailer.
  kGzipInvalidChecksum,
  kGzipCorrupt,
  // Has to stay last: CausesInOrder takes this value plus one as the number of causes, so one
  // added after it would break the build.
  kOutOfMemory,
};

// Both texts are string literals, so the table can be built at compile time and views of it stay
// valid for the whole run.
struct CauseEntry {
  // Repeats the entry's position so that CausesInOrder can compare the two; lookups go by index
  // and do not read it.
  Cause cause;
  // A '<' cannot be used as a literal character here, since PartsIn and FillCause both take it for
  // the start of a part.
  std::string_view pattern;  // "<part>" where a part goes
  std::string_view when;     // a sentence for the manual page
};

// In the order of Cause.
inline constexpr CauseEntry kCauses[] = {
    {Cause::kLookupNoSuchHost, "lookup <host>: no such host", "The name has no address."},
    {Cause::kLookupServersFailed, "lookup <host>: name servers failed to answer",
     "The name servers could not be reached or gave no answer."},
    {Cause::kLookupFailed, "lookup <host>: name resolution failed", "The lookup failed in another way."},
    {Cause::kLookupOutOfMemory, "lookup <host>: out of memory", "The lookup ran out of memory."},
    {Cause::kLookupNotStarted, "lookup <host>: cannot start the lookup",
     "The system could not start the lookup (no memory or threads for it)."},
    {Cause::kLookupTimeout, "lookup <host>: i/o timeout", "No answer to the lookup within 30 seconds."},
    {Cause::kDialSocket, "dial tcp <address>: socket: <reason>",
     "No socket could be made, such as when too many files are open."},
    {Cause::kDialConnect, "dial tcp <address>: connect: <reason>",
     "No connection, such as connection refused; the last address tried is named."},
    {Cause::kDialTimeout, "dial tcp <address>: i/o timeout", "No address connected within 30 seconds."},

    {Cause::kTlsHandshakeTimeout, "TLS handshake timeout", "A TLS handshake did not finish within 10 seconds."},
    {Cause::kCertificateUnknownAuthority, "x509: certificate signed by unknown authority",
     "No certificate of the trust store vouches for the server's."},
    {Cause::kCertificateExpired, "x509: certificate has expired or is not yet valid",
     "A certificate of the server's chain is outside its dates."},
    {Cause::kCertificateWrongHost, "x509: certificate is not valid for <host>",
     "The server's certificate names other hosts."},
    {Cause::kCertificateNotAccepted, "x509: certificate not accepted (verification error <number>)",
     "The chain failed verification for another reason, with OpenSSL's number for it."},
    {Cause::kTlsNoCommonVersion, "tls: no protocol version in common with the server",
     "The server offers neither TLS 1.2 nor TLS 1.3."},
    {Cause::kTlsNotTls, "tls: the server's answer is not TLS", "Something else answered, such as a plain HTTP server."},
    {Cause::kTlsAlert, "tls: the server sent alert <number> (<name>) during the <phase>",
     "The server ended TLS with an alert, in the handshake, a read or a write."},
    {Cause::kTlsRenegotiation, "tls: the server asked to renegotiate, which HTTP/2 forbids",
     "A renegotiation on an HTTP/2 connection."},
    {Cause::kTlsClosedInHandshake, "tls: the server closed the connection during the handshake",
     "The connection ended inside the handshake."},
    {Cause::kTlsFailed, "tls: <phase> failed", "TLS failed in another way."},
    {Cause::kTlsInvalidServerName, "tls: invalid server name <host>", "The host cannot be sent as a TLS server name."},
    {Cause::kTlsOutOfMemory, "tls: out of memory", "TLS ran out of memory."},

    {Cause::kProxy, "proxy: <cause>", "One of these causes, met with the proxy rather than the server."},
    {Cause::kProxyRefusedTunnel, "proxy refused the tunnel: <quoted status line>",
     "The proxy answered CONNECT with other than 2xx."},
    {Cause::kProxyClosedBeforeAnswer, "proxy closed the connection without an answer to CONNECT",
     "The proxy closed the connection before answering CONNECT."},
    {Cause::kProxyClosedInAnswer, "proxy closed the connection inside its answer to CONNECT",
     "The proxy closed the connection part way through its answer to CONNECT."},
    {Cause::kProxyRefusedUnderCgi,
     "refusing plain http while REQUEST_METHOD is set: under CGI the http proxy variable may come from a "
     "request's Proxy header",
     "A plain http address while an http proxy is set and REQUEST_METHOD is set."},
    {Cause::kSocksMalformedReply, "socks5: malformed reply from the proxy",
     "The SOCKS5 proxy's reply breaks the protocol."},
    {Cause::kSocksCouldNotConnect, "socks5: the proxy could not connect: <reason>",
     "The SOCKS5 proxy could not reach the server, with its reason."},
    {Cause::kSocksNoMethod, "socks5: the proxy accepts none of our authentication methods",
     "The SOCKS5 proxy wants an authentication we do not offer."},
    {Cause::kSocksCredentialsRefused, "socks5: the proxy refused the user name and password",
     "The SOCKS5 proxy refused the credentials of its address."},
    {Cause::kSocksClosed, "socks5: the proxy closed the connection",
     "The SOCKS5 proxy closed the connection before its reply was whole."},
    {Cause::kSocksEmptyUser, "socks5: empty user name", "The SOCKS5 proxy's address has an empty user name."},
    {Cause::kSocksUserTooLong, "socks5: user name longer than 255 bytes",
     "The SOCKS5 proxy's user name is too long to send."},
    {Cause::kSocksPasswordTooLong, "socks5: password longer than 255 bytes",
     "The SOCKS5 proxy's password is too long to send."},
    {Cause::kSocksEmptyHost, "socks5: empty host name", "The server's name is empty."},
    {Cause::kSocksHostTooLong, "socks5: host name longer than 255 bytes",
     "The server's name is too long to send to a SOCKS5 proxy."},

    {Cause::kNoAnswer, "server closed the connection without an answer",
     "The connection ended before any byte of the answer."},
    {Cause::kUnexpectedEof, "unexpected EOF", "The connection ended inside the answer."},
    {Cause::kSystem, "<system reason>", "The connection failed, such as connection reset by peer."},
    {Cause::kIoTimeout, "i/o timeout", "A read did not finish in the time it was given."},
    {Cause::kNotReading, "server is not reading what we send",
     "The server kept asking for answers (TLS key updates, HTTP/2 pings and settings) while it read "
     "none of them, until 256 KiB of them waited to go out."},
    {Cause::kMalformedStatusLine, "malformed HTTP status line <quoted line>", "The status line is not HTTP/1.x."},
    {Cause::kMalformedHeaderLine, "malformed header line <quoted line>", "A header line is not a field."},
    {Cause::kTooManyEmptyLines, "too many empty lines before the HTTP status line",
     "The answer began with more empty lines than a server sends by mistake."},
    {Cause::kUnexpectedSwitch, "unexpected 101 Switching Protocols", "A switch we never asked for."},
    {Cause::kHeadTooLarge, "server response headers too large", "More than 300 KiB of head, interim answers included."},
    {Cause::kConflictingLengths, "conflicting Content-Length values", "Two different Content-Length values."},
    {Cause::kInvalidLength, "invalid Content-Length <quoted value>", "A Content-Length that is not a length."},
    {Cause::kUnsupportedTransferEncoding, "unsupported Transfer-Encoding <quoted value>",
     "A transfer coding other than chunked alone."},

    {Cause::kHttp2MalformedStatus, "malformed HTTP/2 status <quoted value>", "An HTTP/2 :status that is not one."},
    {Cause::kHttp2MalformedResponse, "malformed HTTP/2 response", "An HTTP/2 answer that breaks HTTP's rules."},
    {Cause::kHttp2ServerReset, "server reset the stream (<error code>)",
     "The server reset the stream; after REFUSED_STREAM or its own PROTOCOL_ERROR the request goes again."},
    {Cause::kHttp2StreamClosed, "stream closed (<error code>)", "The stream ended with an error inside the body."},
    {Cause::kHttp2NotTaken, "server is shutting down (GOAWAY) and did not take the request",
     "Still so after the request went again."},
    {Cause::kHttp2LostBeforeAnswer, "connection lost before the answer", "Still so after the request went again."},
    {Cause::kHttp2GoawayWithoutAnswer, "server closed the connection (GOAWAY) without an answer",
     "The server took the request, then closed the connection without answering it."},
    {Cause::kHttp2EndedWithoutAnswer, "server ended the stream without an answer", "The stream ended before any head."},
    {Cause::kHttp2Goaway, "server closed the HTTP/2 connection (GOAWAY)",
     "The server closed the connection inside the body."},
    {Cause::kHttp2ProtocolError, "HTTP/2 protocol error by the server", "The server broke the HTTP/2 protocol."},
    {Cause::kHttp2SessionFailed, "HTTP/2 session failed", "Our HTTP/2 session could not go on."},
    {Cause::kHttp2CannotTakeRequest, "HTTP/2 session cannot take a request",
     "Our HTTP/2 session could not take the request."},
    {Cause::kHttp2EmptyDataFlood, "server sent a flood of empty DATA frames", "Many empty DATA frames in a row."},
    {Cause::kHttp2ControlFlood, "server sent a flood of control frames",
     "PING or SETTINGS frames faster than it reads our answers."},

    {Cause::kTooManyRedirects, "stopped after <number> redirects",
     "The last request allowed was answered with a redirect again."},
    {Cause::kBadLocation, "failed to parse Location header <quoted value>: <cause>",
     "A redirect to an address that cannot be read, with one of the address causes below."},
    {Cause::kUnsupportedScheme, "unsupported protocol scheme <quoted scheme>", "An address neither https nor http."},
    {Cause::kAddressMissingScheme, "missing scheme", "An address without a scheme."},
    {Cause::kAddressInvalidScheme, "invalid scheme", "An address whose scheme has characters no scheme has."},
    {Cause::kAddressMissingHost, "missing host", "An http or https address without a host."},
    {Cause::kAddressInvalidHost, "invalid host", "An address whose host cannot be one."},
    {Cause::kAddressInvalidIpv6, "invalid IPv6 address", "An address with brackets around what is not IPv6."},
    {Cause::kAddressInvalidPort, "invalid port", "An address whose port is not a number up to 65535."},

    {Cause::kMalformedChunked, "malformed chunked encoding", "A chunked body that breaks the framing."},
    {Cause::kGzipInvalidHeader, "gzip: invalid header", "A gzip body that does not start as gzip."},
    {Cause::kGzipInvalidChecksum, "gzip: invalid checksum", "A gzip body whose checksum or length is wrong."},
    {Cause::kGzipCorrupt, "gzip: corrupt data", "A gzip body that does not decode."},
    {Cause::kOutOfMemory, "out of memory", "The program ran out of memory."},
};

// The number of "<part>"s in a pattern.
consteval std::size_t PartsIn(std::string_view pattern) {
  std::size_t parts = 0;
  // Counting '<' is enough, as each part has one: the pattern of kTlsAlert gives 3, that of
  // kIoTimeout 0.
  for (const char c : pattern) parts += c == '<' ? 1 : 0;
  return parts;
}

// Guards the indexing by Cause: the loop catches an entry out of place, doubled or left out in the
// middle, and the final count catches entries missing from the end, which the loop alone would not
// notice.
consteval bool CausesInOrder() {
  std::size_t i = 0;
  for (const CauseEntry& entry : kCauses) {
    if (static_cast<std::size_t>(entry.cause) != i++) return false;
  }
  return i == static_cast<std::size_t>(Cause::kOutOfMemory) + 1;
}
static_assert(CausesInOrder(), "kCauses lists every Cause once, in the enum's order");

// `pattern` with its parts in place, in order.
std::string FillCause(std::string_view pattern, std::initializer_list<std::string_view> parts);

// The words of a cause that has no parts, for code that keeps them as a constant.
consteval std::string_view FixedCause(Cause cause) {
  const std::string_view pattern = kCauses[static_cast<std::size_t>(cause)].pattern;
  // Never thrown at run time: reaching a throw while a consteval function is evaluated makes the
  // call invalid, so the build fails.
  if (PartsIn(pattern) != 0) throw "a cause with parts is written with CauseText";
  return pattern;
}

// The cause is a template argument, not a function argument, because the static_assert needs its
// pattern at compile time. The parts can be anything a string_view can be made from explicitly,
// such as a std::string or a literal.
template <Cause Which, typename... Parts>
std::string CauseText(const Parts&... parts) {
  constexpr std::string_view kPattern = kCauses[static_cast<std::size_t>(Which)].pattern;
  static_assert(PartsIn(kPattern) == sizeof...(Parts), "a cause is given exactly the parts its pattern has");
  // The views are needed only during this call, since FillCause copies their text into the string
  // it returns; a temporary string may therefore be passed as a part.
  return FillCause(kPattern, {std::string_view(parts)...});
}

}  // namespace http
