// launcher: the least a program can do to start a command the way kindler does, as the yardstick
// for kindler's launch time. It echoes the same lines, looks the command up along PATH (stat:
// exists, not a directory, an execute bit), opens /dev/null for 0, 1 and 2, starts the command
// with posix_spawn with every signal but SIGHUP, SIGINT and the job-control stops at its default
// and the current signal mask, and exits without waiting. glibc's posix_spawn returns only
// once the exec has succeeded (or with its error), as kindler's start does.
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

static int IsExecutable(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Fills `out` with the first PATH candidate for `program`; 0 when there is none.
static int LookPath(const char* program, char* out, size_t size) {
  if (program[0] == '\0' || strchr(program, '/') != NULL) {
    snprintf(out, size, "%s", program);
    return 1;
  }
  const char* path = getenv("PATH");
  if (path == NULL || *path == '\0') return 0;
  for (const char* p = path;;) {
    const char* colon = strchr(p, ':');
    const int length = (int)(colon != NULL ? (size_t)(colon - p) : strlen(p));
    if (length == 0) {
      snprintf(out, size, "%s", program);
    } else {
      snprintf(out, size, "%.*s/%s", length, p, program);
    }
    if (IsExecutable(out)) return 1;
    if (colon == NULL) return 0;
    p = colon + 1;
  }
}

int main(int argc, char** argv) {
  // The echo lines, in kindler's form.
  printf("[");
  for (int i = 0; i < argc; ++i) printf(i > 0 ? " %s" : "%s", argv[i]);
  printf("]\n%d\n", argc);
  if (argc < 2) {
    printf("no command\n");
    return 0;
  }
  printf("[");
  for (int i = 2; i < argc; ++i) printf(i > 2 ? " %s" : "%s", argv[i]);
  printf("]\n%s\n", argv[1]);

  char path[PATH_MAX];
  int ok = LookPath(argv[1], path, sizeof path);
  if (ok) {
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int err = open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, mask;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGHUP);
    sigdelset(&defaults, SIGINT);
    sigdelset(&defaults, SIGTSTP);
    sigdelset(&defaults, SIGTTIN);
    sigdelset(&defaults, SIGTTOU);
    sigprocmask(SIG_SETMASK, NULL, &mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid;
    ok = in >= 0 && out >= 0 && err >= 0 && posix_spawn(&pid, path, &actions, &attr, argv + 1, environ) == 0;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  if (!ok) printf("err\n");
  printf("kindler is running\n");
  return 0;
}
