// timeit: runs several commands in turn (A B C A B C ...) and prints, for each run, its wall
// time, the peak resident set size and the CPU time (user, system) of the command's process, and
// optionally the CPU time that other processes (a server) spent over the same run.
//
//   timeit [options] -- LABEL PROGRAM ARGS... [:: LABEL PROGRAM ARGS...]...
//
//   -n N        timed rounds (default 5)
//   -w N        untimed warm-up rounds first (default 1)
//   -e NAME=VAL an entry of the commands' environment (repeatable); the environment is exactly
//               these entries, so every command gets the same clean one
//   -C DIR      working directory of the commands (the driver changes into it)
//   -r PATH     remove PATH before each run (untimed), so no command pays for truncating the
//               previous command's output
//   -t MIB      before each run, have a child write MIB MiB of memory and exit (untimed): on a
//               VM that hands idle memory back to the host, the run then finds its pages ready
//   -o PATH     standard output of the commands (default /dev/null); standard error is ours
//   -s          become a child subreaper and, after each run, wait (untimed) for every orphan
//               the command left, so a detached grandchild neither lingers nor overlaps the
//               next run
//   -S PID      a process (all its threads) whose CPU time is read just before each start and
//               just after each exit (repeatable: the sum over all of them is reported)
//
// PROGRAM is run as given (no PATH search): pass an absolute path. Output, one line per run:
//   LABEL <tab> ROUND <tab> WALL_NS <tab> MAXRSS_KIB <tab> STATUS <tab> USER_NS <tab> SYS_NS
//   <tab> OTHER_NS
// where ROUND is negative for warm-up runs, STATUS is the wait status (0 = exit 0), USER_NS and
// SYS_NS are the command's CPU time from wait4 (with any children it waited for), and OTHER_NS
// is the CPU time the -S processes spent between start and exit (0 without -S).
// MAXRSS_KIB cannot be below this driver's own resident size (about 1 MiB), which the kernel
// carries over into a child started by posix_spawn.
// Exit status: 0 when every run exited 0, 1 otherwise, 2 on a usage error.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "clock.h"
#include "touch_memory.h"

enum { kMaxCommands = 16, kMaxEnv = 64, kMaxWatched = 16 };

struct Command {
  const char* label;
  char** argv;  // argv[0] is the program's path
};

static void Die(const char* what) {
  fprintf(stderr, "timeit: %s: %s\n", what, strerror(errno));
  exit(2);
}

// The process clocks of other processes count every thread's user and system time to the
// nanosecond, where /proc/PID/stat rounds to clock ticks: too coarse for a run of a tenth of a
// second.
static long long WatchedCpuNs(const clockid_t* clocks, int count) {
  long long sum = 0;
  for (int i = 0; i < count; ++i) {
    struct timespec ts;
    if (clock_gettime(clocks[i], &ts) != 0) Die("a watched process's CPU clock (did it exit?)");
    sum += (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
  }
  return sum;
}

static void ReapOrphans(void) {
  while (waitpid(-1, NULL, 0) > 0 || errno == EINTR) {
  }
}

int main(int argc, char** argv) {
  int rounds = 5, warmups = 1, subreaper = 0;
  size_t touch_mib = 0;
  const char* remove_path = NULL;
  const char* out_path = "/dev/null";
  char* env[kMaxEnv + 1];
  int env_count = 0;
  clockid_t watched[kMaxWatched];
  int watched_count = 0;

  int opt;
  while ((opt = getopt(argc, argv, "+n:w:e:C:r:t:o:sS:")) != -1) {
    switch (opt) {
      case 'n': rounds = atoi(optarg); break;
      case 'w': warmups = atoi(optarg); break;
      case 'e':
        if (env_count == kMaxEnv) {
          fprintf(stderr, "timeit: too many -e\n");
          return 2;
        }
        env[env_count++] = optarg;
        break;
      case 'C':
        if (chdir(optarg) != 0) Die(optarg);
        break;
      case 'r': remove_path = optarg; break;
      case 't': touch_mib = (size_t)atol(optarg); break;
      case 'o': out_path = optarg; break;
      case 's': subreaper = 1; break;
      case 'S': {
        if (watched_count == kMaxWatched) {
          fprintf(stderr, "timeit: too many -S\n");
          return 2;
        }
        const int rc = clock_getcpuclockid((pid_t)atol(optarg), &watched[watched_count]);
        if (rc != 0) {
          errno = rc;
          Die(optarg);
        }
        ++watched_count;
        break;
      }
      default: return 2;
    }
  }
  env[env_count] = NULL;

  // Split the rest at "::" into LABEL PROGRAM ARGS... groups.
  struct Command commands[kMaxCommands];
  int count = 0;
  for (int i = optind; i < argc;) {
    if (count == kMaxCommands) {
      fprintf(stderr, "timeit: too many commands\n");
      return 2;
    }
    int end = i;
    while (end < argc && strcmp(argv[end], "::") != 0) ++end;
    if (end - i < 2) {
      fprintf(stderr, "timeit: each command needs a label and a program\n");
      return 2;
    }
    argv[end < argc ? end : argc] = NULL;  // argv[argc] is NULL already
    commands[count].label = argv[i];
    commands[count].argv = &argv[i + 1];
    ++count;
    i = end + 1;
  }
  if (count == 0) {
    fprintf(stderr, "usage: timeit [options] -- LABEL PROGRAM ARGS... [:: ...]\n");
    return 2;
  }

  if (subreaper && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) Die("PR_SET_CHILD_SUBREAPER");
  const int out_fd = open(out_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out_fd < 0) Die(out_path);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);

  int failures = 0;
  for (int round = -warmups; round < rounds; ++round) {
    for (int c = 0; c < count; ++c) {
      if (remove_path != NULL && unlink(remove_path) != 0 && errno != ENOENT) Die(remove_path);
      if (TouchMemory(touch_mib) != 0) {
        fprintf(stderr, "timeit: could not touch %zu MiB\n", touch_mib);
        exit(2);
      }

      pid_t pid;
      struct rusage usage;
      int status = 0;
      const long long other_start = WatchedCpuNs(watched, watched_count);
      const long long start = NowNs();
      const int rc = posix_spawn(&pid, commands[c].argv[0], &actions, NULL, commands[c].argv, env);
      if (rc != 0) {
        errno = rc;
        Die(commands[c].argv[0]);
      }
      while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) Die("wait4");
      }
      const long long wall = NowNs() - start;
      const long long other = WatchedCpuNs(watched, watched_count) - other_start;
      if (subreaper) ReapOrphans();

      if (status != 0) ++failures;
      printf("%s\t%d\t%lld\t%ld\t%d\t%lld\t%lld\t%lld\n", commands[c].label, round, wall, usage.ru_maxrss, status,
             TimevalNs(usage.ru_utime), TimevalNs(usage.ru_stime), other);
      fflush(stdout);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  return failures == 0 ? 0 : 1;
}
