// The parts of fs.hpp that both systems share.
#include "platform/fs.hpp"

namespace wendlo::platform {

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
  if (!f->readable()) {
    return fail(Error(fmt::format("open {}: permission denied", path), ErrorKind::Io));
  }
  if (info->size > limit) {
    return fail(
        Error(fmt::format("read {}: larger than {} bytes", path, limit), ErrorKind::Exceeded));
  }
  std::string out;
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
