// Every cause of a failure that the client reports, in one table: the error line of a request
// is `Get "<address>": <cause>`, of a body its cause alone, and the cause is always one of these,
// in our own words. Tests match what the client says against it.
#pragma once

#include <string_view>

namespace http {

// Every cause of a failure, as a pattern in which "<...>" stands for some text.
inline constexpr std::string_view kFailureCauses[] = {
    // Reaching the server.
    "lookup <host>: no such host",
    "lookup <host>: name servers failed to answer",
    "lookup <host>: name resolution failed",
    "lookup <host>: out of memory",
    "lookup <host>: i/o timeout",             // not in time
    "dial tcp <address>: socket: <reason>",   // no socket could be made ("too many open files")
    "dial tcp <address>: connect: <reason>",  // no connection
    "dial tcp <address>: i/o timeout",
    "TLS handshake timeout",  // no finished handshake within 10 s
    "x509: certificate signed by unknown authority",
    "x509: certificate has expired or is not yet valid",
    "x509: certificate is not valid for <host>",  // no subject alternative name matches the host
    "x509: certificate not accepted (verification error <n>)",
    "tls: no protocol version in common with the server",  // TLS 1.2 and 1.3 only
    "tls: the server's answer is not TLS",
    "tls: the server sent alert <n> (<name>) during the <operation>",  // handshake, read or write
    "tls: the server asked to renegotiate, which HTTP/2 forbids",
    "tls: the server closed the connection during the handshake",
    "tls: <operation> failed",
    "proxy: <cause>",                                  // a TLS or response cause, for the proxy itself
    "proxy refused the tunnel: <quoted status line>",  // CONNECT answered other than 2xx
    "proxy closed the connection without an answer to CONNECT",
    "proxy closed the connection inside its answer to CONNECT",
    "socks5: <reason>",  // a SOCKS5 proxy's refusal or malformed reply
    // The connection and the response head, on either protocol.
    "server closed the connection without an answer",
    "unexpected EOF",                      // the connection ended inside the head (or body)
    "<system reason>",                     // the connection failed ("connection reset by peer")
    "server is not reading what we send",  // it reads none of our output and our bounded send queue is full
    "malformed HTTP status line <quoted line>",
    "malformed header line <quoted line>",
    "too many empty lines before the HTTP status line",
    "unexpected 101 Switching Protocols",  // we never ask to switch
    "server response headers too large",   // more than 300 KiB of head, interim heads included;
                                           // on HTTP/2 also a field longer than nghttp2 decodes
    "conflicting Content-Length values",
    "invalid Content-Length <quoted value>",
    "unsupported Transfer-Encoding <quoted value>",
    // HTTP/2.
    "malformed HTTP/2 status <quoted value>",
    "malformed HTTP/2 response",                                      // nghttp2 found it breaking HTTP's rules
    "server reset the stream (<HTTP/2 error code>)",                  // REFUSED_STREAM and PROTOCOL_ERROR go again
    "stream closed (<HTTP/2 error code>)",                            // we reset it, mid-body
    "server is shutting down (GOAWAY) and did not take the request",  // goes again
    "connection lost before the answer",                              // goes again
    "server closed the connection (GOAWAY) without an answer",        // a GOAWAY that covers our stream
    "server ended the stream without an answer",                      // END_STREAM before any head
    "server closed the HTTP/2 connection (GOAWAY)",
    "HTTP/2 protocol error by the server",
    "HTTP/2 session failed",
    "HTTP/2 session cannot take a request",
    "server sent a flood of empty DATA frames",
    "server sent a flood of control frames",  // PING or SETTINGS it never reads our answers to
    // Redirects and addresses.
    "stopped after 10 redirects",  // the address quoted is the last Location as sent
    "failed to parse Location header <quoted value>: <why>",
    "unsupported protocol scheme <quoted scheme>",
    "<address parse error>",  // the address given to Get does not parse
    // The body (content coding).
    "malformed chunked encoding",
    "gzip: invalid header",  // a gzip-coded body that does not decode
    "gzip: invalid checksum",
    "gzip: corrupt data",
    "out of memory",
};

}  // namespace http
