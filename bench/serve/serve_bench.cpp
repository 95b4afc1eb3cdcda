// Serve on a small and a large file three folders deep, against a baseline that only opens,
// stats and reads the same file. Compare the two in the same run: the machine is shared.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "serve/serve.hpp"

namespace fs = std::filesystem;

namespace {

struct Site {
  fs::path root;
  Site() {
    std::random_device rd;
    root = fs::temp_directory_path() / ("wendlo-bench-" + std::to_string(rd()));
    fs::create_directories(root / "a" / "b" / "c");
    write("small.bin", 1024);
    // The same folder reached through a link: every request takes the full resolution road.
    fs::create_directory_symlink(root / "a", root / "link");
    write("large.bin", 1024 * 1024);
    // Larger than one answer: served to range requests only, one piece at a time.
    write("media.bin", 8 * 1024 * 1024);
  }
  ~Site() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void write(const std::string& name, std::size_t n) {
    std::string data(n, 'x');
    std::ofstream(root / "a" / "b" / "c" / name, std::ios::binary).write(data.data(), n);
  }
};

Site& site() {
  static Site s;
  return s;
}

void BM_Serve(benchmark::State& state, const char* name) {
  wendlo::serve::Request req{"GET", std::string("/a/b/c/") + name, {}};
  if (std::string_view(name).starts_with("link:")) {
    req.Path = std::string("/link/b/c/") + (name + 5);
  }
  wendlo::serve::Options o{site().root.string(), false, 0};
  for (auto _ : state) {
    wendlo::serve::Answer r = wendlo::serve::Serve(req, o);
    if (r.Status != 200) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(r);
  }
}

// The least any server must do: open, stat, read into one buffer, close.
void BM_Baseline(benchmark::State& state, const char* name) {
  const std::string path = (site().root / "a" / "b" / "c" / name).string();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    ::fstat(fd, &st);
    std::string body;
    body.resize_and_overwrite(static_cast<std::size_t>(st.st_size), [&](char* p, std::size_t n) {
      std::size_t have = 0;
      while (have < n) {
        ssize_t r = ::read(fd, p + have, n - have);
        if (r <= 0) break;
        have += static_cast<std::size_t>(r);
      }
      return have;
    });
    ::close(fd);
    benchmark::DoNotOptimize(body);
  }
}

// One 1 MiB piece from the middle of a file larger than an answer, against reading those bytes
// at their offset.
void BM_ServeRange(benchmark::State& state) {
  wendlo::serve::Request req{"GET", "/a/b/c/media.bin", {{"Range", "bytes=4194304-5242879"}}};
  wendlo::serve::Options o{site().root.string(), false, 0};
  for (auto _ : state) {
    wendlo::serve::Answer r = wendlo::serve::Serve(req, o);
    if (r.Status != 206) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(r);
  }
}

void BM_BaselineRange(benchmark::State& state) {
  const std::string path = (site().root / "a" / "b" / "c" / "media.bin").string();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    ::fstat(fd, &st);
    std::string body;
    body.resize_and_overwrite(1024 * 1024, [&](char* p, std::size_t n) {
      std::size_t have = 0;
      while (have < n) {
        ssize_t r = ::pread(fd, p + have, n - have, static_cast<off_t>(4194304 + have));
        if (r <= 0) break;
        have += static_cast<std::size_t>(r);
      }
      return have;
    });
    ::close(fd);
    benchmark::DoNotOptimize(body);
  }
}

BENCHMARK_CAPTURE(BM_Baseline, 1KiB, "small.bin");
BENCHMARK_CAPTURE(BM_Serve, 1KiB, "small.bin");
BENCHMARK_CAPTURE(BM_Serve, 1KiB_through_link, "link:small.bin");
BENCHMARK_CAPTURE(BM_Baseline, 1MiB, "large.bin");
BENCHMARK_CAPTURE(BM_Serve, 1MiB, "large.bin");
BENCHMARK(BM_BaselineRange);
BENCHMARK(BM_ServeRange);

}  // namespace

BENCHMARK_MAIN();
