// Line printing, shared by both programs.
//
// Println writes its operands to standard output as text, one space between two operands, then
// a newline. A string is printed verbatim, an integer in decimal, a list of strings as
// "[a b c]", an error value as its message. The whole line reaches the stream in one write, as
// it is printed: nothing is buffered until exit.
//
// A stream that is non-blocking and full (a pipe whose reader is slow) is waited for until it
// takes the rest of the text, as a blocking one would be.
//
// Broken pipe: a write that fails because the reader of a pipe has gone ends the program at
// once by SIGPIPE, even when the program was started with SIGPIPE ignored or blocked, and also
// while it waits for room. Any other failed write is ignored.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common {

// Restores the default action of SIGPIPE. Programs call it first thing in main, since a parent
// may have started them with the signal ignored.
void RestoreDefaultSigpipe();

// Writes `text` to standard output or standard error with the rules above.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

void AppendOperand(std::string& line, std::string_view text);
void AppendOperand(std::string& line, const std::vector<std::string>& list);
void AppendOperand(std::string& line, const Error& error);
template <std::integral T>
void AppendOperand(std::string& line, T number) {
  line += std::to_string(number);
}

template <typename... Operands>
void Println(const Operands&... operands) {
  std::string line;
  bool first = true;
  ((first ? void() : void(line += ' '), first = false, AppendOperand(line, operands)), ...);
  line += '\n';
  WriteStdout(line);
}

}  // namespace common
