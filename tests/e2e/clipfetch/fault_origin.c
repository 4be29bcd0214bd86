/* A TLS origin for one connection whose answer makes the client send while its sending goes
 * wrong, or that ends in a way Python's ssl module cannot produce. The answer is the body of
 * --body FILE, its length declared (Content-Length, or content-length on HTTP/2); --mode says
 * what happens on the way:
 *
 *   fault_origin --mode pause|reset|renegotiate|alert --cert FILE --key FILE --body FILE
 *                [--host ADDR] [--port N] [--alpn http/1.1|h2] [--record N] [--pings N]
 *                [--pause N|never] [--first N] [--time-limit SECONDS]
 *
 *   pause: TLS 1.3. The body goes out in pieces of --record bytes, each of which makes the client
 *     answer: on http/1.1 a key update before it that asks for one in return (the answer is a
 *     27-byte record), on h2 --pings PING frames before its DATA frame (each answer is a PING
 *     ACK). It reads nothing until --pause pieces are out, then reads and drops all that comes;
 *     with "never" it never reads. Its receive buffer is small, its send buffer large.
 *   reset: TLS 1.3. The head and the first --first body bytes, in one record; then it waits for a
 *     line on its standard input. Then a request for an answer, a key update that asks for one
 *     in return (http/1.1; with a second one a record later, see ServeReset) or a PING (h2),
 *     and the rest of the body. Once the client's kernel has acknowledged all of it, the
 *     connection ends with a TCP reset, after which it prints "late N": the bytes the client
 *     sent after the line (none, when the client could not answer before the reset).
 *   renegotiate: TLS 1.2 only. It reads the request whole, sends the head and the first --first
 *     body bytes, then renegotiates (HelloRequest, and the handshake that the client starts),
 *     then sends the rest. If the client refuses the renegotiation, it stops there.
 *   alert: TLS 1.3 with TLS_AES_128_GCM_SHA256. The head and the first --first body bytes, then
 *     a fatal protocol_version alert, encrypted under the server's application traffic key by
 *     this program (OpenSSL sends alerts only of its own accord).
 *
 * Except in renegotiate mode, it reads nothing of the client's through TLS: on h2 its preface is
 * an empty SETTINGS and a blind acknowledgement of the client's (which the client sends first),
 * then HEADERS for stream 1 and DATA frames, END_STREAM on the last; flow control is ignored. It
 * prints the port it listens on, serves one connection and ends when the answer is out and the
 * client has gone, when the client went early, or when the time limit strikes (SIGALRM ends it).
 */
#define _GNU_SOURCE /* memmem */
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "origin.h"

/* For pause mode: the client's answers must back up into the client while this server reads
 * nothing, so its receive buffer is small, and its window closes after a few hundred of them.
 * Its send buffer is set, so that it keeps well ahead of a client whose kernel's buffers the test
 * may have capped. */
enum { kReceiveBuffer = 16 * 1024, kSendBuffer = 1024 * 1024 };
enum { kMaxRecord = 16384 };

enum Mode { kPause, kReset, kRenegotiate, kAlert };

struct Options {
  enum Mode mode;
  const char* cert;
  const char* key;
  const char* body;
  const char* host;
  int port;
  int h2;
  long record;
  long pings;
  long pause; /* < 0: never */
  long first;
  unsigned time_limit;
};

static int ParseOptions(int argc, char** argv, struct Options* o) {
  *o = (struct Options){kPause, NULL, NULL, NULL, "127.0.0.1", 0, 0, kMaxRecord, 1, -1, 0, 60};
  int mode_given = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const char *name = argv[i], *value = argv[i + 1];
    if (strcmp(name, "--mode") == 0) {
      static const char* const kModes[] = {"pause", "reset", "renegotiate", "alert"};
      for (int m = 0; m < 4; ++m) {
        if (strcmp(value, kModes[m]) == 0) o->mode = (enum Mode)m, mode_given = 1;
      }
    } else if (strcmp(name, "--cert") == 0) {
      o->cert = value;
    } else if (strcmp(name, "--key") == 0) {
      o->key = value;
    } else if (strcmp(name, "--body") == 0) {
      o->body = value;
    } else if (strcmp(name, "--host") == 0) {
      o->host = value;
    } else if (strcmp(name, "--port") == 0) {
      o->port = atoi(value);
    } else if (strcmp(name, "--alpn") == 0) {
      if (strcmp(value, "h2") != 0 && strcmp(value, "http/1.1") != 0) return 0;
      o->h2 = strcmp(value, "h2") == 0;
    } else if (strcmp(name, "--record") == 0) {
      o->record = atol(value);
    } else if (strcmp(name, "--pings") == 0) {
      o->pings = atol(value);
    } else if (strcmp(name, "--pause") == 0) {
      o->pause = strcmp(value, "never") == 0 ? -1 : atol(value);
    } else if (strcmp(name, "--first") == 0) {
      o->first = atol(value);
    } else if (strcmp(name, "--time-limit") == 0) {
      o->time_limit = (unsigned)atoi(value);
    } else {
      return 0;
    }
  }
  return argc % 2 == 1 && mode_given && o->cert != NULL && o->key != NULL && o->body != NULL && o->record > 0 &&
         o->record <= kMaxRecord && o->pings >= 0 && o->first >= 0;
}

