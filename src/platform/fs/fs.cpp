// The parts of fs.hpp that both systems share.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>

#include "platform/fs/fs.hpp"
#include "platform/fs/fs_internal.hpp"

namespace wendlo::platform {

std::string detail::tempPathBeside(const std::string& path) {
  // Seeded once per thread from the system: names must differ between processes too.
  thread_local std::mt19937 gen{std::random_device{}()};
  return fmt::format("{}.{:08x}.tmp", path, static_cast<std::uint32_t>(gen()));
}

std::string joinPath(std::string_view base, std::string_view rel) {
  const char sep = pathSeparator();
  std::string out(base);
  if (rel.empty()) return out;
  if (out.empty() || (out.back() != sep && out.back() != '/')) out.push_back(sep);
  if (sep == '/') {
    out.append(rel);
  } else {
    for (char c : rel) out.push_back(c == '/' ? sep : c);
  }
  return out;
}

bool File::isOpen() const {
  return static_cast<bool>(h_);
}

Result<> File::readAt(std::string& out, std::int64_t offset, std::int64_t length) const {
  out.clear();
  if (!readable_) return fail(detail::notReadable());
  if (offset < 0 || length <= 0) return {};
  std::size_t have = 0;
  std::optional<Error> err;
  out.resize_and_overwrite(static_cast<std::size_t>(length), [&](char* p, std::size_t n) {
    while (have < n) {
      auto r =
          detail::readSome(h_.get(), p + have, n - have, offset + static_cast<std::int64_t>(have));
      if (!r) {
        err = r.error();
        break;
      }
      if (*r == 0) break;
      have += *r;
    }
    return have;
  });
  if (err) {
    out.clear();
    return fail(std::move(*err));
  }
  return {};
}

Result<> File::readAll(std::string& out, std::int64_t limit, std::int64_t sizeHint) const {
  if (!readable_) return fail(detail::notReadable());
  // One byte past the expected size, so that the end of a file that did not change is seen
  // without growing the buffer.
  const std::size_t expected =
      static_cast<std::size_t>(std::clamp<std::int64_t>(sizeHint, 0, limit));
  std::size_t cap = expected + 1;
  std::size_t have = 0;
  std::optional<Error> err;
  bool eof = false;
  out.clear();
  for (;;) {
    out.resize_and_overwrite(cap, [&](char* p, std::size_t n) {
      while (have < n) {
        auto r = detail::readSome(h_.get(), p + have, n - have, -1);
        if (!r) {
          err = r.error();
          break;
        }
        if (*r == 0) {
          eof = true;
          break;
        }
        have += *r;
        // A plain file that returns exactly its known size on a request for more is at its end;
        // this saves asking again only to be told so.
        if (have < n && have == expected) {
          eof = true;
          break;
        }
      }
      return have;
    });
    if (err) {
      out.clear();
      return fail(std::move(*err));
    }
    if (have > static_cast<std::size_t>(limit)) {
      out.clear();
      return fail(Error("read: file larger than the limit", ErrorKind::Exceeded));
    }
    if (eof) return {};
    // The file grew while it was read: continue, but never past limit + 1 bytes.
    cap = std::min<std::size_t>(cap * 2, static_cast<std::size_t>(limit) + 1);
  }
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
