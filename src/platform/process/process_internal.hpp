// What the POSIX and Windows process backends share: the state a started child leaves behind, the
// thread that collects its captured output, and the binding that kills it when a context ends.
// Each backend derives its own state from ChildState and defines how a child is started, waited
// for and killed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/process/process.hpp"

namespace wendlo::platform {
namespace detail {

// Shared by the Process object and its threads, which may outlive it. The fields below kill()
// are guarded by `mu`.
struct ChildState {
  ChildState() = default;
  ChildState(const ChildState&) = delete;
  ChildState& operator=(const ChildState&) = delete;
  virtual ~ChildState() = default;

  // Ends the child, or its whole unit when contained. Any thread, any number of times, also after
  // the child has ended; never signals a process that merely reuses the child's id.
  virtual void kill() = 0;

  int pid = 0;
  bool contain = true;
  std::mutex mu;
  std::condition_variable_any cv;
  // No thread of this backend is blocked collecting the child's status.
  bool collected = true;
  // The captured output is complete (or none is captured).
  bool outDone = true;
  std::string out;
};

}  // namespace detail

struct Process::Impl {
  std::shared_ptr<detail::ChildState> st;
  std::jthread collector;  // collects the child's status, where the backend needs a thread for it
  std::jthread reader;
  // The context is kept too: a derived context passes its parent's cancellation on only while
  // it lives.
  std::optional<Context> boundCtx;
  std::unique_ptr<Context::CancelCallback> bound;
};

namespace detail {

// Reads the child's captured output on a thread of its own into st->out until `read` reports the
// end (a count of 0 or less), then calls `close`.
void readOutput(Process::Impl& impl, std::function<std::ptrdiff_t(char*, std::size_t)> read,
                std::function<void()> close);

// Kills the child once `ctx` (if any) is cancelled.
void killOnCancel(Process::Impl& impl, const std::optional<Context>& ctx);

}  // namespace detail
}  // namespace wendlo::platform
