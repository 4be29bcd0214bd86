/* The child that the end-to-end tests have kindler start. It records what it was started with
 * into the file named by PROBE_OUT, one item per line, texts in hex so any byte survives:
 *
 *   argv <hex>             one line per argument, in order
 *   env <hex>              one line per environment entry, in order
 *   fd <n> <flags> <hex>   each open descriptor: number, octal open flags, readlink target
 *   cwd <hex>
 *   pid|pgid|sid <n>
 *   SigBlk:|SigIgn:|SigCgt: <mask>   as /proc/self/status shows them
 *   stdin eof|data|notready|error <errno>
 *   stdout ok|error <errno>
 *   stderr separate|shared   whether descriptors 1 and 2 share one open file description
 *
 * The file appears whole (written beside and renamed), so its presence means it is complete.
 * With PROBE_WAIT set, the probe then waits until it is killed. Written in C, and built
 * without sanitizers, so that no runtime adds descriptors or signal handlers of its own. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

enum { kMaxFds = 256 };

struct Fd {
  int number;
  char target[PATH_MAX];
  char flags[32];
};

static struct Fd fds[kMaxFds];
static int fd_count;

static void PutHex(FILE* out, const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) fprintf(out, "%02x", (unsigned char)text[i]);
}

static void PutItem(FILE* out, const char* key, const char* text) {
  fprintf(out, "%s ", key);
  PutHex(out, text, strlen(text));
  fputc('\n', out);
}

/* Reads the "flags:" value of /proc/self/fdinfo/<n>; "?" when it cannot. */
static void ReadFlags(int number, char* flags, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fdinfo/%d", number);
  snprintf(flags, size, "?");
  FILE* info = fopen(path, "re");
  if (info == NULL) return;
  char line[256];
  while (fgets(line, sizeof line, info) != NULL) {
    if (strncmp(line, "flags:", 6) == 0) {
      char* value = line + 6;
      while (*value == ' ' || *value == '\t') ++value;
      value[strcspn(value, "\n")] = '\0';
      // The flags are a few octal digits; a longer value is cut to the buffer.
      size_t length = strlen(value);
      if (length >= size) length = size - 1;
      memcpy(flags, value, length);
      flags[length] = '\0';
      break;
    }
  }
  fclose(info);
}

/* Must run before this program opens anything of its own. */
static void CollectFds(void) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == NULL) return;
  const int own = dirfd(dir);
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL && fd_count < kMaxFds) {
    if (entry->d_name[0] == '.') continue;
    const int number = atoi(entry->d_name);
    if (number == own) continue;
    struct Fd* fd = &fds[fd_count++];
    fd->number = number;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", number);
    const ssize_t n = readlink(link, fd->target, sizeof fd->target - 1);
    fd->target[n < 0 ? 0 : n] = '\0';
  }
  closedir(dir);
  /* fdinfo is read afterwards: fopen takes a descriptor, which must not show up above. */
  for (int i = 0; i < fd_count; ++i) ReadFlags(fds[i].number, fds[i].flags, sizeof fds[i].flags);
}

int main(int argc, char** argv) {
  CollectFds();

  char stdin_result[64];
  struct pollfd in = {.fd = 0, .events = POLLIN};
  const int ready = poll(&in, 1, 0);
  if (ready == 1 && (in.revents & (POLLIN | POLLHUP))) {
    char byte;
    const ssize_t n = read(0, &byte, 1);
    if (n == 0) {
      snprintf(stdin_result, sizeof stdin_result, "eof");
    } else if (n > 0) {
      snprintf(stdin_result, sizeof stdin_result, "data");
    } else {
      snprintf(stdin_result, sizeof stdin_result, "error %d", errno);
    }
  } else if (ready == 1) {
    snprintf(stdin_result, sizeof stdin_result, "error revents %d", in.revents);
  } else {
    snprintf(stdin_result, sizeof stdin_result, "notready");
  }

  char stdout_result[64];
  static const char kNoise[] = "probe output that must vanish\n";
  if (write(1, kNoise, sizeof kNoise - 1) == (ssize_t)(sizeof kNoise - 1)) {
    snprintf(stdout_result, sizeof stdout_result, "ok");
  } else {
    snprintf(stdout_result, sizeof stdout_result, "error %d", errno);
  }
  if (write(2, kNoise, sizeof kNoise - 1) < 0) { /* only the stdout result is recorded */
  }

  /* File status flags belong to the open file description: set on 1, they show on 2 only when
   * both descriptors come from one open. Done after the flags above were read. */
  const char* stderr_result = "unknown";
  const int out_flags = fcntl(1, F_GETFL);
  if (out_flags >= 0 && !(out_flags & O_APPEND) && fcntl(1, F_SETFL, out_flags | O_APPEND) == 0) {
    const int err_flags = fcntl(2, F_GETFL);
    stderr_result = err_flags >= 0 && (err_flags & O_APPEND) ? "shared" : "separate";
    fcntl(1, F_SETFL, out_flags);
  }

  const char* out_path = getenv("PROBE_OUT");
  if (out_path == NULL) return 111;
  char tmp_path[PATH_MAX];
  snprintf(tmp_path, sizeof tmp_path, "%s.tmp", out_path);
  FILE* out = fopen(tmp_path, "we");
  if (out == NULL) return 112;

  for (int i = 0; i < argc; ++i) PutItem(out, "argv", argv[i]);
  for (char** e = environ; *e != NULL; ++e) PutItem(out, "env", *e);
  for (int i = 0; i < fd_count; ++i) {
    fprintf(out, "fd %d %s ", fds[i].number, fds[i].flags);
    PutHex(out, fds[i].target, strlen(fds[i].target));
    fputc('\n', out);
  }
  char cwd[PATH_MAX];
  PutItem(out, "cwd", getcwd(cwd, sizeof cwd) != NULL ? cwd : "");
  fprintf(out, "pid %d\npgid %d\nsid %d\n", (int)getpid(), (int)getpgid(0), (int)getsid(0));

  FILE* status = fopen("/proc/self/status", "re");
  if (status != NULL) {
    char line[512];
    while (fgets(line, sizeof line, status) != NULL) {
      if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0 || strncmp(line, "SigCgt:", 7) == 0) {
        fputs(line, out);
      }
    }
    fclose(status);
  }
  fprintf(out, "stdin %s\nstdout %s\nstderr %s\n", stdin_result, stdout_result, stderr_result);
  if (fclose(out) != 0) return 113;
  if (rename(tmp_path, out_path) != 0) return 114;

  if (getenv("PROBE_WAIT") != NULL) {
    for (;;) pause();
  }
  return 0;
}
