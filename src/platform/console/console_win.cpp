/*
 * Sets up the C runtime's standard streams on Windows and reads the arguments. Attaching to a
 * console changes two levels: the process's standard handles, used by code that calls the system
 * directly, and the runtime's descriptors 0 to 2, which bindDescriptors replaces for stdio.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <initializer_list>

#include "platform/base/wide.hpp"
#include "platform/console/console.hpp"

namespace wendlo::platform {
namespace {

// Points the C runtime's descriptors at an OS handle; the FILE streams keep their descriptor
// numbers, so stdout/stderr/stdin follow.
void bindDescriptors(HANDLE h, int flags, std::initializer_list<int> fds) {
  int crt = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (crt < 0) return;
  for (int fd : fds) _dup2(crt, fd);
  if (crt > 2) _close(crt);
}

}  // namespace

void initStdio() {
  for (int fd : {0, 1, 2}) _setmode(fd, _O_BINARY);
}

bool attachConsole() {
  using AttachFn = BOOL(WINAPI*)(DWORD);
  // Looked up once, on the first call; the argument -1 below means the parent process.
  static auto attach = reinterpret_cast<AttachFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "AttachConsole")));
  if (!attach || !attach(static_cast<DWORD>(-1))) return false;
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (out != INVALID_HANDLE_VALUE) {
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    SetStdHandle(STD_ERROR_HANDLE, out);
    // _dup2 carries the binary flag along, so the mode initStdio sets also holds for the new
    // descriptors.
    bindDescriptors(out, _O_WRONLY | _O_BINARY, {1, 2});
    // A write that failed before the switch leaves the stream's error flag set, and a new
    // descriptor does not reset it.
    std::clearerr(stdout);
    std::clearerr(stderr);
  }
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in != INVALID_HANDLE_VALUE) {
    SetStdHandle(STD_INPUT_HANDLE, in);
    bindDescriptors(in, _O_RDONLY | _O_BINARY, {0});
    std::clearerr(stdin);
  }
  return true;
}

std::vector<std::string> commandLineArgs(int, char**) {
  int n = 0;
  LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(narrow(w[i]));
  // The array and its strings are one allocation, so a single call frees both.
  if (w) LocalFree(w);
  return out;
}

bool isTerminal(std::FILE* f) {
  return f && ::_isatty(::_fileno(f)) != 0;
}

}  // namespace wendlo::platform
