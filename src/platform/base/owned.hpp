// One owner for any system handle: it closes what it holds when it goes out of scope or is given
// another handle, and can be moved but not copied, so every handle has exactly one owner and is
// closed exactly once. Free of system headers, so that a header the whole program sees can hold an
// owner whose traits close the handle out of line; handle.hpp has the traits of the common kinds.
#pragma once

#include <utility>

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

}  // namespace wendlo::platform