static unsigned char* ReadFile(const char* path, long* size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  *size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
  if (*size < 0 || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return NULL;
  }
  unsigned char* data = malloc((size_t)*size + 1);
  if (data != NULL && fread(data, 1, (size_t)*size, f) != (size_t)*size) {
    free(data);
    data = NULL;
  }
  fclose(f);
  return data;
}

/* The server's application traffic secret, as the key log gives it, for alert mode. */
static unsigned char g_server_secret[48];
static size_t g_server_secret_length;

static void KeepServerSecret(const SSL* ssl, const char* line) {
  (void)ssl;
  static const char kLabel[] = "SERVER_TRAFFIC_SECRET_0 ";
  if (strncmp(line, kLabel, sizeof kLabel - 1) != 0) return;
  const char* secret = strchr(line + sizeof kLabel - 1, ' ');
  if (secret == NULL) return;
  size_t n = 0;
  for (++secret; n < sizeof g_server_secret && sscanf(secret + 2 * n, "%2hhx", &g_server_secret[n]) == 1; ++n) {
  }
  g_server_secret_length = n;
}

static SSL_CTX* MakeContext(const struct Options* o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == NULL) return NULL;
  const int version = o->mode == kRenegotiate ? TLS1_2_VERSION : TLS1_3_VERSION;
  if (SSL_CTX_set_min_proto_version(ctx, version) != 1 || SSL_CTX_set_max_proto_version(ctx, version) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, o->cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, o->key, SSL_FILETYPE_PEM) != 1 || SSL_CTX_set_num_tickets(ctx, 0) != 1 ||
      (o->mode == kAlert && SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256") != 1)) {
    SSL_CTX_free(ctx);
    return NULL;
  }
  SSL_CTX_clear_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, (void*)(o->h2 ? "h2" : "http/1.1"));
  if (o->mode == kAlert) SSL_CTX_set_keylog_callback(ctx, KeepServerSecret);
  return ctx;
}

/* Every write of the answer goes through here, so that the records sent under the application
 * traffic key can be counted: OpenSSL cuts a write into records of kMaxRecord bytes and a last
 * one with the rest. */
struct Answer {
  SSL* ssl;
  int fd;
  int h2;
  const unsigned char* body;
  long size;
  long sent;             /* body bytes out */
  unsigned long records; /* records written since the handshake */
};

static int WriteRecords(struct Answer* a, const void* data, size_t length) {
  if (length == 0) return 1;
  if (SSL_write(a->ssl, data, (int)length) != (int)length) return 0;
  a->records += (length + kMaxRecord - 1) / kMaxRecord;
  return 1;
}

static size_t Ping(unsigned char* out, unsigned long n) {
  FrameHeader(out, 8, kFramePing, 0, 0);
  for (int i = 0; i < 8; ++i) out[kFrameHeader + i] = (unsigned char)(n >> (56 - 8 * i));
  return kFrameHeader + 8;
}

/* The client's SETTINGS is always the first thing it sends: an acknowledgement is never early. */
static size_t Preface(unsigned char* out) {
  const size_t n = FrameHeader(out, 0, kFrameSettings, 0, 0);
  return n + FrameHeader(out + n, 0, kFrameSettings, kFlagAck, 0);
}

/* The head, into out (room for 128 bytes). */
static size_t Head(const struct Answer* a, unsigned char* out) {
  if (!a->h2) return (size_t)sprintf((char*)out, "HTTP/1.1 200 OK\r\nContent-Length: %ld\r\n\r\n", a->size);
  unsigned char block[32];
  const size_t block_length = Status200Block(block, a->size);
  const int flags = kFlagEndHeaders | (a->size == 0 ? kFlagEndStream : 0);
  const size_t n = FrameHeader(out, block_length, kFrameHeaders, flags, 1);
  memcpy(out + n, block, block_length);
  return n + block_length;
}

