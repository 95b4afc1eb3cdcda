/*
 * Formats a nanosecond count with integer arithmetic alone, so no digit is rounded: the magnitude
 * picks the unit, and the sign is put back at the end.
 */
#include "util/timefmt.hpp"

#include <cstdint>

namespace wendlo {

std::string durationText(std::chrono::nanoseconds d) {
  std::int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Negated as unsigned, because the most negative count has no positive int64 counterpart.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);

  // Integer part and trimmed fraction of u / 10^prec.
  auto withFraction = [](std::uint64_t n, int prec) {
    std::uint64_t scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    std::string s = std::to_string(n / scale);
    std::uint64_t rem = n % scale;
    if (rem != 0) {
      std::string digits = std::to_string(rem);
      // Puts back the leading zeros to_string drops: 1050000 ns leaves 50000, padded to 050000,
      // which gives 1.05ms and not 1.5ms.
      digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s;
  };

  std::string out;
  constexpr std::uint64_t kSecond = 1000000000ULL;
  if (u < kSecond) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = withFraction(u, 3) + "\xC2\xB5s";
    } else {
      out = withFraction(u, 6) + "ms";
    }
  } else {
    std::uint64_t minutes = u / (60 * kSecond);
    out = withFraction(u % (60 * kSecond), 9) + "s";
    if (minutes > 0) {
      // Zero minutes are kept under hours: 3600 s is 60 minutes, so 0m0s, then 1h0m0s.
      out = std::to_string(minutes % 60) + "m" + out;
      if (minutes >= 60) out = std::to_string(minutes / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace wendlo
