// The part of the directory walk that both systems share: each side lists one folder at a time,
// this part orders a listing and goes through the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/dirwalk.hpp"

namespace wendlo::platform::detail {

struct WalkItem {
  std::uint32_t nameOff = 0, nameLen = 0;  // the UTF-8 name in WalkLevel::names
  std::uint32_t sysOff = 0, sysLen = 0;    // the system's own form of it, where a side keeps one
  EntryInfo info;
};

// The listing of one folder.
struct WalkLevel {
  std::string names;
  std::vector<WalkItem> items;

  std::string_view name(const WalkItem& it) const {
    return {names.data() + it.nameOff, it.nameLen};
  }
  // Sorts the entries by name and keeps one of a name listed twice (a name renamed back and forth
  // during the listing can be).
  void sortUnique();
};

// True for the "." and ".." entries of a listing.
template <class Char>
bool isDotEntry(const Char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// A walk in progress. A side keeps one listing per depth, reused from walk to walk.
class TreeWalk {
 public:
  virtual ~TreeWalk() = default;

 protected:
  // Visits the entries of level(0), which the side has listed, and depth first everything below.
  Result<> visitFrom(const Context& ctx, DirVisitor& v);

  // The listing kept for `depth`, made when first asked for.
  virtual WalkLevel& level(std::size_t depth) = 0;
  // Lists the folder `it` of level(depth), whose relative path is path_, into level(depth + 1).
  // False when it cannot be listed to its end.
  virtual bool descend(std::size_t depth, const WalkItem& it) = 0;

  std::string path_;  // relative path ("/" separators) of the entry being visited

 private:
  Result<> visit(const Context& ctx, std::size_t depth, DirVisitor& v);
};

}  // namespace wendlo::platform::detail
