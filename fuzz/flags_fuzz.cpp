// The command-line flag parser with the program's own flag set, over argument lists split from the
// input at zero bytes. Properties: parsing ends in one of its three outcomes; on success the
// remaining arguments are the tail of the list, and every flag reported as given was written out
// on the command line; integers agree with the standard library's reading of plain decimals and
// read back what they print.
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "check.hpp"
#include "util/flags.hpp"

using namespace wendlo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find('\0', start);
    args.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }

  FlagSet set("wendlod");
  set.String("config", "", "path to config file");
  std::int64_t* port = set.Int("dashboard-port", 4817, "local dashboard port");
  set.String("server", "", "tunnel server URL");
  for (const char* b : {"once", "no-tray", "background", "relaunch", "window"})
    set.Bool(b, false, "");

  auto r = set.Parse(args);
  switch (r.outcome) {
    case FlagSet::Outcome::Ok: {
      FUZZ_CHECK(r.rest.size() <= args.size(), "more left than given");
      FUZZ_CHECK(std::equal(r.rest.begin(), r.rest.end(), args.end() - r.rest.size()),
                 "what is left is not the tail of the arguments");
      for (const char* name : {"config", "dashboard-port", "server", "once", "no-tray",
                               "background", "relaunch", "window"}) {
        if (!set.Given(name)) continue;
        bool written = false;
        for (const auto& a : args) written |= a.find(name) != std::string::npos;
        FUZZ_CHECK(written, "-%s reported as given", name);
      }
      if (!set.Given("dashboard-port")) FUZZ_CHECK(*port == 4817, "port changed without the flag");
      break;
    }
    case FlagSet::Outcome::Error:
      FUZZ_CHECK(!r.error.empty(), "an error without a message");
      break;
    case FlagSet::Outcome::Help:
      break;
  }
  FUZZ_CHECK(set.Usage().starts_with("Usage of wendlod:\n"), "usage text");

  // Integers: each argument read as a number.
  for (const auto& a : args) {
    auto v = parseInt(a);
    bool plainDecimal = !a.empty() && a.find_first_not_of("0123456789") == std::string::npos &&
                        (a.size() == 1 || a[0] != '0');
    if (plainDecimal) {
      std::int64_t want = 0;
      auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), want);
      FUZZ_CHECK((ec == std::errc{}) == v.has_value(), "%s: disagrees about range", a.c_str());
      if (v) FUZZ_CHECK(*v == want, "%s: read as %lld", a.c_str(), static_cast<long long>(*v));
    }
    if (v) {
      FUZZ_CHECK(parseInt(std::to_string(*v)) == v, "%s does not read back", a.c_str());
      if (*v >= 0) FUZZ_CHECK(parseInt(fmt::format("0x{:x}", *v)) == v, "hex read back");
    }
  }
  return 0;
}
