/*
 * Builds the server side of a one-connection TLS test origin, from listening socket to raw HTTP/2
 * bytes. Control runs from ListenOn through AcceptOne, which consumes the listener, to the two
 * waits on the accepted descriptor. The framing helpers only fill the caller's buffer and return
 * the bytes written, so their results can be added up as offsets.
 */
#define _GNU_SOURCE /* POLLRDHUP */
#include "origin.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int SetSize(int fd, int level, int option, int value) {
  return value == 0 || setsockopt(fd, level, option, &value, sizeof value) == 0;
}

int ListenOn(const char* host, int port, struct ListenerSizes sizes) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      !SetSize(fd, SOL_SOCKET, SO_RCVBUF, sizes.receive_buffer) ||
      !SetSize(fd, SOL_SOCKET, SO_SNDBUF, sizes.send_buffer) ||
      !SetSize(fd, IPPROTO_TCP, TCP_MAXSEG, sizes.segment_size) || inet_pton(AF_INET, host, &address.sin_addr) != 1 ||
      bind(fd, (struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Asks the socket itself, so a listener bound to port 0 reports the port the kernel picked. */
int BoundPort(int fd) {
  struct sockaddr_in address;
  socklen_t length = sizeof address;
  if (getsockname(fd, (struct sockaddr*)&address, &length) != 0) return -1;
  return ntohs(address.sin_port);
}

SSL* AcceptOne(int listener, SSL_CTX* ctx, int* fd) {
  printf("%d\n", BoundPort(listener));
  /* A piped stdout is fully buffered; without the flush the reader would wait for the port while
     accept blocks. */
  fflush(stdout);
  *fd = accept(listener, NULL, NULL);
  close(listener);
  if (*fd < 0) return NULL;
  const int one = 1;
  (void)setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(ctx);
  if (ssl == NULL || SSL_set_fd(ssl, *fd) != 1 || SSL_accept(ssl) != 1) {
    /* SSL_free accepts NULL and leaves a descriptor given by SSL_set_fd open, hence the separate
       close. */
    SSL_free(ssl);
    close(*fd);
    *fd = -1;
    return NULL;
  }
  return ssl;
}

int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
               unsigned in_length, void* arg) {
  (void)ssl;
  const char* wanted = arg;
  const size_t wanted_length = strlen(wanted);
  /* Each name follows its length byte. Seeking "http/1.1" in 2 "h2" 8 "http/1.1", i goes from 0 to
     3, where 3 + 1 + 8 = 12 just fits. */
  for (unsigned i = 0; i < in_length; i += 1u + in[i]) {
    if (in[i] == wanted_length && i + 1u + in[i] <= in_length && memcmp(in + i + 1, wanted, wanted_length) == 0) {
      *out = in + i + 1;
      *out_length = in[i];
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

void AwaitRequest(int fd) {
  struct pollfd p = {.fd = fd, .events = POLLIN};
  (void)poll(&p, 1, 2000);
}

void AwaitClientGone(int fd) {
  /* POLLIN is left out so that unread data does not end the wait. */
  struct pollfd p = {.fd = fd, .events = POLLRDHUP};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

size_t FrameHeader(unsigned char* out, size_t length, int type, int flags, unsigned stream) {
  /* The length is 24 bits, high byte first: 16384 becomes 00 40 00. */
  out[0] = (unsigned char)(length >> 16);
  out[1] = (unsigned char)(length >> 8);
  out[2] = (unsigned char)length;
  out[3] = (unsigned char)type;
  out[4] = (unsigned char)flags;
  out[5] = (unsigned char)(stream >> 24 & 0x7f);
  out[6] = (unsigned char)(stream >> 16);
  out[7] = (unsigned char)(stream >> 8);
  out[8] = (unsigned char)stream;
  return kFrameHeader;
}

/* HPACK by hand: 0x88 is :status 200 from the static table; content-length (static index 28)
 * follows as a literal without indexing, its name indexed: 0x0f 0x0d, then the plain value. */
size_t Status200Block(unsigned char* out, long content_length) {
  char value[24];
  const int value_length = snprintf(value, sizeof value, "%ld", content_length);
  size_t n = 0;
  out[n++] = 0x88;
  out[n++] = 0x0f;
  out[n++] = 0x0d;
  /* At most 20 characters, so the length fits the 7-bit prefix and the Huffman bit stays clear;
     1000000 gives 7 and a block of 11 bytes. */
  out[n++] = (unsigned char)value_length;
  memcpy(out + n, value, (size_t)value_length);
  return n + (size_t)value_length;
}
