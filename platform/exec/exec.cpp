#include "platform/exec/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/errno_text.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace exec {
namespace {

// A posix_spawn object from its init to its destroy; status() is what init returned.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() : status_(Init(&object_)) {}
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  ~SpawnObject() {
    if (status_ == 0) Destroy(&object_);
  }
  int status() const { return status_; }
  T* get() { return &object_; }

 private:
  T object_;
  int status_;
};
using FileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

bool IsExecutableFile(const std::string& path) {
  // stat, not access(X_OK): a searchable directory passes access, and root passes it for any
  // file with no execute bit at all.
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  return !S_ISDIR(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// The value of the first NAME= entry, as getenv would find it; empty when there is none.
std::string_view Variable(std::span<const std::string> environment, std::string_view name) {
  for (const std::string& entry : environment) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return {};
}

std::vector<char*> NullTerminated(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  // posix_spawn takes char* const[] for historical reasons; it does not write through them.
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Opens the null device on a descriptor that does not survive exec: the child gets its own
// copies on 0, 1 and 2 through the file actions, and nothing else of ours.
common::Result<common::UniqueFd> OpenNull(int mode) {
  const int fd = open("/dev/null", mode | O_CLOEXEC);
  if (fd < 0) return common::SystemError("open /dev/null", errno);
  return common::UniqueFd(fd);
}

// Has the child take `in`, `out` and `err` as its standard input, output and error.
common::Error RedirectStandardStreams(FileActions& actions, const common::UniqueFd& in, const common::UniqueFd& out,
                                      const common::UniqueFd& err) {
  if (actions.status() != 0) return common::SystemError("spawn file actions", actions.status());
  // Opened in this order, each descriptor is lower than the next, so no dup2 overwrites a
  // source still to be copied. When one already has its target number (the caller started
  // with that standard stream closed), glibc clears its close-on-exec mark instead of the
  // no-op dup2.
  for (const auto& [from, to] :
       {std::pair{in.get(), STDIN_FILENO}, std::pair{out.get(), STDOUT_FILENO}, std::pair{err.get(), STDERR_FILENO}}) {
    if (const int rc = posix_spawn_file_actions_adddup2(actions.get(), from, to); rc != 0) {
      return common::SystemError("spawn file actions", rc);
    }
  }
  return {};
}

// Every signal number, those the C library keeps for itself included. sigfillset leaves out
// glibc's two (32 and 33, which its threads use internally) and sigaddset refuses them, but
// glibc's posix_spawn sets a reserved signal that is missing from the default set to "ignore"
// in the child, and exec keeps that: a child written for another runtime would start with them
// ignored. posix_spawn reads the set bit by bit, so a set with every bit on names them too.
void FillEverySignal(sigset_t* set) { std::memset(set, 0xff, sizeof *set); }

// Every signal at its default action in the child but SIGHUP and SIGINT (an ignored one stays
// ignored, as for a child of nohup or of a shell's background job) and the job-control stops;
// and the caller's signal mask, named explicitly so the child's mask does not depend on what
// the implementation does with signals while it creates the child.
common::Error SetSignals(SpawnAttributes& attributes) {
  if (attributes.status() != 0) return common::SystemError("spawn attributes", attributes.status());
  sigset_t defaults;
  FillEverySignal(&defaults);
  for (const int keep : {SIGHUP, SIGINT, SIGTSTP, SIGTTIN, SIGTTOU}) sigdelset(&defaults, keep);
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  int rc = posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attributes.get(), &mask);
  if (rc == 0) {
    const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    rc = posix_spawnattr_setflags(attributes.get(), flags);
  }
  if (rc != 0) return common::SystemError("spawn attributes", rc);
  return {};
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // nothing before it to remove: it climbs out of the start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string cleaned;
  if (rooted) cleaned.push_back('/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += parts[i];
  }
  if (cleaned.empty()) return ".";
  return cleaned;
}

common::Result<std::string> LookPath(std::string_view program, std::string_view search_path) {
  if (program.empty() || program.find('/') != std::string_view::npos) return std::string(program);
  // An empty PATH finds nothing, unlike a PATH of ":" whose two empty elements mean ".".
  if (!search_path.empty()) {
    for (std::string_view element : common::Split(search_path, ':')) {
      if (element.empty()) element = ".";
      std::string candidate = CleanPath(std::string(element) + "/" + std::string(program));
      if (IsExecutableFile(candidate)) return candidate;
    }
  }
  return common::Error("look up " + std::string(program) + ": executable file not found in PATH");
}

std::vector<std::string> DedupEnvironment(std::span<const std::string> environment) {
  // The named entries sorted by name, equal names in their original order, mark the first of
  // each name: n log n, where comparing each entry with every earlier one took seconds for an
  // environment of tens of thousands of variables. Names are ordered by length first, which
  // settles most comparisons without reading a byte.
  struct Named {
    std::string_view name;
    std::size_t index;
  };
  std::vector<Named> named;
  std::vector<bool> keep(environment.size(), false);
  for (std::size_t i = 0; i < environment.size(); ++i) {
    const std::string& entry = environment[i];
    if (entry.empty()) continue;
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      keep[i] = true;
    } else {
      named.push_back({std::string_view(entry).substr(0, eq), i});
    }
  }
  std::sort(named.begin(), named.end(), [](const Named& a, const Named& b) {
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    const int order = a.name.compare(b.name);
    return order != 0 ? order < 0 : a.index < b.index;
  });
  for (std::size_t k = 0; k < named.size(); ++k) {
    if (k == 0 || named[k].name != named[k - 1].name) keep[named[k].index] = true;
  }
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < environment.size(); ++i) {
    if (keep[i]) kept.push_back(environment[i]);
  }
  return kept;
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return DedupEnvironment(entries);
}

