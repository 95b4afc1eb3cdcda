#include "tunnel/request_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts allocations made by this thread, to show that recording makes none.
thread_local long allocations = 0;

}  // namespace

// The replacements below pair with each other. GCC, once it inlines the delete into a caller of
// the standard new, takes the free for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace wendlo::tunnel {
namespace {

using std::chrono::microseconds;

void record(RequestLog& log, std::string_view path, int status = 200,
            Responder by = Responder::Static) {
  log.Record("GET", path, false, status, 10, microseconds(5), by);
}

TEST(RequestLog, KeepsTheNewestAndCountsOn) {
  RequestLog log;
  EXPECT_TRUE(log.Since(0).Records.empty());
  EXPECT_EQ(log.Since(0).Last, 0u);

  const int total = 1234;
  for (int i = 1; i <= total; ++i) record(log, "/p" + std::to_string(i));

  auto all = log.Since(0);
  EXPECT_EQ(all.Last, 1234u);
  ASSERT_EQ(all.Records.size(), RequestLog::kCapacity);
  for (std::size_t k = 0; k < all.Records.size(); ++k) {
    const auto seq = static_cast<std::uint64_t>(total) - k;
    ASSERT_EQ(all.Records[k].Seq, seq);
    ASSERT_EQ(all.Records[k].Path, "/p" + std::to_string(seq));
  }

  auto recent = log.Since(1200);
  ASSERT_EQ(recent.Records.size(), 34u);
  EXPECT_EQ(recent.Records.front().Seq, 1234u);
  EXPECT_EQ(recent.Records.back().Seq, 1201u);
  EXPECT_TRUE(log.Since(1234).Records.empty());

  // A cursor from before a restart is above the newest number: nothing, and the lower cursor.
  auto stale = log.Since(5000);
  EXPECT_TRUE(stale.Records.empty());
  EXPECT_EQ(stale.Last, 1234u);
}

TEST(RequestLog, KeepsNoQueryAndCutsLongTexts) {
  const std::string longPath = "/" + std::string(300, 'a');
  // "é" is two bytes; placed so that the 200-byte cut would split it.
  const std::string accented = "/" + std::string(198, 'b') + "\xC3\xA9" + "tail";
  struct Case {
    std::string method, path;
    bool hadQuery;
    std::string wantMethod, wantPath;
    bool wantQuery;
  } cases[] = {
      {"GET", "/a/b.html", false, "GET", "/a/b.html", false},
      {"GET", "/login?token=secret&x=1", false, "GET", "/login", true},
      {"POST", "/form", true, "POST", "/form", true},
      {"GET", "/?", false, "GET", "/", true},
      {"GET", longPath, false, "GET", longPath.substr(0, 200), false},
      {"GET", accented, false, "GET", accented.substr(0, 199), false},
      {"GET", longPath + "?q=1", false, "GET", longPath.substr(0, 200), true},
      {std::string(40, 'M'), "/", false, std::string(16, 'M'), "/", false},
  };
  for (const auto& c : cases) {
    RequestLog log;
    log.Record(c.method, c.path, c.hadQuery, 201, 1234, microseconds(1500), Responder::PHP);
    auto got = log.Since(0).Records;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Method, c.wantMethod) << c.path;
    EXPECT_EQ(got[0].Path, c.wantPath) << c.path;
    EXPECT_EQ(got[0].HadQuery, c.wantQuery) << c.path;
    EXPECT_EQ(got[0].Path.find("secret"), std::string::npos);
    EXPECT_EQ(got[0].Status, 201);
    EXPECT_EQ(got[0].Bytes, 1234);
    EXPECT_EQ(got[0].Took, microseconds(1500));
    EXPECT_EQ(got[0].By, Responder::PHP);
  }
}

TEST(RequestLog, KeepsTheTimeGiven) {
  RequestLog log;
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1797000000)) +
                    microseconds(123456);
  log.Record("GET", "/", false, 200, 0, microseconds(0), Responder::Refused, when);
  auto got = log.Since(0).Records;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Time, when);
  EXPECT_EQ(got[0].By, Responder::Refused);
  EXPECT_EQ(responderName(got[0].By), "refused");
}

TEST(RequestLog, RecordingDoesNotAllocate) {
  RequestLog log;
  const std::string path = "/" + std::string(250, 'x') + "?q";
  const long before = allocations;
  for (int i = 0; i < 2000; ++i) {
    log.Record("GET", path, false, 200, i, microseconds(i), Responder::Static);
  }
  EXPECT_EQ(allocations - before, 0);
}

// Four writers at once (the relay's workers) and a reader: every record read back is whole, the
// numbers are unique and none is lost.
TEST(RequestLog, ConcurrentWritersAndAReader) {
  RequestLog log;
  constexpr int kThreads = 4, kEach = 20000;
  std::atomic<bool> stop{false};
  std::atomic<long> badReads{0};
  auto consistent = [](const RequestRecord& r) {
    // Each writer puts the same number into the path, the status and the byte count.
    return r.Path == "/w/" + std::to_string(r.Bytes) && r.Status == 200 + r.Bytes % 300 &&
           r.Took.count() == r.Bytes;
  };
  std::thread reader([&] {
    std::uint64_t cursor = 0;
    while (!stop.load()) {
      auto page = log.Since(cursor);
      std::uint64_t prev = UINT64_MAX;
      for (const auto& r : page.Records) {
        if (!consistent(r) || r.Seq >= prev || r.Seq <= cursor) ++badReads;
        prev = r.Seq;
      }
      cursor = page.Last;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int n = t * kEach + i;
        log.Record("GET", "/w/" + std::to_string(n), false, 200 + n % 300, n, microseconds(n),
                   Responder::Static);
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(badReads.load(), 0);

  auto all = log.Since(0);
  EXPECT_EQ(all.Last, static_cast<std::uint64_t>(kThreads * kEach));
  ASSERT_EQ(all.Records.size(), RequestLog::kCapacity);
  for (const auto& r : all.Records) EXPECT_TRUE(consistent(r)) << r.Path;
}

}  // namespace
}  // namespace wendlo::tunnel
