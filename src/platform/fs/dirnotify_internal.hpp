// What each system's side of the change notifier provides; dirnotify.cpp is the class itself.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/fs/dirnotify.hpp"

namespace wendlo::platform {

struct DirNotifier::Impl {
  virtual ~Impl() = default;

  // The notifier of this system (one that is never usable where there is none).
  static std::unique_ptr<Impl> make(const Options& opts);

  virtual bool follow(std::string_view root, const std::vector<std::string_view>& folders) = 0;
  virtual bool changed() = 0;

  bool broken = false;  // given up for good
  bool dirty = true;    // changed() answers true once more
};

}  // namespace wendlo::platform
