// Nanosecond times for the benchmark tools.
#pragma once

#include <sys/time.h>
#include <time.h>

// Counts from an arbitrary origin that clock changes don't move, so only differences between two
// results mean anything.
static inline long long NowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Microseconds scale by 1000: {2, 5} gives 2000005000.
static inline long long TimevalNs(struct timeval tv) {
  return (long long)tv.tv_sec * 1000000000LL + (long long)tv.tv_usec * 1000LL;
}
