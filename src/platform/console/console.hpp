// The process's console and command line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace wendlo::platform {

// Puts standard input, output and error in binary mode (Windows would otherwise turn every "\n"
// into "\r\n"), so the program's output is the same bytes on every platform.
void initStdio();

// Windows: attaches to the console of the parent process; on success points standard output and
// standard error at "CONOUT$" and standard input at "CONIN$" (each only if it opens) and reports
// true. Elsewhere there is nothing to attach: false.
bool attachConsole();

// The command-line arguments after the program name, as UTF-8 (Windows reads the UTF-16 command
// line; elsewhere argv is used as it is).
std::vector<std::string> commandLineArgs(int argc, char** argv);

// Whether the stream is an interactive terminal (a console on Windows), not a pipe or a file.
bool isTerminal(std::FILE* f);

}  // namespace wendlo::platform
