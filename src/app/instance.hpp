// One daemon per configuration file. The daemon (and the pairing wizard while it pairs, and the
// one-shot sync while it syncs) holds a lock on "<configuration file>.lock" beside the file for as
// long as it runs; the system lets go of it when the process ends however it ends, so a crash
// never keeps the next start out. The lock file's text says who holds it and, once its dashboard
// listens, the daemon's dashboard address, for a second start to open.
//
// Used on the main thread during start-up.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/fs/lockfile.hpp"
#include "util/error.hpp"

namespace wendlo::app {

// What the holder of a configuration says of itself.
struct Holder {
  std::string role;       // "run" (a daemon), "once" (the one-shot sync) or "pair" (the wizard)
  std::string dashboard;  // a daemon's dashboard address, once it listens; else empty
};

// What claiming a configuration found: its lock, now this process's, or who holds it.
struct Claim {
  std::shared_ptr<platform::FileLock> lock;
  std::optional<Holder> holder;
};

// "<cfgPath>.lock".
std::string lockPath(const std::string& cfgPath);

// Takes the configuration's lock for `role` (empty: only for a moment, to learn that nobody
// holds it; nothing is written then). When another process holds it: waits up to
// `release` for it to let go (a daemon that a new version replaces), then a few seconds more for
// the holder to say where its dashboard is; a one-shot sync is waited for until it ends (it
// ends within a minute). A lock file that cannot be made at all (a read-only
// folder) is an error.
Result<Claim> claim(const std::string& cfgPath, const std::string& role,
                    std::chrono::milliseconds release = std::chrono::milliseconds(0));

// Writes what this process says of itself into the lock file it holds.
Result<> announce(platform::FileLock& lock, const Holder& self);

// The holder's text and its reading back; nullopt for a text that is not (yet) whole.
std::string holderText(const Holder& h);
std::optional<Holder> parseHolder(std::string_view text);

}  // namespace wendlo::app