/* The next `length` body bytes (fewer at the end) after `prefix`, in one write: on h2 a DATA
 * frame, END_STREAM on the last. */
static int WriteBody(struct Answer* a, long length, const unsigned char* prefix, size_t prefix_length) {
  static unsigned char buffer[8 * kMaxRecord];
  if (length > a->size - a->sent) length = a->size - a->sent;
  if (prefix_length + kFrameHeader + (size_t)length > sizeof buffer) return 0;
  size_t n = prefix_length;
  if (prefix_length > 0) memcpy(buffer, prefix, prefix_length);
  if (a->h2 && length > 0) {
    n += FrameHeader(buffer + n, (size_t)length, kFrameData, a->sent + length == a->size ? kFlagEndStream : 0, 1);
  }
  memcpy(buffer + n, a->body + a->sent, (size_t)length);
  a->sent += length;
  return WriteRecords(a, buffer, n + (size_t)length);
}

/* The most body bytes that, framed, still fit one record. */
static long Piece(const struct Answer* a, long wanted) {
  const long most = kMaxRecord - (a->h2 ? kFrameHeader : 0);
  return wanted < most ? wanted : most;
}

/* Writes the body up to byte `upto`, in records as large as they come. */
static int WriteUpTo(struct Answer* a, long upto) {
  while (a->sent < upto) {
    if (!WriteBody(a, Piece(a, upto - a->sent), NULL, 0)) return 0;
  }
  return 1;
}

/* The head (after the h2 preface, unless it went already) with as much of the first `first` body
 * bytes as fits in the same record, then the rest of them. */
static int WriteHeadAndFirst(struct Answer* a, int with_preface, long first) {
  unsigned char head[128];
  size_t n = a->h2 && with_preface ? Preface(head) : 0;
  n += Head(a, head + n);
  const long piece = Piece(a, first) < kMaxRecord - (long)n ? Piece(a, first) : kMaxRecord - (long)n;
  return WriteBody(a, piece, head, n) && WriteUpTo(a, first);
}

/* Reads and drops what has arrived, without waiting. */
static void DropArrived(int fd) {
  char buffer[65536];
  while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

/* Pause mode's reader: all that comes, dropped, until the client goes. It reads below TLS:
 * nothing the client sends matters any more, and the SSL object stays the writer's alone. */
static void* DropUntilGone(void* arg) {
  const int fd = *(const int*)arg;
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return NULL;
  }
}

static int ServePause(struct Answer* a, const struct Options* o) {
  AwaitRequest(a->fd);
  unsigned char head[128];
  size_t n = a->h2 ? Preface(head) : 0;
  n += Head(a, head + n);
  if (!WriteRecords(a, head, n)) return 0;
  pthread_t reader;
  int reading = 0;
  static unsigned char pings[(kMaxRecord / 17 + 1) * 17];
  unsigned long ping = 0;
  for (long piece = 0; a->sent < a->size; ++piece) {
    if (piece == o->pause) {
      reading = pthread_create(&reader, NULL, DropUntilGone, &a->fd) == 0;
      if (!reading) return 0;
    }
    size_t ping_bytes = 0;
    if (a->h2) {
      for (long i = 0; i < o->pings && ping_bytes + 17 <= sizeof pings; ++i) {
        ping_bytes += Ping(pings + ping_bytes, ++ping);
      }
    } else if (SSL_key_update(a->ssl, SSL_KEY_UPDATE_REQUESTED) != 1) {
      return 0;
    }
    if (!WriteBody(a, o->record, pings, ping_bytes)) return 0;
  }
  if (reading) {
    pthread_join(reader, NULL);
  } else {
    AwaitClientGone(a->fd);
  }
  return 1;
}

