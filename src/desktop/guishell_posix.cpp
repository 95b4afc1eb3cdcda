// No native window here: the shell fails at once and hands over to its fallback (the browser).
#include <atomic>

#include "desktop/desktop.hpp"

namespace wendlo::desktop::guishell {

struct Shell::Impl {
  Options o;
  std::atomic<bool> failed{false};
  bool started = false;
};

Shell::Shell(Options o) : impl_(std::make_shared<Impl>()) {
  impl_->o = std::move(o);
}
Shell::~Shell() = default;

void Shell::Start() {
  if (impl_->started) return;
  impl_->started = true;
  impl_->failed = true;
  if (impl_->o.OpenFallback) impl_->o.OpenFallback();
}
void Shell::Show() {}
void Shell::Close() {}
bool Shell::IsUp() const {
  return false;
}
bool Shell::Visible() const {
  return false;
}
bool Shell::Failed() const {
  return impl_->failed;
}

std::unique_ptr<Shell> New(Options o) {
  return std::make_unique<Shell>(std::move(o));
}

namespace detail {
void useBareWindow(bool) {}
}  // namespace detail

}  // namespace wendlo::desktop::guishell
