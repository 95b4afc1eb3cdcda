// Base64 throughput on a 1 MiB body (the size of a large answer), per implementation: the
// portable table-driven loop and, where the processor has them, the SSSE3 and AVX2 loops.
// Bytes per second count the unencoded side for both directions.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "util/base64.hpp"

using namespace wendlo;

namespace {

std::string randomBytes(std::size_t n) {
  std::mt19937_64 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

const std::string& body() {
  static const std::string b = randomBytes(1 << 20);
  return b;
}

void BM_Encode(benchmark::State& state, base64::Kernel k) {
  if (!base64::available(k)) {
    state.SkipWithError("this processor lacks the instructions");
    return;
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    base64::encodeTo(body(), out, k);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

void BM_Decode(benchmark::State& state, base64::Kernel k) {
  if (!base64::available(k)) {
    state.SkipWithError("this processor lacks the instructions");
    return;
  }
  const std::string text = base64::encode(body());
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!base64::decodeTo(text, out, k)) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

BENCHMARK_CAPTURE(BM_Encode, portable, base64::Kernel::Portable);
BENCHMARK_CAPTURE(BM_Encode, ssse3, base64::Kernel::SSSE3);
BENCHMARK_CAPTURE(BM_Encode, avx2, base64::Kernel::AVX2);
BENCHMARK_CAPTURE(BM_Decode, portable, base64::Kernel::Portable);
BENCHMARK_CAPTURE(BM_Decode, ssse3, base64::Kernel::SSSE3);
BENCHMARK_CAPTURE(BM_Decode, avx2, base64::Kernel::AVX2);

}  // namespace

BENCHMARK_MAIN();