static int ServeReset(struct Answer* a, const struct Options* o) {
  AwaitRequest(a->fd);
  if (!WriteHeadAndFirst(a, 1, o->first)) return 0;
  char line[64];
  if (fgets(line, sizeof line, stdin) == NULL) return 0;
  /* What the client sent before the line is its request and its answers to the head; whatever
   * comes from here on could only be its answer to what follows. */
  DropArrived(a->fd);
  unsigned char ping[17];
  size_t ping_bytes = 0;
  if (a->h2) {
    ping_bytes = Ping(ping, 1);
  } else if (SSL_key_update(a->ssl, SSL_KEY_UPDATE_REQUESTED) != 1) {
    return 0;
  }
  if (!WriteBody(a, Piece(a, a->size - a->sent), ping, ping_bytes)) return 0;
  /* The client's TLS library sends its answer to a key update only when it next runs its
   * handshake: for its next write, which an HTTP/1.1 client does not make here, or for the next
   * handshake message. */
  if ((!a->h2 && SSL_key_update(a->ssl, SSL_KEY_UPDATE_REQUESTED) != 1) || !WriteUpTo(a, a->size)) return 0;
  for (int unacknowledged = 1; unacknowledged > 0;) {
    if (ioctl(a->fd, SIOCOUTQ, &unacknowledged) != 0) return 0;
    if (unacknowledged > 0) usleep(1000);
  }
  int late = 0;
  const struct linger reset = {1, 0};
  if (ioctl(a->fd, FIONREAD, &late) != 0 || setsockopt(a->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0) {
    return 0;
  }
  /* The reset goes out here, before the line: whoever reads it knows the client has it. */
  close(a->fd);
  a->fd = -1;
  printf("late %d\n", late);
  fflush(stdout);
  return 1;
}

/* Reads (through TLS) until the request is in whole: on http/1.1 its head; on h2 the HEADERS of
 * stream 1 and the acknowledgement of our SETTINGS, which may come after them. */
static int ReadRequest(SSL* ssl, int h2) {
  static unsigned char buffer[1 << 16];
  size_t have = 0, at = h2 ? 24 : 0;
  int headers = 0, settings_acked = 0;
  for (;;) {
    int n = SSL_read(ssl, buffer + have, (int)(sizeof buffer - have));
    if (n <= 0) return 0;
    have += (size_t)n;
    if (!h2) {
      if (memmem(buffer, have, "\r\n\r\n", 4) != NULL) return 1;
    } else {
      while (at + kFrameHeader <= have) {
        const size_t length = (size_t)buffer[at] << 16 | (size_t)buffer[at + 1] << 8 | buffer[at + 2];
        if (at + kFrameHeader + length > have) break;
        headers |= buffer[at + 3] == kFrameHeaders;
        settings_acked |= buffer[at + 3] == kFrameSettings && (buffer[at + 4] & kFlagAck);
        at += kFrameHeader + length;
      }
      if (headers && settings_acked) return 1;
    }
    if (have == sizeof buffer) return 0;
  }
}

static void SetBlocking(int fd, int blocking) {
  const int flags = fcntl(fd, F_GETFL);
  (void)fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

/* The server's side of a renegotiation: HelloRequest, then the handshake the client starts, read
 * as it comes. Fails when the client refuses it or goes. */
static int Renegotiate(SSL* ssl, int fd) {
  if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) return 0;
  SetBlocking(fd, 0);
  int done = 0;
  while (!done) {
    char buffer[4096];
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    const int error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, n);
    if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
    done = !SSL_renegotiate_pending(ssl);
    struct pollfd p = {.fd = fd, .events = POLLIN};
    if (!done && error != SSL_ERROR_NONE) (void)poll(&p, 1, 1000);
  }
  SetBlocking(fd, 1);
  return done;
}

static int ServeRenegotiate(struct Answer* a, const struct Options* o) {
  unsigned char preface[2 * kFrameHeader];
  if ((a->h2 && !WriteRecords(a, preface, Preface(preface))) || !ReadRequest(a->ssl, a->h2) ||
      !WriteHeadAndFirst(a, 0, o->first)) {
    return 0;
  }
  if (!Renegotiate(a->ssl, a->fd)) {
    fprintf(stderr, "fault_origin: the renegotiation did not complete\n");
    return 0;
  }
  if (!WriteUpTo(a, a->size)) return 0;
  AwaitClientGone(a->fd);
  return 1;
}

/* HKDF-Expand-Label(secret, label, "", length) of TLS 1.3, with SHA-256. */
static int ExpandLabel(const unsigned char* secret, size_t secret_length, const char* label, unsigned char* out,
                       size_t length) {
  unsigned char info[64];
  size_t n = 0;
  info[n++] = (unsigned char)(length >> 8);
  info[n++] = (unsigned char)length;
  info[n++] = (unsigned char)(6 + strlen(label));
  memcpy(info + n, "tls13 ", 6);
  n += 6;
  memcpy(info + n, label, strlen(label));
  n += strlen(label);
  info[n++] = 0; /* no context */
  EVP_KDF* kdf = EVP_KDF_fetch(NULL, "HKDF", NULL);
  EVP_KDF_CTX* kctx = kdf == NULL ? NULL : EVP_KDF_CTX_new(kdf);
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, "SHA256", 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, (void*)secret, secret_length),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, n),
      OSSL_PARAM_construct_end(),
  };
  const int ok = kctx != NULL && EVP_KDF_derive(kctx, out, length, params) == 1;
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  return ok;
}

