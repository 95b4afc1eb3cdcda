// Recursive directory walk that reports each entry's type, size and modification time.
//
// walkTree visits every entry below a root folder, a folder before its contents, and within one
// folder in ascending byte order of the (UTF-8) names. The metadata comes from the cheapest source
// the system has: on Windows the directory enumeration itself (no per-file open), elsewhere one
// fstatat per entry relative to an open directory descriptor. Symbolic links, junctions and other
// name-surrogate reparse points are reported as links and never followed; the root itself is
// followed when it is a link. An entry whose metadata cannot be read, or whose name cannot be
// turned into UTF-8, is skipped with everything below it. A folder that cannot be listed is
// reported, but nothing below it. Each name is reported once. At most two descriptors are held at
// once, however deep the tree.
//
// A DirWalker keeps its buffers between walks so that repeated walks do not allocate; one walker
// must not be used by two threads at once. Different walkers are independent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/context.hpp"
#include "util/error.hpp"

namespace wendlo::platform {

struct EntryInfo {
  std::int64_t size = 0;     // bytes, as the file system reports them
  std::int64_t mtimeNs = 0;  // nanoseconds since 1970-01-01 00:00 UTC
  bool isDir = false;        // a directory (never true for a link)
  bool isLink = false;       // a symbolic link, junction or similar; not followed
};

class DirVisitor {
 public:
  virtual ~DirVisitor() = default;
  // `relPath` is the entry's path relative to the root with "/" separators and no leading "/";
  // it is only valid during the call.
  virtual void entry(std::string_view relPath, const EntryInfo& info) = 0;
};

class DirWalker {
 public:
  DirWalker();
  ~DirWalker();
  DirWalker(const DirWalker&) = delete;
  DirWalker& operator=(const DirWalker&) = delete;

  // Walks the tree below `root` (UTF-8). Fails, having visited nothing, when the root cannot be
  // opened or listed. Checks `ctx` once per folder and returns its error when it is done; the
  // entries visited until then are a partial walk.
  Result<> walk(const Context& ctx, std::string_view root, DirVisitor& visitor);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendlo::platform
