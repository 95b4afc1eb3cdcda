// Recording an answered request from the relay's four workers at once: the ring against the same
// copy made under one shared lock (the obvious simpler design), per request and in total.
#include <benchmark/benchmark.h>

#include <array>
#include <mutex>

#include "tunnel/request_log.hpp"

using namespace wendlo::tunnel;
using std::chrono::microseconds;

namespace {

constexpr std::string_view kPath = "/assets/img/photos/2024/summer/IMG_20240712_183512.jpg";

RequestLog ring;

void BM_Ring(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    ring.Record("GET", kPath, false, 200, ++i, microseconds(i), Responder::Static);
  }
}
BENCHMARK(BM_Ring)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// The same slots, all behind one lock.
struct OneLock {
  struct Slot {
    std::uint64_t seq;
    std::int64_t timeUs, tookUs, bytes;
    int status;
    std::uint8_t methodLen, pathLen;
    std::array<char, 16> method;
    std::array<char, 200> path;
  };
  std::mutex mu;
  std::uint64_t next = 0;
  std::array<Slot, 500> slots{};
  void Record(std::string_view method, std::string_view path, int status, std::int64_t bytes,
              microseconds took) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::lock_guard lock(mu);
    Slot& s = slots[next++ % slots.size()];
    s.seq = next;
    s.timeUs = std::chrono::duration_cast<microseconds>(now).count();
    s.tookUs = took.count();
    s.bytes = bytes;
    s.status = status;
    s.methodLen = static_cast<std::uint8_t>(method.size());
    std::copy_n(method.data(), method.size(), s.method.data());
    s.pathLen = static_cast<std::uint8_t>(path.size());
    std::copy_n(path.data(), path.size(), s.path.data());
  }
};
OneLock oneLock;

void BM_OneLock(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) oneLock.Record("GET", kPath, 200, ++i, microseconds(i));
}
BENCHMARK(BM_OneLock)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// The dashboard's read of the whole ring, for scale.
void BM_ReadAll(benchmark::State& state) {
  RequestLog log;
  for (int i = 0; i < 500; ++i)
    log.Record("GET", kPath, false, 200, i, microseconds(i), Responder::Static);
  for (auto _ : state) benchmark::DoNotOptimize(log.Since(0));
}
BENCHMARK(BM_ReadAll);

}  // namespace

BENCHMARK_MAIN();
