// Helpers shared by the process and PHP tests.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/process/process.hpp"
#include "test_support/env.hpp"
#include "test_support/files.hpp"
#include "test_support/wait.hpp"
#include "util/paths.hpp"

#ifndef _WIN32
#include "test_support/proc.hpp"
#endif

namespace wendlo::test {

// The test_child program built beside the tests.
inline std::string childPath() {
  const char* dir = std::getenv("WENDLO_BIN_DIR");
  std::filesystem::path p = dir ? std::filesystem::path(dir) : std::filesystem::current_path();
  return pathString(p / ("test_child" + std::string(platform::executableSuffix())));
}

// Whether the process still runs (an ended one not yet collected by its parent does not count).
inline bool pidAlive(int pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
#else
  return procAlive(pid);
#endif
}

// True when this Windows program runs under Wine.
inline bool underWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace wendlo::test
