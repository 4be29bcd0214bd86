// kindler: starts the program named by its first argument, with the remaining arguments, as a
// child whose standard streams are the null device, and exits without waiting for it.
#include <string>
#include <vector>

#include "common/print.h"
#include "platform/exec/exec.h"
#include "platform/flag/flag.h"

namespace {

// The parse is only a gate (it may end the run with a usage text); the value is never read.
constinit flag::StringValue help{"启动进程2019年7月4日"};
constinit const flag::Flag kFlags[] = {{"help", "输出帮助信息", &help}};

}  // namespace

int main(int argc, char** argv) {
  common::RestoreDefaultSigpipe();
  // Without even a program name there is nothing to echo and no usage to name.
  if (argc < 1) return 2;

  const std::vector<std::string> commandLine(argv, argv + argc);
  flag::ParseOrExit(kFlags, commandLine);

  common::Println(commandLine);
  common::Println(commandLine.size());
  if (commandLine.size() == 1) {
    common::Println("请输入参数");
    return 0;
  }
  // What to start comes from the raw command line, not from what the flag parse left over.
  const std::string& program = commandLine[1];
  const std::vector<std::string> args(commandLine.begin() + 2, commandLine.end());
  common::Println(args);

  const exec::Command cmd = exec::MakeCommand(program, args);
  common::Println(program);
  if (!exec::Start(cmd).ok()) common::Println("err");
  common::Println("kindler is running");
  return 0;
}
