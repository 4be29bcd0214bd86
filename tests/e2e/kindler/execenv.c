/* Runs a program with an argument vector and an environment given exactly, which the shell and
 * Python's subprocess cannot do (they allow no repeated names, no entries without '=', and no
 * empty argument vector):
 *
 *   execenv PROGRAM N ARG... ENTRY...
 *
 * The first N words after N are the argument vector (N may be 0), the rest the environment. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: execenv PROGRAM N ARG... ENTRY...\n");
    return 127;
  }
  const int count = atoi(argv[2]);
  if (count < 0 || 3 + count > argc) return 127;
  char** args = (char**)calloc((size_t)count + 1, sizeof *args);
  char** env = (char**)calloc((size_t)(argc - 3 - count) + 1, sizeof *env);
  if (args == NULL || env == NULL) return 127;
  for (int i = 0; i < count; ++i) args[i] = argv[3 + i];
  for (int i = 3 + count; i < argc; ++i) env[i - 3 - count] = argv[i];
  execve(argv[1], args, env);
  perror("execve");
  return 127;
}
