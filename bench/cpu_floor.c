// cpu_floor: the CPU time that the unavoidable parts of a download cost on this machine, each
// measured on its own, so a client's CPU time per GiB can be set against what no client can
// avoid: decrypting the TLS records, receiving the bytes from a loopback socket, writing them
// to the output file, and (for a gzip-coded body) inflating.
//
//   cpu_floor decrypt MIB          AES-128-GCM decryption of MIB MiB in 16 KiB records, each
//                                  with its own nonce, 5-byte header as AAD and tag check, as a
//                                  TLS 1.3 client does (EVP, so AES-NI where the CPU has it)
//   cpu_floor receive MIB [CPU]    MIB MiB over a TCP connection on 127.0.0.1: a sender process
//                                  (pinned to CPU when given) writes 16 KiB at a time, as nginx
//                                  with ssl_buffer_size 16k does; this process receives with
//                                  recv into a 64 KiB buffer. Measured: the receiver alone
//   cpu_floor write MIB PATH       creates PATH and writes MIB MiB to it in 128 KiB writes, then
//                                  closes it; PATH is removed afterwards (untimed)
//   cpu_floor inflate GZ_PATH      inflates the gzip file GZ_PATH (read into memory first,
//                                  untimed) with ISA-L's inflate, clipfetch's decoder, into
//                                  a 128 KiB buffer
//
// Output, one line: PART <tab> BYTES <tab> USER_NS <tab> SYS_NS <tab> WALL_NS
// where BYTES is what the part moved (for inflate: the decoded bytes) and USER_NS and SYS_NS are
// this process's CPU time over the measured part alone (getrusage, setup excluded).
// Exit status: 0 on success, 1 on a failure, 2 on a usage error.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "clock.h"
#include "touch_memory.h"

enum {
  kRecord = 16 << 10,  // TLS's largest record payload
  kRecordSet = 64,     // distinct ciphertext records cycled through (1 MiB)
  kTagSize = 16,
  kAadSize = 5,
  kNonceSize = 12,
  kReceiveBuffer = 64 << 10,
  kWriteSize = 128 << 10,
};

static void Fail(const char* what) {
  fprintf(stderr, "cpu_floor: %s: %s\n", what, errno != 0 ? strerror(errno) : "failed");
  exit(1);
}

struct Sample {
  long long user_ns, sys_ns, wall_ns;
};

static struct Sample Now(void) {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) Fail("getrusage");
  return (struct Sample){TimevalNs(usage.ru_utime), TimevalNs(usage.ru_stime), NowNs()};
}

static void Report(const char* part, long long bytes, struct Sample start) {
  const struct Sample end = Now();
  printf("%s\t%lld\t%lld\t%lld\t%lld\n", part, bytes, end.user_ns - start.user_ns, end.sys_ns - start.sys_ns,
         end.wall_ns - start.wall_ns);
}

static void* Allocate(size_t size) {
  void* p = malloc(size);
  if (p == NULL) Fail("malloc");
  memset(p, 0x5a, size);  // fault the pages in now, not inside the measured part
  return p;
}

static void Nonce(const unsigned char* iv, unsigned long long seq, unsigned char* nonce) {
  memcpy(nonce, iv, kNonceSize);
  for (int i = 0; i < 8; ++i) nonce[kNonceSize - 1 - i] ^= (unsigned char)(seq >> (8 * i));
}

static int Decrypt(long long total) {
  static const unsigned char kKey[16] = "bench-key-16byte";
  static const unsigned char kIv[kNonceSize] = "bench-iv-12b";
  const size_t sealed = kRecord + kTagSize;
  unsigned char* ciphertext = Allocate((size_t)kRecordSet * sealed);
  unsigned char* plaintext = Allocate(kRecord);
  unsigned char aad[kAadSize] = {0x17, 0x03, 0x03, (kRecord + kTagSize) >> 8, (kRecord + kTagSize) & 0xff};
  unsigned char nonce[kNonceSize];
  int n;

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == NULL) Fail("EVP_CIPHER_CTX_new");
  for (int r = 0; r < kRecordSet; ++r) {
    for (int i = 0; i < kRecord; ++i) plaintext[i] = (unsigned char)(r * 131 + i * 7);
    unsigned char* out = ciphertext + (size_t)r * sealed;
    Nonce(kIv, (unsigned long long)r, nonce);
    if (EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), NULL, kKey, nonce) != 1 ||
        EVP_EncryptUpdate(ctx, NULL, &n, aad, kAadSize) != 1 ||
        EVP_EncryptUpdate(ctx, out, &n, plaintext, kRecord) != 1 || EVP_EncryptFinal_ex(ctx, out + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out + kRecord) != 1) {
      Fail("encrypting the records");
    }
  }
  if (EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), NULL, kKey, NULL) != 1) Fail("EVP_DecryptInit_ex");

  const long long records = total / kRecord;
  const struct Sample start = Now();
  for (long long i = 0; i < records; ++i) {
    const int r = (int)(i % kRecordSet);
    unsigned char* in = ciphertext + (size_t)r * sealed;
    Nonce(kIv, (unsigned long long)r, nonce);
    if (EVP_DecryptInit_ex(ctx, NULL, NULL, NULL, nonce) != 1 || EVP_DecryptUpdate(ctx, NULL, &n, aad, kAadSize) != 1 ||
        EVP_DecryptUpdate(ctx, plaintext, &n, in, kRecord) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, in + kRecord) != 1 ||
        EVP_DecryptFinal_ex(ctx, plaintext + n, &n) != 1) {
      errno = 0;
      Fail("a record did not decrypt");
    }
  }
  Report("decrypt", records * kRecord, start);
  EVP_CIPHER_CTX_free(ctx);
  return 0;
}

