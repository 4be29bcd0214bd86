/* A TLS 1.3 origin for one connection that never reads what the client sends after the
 * handshake, and makes the client send all the time: before each piece of the answer it asks for
 * a key update (KeyUpdate with update_requested), which the client's TLS library must answer
 * with a KeyUpdate of its own. Those answers pile up in the client, because this server's
 * receive buffer is small and nobody empties it.
 *
 *   unread_server --cert FILE --key FILE [--host ADDR] [--port N] [--alpn http/1.1|h2]
 *                 [--size N] [--frame N] [--ack-settings] [--time-limit SECONDS]
 *
 * It prints the port it listens on, then serves one connection:
 *   http/1.1: a head with Content-Length: N, then the body one byte per TLS record.
 *   h2: its preface (an empty SETTINGS), HEADERS for stream 1 (:status 200, content-length),
 *       then the body in DATA frames of --frame bytes, END_STREAM on the last. It ignores flow
 *       control, and never acknowledges the client's SETTINGS unless --ack-settings says to
 *       (blindly: the client sends its SETTINGS first, so an acknowledgement is never early).
 * Body byte i is i * 7 % 251. It ends when the body is out and the client has gone (it never ends
 * the connection first), when a write fails because the client went, or when the time limit
 * strikes (SIGALRM ends it). */
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "origin.h"

/* Small, so that the client's answers back up into the client soon, but not tiny: with a buffer
 * of a few segments the kernel drops what it cannot take, and the body this server sends then
 * stalls behind retransmissions that back off for seconds. */
enum { kReceiveBuffer = 64 * 1024 };
/* The segment size this server announces. The client's kernel sizes its send buffer by the
 * segments it may send (on loopback about 64 KiB each, so megabytes): with small ones its kernel
 * soon holds no more, and what the client cannot send stays in the client itself. */
enum { kSegmentSize = 536 };

struct Options {
  const char* cert;
  const char* key;
  const char* host;
  int port;
  const char* alpn;
  long size;
  long frame;
  int ack_settings;
  unsigned time_limit;
};

static int ParseOptions(int argc, char** argv, struct Options* o) {
  *o = (struct Options){NULL, NULL, "127.0.0.1", 0, "http/1.1", 1000000, 1, 0, 60};
  for (int i = 1; i < argc; ++i) {
    const char* name = argv[i];
    if (strcmp(name, "--ack-settings") == 0) {
      o->ack_settings = 1;
      continue;
    }
    if (i + 1 >= argc) return 0;
    const char* value = argv[++i];
    if (strcmp(name, "--cert") == 0) {
      o->cert = value;
    } else if (strcmp(name, "--key") == 0) {
      o->key = value;
    } else if (strcmp(name, "--host") == 0) {
      o->host = value;
    } else if (strcmp(name, "--port") == 0) {
      o->port = atoi(value);
    } else if (strcmp(name, "--alpn") == 0) {
      o->alpn = value;
    } else if (strcmp(name, "--size") == 0) {
      o->size = atol(value);
    } else if (strcmp(name, "--frame") == 0) {
      o->frame = atol(value);
    } else if (strcmp(name, "--time-limit") == 0) {
      o->time_limit = (unsigned)atoi(value);
    } else {
      return 0;
    }
  }
  const int known_alpn = strcmp(o->alpn, "http/1.1") == 0 || strcmp(o->alpn, "h2") == 0;
  return o->cert != NULL && o->key != NULL && known_alpn && o->size >= 0 && o->frame > 0 && o->frame <= 16384;
}

static unsigned char BodyByte(long i) { return (unsigned char)(i * 7 % 251); }

static SSL_CTX* MakeContext(const struct Options* o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == NULL) return NULL;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, o->cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, o->key, SSL_FILETYPE_PEM) != 1 || SSL_CTX_set_num_tickets(ctx, 0) != 1) {
    SSL_CTX_free(ctx);
    return NULL;
  }
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, (void*)o->alpn);
  return ctx;
}

static int WriteAll(SSL* ssl, const void* data, size_t length) {
  return length == 0 || SSL_write(ssl, data, (int)length) == (int)length;
}

/* One piece of the answer, after a key update that asks the client for one of its own. */
static int WriteAfterKeyUpdate(SSL* ssl, const void* data, size_t length) {
  return SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1 && WriteAll(ssl, data, length);
}

static int ServeHttp1(SSL* ssl, const struct Options* o) {
  char head[128];
  const int head_length = snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %ld\r\n\r\n", o->size);
  if (!WriteAll(ssl, head, (size_t)head_length)) return 0;
  for (long i = 0; i < o->size; ++i) {
    const unsigned char byte = BodyByte(i);
    if (!WriteAfterKeyUpdate(ssl, &byte, 1)) return 0;
  }
  return 1;
}

static int ServeHttp2(SSL* ssl, const struct Options* o) {
  unsigned char buffer[9 + 16384];
  size_t n = FrameHeader(buffer, 0, kFrameSettings, 0, 0);
  if (o->ack_settings) n += FrameHeader(buffer + n, 0, kFrameSettings, kFlagAck, 0);
  unsigned char block[32];
  const size_t block_length = Status200Block(block, o->size);
  n += FrameHeader(buffer + n, block_length, kFrameHeaders, kFlagEndHeaders | (o->size == 0 ? kFlagEndStream : 0), 1);
  memcpy(buffer + n, block, block_length);
  if (!WriteAll(ssl, buffer, n + block_length)) return 0;
  for (long sent = 0; sent < o->size;) {
    const long length = o->size - sent < o->frame ? o->size - sent : o->frame;
    const int last = sent + length == o->size;
    n = FrameHeader(buffer, (size_t)length, kFrameData, last ? kFlagEndStream : 0, 1);
    for (long i = 0; i < length; ++i) buffer[n + (size_t)i] = BodyByte(sent + i);
    if (!WriteAfterKeyUpdate(ssl, buffer, n + (size_t)length)) return 0;
    sent += length;
  }
  return 1;
}

/* After the whole answer the connection stays open, our direction too, until the client goes (or
 * the time limit strikes). */
static void Finish(SSL* ssl, int fd) {
  AwaitClientGone(fd);
  (void)SSL_shutdown(ssl);
}

int main(int argc, char** argv) {
  struct Options o;
  if (!ParseOptions(argc, argv, &o)) {
    fprintf(stderr,
            "usage: unread_server --cert FILE --key FILE [--host ADDR] [--port N] [--alpn http/1.1|h2]\n"
            "                     [--size N] [--frame N] [--ack-settings] [--time-limit SECONDS]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  alarm(o.time_limit);
  SSL_CTX* ctx = MakeContext(&o);
  const int listener = ListenOn(o.host, o.port, (struct ListenerSizes){kReceiveBuffer, 0, kSegmentSize});
  if (ctx == NULL || listener < 0) {
    ERR_print_errors_fp(stderr);
    perror("unread_server: setup");
    return 1;
  }
  int fd = -1;
  SSL* ssl = AcceptOne(listener, ctx, &fd);
  if (ssl == NULL) {
    fprintf(stderr, "unread_server: no TLS connection\n");
    return 1;
  }
  AwaitRequest(fd);
  const int served = strcmp(o.alpn, "h2") == 0 ? ServeHttp2(ssl, &o) : ServeHttp1(ssl, &o);
  if (served) Finish(ssl, fd);
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  fprintf(stderr, "unread_server: %s\n", served ? "answer sent" : "client went before the end of the answer");
  return 0;
}
