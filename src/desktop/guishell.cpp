// What the native window shows, the same on every system.
#include "desktop/desktop.hpp"
#include "util/strings.hpp"

namespace wendlo::desktop::guishell::detail {
namespace {

// "scheme://host[:port]" of an absolute http(s) address, lower-cased; empty for anything else.
std::string originOf(std::string_view url) {
  std::string lower = asciiLower(url);
  std::string_view u = lower;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!hasPrefix(u, scheme)) continue;
    auto end = u.find_first_of("/?#", scheme.size());
    std::string_view authority = u.substr(scheme.size(), end - scheme.size());
    // A user name in the address would make "dashboard@elsewhere" look like ours.
    if (authority.empty() || authority.find('@') != std::string_view::npos ||
        authority.find('\\') != std::string_view::npos) {
      return {};
    }
    return std::string(u.substr(0, scheme.size() + authority.size()));
  }
  return {};
}

}  // namespace

bool staysInWindow(std::string_view dashboardURL, std::string_view uri) {
  std::string own = originOf(dashboardURL);
  return !own.empty() && originOf(uri) == own;
}

bool opensOutside(std::string_view uri) {
  return !originOf(uri).empty();
}

}  // namespace wendlo::desktop::guishell::detail