static void Pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) Fail("sched_setaffinity");
}

static void Send(int port, long long total, int cpu) {
  Pin(cpu);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) Fail("connect");
  char* chunk = Allocate(kRecord);
  for (long long sent = 0; sent < total;) {
    const size_t want = total - sent < kRecord ? (size_t)(total - sent) : kRecord;
    const ssize_t n = send(fd, chunk, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("send");
    }
    sent += n;
  }
  close(fd);
  _exit(0);
}

static int Receive(long long total, int sender_cpu) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = 0};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, (struct sockaddr*)&addr, &len) != 0) {
    Fail("listening on 127.0.0.1");
  }
  char* buffer = Allocate(kReceiveBuffer);
  fflush(stdout);
  const pid_t sender = fork();
  if (sender < 0) Fail("fork");
  if (sender == 0) Send(ntohs(addr.sin_port), total, sender_cpu);

  const int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
  if (fd < 0) Fail("accept");
  long long received = 0;
  const struct Sample start = Now();
  for (;;) {
    const ssize_t n = recv(fd, buffer, kReceiveBuffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("recv");
    }
    received += n;
  }
  Report("receive", received, start);
  close(fd);
  int status;
  if (waitpid(sender, &status, 0) != sender || status != 0 || received != total) {
    errno = 0;
    Fail("the sender did not send everything");
  }
  return 0;
}

static int Write(long long total, const char* path) {
  char* chunk = Allocate(kWriteSize);
  unlink(path);
  if (TouchMemory((size_t)(total >> 20) + 128) != 0) {
    errno = 0;
    Fail("touching memory");
  }
  const struct Sample start = Now();
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail(path);
  for (long long written = 0; written < total;) {
    const size_t want = total - written < kWriteSize ? (size_t)(total - written) : kWriteSize;
    const ssize_t n = write(fd, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("write");
    }
    written += n;
  }
  if (close(fd) != 0) Fail("close");
  Report("write", total, start);
  unlink(path);
  return 0;
}

static int Inflate(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) Fail(path);
  unsigned char* compressed = Allocate((size_t)st.st_size);
  for (off_t got = 0; got < st.st_size;) {
    const ssize_t n = read(fd, compressed + got, (size_t)(st.st_size - got));
    if (n <= 0) Fail(path);
    got += n;
  }
  close(fd);
  unsigned char* out = Allocate(kWriteSize);

  static struct inflate_state state; /* about 85 KiB: not on the stack */
  isal_inflate_init(&state);
  state.crc_flag = ISAL_GZIP;
  state.next_in = compressed;
  state.avail_in = (uint32_t)st.st_size;
  long long decoded = 0;
  const struct Sample start = Now();
  int rc;
  do {
    state.next_out = out;
    state.avail_out = kWriteSize;
    rc = isal_inflate(&state);
    decoded += kWriteSize - state.avail_out;
  } while (rc == ISAL_DECOMP_OK && state.block_state != ISAL_BLOCK_FINISH);
  if (rc != ISAL_DECOMP_OK) {
    errno = 0;
    Fail("the gzip body did not inflate");
  }
  Report("inflate", decoded, start);
  return 0;
}

static int Usage(void) {
  fprintf(stderr, "usage: cpu_floor decrypt MIB | receive MIB [SENDER_CPU] | write MIB PATH | inflate GZ_PATH\n");
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const char* part = argv[1];
  if (strcmp(part, "inflate") == 0) return argc == 3 ? Inflate(argv[2]) : Usage();
  const long long total = atoll(argv[2]) << 20;
  if (total <= 0) return Usage();
  if (strcmp(part, "decrypt") == 0 && argc == 3) return Decrypt(total);
  if (strcmp(part, "receive") == 0 && argc <= 4) return Receive(total, argc == 4 ? atoi(argv[3]) : -1);
  if (strcmp(part, "write") == 0 && argc == 4) return Write(total, argv[3]);
  return Usage();
}
