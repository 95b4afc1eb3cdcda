#include "app/instance.hpp"

#include <filesystem>
#include <thread>

#include "platform/fs/fs.hpp"
#include "util/context.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

namespace wendlo::app {
namespace {

// How long a second start waits for a daemon that holds the lock to name its dashboard (it does
// as soon as the dashboard listens, which takes a moment at most on a busy machine).
constexpr auto kHolderWait = std::chrono::seconds(15);
// How long a start waits for a one-shot sync to end: its cycle is bounded by 30 seconds.
constexpr auto kOnceWait = std::chrono::seconds(45);
constexpr auto kRetry = std::chrono::milliseconds(100);

}  // namespace

std::string lockPath(const std::string& cfgPath) {
  return cfgPath + ".lock";
}

std::string holderText(const Holder& h) {
  json::Value v{{"role", h.role}};
  if (!h.dashboard.empty()) v["dashboard"] = h.dashboard;
  return json::encode(v) + "\n";
}

std::optional<Holder> parseHolder(std::string_view text) {
  // Written in one piece ending in a newline; anything short of that is still being written.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  Holder h;
  if (!json::get(*v, "role", h.role) || !json::get(*v, "dashboard", h.dashboard)) {
    return std::nullopt;
  }
  if (h.role.empty()) return std::nullopt;
  return h;
}

Result<> announce(platform::FileLock& lock, const Holder& self) {
  return lock.write(holderText(self));
}

Result<Claim> claim(const std::string& cfgPath, const std::string& role,
                    std::chrono::milliseconds release) {
  const std::string path = lockPath(cfgPath);
  std::error_code ec;
  std::filesystem::create_directories(fsPath(cfgPath).parent_path(), ec);
  const auto start = Clock::now();
  std::optional<Holder> seen;
  for (;;) {
    auto lock = platform::FileLock::tryLock(path);
    if (!lock) return fail(lock.error());
    if (*lock) {
      Claim c;
      c.lock = std::move(*lock);
      if (!role.empty()) {
        if (auto w = announce(*c.lock, Holder{role, ""}); !w) return fail(w.error());
      }
      return c;
    }
    if (auto text = platform::readSmallFile(path)) {
      if (auto h = parseHolder(*text)) seen = h;
    }
    const auto waited = Clock::now() - start;
    const bool once = seen && seen->role == "once";
    const bool whole = seen && !once && (seen->role != "run" || !seen->dashboard.empty());
    if ((whole && waited >= release) || waited >= release + (once ? kOnceWait : kHolderWait)) {
      Claim c;
      c.holder = seen ? *seen : Holder{"run", ""};
      return c;
    }
    std::this_thread::sleep_for(kRetry);
  }
}

}  // namespace wendlo::app
