// Owned system handles: file descriptors on POSIX; kernel handles, registry keys and menus on
// Windows. An owner closes what it holds when it goes out of scope or is given another handle; it
// can be moved but not copied, so every handle has exactly one owner and is closed exactly once.
// Only the platform layer and the desktop module's system files include this.
#pragma once

#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace wendlo::platform {

// `Traits` gives the handle type (`Handle`), the value that holds nothing (`none()`), whether a
// value a system call returned is a handle (`valid(h)`), and how one is closed (`close(h)`).
template <class Traits>
class Owned {
 public:
  using Handle = typename Traits::Handle;

  Owned() noexcept = default;
  explicit Owned(Handle h) noexcept : h_(Traits::valid(h) ? h : Traits::none()) {}
  Owned(Owned&& o) noexcept : h_(o.release()) {}
  Owned& operator=(Owned&& o) noexcept {
    reset(o.release());
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  Handle get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return Traits::valid(h_); }

  // Closes the handle held (if any) and takes `h`.
  void reset(Handle h = Traits::none()) noexcept {
    if (Traits::valid(h_)) Traits::close(h_);
    h_ = Traits::valid(h) ? h : Traits::none();
  }
  // Gives the handle up without closing it.
  Handle release() noexcept { return std::exchange(h_, Traits::none()); }
  // For calls that hand a new handle out through a pointer: closes the one held first.
  Handle* put() noexcept {
    reset();
    return &h_;
  }

 private:
  Handle h_ = Traits::none();
};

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

#else

struct FdTraits {
  using Handle = int;
  static Handle none() { return -1; }
  static bool valid(Handle fd) { return fd >= 0; }
  static void close(Handle fd) { ::close(fd); }
};
using UniqueFd = Owned<FdTraits>;

#endif

}  // namespace wendlo::platform
