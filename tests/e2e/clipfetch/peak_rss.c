/* Runs a program and writes its peak resident set, in KiB, to a file:
 *
 *   peak_rss FILE PROGRAM ARG...
 *
 * A process started straight from the test suite cannot be measured there: the peak that wait4
 * reports for it includes the memory of the (large) Python process it was forked from, which it
 * held until its exec. Started from this small one, it carries almost nothing over. The exit
 * status is the program's, or 128 plus the signal that ended it. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: peak_rss FILE PROGRAM ARG...\n");
    return 127;
  }
  const pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    execv(argv[2], argv + 2);
    perror("peak_rss: execv");
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return 127;
  FILE* out = fopen(argv[1], "w");
  if (out == NULL || fprintf(out, "%ld\n", usage.ru_maxrss) < 0 || fclose(out) != 0) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
