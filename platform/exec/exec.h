// Starting programs: finding an executable along PATH and starting it as a child that runs on
// by itself, with its standard streams on the null device.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace exec {

// Cleans a path by text alone, without looking at the file system: repeated slashes collapse,
// "." parts drop, each ".." removes the part before it (a ".." right under the root is dropped,
// one leading a relative path stays), and a trailing slash goes. "/opt/a/../bin" becomes
// "/opt/bin", "./ls" becomes "ls", and a path that cleans away to nothing becomes ".".
std::string CleanPath(std::string_view path);

// Finds `program` along `search_path`, a colon-separated list of directories as in PATH, where
// an empty element means the current directory. Each candidate is the element joined to
// `program` with a slash and cleaned by CleanPath, so the current directory yields the bare
// program string. The first candidate that exists (following symbolic links), is not a
// directory and has any execute bit set wins. An empty `search_path` finds nothing.
//
// A `program` holding a slash, or the empty string, is not looked up: it is returned as given.
common::Result<std::string> LookPath(std::string_view program, std::string_view search_path);

// `environment` without empty entries and without entries whose name (the text before the
// first '=', possibly empty) repeats an earlier entry's name: the first occurrence wins, as for
// getenv. Entries without '=' have no name to compare and are all kept. Order is kept.
std::vector<std::string> DedupEnvironment(std::span<const std::string> environment);

// This process's environment, deduplicated.
std::vector<std::string> ProcessEnvironment();

// A child to start, as MakeCommand prepares it.
struct Command {
  std::string path;               // the executable
  std::vector<std::string> argv;  // the child's argument vector, argv[0] included
  std::vector<std::string> env;   // the child's environment, "NAME=value" entries
  common::Error lookup_error;     // set when `path` could not be found; Start fails with it
};

// Prepares to run `program` with `args`: the executable is `program` looked up along the PATH
// of this process's environment (see LookPath), the argument vector is `program` verbatim
// followed by `args`, the environment is ProcessEnvironment(). A failed lookup is remembered
// in the command, not reported here.
Command MakeCommand(std::string_view program, std::span<const std::string> args);

// Starts `command` and returns the child's process id without waiting for it. The child runs
// in the caller's working directory, process group and session, with:
//   - standard input the null device opened for reading, standard output and standard error
//     the null device opened for writing (each opened separately);
//   - every other descriptor the caller holds without close-on-exec, under the same number;
//     none of its own;
//   - every signal at its default action, those the C library reserves for itself included,
//     except SIGHUP and SIGINT, which keep the caller's disposition (so a child of a process
//     started immune to hangups or interrupts stays immune), and SIGTSTP, SIGTTIN and SIGTTOU,
//     which keep the caller's for job control;
//   - the caller's signal mask as it is at the call (for a program that never changes its
//     mask, the one it was started with).
// A program that cannot be run (missing, not permitted, not a valid executable, a script
// without an interpreter line, which is not retried through a shell) is reported as an error
// before Start returns, and no child is left behind. The caller owns the returned child: it
// may wait for it or leave it to be inherited when it exits.
common::Result<pid_t> Start(const Command& command);

}  // namespace exec
