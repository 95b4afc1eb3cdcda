// Owned system handles: file descriptors and directory streams on POSIX; kernel handles, registry
// keys, menus and search handles on Windows (the owner itself is in owned.hpp). Only the platform
// layer and the desktop module's system files include this.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

#include "platform/base/owned.hpp"

namespace wendlo::platform {

#ifdef _WIN32

struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle none() { return nullptr; }
  // Some calls return INVALID_HANDLE_VALUE on failure, others null.
  static bool valid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Handle h) { CloseHandle(h); }
};
using UniqueHandle = Owned<KernelHandleTraits>;

struct RegKeyTraits {
  using Handle = HKEY;
  static Handle none() { return nullptr; }
  static bool valid(Handle h) { return h != nullptr; }
  static void close(Handle h) { RegCloseKey(h); }
};
using UniqueKey = Owned<RegKeyTraits>;

struct MenuTraits {
  using Handle = HMENU;
  static Handle none() { return nullptr; }
  static bool valid(Handle h) { return h != nullptr; }
  static void close(Handle h) { DestroyMenu(h); }
};
using UniqueMenu = Owned<MenuTraits>;

// The handle of a directory listing (FindFirstFileExW).
struct FindTraits {
  using Handle = HANDLE;
  static Handle none() { return INVALID_HANDLE_VALUE; }
  static bool valid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Handle h) { FindClose(h); }
};
using UniqueFind = Owned<FindTraits>;

#else

struct FdTraits {
  using Handle = int;
  static Handle none() { return -1; }
  static bool valid(Handle fd) { return fd >= 0; }
  static void close(Handle fd) { ::close(fd); }
};
using UniqueFd = Owned<FdTraits>;

struct DirStreamTraits {
  using Handle = DIR*;
  static Handle none() { return nullptr; }
  static bool valid(Handle d) { return d != nullptr; }
  static void close(Handle d) { ::closedir(d); }
};
using UniqueDir = Owned<DirStreamTraits>;

#endif

}  // namespace wendlo::platform
