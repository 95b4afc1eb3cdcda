// Times as text: the two forms in which the program writes a time, both to whole seconds, and the
// compact form of a duration in the log.
#pragma once

#include <chrono>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace wendlo {

// RFC 3339 in UTC with "Z", "2024-02-29T23:59:59Z": what the dashboard and the service exchange.
// Computed with the calendar of <chrono> rather than gmtime: no range limits, no error to handle.
inline std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The local wall-clock time, "2024/02/29 23:59:59": the log's stamp.
inline std::string localTime(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y/%m/%d %H:%M:%S}",
                     fmt::localtime(std::chrono::system_clock::to_time_t(t)));
}

// A duration as the log lines give it: "100ms", "1.5s", "32s", "1m0s", "1h2m3s"; below a second in
// "ns", "µs" or "ms" with the fraction trimmed, "0s" for none, "-" before a negative one.
std::string durationText(std::chrono::nanoseconds d);

}  // namespace wendlo
