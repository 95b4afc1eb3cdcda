#include "app/pair.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "php/php.hpp"
#include "platform/env.hpp"
#include "platform/signals.hpp"
#include "util/log.hpp"
#include "util/scope.hpp"
#include "util/strings.hpp"

namespace wendlo::app {

tunnel::ProjectPayload projectPayload(const config::Config& cfg) {
  tunnel::ProjectPayload p = cfg.project;
  p.CacheMode = config::normalizeCacheMode(p.CacheMode);
  return p;
}

std::string deviceLabel() {
  return fmt::format("{} · {}", platform::hostName(), platform::osName());
}

Result<> finishPairing(const Context& ctx, config::Store& store, const PairAnswers& a) {
  std::string server = store.get().Server;
  auto verified = tunnel::VerifyOTP(ctx, server, a.email, a.code, deviceLabel());
  if (!verified) return fail(Error::wrap("verify failed", verified.error()));

  config::Config snapshot;
  auto saved = store.update([&](config::Config& c) {
    c.DeviceToken = verified->token;
    c.project = a.project;
    c.project.CacheMode = config::normalizeCacheMode(a.project.CacheMode);
    snapshot = c;
  });
  if (!saved) return saved;

  if (auto r = tunnel::RegisterProjectToken(ctx, snapshot.Server, verified->token,
                                            projectPayload(snapshot));
      !r) {
    return fail(Error::wrap("paired, but project registration failed", r.error()));
  }
  if (auto r = store.update([](config::Config& c) { c.Paired = true; }); !r) return r;
  if (!verified->user.empty()) log::printf("paired as {}", log::outside(verified->user));
  return {};
}

namespace {

// One buffered reader for the whole wizard; at the end of input every answer is empty.
class LineReader {
 public:
  explicit LineReader(std::FILE* in) : in_(in) {}
  // True while a read is waiting for the user.
  static inline std::atomic<bool> waiting{false};

  std::string line() {
    std::string s;
    if (eof_) return s;
    int c;
    waiting = true;
    ScopeExit done([] { waiting = false; });
    while ((c = std::fgetc(in_)) != EOF) {
      s.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    if (c == EOF) eof_ = true;
    return s;
  }

 private:
  std::FILE* in_;
  bool eof_ = false;
};

std::string ask(LineReader& r, std::FILE* out, std::string_view prompt, std::string_view def) {
  std::string p = def.empty() ? fmt::format("{}: ", prompt) : fmt::format("{} [{}]: ", prompt, def);
  std::fputs(p.c_str(), out);
  std::fflush(out);
  std::string answer(trimSpace(r.line()));
  return answer.empty() ? std::string(def) : answer;
}

bool yes(std::string_view answer) {
  std::string a = asciiLower(answer);
  return a == "y" || a == "yes";
}

std::string hostOf(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  return std::string(url.substr(0, url.find('/')));
}

}  // namespace

Result<> pairCLI(config::Store& store, std::FILE* in, std::FILE* out) {
  auto [ctx, cancel] = Context::background().withCancel();
  // An interrupt cancels the call in flight; one that comes while the wizard waits for an answer
  // ends the program as it would without the wizard (nothing is half-saved at that point).
  platform::InterruptHook hook([cancel] {
    cancel();
    if (LineReader::waiting) std::_Exit(130);
  });

  config::Config cfg = store.get();
  std::fprintf(out, "wendlod pairing wizard\n  server: %s\n", cfg.Server.c_str());
  LineReader r(in);

  PairAnswers a;
  a.email = ask(r, out, "Account email", "");
  if (a.email.empty()) return fail(Error("email required"));
  if (auto e = tunnel::RequestOTP(ctx, cfg.Server, a.email); !e) {
    return fail(Error::wrap("request OTP", e.error()));
  }
  std::fputs("  code sent — check your email (or the dev outbox)\n", out);
  a.code = ask(r, out, "Code", "");
  if (a.code.empty()) return fail(Error("code required"));
  a.project.Slug =
      ask(r, out, fmt::format("Project slug ({}/<slug>)", hostOf(config::kDefaultServer)), "");
  if (a.project.Slug.empty()) return fail(Error("slug required"));
  a.project.RootPath = ask(r, out, "Root folder to serve", "");
  if (a.project.RootPath.empty()) return fail(Error("root path required"));
  for (const auto& w : config::RootWarnings(a.project.RootPath, cfg.Path())) {
    std::fprintf(out, "  warning: %s\n", w.c_str());
  }
  a.project.CacheMode = ask(r, out, "Cache mode (live|balanced|high)", "live");
  a.project.WatchChanges = yes(ask(r, out, "Watch for file changes (y/n)", "n"));
  a.project.ServeOffline = yes(ask(r, out, "Serve offline (y/n)", "n"));
  // On unless declined, as in a new configuration: dumps, logs and backups stay private.
  a.project.SensitiveScan = yes(ask(r, out, "Sensitive-file scan (y/n)", "y"));
  a.project.PHPEnabled = !php::Find(cfg.PHPBin, platform::exeDir(), config::ConfigDir()).empty();

  if (auto e = finishPairing(ctx, store, a); !e) return e;

  cfg = store.get();
  std::string server = cfg.Server;
  while (!server.empty() && server.back() == '/') server.pop_back();
  std::fprintf(out, "paired and registered.\nconfig: %s\npublic URL: %s/%s/\n", cfg.Path().c_str(),
               server.c_str(), cfg.project.Slug.c_str());
  std::fflush(out);
  return {};
}

}  // namespace wendlo::app
