// A stand-in for the programs the desktop code starts (the dialog programs): it writes the
// arguments it received, as the system split its command line, to the file named by
// WENDLO_ECHO_ARGS (one JSON array), prints WENDLO_ECHO_STDOUT and ends with WENDLO_ECHO_EXIT.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include "platform/base/wide.hpp"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 1; i < n; ++i) args.push_back(wendlo::platform::narrow(w[i]));
  LocalFree(w);
#else
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
#endif
#ifdef _WIN32
  // Wide on Windows, so that names outside ASCII arrive whole; the output is UTF-8.
  if (const wchar_t* path = _wgetenv(L"WENDLO_ECHO_ARGS")) {
    std::ofstream(std::filesystem::path(path), std::ios::binary) << nlohmann::json(args).dump();
  }
  if (const wchar_t* out = _wgetenv(L"WENDLO_ECHO_STDOUT")) {
    std::fputs(wendlo::platform::narrow(out).c_str(), stdout);
  }
#else
  if (const char* path = std::getenv("WENDLO_ECHO_ARGS")) {
    std::ofstream(path, std::ios::binary) << nlohmann::json(args).dump();
  }
  if (const char* out = std::getenv("WENDLO_ECHO_STDOUT")) std::fputs(out, stdout);
#endif
  const char* code = std::getenv("WENDLO_ECHO_EXIT");
  return code ? std::atoi(code) : 0;
}
