// The parts of fs.hpp that both systems share.
#include <cstdint>
#include <random>

#include "platform/fs.hpp"
#include "platform/fs_internal.hpp"

namespace wendlo::platform {

// The suffix is padded to eight hex digits, so "a.txt" with the value 255 gives
// "a.txt.000000ff.tmp". Whether that name is free is not checked here, so the caller has to create
// the file exclusively.
std::string detail::tempPathBeside(const std::string& path) {
  // Seeded once per thread from the system: names must differ between processes too.
  thread_local std::mt19937 gen{std::random_device{}()};
  return fmt::format("{}.{:08x}.tmp", path, static_cast<std::uint32_t>(gen()));
}

Result<std::string> readSmallFile(const std::string& path, std::int64_t limit) {
  auto f = File::open(path);
  if (!f) return fail(f.error());
  auto info = f->info();
  if (!info) return fail(Error::wrap(fmt::format("read {}", path), info.error()));
  if (!info->isRegular) {
    return fail(Error(
        fmt::format("read {}: {}", path, info->isDir ? "is a directory" : "not a regular file"),
        ErrorKind::Io));
  }
  // Opening can succeed without read permission, so this is tested before any read.
  if (!f->readable()) {
    return fail(Error(fmt::format("open {}: permission denied", path), ErrorKind::Io));
  }
  // A file of exactly `limit` bytes passes.
  if (info->size > limit) {
    return fail(
        Error(fmt::format("read {}: larger than {} bytes", path, limit), ErrorKind::Exceeded));
  }
  std::string out;
  // The limit is enforced again during the read because the file can grow after its status was
  // taken; the earlier size serves only as a buffer hint.
  if (auto r = f->readAll(out, limit, info->size); !r) {
    if (r.error().is(ErrorKind::Exceeded)) {
      return fail(
          Error(fmt::format("read {}: larger than {} bytes", path, limit), ErrorKind::Exceeded));
    }
    return fail(Error::wrapWithMessage(
        fmt::format("read {}: {}", path,
                    r.error().message().substr(r.error().message().find(": ") + 2)),
        r.error()));
  }
  return out;
}

}  // namespace wendlo::platform
