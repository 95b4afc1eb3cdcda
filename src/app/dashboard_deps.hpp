// The dashboard's callbacks, wired to the daemon.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/daemon.hpp"
#include "dashboard/dashboard.hpp"

namespace wendlo::app {

// The update applies the dashboard starts. Each runs on a task of its own with its own time limit
// and outlives the request that asked for it; the run waits for them before it ends, so that a
// shutdown never cuts a swap in half.
class UpdateApplies {
 public:
  UpdateApplies() = default;
  ~UpdateApplies() { wait(); }
  UpdateApplies(const UpdateApplies&) = delete;
  UpdateApplies& operator=(const UpdateApplies&) = delete;

  // Runs `apply` on a task, then `then` when it succeeded; a failure is logged.
  void start(std::function<Result<>()> apply, std::function<void()> then);
  // Waits until every apply started has ended (each is bounded by its own time limit).
  void wait();

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  std::mutex m_;
  std::vector<Task> tasks_;
};

// The callbacks work on `d`, the root token `root`, the resolved configuration path and `stop`
// (which ends the daemon). `gui`: the windowed build (for start at login). Update applies run on
// `applies` (by default their own, which the callbacks hold and which waits for them when the
// last copy of the callbacks goes).
dashboard::Deps dashboardDeps(const std::shared_ptr<daemon>& d, const Context& root,
                              const std::string& cfgPath, const std::function<void()>& stop,
                              bool gui = false, std::shared_ptr<UpdateApplies> applies = nullptr);

}  // namespace wendlo::app
