// Touching memory before a measured run, shared by the benchmark tools.
//
// On a VM that hands idle memory back to the host, a process that touches fresh pages pays for
// the host giving them back. Touching as much memory as the run will need, in a child of our
// own, first makes every measured process find its pages ready alike. It runs in a child so that
// the memory goes when the child does: posix_spawn shares our memory with a new process until
// its exec, and the kernel would carry it into the command's ru_maxrss.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

// Touches `mib` MiB in a child; 0 on success, -1 when the child could not be made or failed.
static inline int TouchMemory(size_t mib) {
  if (mib == 0) return 0;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const size_t size = mib << 20;
    char* p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) _exit(1);
    memset(p, 1, size);
    _exit(0);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status == 0 ? 0 : -1;
}
