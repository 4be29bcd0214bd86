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
static int fdCount;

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
      snprintf(flags, size, "%s", value);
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
  while ((entry = readdir(dir)) != NULL && fdCount < kMaxFds) {
    if (entry->d_name[0] == '.') continue;
    const int number = atoi(entry->d_name);
    if (number == own) continue;
    struct Fd* fd = &fds[fdCount++];
    fd->number = number;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", number);
    const ssize_t n = readlink(link, fd->target, sizeof fd->target - 1);
    fd->target[n < 0 ? 0 : n] = '\0';
  }
  closedir(dir);
  /* fdinfo is read afterwards: fopen takes a descriptor, which must not show up above. */
  for (int i = 0; i < fdCount; ++i) ReadFlags(fds[i].number, fds[i].flags, sizeof fds[i].flags);
}

int main(int argc, char** argv) {
  CollectFds();

  char stdinResult[64];
  struct pollfd in = {.fd = 0, .events = POLLIN};
  const int ready = poll(&in, 1, 0);
  if (ready == 1 && (in.revents & (POLLIN | POLLHUP))) {
    char byte;
    const ssize_t n = read(0, &byte, 1);
    if (n == 0) {
      snprintf(stdinResult, sizeof stdinResult, "eof");
    } else if (n > 0) {
      snprintf(stdinResult, sizeof stdinResult, "data");
    } else {
      snprintf(stdinResult, sizeof stdinResult, "error %d", errno);
    }
  } else if (ready == 1) {
    snprintf(stdinResult, sizeof stdinResult, "error revents %d", in.revents);
  } else {
    snprintf(stdinResult, sizeof stdinResult, "notready");
  }

  char stdoutResult[64];
  static const char kNoise[] = "probe output that must vanish\n";
  if (write(1, kNoise, sizeof kNoise - 1) == (ssize_t)(sizeof kNoise - 1)) {
    snprintf(stdoutResult, sizeof stdoutResult, "ok");
  } else {
    snprintf(stdoutResult, sizeof stdoutResult, "error %d", errno);
  }
  if (write(2, kNoise, sizeof kNoise - 1) < 0) { /* only the stdout result is recorded */ }

  /* File status flags belong to the open file description: set on 1, they show on 2 only when
   * both descriptors come from one open. Done after the flags above were read. */
  const char* stderrResult = "unknown";
  const int outFlags = fcntl(1, F_GETFL);
  if (outFlags >= 0 && !(outFlags & O_APPEND) && fcntl(1, F_SETFL, outFlags | O_APPEND) == 0) {
    const int errFlags = fcntl(2, F_GETFL);
    stderrResult = errFlags >= 0 && (errFlags & O_APPEND) ? "shared" : "separate";
    fcntl(1, F_SETFL, outFlags);
  }

  const char* outPath = getenv("PROBE_OUT");
  if (outPath == NULL) return 111;
  char tmpPath[PATH_MAX];
  snprintf(tmpPath, sizeof tmpPath, "%s.tmp", outPath);
  FILE* out = fopen(tmpPath, "we");
  if (out == NULL) return 112;

  for (int i = 0; i < argc; ++i) PutItem(out, "argv", argv[i]);
  for (char** e = environ; *e != NULL; ++e) PutItem(out, "env", *e);
  for (int i = 0; i < fdCount; ++i) {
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
      if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0 ||
          strncmp(line, "SigCgt:", 7) == 0) {
        fputs(line, out);
      }
    }
    fclose(status);
  }
  fprintf(out, "stdin %s\nstdout %s\nstderr %s\n", stdinResult, stdoutResult, stderrResult);
  if (fclose(out) != 0) return 113;
  if (rename(tmpPath, outPath) != 0) return 114;

  if (getenv("PROBE_WAIT") != NULL) {
    for (;;) pause();
  }
  return 0;
}
