/* What the C origins of this suite (unread_server.c, fault_origin.c) share: a listener on
 * loopback with the socket sizes a test asks for, ALPN that picks one protocol, waiting for the
 * client, and HTTP/2 framing by hand. */
#ifndef CLIPFETCH_E2E_ORIGIN_H
#define CLIPFETCH_E2E_ORIGIN_H

#include <openssl/ssl.h>
#include <stddef.h>

/* A listener on host:port. Sizes of 0 are left to the kernel; the others are set before listen(),
 * so the handshake announces them and every accepted connection inherits them. */
struct ListenerSizes {
  int receive_buffer;
  int send_buffer;
  int segment_size;
};
int ListenOn(const char* host, int port, struct ListenerSizes sizes);
int BoundPort(int fd);
/* Prints the listener's port (it listens once the test has read it), takes one connection, closes
 * the listener and runs the TLS handshake. Nagle is off: every request for an answer is a small
 * write of its own, which would otherwise wait for the client's delayed acknowledgement. Returns
 * NULL, with *fd closed, if any of that failed. */
SSL* AcceptOne(int listener, SSL_CTX* ctx, int* fd);

/* For SSL_CTX_set_alpn_select_cb, with the one protocol to speak ("h2" or "http/1.1") as arg: it
 * is chosen if the client offers it, else the handshake fails. */
int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
               unsigned in_length, void* arg);

/* Waits (without reading) until the client has sent something after the handshake, so the answer
 * does not overtake its request; goes on after a while anyway. */
void AwaitRequest(int fd);
/* Waits until the client has gone. After a whole answer the connection stays open till then: a
 * client that waits for more than it got must hang rather than be let off by an end of stream. */
void AwaitClientGone(int fd);

enum { kFrameData = 0, kFrameHeaders = 1, kFrameSettings = 4, kFramePing = 6 };
enum { kFlagAck = 1, kFlagEndStream = 1, kFlagEndHeaders = 4 };
enum { kFrameHeader = 9 };

/* A frame header into out; returns its length. */
size_t FrameHeader(unsigned char* out, size_t length, int type, int flags, unsigned stream);
/* The HPACK block of a head with :status 200 and content-length. */
size_t Status200Block(unsigned char* out, long content_length);

#endif
