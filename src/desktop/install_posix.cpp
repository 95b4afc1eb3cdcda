// Start at login on freedesktop systems: an autostart entry in the user's configuration folder.
#include <unistd.h>

#include <filesystem>

#include "desktop/desktop.hpp"
#include "platform/base/os_error.hpp"
#include "platform/fs/fs.hpp"
#include "platform/system/env.hpp"
#include "util/strings.hpp"

namespace fs = std::filesystem;

namespace wendlo::desktop::install {
namespace {

fs::path entryPath() {
  std::string base = platform::getenv("XDG_CONFIG_HOME");
  if (base.empty() || !fs::path(base).is_absolute()) {
    base = platform::homeDir().value_or(".") + "/.config";
  }
  return fs::path(base) / "autostart" / "wendlod.desktop";
}

}  // namespace

std::string Info() {
  return "xdg autostart: " + entryPath().string();
}

Result<> installOS(const std::string& exe, const std::string& config, const std::string& extra) {
  fs::path path = entryPath();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(platform::osError("autostart folder", ec));
  // Replaced as a whole, so the desktop never reads half an entry at login.
  if (auto r =
          platform::replaceFile(path.string(), detail::desktopEntry(exe, config, extra),
                                {.writeStep = "autostart write", .renameStep = "autostart write"});
      !r) {
    return fail(r.error());
  }
  return {};
}

Result<> Uninstall() {
  std::error_code ec;
  fs::remove(entryPath(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(platform::osError("autostart remove", ec));
  return {};
}

Result<bool> Migrate() {
  const fs::path path = entryPath();
  auto text = platform::readSmallFile(path.string());
  if (!text) return false;  // nothing registered
  auto current = detail::migrateDesktopEntry(*text);
  if (!current) return false;
  if (auto r =
          platform::replaceFile(path.string(), *current,
                                {.writeStep = "autostart write", .renameStep = "autostart write"});
      !r) {
    return fail(r.error());
  }
  return true;
}

bool Installed() {
  auto text = platform::readSmallFile(entryPath().string());
  if (!text) return false;
  // An entry hidden by the user (the desktop's own switch) does not start.
  for (auto line : split(*text, '\n')) {
    if (trimSpace(line) == "Hidden=true") return false;
  }
  return true;
}

}  // namespace wendlo::desktop::install
