// Sign-in: a code sent to the "dev outbox" for an e-mail address, and its exchange for a device
// token.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "state.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"

namespace wendlo::devservice {

using namespace detail;

namespace fs = std::filesystem;

namespace {

// Signs a device in by e-mail in two steps. requestCode stores a code under the lower-case address
// and sends it to the outbox; verifyCode exchanges that code for a device token, creating the user
// id on the first sign-in. Codes and user ids share accountsMu, while the new device goes into the
// registry under regMu.
bool validEmail(std::string_view s) {
  if (s.empty() || s.size() > 254) return false;
  auto at = s.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == s.size()) return false;
  for (unsigned char c : s) {
    // Refuses spaces and control characters; a line feed in the address would split the outbox
    // line in two.
    if (c <= 32 || c == 127) return false;
  }
  return true;
}

}  // namespace

void DevService::State::emitOutbox(const std::string& line) {
  // Keeps lines from concurrent requests whole. The callback runs under this lock, so it must not
  // call back into emitOutbox.
  std::lock_guard l(outboxMu);
  if (opts.outbox) {
    opts.outbox(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  if (!opts.outboxPath.empty()) {
    std::ofstream f(fs::u8path(opts.outboxPath), std::ios::app | std::ios::binary);
    f << line << '\n';
    if (!f) log::printf("devservice: write outbox {}: failed", opts.outboxPath);
  }
}

Response DevService::State::requestCode(const Call& c) {
  auto v = parseObject(c.req.body);
  if (!v) return badRequest(v.error().message());
  std::string email, client;
  if (auto r = json::get(*v, "email", email); !r) return badRequest(r.error().message());
  if (auto r = json::get(*v, "client", client); !r) return badRequest(r.error().message());
  if (!validEmail(email)) return badRequest("invalid email address");

  // One per thread, because calls on a shared random_device are not synchronized.
  static thread_local std::random_device rd;
  std::string code = !opts.fixedCode.empty()
                         ? opts.fixedCode
                         : fmt::format("{:06d}", std::uniform_int_distribution<int>(0, 999999)(rd));
  {
    // Stored before it is sent, so a reader of the outbox can use it at once. A new code replaces
    // the address's earlier one. The number is padded to six digits: 42 becomes "000042".
    std::lock_guard l(accountsMu);
    codes[asciiLower(email)] = Code{code, Clock::now() + opts.codeLifetime};
  }
  emitOutbox(fmt::format("code for {}: {}", email, code));
  json::Ordered out;
  out["ok"] = true;
  return okJSON(out);
}

Response DevService::State::verifyCode(const Call& c) {
  auto v = parseObject(c.req.body);
  if (!v) return badRequest(v.error().message());
  std::string email, code, kind, label;
  for (auto [key, field] : {std::pair{"email", &email}, std::pair{"code", &code},
                            std::pair{"kind", &kind}, std::pair{"label", &label}}) {
    if (auto r = json::get(*v, key, *field); !r) return badRequest(r.error().message());
  }
  std::string key = asciiLower(email);
  std::string token = randomHex(32);
  std::string userId;
  {
    std::lock_guard l(accountsMu);
    auto it = codes.find(key);
    if (it == codes.end()) return text(401, "invalid or expired code");
    // The expiry instant itself already counts as expired.
    if (Clock::now() >= it->second.expires) {
      codes.erase(it);
      return text(401, "invalid or expired code");
    }
    if (code.empty() || it->second.code != code) return text(401, "invalid or expired code");
    // A code works once: it is gone before the token is handed out.
    codes.erase(it);
    auto& id = userIds[key];
    // userIds[key] has already added the entry, so size() counts it: the first account becomes
    // usr_1, the second usr_2.
    if (id.empty()) id = fmt::format("usr_{}", userIds.size());
    userId = id;
    auto dev = std::make_unique<Device>();
    dev->email = key;
    dev->label = label;
    // Taken while accountsMu is held; code needing both must keep this order or risk a deadlock.
    std::unique_lock rl(regMu);
    devices[token] = std::move(dev);
  }
  // Logs only the first 8 of the token's 64 hex characters, since the whole token identifies the
  // device.
  log::printf("devservice: device {} paired for {} ({} {})", token.substr(0, 8), email, quote(kind),
              quote(label));
  json::Ordered out;
  out["token"] = token;
  out["user"] = json::Ordered{{"email", email}, {"id", userId}};
  return okJSON(out);
}

}  // namespace wendlo::devservice