/* A fatal alert as the record that follows the `sequence` records already written under the
 * server's application traffic key: AES-128-GCM over the inner plaintext (level, description,
 * then the content type alert), the record header as additional data, the IV xor'ed with the
 * sequence number as nonce. */
static int WriteFatalAlert(int fd, unsigned long sequence, unsigned char description) {
  unsigned char key[16], nonce[12];
  if (g_server_secret_length != 32 || !ExpandLabel(g_server_secret, 32, "key", key, sizeof key) ||
      !ExpandLabel(g_server_secret, 32, "iv", nonce, sizeof nonce)) {
    return 0;
  }
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= (unsigned char)(sequence >> (8 * i));
  const unsigned char inner[3] = {2, description, 21};
  unsigned char record[5 + sizeof inner + 16] = {23, 3, 3, 0, sizeof inner + 16};
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  int length = 0;
  const int ok = cipher != NULL && EVP_EncryptInit_ex(cipher, EVP_aes_128_gcm(), NULL, key, nonce) == 1 &&
                 EVP_EncryptUpdate(cipher, NULL, &length, record, 5) == 1 &&
                 EVP_EncryptUpdate(cipher, record + 5, &length, inner, sizeof inner) == 1 &&
                 EVP_EncryptFinal_ex(cipher, record + 5 + length, &length) == 1 &&
                 EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_GET_TAG, 16, record + 5 + sizeof inner) == 1;
  EVP_CIPHER_CTX_free(cipher);
  return ok && send(fd, record, sizeof record, MSG_NOSIGNAL) == (ssize_t)sizeof record;
}

static int ServeAlert(struct Answer* a, const struct Options* o) {
  AwaitRequest(a->fd);
  /* SSL_write has handed each record to the socket before it returns: nothing is held back that
   * the alert could overtake. */
  if (!WriteHeadAndFirst(a, 1, o->first) || !WriteFatalAlert(a->fd, a->records, 70)) return 0;
  AwaitClientGone(a->fd);
  DropArrived(a->fd);
  return 1;
}

int main(int argc, char** argv) {
  struct Options o;
  if (!ParseOptions(argc, argv, &o)) {
    fprintf(stderr,
            "usage: fault_origin --mode pause|reset|renegotiate|alert --cert FILE --key FILE --body FILE\n"
            "                    [--host ADDR] [--port N] [--alpn http/1.1|h2] [--record N] [--pings N]\n"
            "                    [--pause SECONDS|never] [--first N] [--time-limit SECONDS]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  alarm(o.time_limit);
  long size = 0;
  unsigned char* body = ReadFile(o.body, &size);
  SSL_CTX* ctx = MakeContext(&o);
  /* Pause mode: the client's answers must back up into it while nothing is read here. */
  const struct ListenerSizes sizes =
      o.mode == kPause ? (struct ListenerSizes){kReceiveBuffer, kSendBuffer, 0} : (struct ListenerSizes){0, 0, 0};
  const int listener = ListenOn(o.host, o.port, sizes);
  if (body == NULL || ctx == NULL || listener < 0) {
    ERR_print_errors_fp(stderr);
    perror("fault_origin: setup");
    return 1;
  }
  int fd = -1;
  SSL* ssl = AcceptOne(listener, ctx, &fd);
  if (ssl == NULL) {
    fprintf(stderr, "fault_origin: no TLS connection\n");
    return 1;
  }
  struct Answer a = {ssl, fd, o.h2, body, size, 0, 0};
  int served = 0;
  switch (o.mode) {
    case kPause: served = ServePause(&a, &o); break;
    case kReset: served = ServeReset(&a, &o); break;
    case kRenegotiate: served = ServeRenegotiate(&a, &o); break;
    case kAlert: served = ServeAlert(&a, &o); break;
  }
  if (served && o.mode != kReset && o.mode != kAlert) (void)SSL_shutdown(ssl);
  SSL_free(ssl);
  if (a.fd >= 0) close(a.fd);
  SSL_CTX_free(ctx);
  free(body);
  fprintf(stderr, "fault_origin: %s\n", served ? "answer sent" : "the answer was not sent whole");
  return 0;
}
