// The change notifier as the program sees it; each system's side does the watching.
#include "platform/fs/dirnotify.hpp"

#include "platform/fs/dirnotify_internal.hpp"

namespace wendlo::platform {

DirNotifier::DirNotifier() : DirNotifier(Options{}) {}
DirNotifier::DirNotifier(Options opts) : impl_(Impl::make(opts)) {}
DirNotifier::~DirNotifier() = default;

bool DirNotifier::follow(std::string_view root, const std::vector<std::string_view>& folders) {
  return impl_->follow(root, folders);
}
bool DirNotifier::changed() {
  return impl_->changed();
}
bool DirNotifier::usable() const {
  return !impl_->broken;
}

}  // namespace wendlo::platform
