// RequestLog: the last visitor requests the relay answered, for the dashboard.
//
// A fixed ring of kCapacity slots made once; recording copies into the slot's own fixed buffers,
// so it never allocates. Each record gets the next number of one atomic counter, which also picks
// its slot; each slot has its own small lock, so the relay's workers only ever wait for each other
// when two of them land on the same slot, which takes kCapacity requests in between. Readers copy
// slot by slot and never hold more than one slot's lock.
//
// Only the path is kept, cut to kMaxPath bytes; the query string is not kept (it may carry tokens),
// only whether there was one.
//
// Thread safety: every member may be called from any thread at any time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "serve/serve.hpp"

namespace wendlo::tunnel {

// Who produced the answer: the one the answer names, or Error when it could not be delivered.
using serve::Responder;
std::string_view responderName(Responder r);  // "static", "php", "refused", "error"

// One recorded request, as read back.
struct RequestRecord {
  std::uint64_t Seq = 0;                       // 1 for the first request recorded, then counting up
  std::chrono::system_clock::time_point Time;  // when the answer was finished
  std::string Method;
  std::string Path;
  bool HadQuery = false;
  int Status = 0;
  std::int64_t Bytes = 0;  // body bytes of the answer
  std::chrono::microseconds Took{0};
  Responder By = Responder::Static;
};

class RequestLog {
 public:
  static constexpr std::size_t kCapacity = 500;
  static constexpr std::size_t kMaxPath = 200;
  static constexpr std::size_t kMaxMethod = 16;

  RequestLog();
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // `path` may still carry a query ("?..."): it is cut there and counted as one.
  void Record(std::string_view method, std::string_view path, bool hadQuery, int status,
              std::int64_t bytes, std::chrono::microseconds took, Responder by,
              std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

  struct Page {
    std::vector<RequestRecord> Records;  // newest first
    // Ask for the records above this one next time. Below the newest number while an older
    // record is still being written, so that it is not skipped; below `since` after a restart.
    std::uint64_t Last = 0;
  };
  // The records numbered above `since` that are still in the ring.
  Page Since(std::uint64_t since) const;

 private:
  struct Slot {
    std::mutex mu;
    std::uint64_t seq = 0;  // 0: never written
    std::int64_t timeUs = 0;
    std::int64_t tookUs = 0;
    std::int64_t bytes = 0;
    int status = 0;
    Responder by = Responder::Static;
    bool query = false;
    std::uint8_t methodLen = 0;
    std::uint8_t pathLen = 0;
    std::array<char, kMaxMethod> method{};
    std::array<char, kMaxPath> path{};
  };
  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::uint64_t> next_{0};
};

}  // namespace wendlo::tunnel