Command MakeCommand(std::string_view program, std::span<const std::string> args) {
  Command command;
  command.env = ProcessEnvironment();
  common::Result<std::string> path = LookPath(program, Variable(command.env, "PATH"));
  if (path.ok()) {
    command.path = std::move(path.value());
  } else {
    command.path = std::string(program);
    command.lookup_error = path.error();
  }
  command.argv.reserve(args.size() + 1);
  command.argv.emplace_back(program);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  return command;
}

common::Result<pid_t> Start(const Command& command) {
  if (command.lookup_error) return command.lookup_error;

  const common::Result<common::UniqueFd> in = OpenNull(O_RDONLY);
  if (!in.ok()) return in.error();
  const common::Result<common::UniqueFd> out = OpenNull(O_WRONLY);
  if (!out.ok()) return out.error();
  const common::Result<common::UniqueFd> err = OpenNull(O_WRONLY);
  if (!err.ok()) return err.error();
  FileActions actions;
  if (common::Error error = RedirectStandardStreams(actions, in.value(), out.value(), err.value())) {
    return error;
  }
  SpawnAttributes attributes;
  if (common::Error error = SetSignals(attributes)) return error;

  const std::vector<char*> argv = NullTerminated(command.argv);
  const std::vector<char*> envp = NullTerminated(command.env);
  // posix_spawn, not posix_spawnp: the path was resolved by LookPath's rules, and a bare name
  // it found in the working directory ("tool" from an empty PATH element) must not be searched
  // for again. Some C libraries' p form also retries a script without an interpreter line
  // through /bin/sh. glibc's posix_spawn reports a failed exec as its result, after reaping
  // that child itself.
  pid_t pid = 0;
  if (const int rc = posix_spawn(&pid, command.path.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
      rc != 0) {
    // Where an implementation hands out the id of a child whose exec failed, that child is
    // ours to reap.
    if (pid > 0) waitpid(pid, nullptr, 0);
    return common::SystemError("start " + command.path, rc);
  }
  return pid;
}

}  // namespace exec
