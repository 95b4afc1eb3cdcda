// The order and the descent of the directory walk, for both systems.
#include <algorithm>

#include "platform/fs/dirwalk_internal.hpp"

namespace wendlo::platform::detail {

// Orders one folder's listing by name without repeats, then walks the tree depth first, with one
// path buffer shared by all depths.
void WalkLevel::sortUnique() {
  std::sort(items.begin(), items.end(),
            [this](const WalkItem& a, const WalkItem& b) { return name(a) < name(b); });
  items.erase(
      std::unique(items.begin(), items.end(),
                  [this](const WalkItem& a, const WalkItem& b) { return name(a) == name(b); }),
      items.end());
}

Result<> TreeWalk::visitFrom(const Context& ctx, DirVisitor& v) {
  path_.clear();
  return visit(ctx, 0, v);
}

Result<> TreeWalk::visit(const Context& ctx, std::size_t depth, DirVisitor& v) {
  if (ctx.done()) return ctx.err();
  // This reference is held across the recursion, so level() must not move listings when it adds
  // deeper ones.
  const WalkLevel& lv = level(depth);
  const std::size_t base = path_.size();
  for (const WalkItem& it : lv.items) {
    // Drops the previous sibling's name: with "a" as the folder, "a/x" is cut to "a" before "/y"
    // is added.
    path_.resize(base);
    if (base) path_.push_back('/');
    path_.append(lv.name(it));
    v.entry(path_, it.info);
    // A folder that fails to list is passed over and its siblings still visited; only a finished
    // ctx makes visit fail.
    if (!it.info.isDir || !descend(depth, it)) continue;
    if (auto r = visit(ctx, depth + 1, v); !r) return r;
  }
  path_.resize(base);
  return {};
}

}  // namespace wendlo::platform::detail
