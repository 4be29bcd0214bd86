#include "platform/exec/exec.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/quote.h"

namespace {

namespace fs = std::filesystem;

struct CleanCase {
  std::string path;
  std::string cleaned;
};

// Names the case after its input, so the test names stay readable and stable.
void PrintTo(const CleanCase& c, std::ostream* out) { *out << common::Quote(c.path); }

const CleanCase kCleanCases[] = {
    {"/usr/bin/ls", "/usr/bin/ls"},
    {"//usr///bin//ls", "/usr/bin/ls"},
    {"/opt/a/../bin/ls", "/opt/bin/ls"},
    {"/opt/a/b/../../bin/ls", "/opt/bin/ls"},
    {"/usr/./bin/./ls", "/usr/bin/ls"},
    {"/../ls", "/ls"},
    {"/../../x/ls", "/x/ls"},
    {"/usr/bin/", "/usr/bin"},
    {"/", "/"},
    {"//", "/"},
    {"/./..", "/"},
    {"./ls", "ls"},
    {"././ls", "ls"},
    {".", "."},
    {"", "."},
    {"a/..", "."},
    {"bin/", "bin"},
    {"a/b/../ls", "a/ls"},
    {"../ls", "../ls"},
    {"a/../../ls", "../ls"},
    {"../../ls", "../../ls"},
    {"..", ".."},
    {"a//b/./c/..", "a/b"},
    {"-help=x", "-help=x"},
};

class CleanPathTest : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanPathTest, ByTextAlone) {
  EXPECT_EQ(exec::CleanPath(GetParam().path), GetParam().cleaned) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(Exec, CleanPathTest, testing::ValuesIn(kCleanCases));

// A scratch directory with one candidate named "tool" per kind of entry, and the test's working
// directory inside it (restored afterwards):
//   exec/tool        owner-executable file      noexec/tool  file without execute bits
//   group/tool       group-executable only      other/tool   other-executable only
//   dir/tool/        a directory                link/tool    symlink to ../exec/tool
//   dangling/tool    symlink to nothing         linkdir/tool symlink to a directory
//   tool             executable file in the working directory
class LookPathTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/exec_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    MakeFile("exec/tool", 0700);
    MakeFile("noexec/tool", 0644);
    MakeFile("group/tool", 0610);
    MakeFile("other/tool", 0601);
    MakeFile("tool", 0755);
    fs::create_directories(root_ / "dir/tool");
    fs::create_directories(root_ / "link");
    fs::create_symlink("../exec/tool", root_ / "link/tool");
    fs::create_directories(root_ / "dangling");
    fs::create_symlink("../nowhere/tool", root_ / "dangling/tool");
    fs::create_directories(root_ / "linkdir");
    fs::create_symlink("../dir/tool", root_ / "linkdir/tool");
    saved_ = fs::current_path();
    fs::current_path(root_);
  }

  void TearDown() override {
    if (!saved_.empty()) fs::current_path(saved_);
    if (!root_.empty()) fs::remove_all(root_);
  }

  void MakeFile(const std::string& relative, int mode) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    fs::permissions(path, fs::perms(mode));
  }

  std::string Dir(const std::string& relative) const { return (root_ / relative).string(); }

  fs::path root_;
  fs::path saved_;
};

TEST_F(LookPathTest, FirstQualifyingCandidateWins) {
  struct Case {
    std::string search_path;
    std::string found;  // empty: the lookup fails
  };
  const std::vector<Case> cases = {
      {Dir("exec"), Dir("exec/tool")},
      {Dir("exec") + "/", Dir("exec/tool")},
      {Dir("exec") + "//", Dir("exec/tool")},
      {Dir("noexec"), ""},
      {Dir("group"), Dir("group/tool")},
      {Dir("other"), Dir("other/tool")},
      {Dir("dir"), ""},
      {Dir("linkdir"), ""},
      {Dir("dangling"), ""},
      // The symlink is found under its own name: the lookup follows it only to check it.
      {Dir("link"), Dir("link/tool")},
      {Dir("noexec") + ":" + Dir("dir") + ":" + Dir("dangling") + ":" + Dir("other") + ":" + Dir("exec"),
       Dir("other/tool")},
      {"/nonexistent:" + Dir("exec"), Dir("exec/tool")},
      // Cleaned as text: "missing" does not exist, so the kernel could not walk this path.
      {Dir("missing") + "/../exec", Dir("exec/tool")},
      {Dir("exec") + "/./", Dir("exec/tool")},
      // Empty elements are the working directory, and give the bare name.
      {":" + Dir("exec"), "tool"},
      {Dir("noexec") + "::" + Dir("exec"), "tool"},
      {Dir("noexec") + ":", "tool"},
      {":", "tool"},
      {".", "tool"},
      {"./", "tool"},
      {"exec", "exec/tool"},
      {"./exec/", "exec/tool"},
      {"noexec:link", "link/tool"},
      // Unset and empty PATH find nothing, not even in the working directory.
      {"", ""},
      {"/nonexistent", ""},
  };
  for (const Case& c : cases) {
    const common::Result<std::string> found = exec::LookPath("tool", c.search_path);
    if (c.found.empty()) {
      ASSERT_FALSE(found.ok()) << "PATH=" << c.search_path << " found " << found.value();
      EXPECT_EQ(found.error().message(), "look up tool: executable file not found in PATH");
    } else {
      ASSERT_TRUE(found.ok()) << "PATH=" << c.search_path << ": " << found.error().message();
      EXPECT_EQ(found.value(), c.found) << "PATH=" << c.search_path;
    }
  }
}

