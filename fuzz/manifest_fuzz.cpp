// The release manifest: any document decodes into a Manifest or fails with an error value, and the
// version comparison the update check makes with its version text is a strict order: never newer
// than itself, never newer both ways, and in step with the three numbers it reads.
#include <cstdint>
#include <string>
#include <tuple>

#include "check.hpp"
#include "update/update.hpp"
#include "util/json.hpp"

using namespace wendlo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  update::Manifest m;
  if (!json::decode(text, m)) return 0;

  for (std::string_view other : {std::string_view("0.9.7"), std::string_view("v1.0.0-rc.1"),
                                 std::string_view(m.MinSupported)}) {
    const std::string_view v = m.Version;
    FUZZ_CHECK(!update::semverNewer(v, v), "%s newer than itself", m.Version.c_str());
    const bool up = update::semverNewer(other, v), down = update::semverNewer(v, other);
    FUZZ_CHECK(!(up && down), "%s and %.*s each newer than the other", m.Version.c_str(),
               static_cast<int>(other.size()), other.data());
    const auto a = update::splitV(other), b = update::splitV(v);
    FUZZ_CHECK(up == (std::tie(a.major, a.minor, a.patch) < std::tie(b.major, b.minor, b.patch)),
               "newer disagrees with the numbers for %s", m.Version.c_str());
  }
  return 0;
}