TEST_F(LookPathTest, ProgramWithSlashOrEmptyIsNotLookedUp) {
  for (const std::string program : {"./tool", "noexec/tool", "/nonexistent/x", "exec/", ""}) {
    const common::Result<std::string> found = exec::LookPath(program, Dir("exec"));
    ASSERT_TRUE(found.ok()) << program;
    EXPECT_EQ(found.value(), program);
  }
}

// Puts an environment variable back as it was found, set or unset, when the scope ends: the
// tests after this one in the same process must see the environment they started with.
class RestoreEnvironmentVariable {
 public:
  explicit RestoreEnvironmentVariable(const char* name) : name_(name) {
    if (const char* value = getenv(name)) value_ = value;
  }
  ~RestoreEnvironmentVariable() {
    if (value_) {
      setenv(name_, value_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  RestoreEnvironmentVariable(const RestoreEnvironmentVariable&) = delete;
  RestoreEnvironmentVariable& operator=(const RestoreEnvironmentVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> value_;
};

TEST_F(LookPathTest, MakeCommandUsesFirstPathOfEnvironment) {
  const RestoreEnvironmentVariable restore_path("PATH");
  ASSERT_EQ(setenv("PATH", Dir("exec").c_str(), 1), 0);
  const std::vector<std::string> args = {"-x", "", "a b"};
  const exec::Command found = exec::MakeCommand("tool", args);
  EXPECT_FALSE(found.lookup_error);
  EXPECT_EQ(found.path, Dir("exec/tool"));
  EXPECT_EQ(found.argv, (std::vector<std::string>{"tool", "-x", "", "a b"}));
  EXPECT_NE(std::find(found.env.begin(), found.env.end(), "PATH=" + Dir("exec")), found.env.end());

  ASSERT_EQ(setenv("PATH", Dir("noexec").c_str(), 1), 0);
  const exec::Command missing = exec::MakeCommand("tool", {});
  ASSERT_TRUE(missing.lookup_error);
  EXPECT_EQ(missing.argv, std::vector<std::string>{"tool"});
  // The remembered failure is what Start reports, and nothing is started.
  const common::Result<pid_t> started = exec::Start(missing);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), missing.lookup_error.message());

  ASSERT_EQ(unsetenv("PATH"), 0);
  EXPECT_TRUE(exec::MakeCommand("tool", {}).lookup_error);
}

TEST(DedupEnvironment, FirstOccurrenceOfEachNameWins) {
  struct Case {
    std::vector<std::string> environment;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"A=1", "B=2", "A=3"}, {"A=1", "B=2"}},
      {{"A=1", "A=1"}, {"A=1"}},
      {{"", "A=1", ""}, {"A=1"}},
      {{"=x", "=y", "A="}, {"=x", "A="}},
      {{"A=", "A=2"}, {"A="}},
      {{"A==1", "A=2"}, {"A==1"}},
      {{"a=1", "A=2"}, {"a=1", "A=2"}},
      {{"NOEQ", "NOEQ", "A=1"}, {"NOEQ", "NOEQ", "A=1"}},
      {{"A", "A=1", "A=2", "A"}, {"A", "A=1", "A"}},
      {{"PATH=/x", "HOME=/h", "PATH=/y"}, {"PATH=/x", "HOME=/h"}},
      {{"C=1", "B=1", "A=1", "B=2", "C=2", "=z", "A=3", "=w"}, {"C=1", "B=1", "A=1", "=z"}},
      {{"AB=1", "A=1", "AB=2", "A=2", "ABC=3"}, {"AB=1", "A=1", "ABC=3"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exec::DedupEnvironment(c.environment), c.kept);
  }
}

// No child may be left over after Start fails: this process must have none at all.
void ExpectNoChildren() {
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(LookPathTest, StartFailsBeforeReturningAndLeavesNoChild) {
  MakeFile("script", 0755);
  {
    std::ofstream(root_ / "bare.sh") << "exit 0\n";  // no interpreter line
    fs::permissions(root_ / "bare.sh", fs::perms(0755));
  }
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"./noexec/tool", "start ./noexec/tool: permission denied"},
      {"./dir/tool", "start ./dir/tool: permission denied"},
      {"./nonexistent", "start ./nonexistent: no such file or directory"},
      {"./dangling/tool", "start ./dangling/tool: no such file or directory"},
      // Not retried through /bin/sh, as posix_spawnp or execvp would.
      {"./bare.sh", "start ./bare.sh: exec format error"},
      {"", "start : no such file or directory"},
  };
  for (const Case& c : cases) {
    exec::Command command;
    command.path = c.path;
    command.argv = {c.path};
    const common::Result<pid_t> started = exec::Start(command);
    ASSERT_FALSE(started.ok()) << c.path;
    EXPECT_EQ(started.error().message(), c.message);
    ExpectNoChildren();
  }
}

TEST(Start, ReturnsRunningChildWithArgumentsAndEnvironment) {
  exec::Command command;
  command.path = "/bin/sh";
  // The child checks what it got and says so through its exit status; its standard streams
  // are the null device, so it cannot tell us any other way.
  const std::string script =
      "[ \"$0 $1\" = 'name a b' ] && [ \"$X\" = 1 ] && [ -z \"$Y\" ] && "
      "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] && ! read line && exit 7";
  command.argv = {"sh", "-c", script, "name", "a b"};
  command.env = {"X=1"};
  const common::Result<pid_t> started = exec::Start(command);
  ASSERT_TRUE(started.ok()) << started.error().message();
  int status = 0;
  ASSERT_EQ(waitpid(started.value(), &status, 0), started.value());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
