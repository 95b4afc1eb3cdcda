#include "app/pair.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "php/php.hpp"
#include "platform/console/console.hpp"
#include "platform/signals/signals.hpp"
#include "platform/system/env.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/scope.hpp"
#include "util/strings.hpp"

namespace wendlo::app {

// Works on a copy, so the stored cache mode is left as it is and only the registered one is
// normalised.
tunnel::ProjectPayload projectPayload(const config::Config& cfg) {
  tunnel::ProjectPayload p = cfg.project;
  p.CacheMode = config::normalizeCacheMode(p.CacheMode);
  return p;
}

std::string deviceLabel() {
  return fmt::format("{} · {}", platform::hostName(), platform::osName());
}

std::string publicURL(std::string server, std::string_view slug) {
  while (!server.empty() && server.back() == '/') server.pop_back();
  return fmt::format("{}/{}/", server, slug);
}

Result<> checkSlug(std::string_view slug) {
  auto bad = [&](std::string_view why) {
    return fail(Error(fmt::format("invalid slug \"{}\": {} (a slug is {})", slug, why, kSlugRules),
                      ErrorKind::Invalid));
  };
  if (slug.empty()) return fail(Error("slug required", ErrorKind::Invalid));
  if (slug.size() > 100) return bad("it is longer than 100 characters");
  if (slug == "." || slug == ".." || slug == "api" || slug == "dl")
    return bad("that name is reserved");
  for (unsigned char c : slug) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return bad(R"(it holds a character other than letters, digits, "-", "_" and ".")");
  }
  return {};
}

Result<> checkEmail(std::string_view email) {
  auto at = email.find('@');
  bool blank = false;
  for (unsigned char c : email) blank |= c <= 32 || c == 127;
  if (email.size() > 254 || blank || at == 0 || at == std::string_view::npos ||
      at + 1 == email.size()) {
    return fail(
        Error(fmt::format("\"{}\" is not an e-mail address — type it as name@example.com", email),
              ErrorKind::Invalid));
  }
  return {};
}

Result<> checkRoot(const std::string& path) {
  if (path.empty()) return fail(Error("root path required", ErrorKind::Invalid));
  std::error_code ec;
  auto st = std::filesystem::status(fsPath(path), ec);
  if (!std::filesystem::exists(st)) {
    return fail(Error(fmt::format("folder not found: {}", path), ErrorKind::Invalid));
  }
  if (!std::filesystem::is_directory(st)) {
    return fail(
        Error(fmt::format("not a folder: {} — choose the folder that holds the site's files", path),
              ErrorKind::Invalid));
  }
  return {};
}

std::vector<std::string> folderWarnings(const std::string& path, bool phpEnabled,
                                        const std::string& configPath) {
  // A home folder, a drive root, the configuration's own folder: what visitors could reach.
  std::vector<std::string> out = config::RootWarnings(path, configPath);
  auto has = [&](std::string_view name) {
    std::error_code ec;
    return std::filesystem::is_regular_file(fsPath(path) / fsPath(std::string(name)), ec);
  };
  bool html = has("index.html") || has("index.htm");
  bool php = has("index.php");
  if (!html && !(php && phpEnabled)) {
    if (php) {
      out.emplace_back(
          "this folder's index file is index.php, but PHP is off: visitors opening the site's "
          "address will see \"403 forbidden\" — enable PHP, or add an index.html");
    } else {
      out.push_back(
          fmt::format("no index file in this folder (index.html{}): visitors opening the site's "
                      "address will see \"403 forbidden\" — add one, or pick the folder that "
                      "holds it",
                      phpEnabled ? ", index.htm or index.php" : " or index.htm"));
    }
  }
  return out;
}

Error explain(PairStep step, const std::string& server, const Error& e) {
  if (e.is(ErrorKind::Canceled)) return e;
  std::string plain;
  int status = e.is(ErrorKind::HttpStatus) ? static_cast<int>(e.code()) : 0;
  if (status == 0) {
    plain = fmt::format(
        "The service could not be reached — check the server address ({}) or your connection.",
        server);
  } else if (status == 429) {
    plain = "The service is asked too often — wait a minute and try again.";
  } else if (status >= 500) {
    plain = "The service had a problem — try again in a moment.";
  } else if (step == PairStep::RequestCode) {
    plain = "The e-mail address was refused — check it and try again.";
  } else if (step == PairStep::Verify) {
    plain = "The code is wrong or has expired — check it, or request a new one.";
  } else if (status == 401 || status == 403) {
    plain = "The service did not accept this device's sign-in — request a new code and pair again.";
  } else {
    plain = "The service refused the project's slug — it is taken or not allowed; choose another.";
  }
  return Error::wrapWithMessage(fmt::format("{}\n{}", plain, e.message()), e);
}

namespace {

// The token a code was exchanged for, by server, address and code: the service takes a code
// only once, and pairing may have to be finished again after the project was refused.
struct VerifiedCodes {
  std::mutex mu;
  std::map<std::string, tunnel::Verified> byKey;
};
VerifiedCodes& verifiedCodes() {
  static VerifiedCodes v;
  return v;
}
std::string codeKey(const std::string& server, const std::string& email, const std::string& code) {
  return server + '\n' + email + '\n' + code;
}

Result<tunnel::Verified> verifyCode(const Context& ctx, const std::string& server,
                                    const std::string& email, const std::string& code) {
  auto key = codeKey(server, email, code);
  {
    std::lock_guard l(verifiedCodes().mu);
    if (auto it = verifiedCodes().byKey.find(key); it != verifiedCodes().byKey.end()) {
      return it->second;
    }
  }
  auto verified = tunnel::VerifyOTP(ctx, server, email, code, deviceLabel());
  if (!verified) {
    return fail(explain(PairStep::Verify, server, Error::wrap("verify failed", verified.error())));
  }
  std::lock_guard l(verifiedCodes().mu);
  verifiedCodes().byKey[key] = *verified;
  return verified;
}

void forgetCode(const std::string& server, const std::string& email, const std::string& code) {
  std::lock_guard l(verifiedCodes().mu);
  verifiedCodes().byKey.erase(codeKey(server, email, code));
}

}  // namespace

Result<> finishPairing(const Context& ctx, config::Store& store, const PairAnswers& a) {
  if (auto r = checkSlug(a.project.Slug); !r) return r;
  if (auto r = checkRoot(a.project.RootPath); !r) return r;
  std::string server = store.get().Server;
  auto verified = verifyCode(ctx, server, a.email, a.code);
  if (!verified) return fail(verified.error());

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
    // The device is not paired yet: the token is kept, and Finish may be pressed again.
    return fail(
        explain(PairStep::Register, server, Error::wrap("project registration failed", r.error())));
  }
  if (auto r = store.update([](config::Config& c) { c.Paired = true; }); !r) return r;
  forgetCode(server, a.email, a.code);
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
  bool atEnd() const { return eof_; }

 private:
  std::FILE* in_;
  bool eof_ = false;
};

struct Wizard {
  LineReader& r;
  std::FILE* out;
  // Answers typed at a terminal end the prompt's line; from a pipe they do not, so the prompt
  // ends it itself.
  bool newline;

  std::string ask(std::string_view prompt, std::string_view def) {
    std::string p =
        def.empty() ? fmt::format("{}: ", prompt) : fmt::format("{} [{}]: ", prompt, def);
    if (newline) p.push_back('\n');
    std::fputs(p.c_str(), out);
    std::fflush(out);
    std::string answer(trimSpace(r.line()));
    return answer.empty() ? std::string(def) : answer;
  }
  void say(std::string_view text) {
    // Every line of an explanation indented under the question.
    for (auto line : split(text, '\n'))
      std::fprintf(out, "  %.*s\n", int(line.size()), line.data());
    std::fflush(out);
  }
  // Asks until `check` accepts the answer. An empty answer (with no default) ends the wizard
  // with `required`, as does the end of input after a refused answer.
  template <class Check>
  Result<std::string> askUntil(std::string_view prompt, std::string_view def,
                               std::string_view required, Check check) {
    for (;;) {
      std::string a = ask(prompt, def);
      if (a.empty()) return fail(Error(std::string(required)));
      auto ok = check(a);
      if (ok) return a;
      say(ok.error().message());
      if (r.atEnd()) return fail(ok.error());
    }
  }
};

// Anything but "y" or "yes" in either case counts as no, including a mistyped answer.
bool yes(std::string_view answer) {
  std::string a = asciiLower(answer);
  return a == "y" || a == "yes";
}

// A refusal the user can answer by giving another value (the service said no to what was sent),
// as opposed to one that asking again cannot mend (no connection).
bool refused(const Error& e) {
  return e.is(ErrorKind::HttpStatus) && e.code() >= 400 && e.code() < 500 && e.code() != 429;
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
  Wizard w{r, out, !platform::isTerminal(in)};

  PairAnswers a;
  // The address, until the service takes it and sends a code.
  for (;;) {
    auto email = w.askUntil("Account email", "", "email required",
                            [](const std::string& s) { return checkEmail(s); });
    if (!email) return fail(email.error());
    a.email = *email;
    auto sent = tunnel::RequestOTP(ctx, cfg.Server, a.email);
    if (sent) break;
    Error e = explain(PairStep::RequestCode, cfg.Server, Error::wrap("request OTP", sent.error()));
    if (!refused(sent.error()) || r.atEnd()) return fail(e);
    w.say(e.message());
  }
  std::fputs("  code sent — check your email (or the dev outbox)\n", out);

  // The code, checked at once; a wrong one is asked again, an empty answer sends a new one.
  tunnel::Verified verified;
  for (bool again = false;;) {
    a.code = w.ask(again ? "Code (Enter sends a new one)" : "Code", "");
    if (a.code.empty()) {
      if (!again || r.atEnd()) return fail(Error("code required"));
      if (auto s = tunnel::RequestOTP(ctx, cfg.Server, a.email); !s) {
        return fail(
            explain(PairStep::RequestCode, cfg.Server, Error::wrap("request OTP", s.error())));
      }
      std::fputs("  new code sent — check your email (or the dev outbox)\n", out);
      again = false;
      continue;
    }
    auto v = verifyCode(ctx, cfg.Server, a.email, a.code);
    if (v) break;
    if (!refused(v.error()) || r.atEnd()) return fail(v.error());
    w.say(v.error().message());
    again = true;
  }

  std::string slugPrompt = fmt::format("Project slug — {}; the site's address becomes {}",
                                       kSlugRules, publicURL(cfg.Server, "<slug>"));
  auto slug = w.askUntil(slugPrompt, "", "slug required",
                         [](const std::string& s) { return checkSlug(s); });
  if (!slug) return fail(slug.error());
  a.project.Slug = *slug;
  auto root = w.askUntil("Root folder to serve", "", "root path required",
                         [](const std::string& s) { return checkRoot(s); });
  if (!root) return fail(root.error());
  a.project.RootPath = *root;
  auto mode = w.askUntil("Cache mode (live|balanced|high)", "live", "", [](const std::string& s) {
    if (config::knownCacheMode(s)) return Result<>{};
    return Result<>(
        fail(Error(fmt::format("unknown cache mode \"{}\": type live, balanced or high", s))));
  });
  if (!mode) return fail(mode.error());
  a.project.CacheMode = *mode;
  a.project.WatchChanges = yes(w.ask("Watch for file changes (y/n)", "n"));
  a.project.ServeOffline = yes(w.ask("Serve offline (y/n)", "n"));
  // On unless declined, as in a new configuration: dumps, logs and backups stay private.
  a.project.SensitiveScan = yes(w.ask("Sensitive-file scan (y/n)", "y"));
  a.project.PHPEnabled = !php::Find(cfg.PHPBin, platform::exeDir(), config::ConfigDir()).empty();
  for (const auto& warning : folderWarnings(a.project.RootPath, a.project.PHPEnabled, cfg.Path())) {
    std::fprintf(out, "  warning: %s\n", warning.c_str());
  }

  // The service may still refuse the slug (taken by another account): ask for another one and
  // register again with the same code.
  for (;;) {
    auto done = finishPairing(ctx, store, a);
    if (done) break;
    if (!refused(done.error()) || done.error().is(ErrorKind::Invalid) || r.atEnd() ||
        done.error().code() == 401 || done.error().code() == 403) {
      return done;
    }
    w.say(done.error().message());
    auto again = w.askUntil(slugPrompt, "", "slug required",
                            [](const std::string& s) { return checkSlug(s); });
    if (!again) return fail(again.error());
    a.project.Slug = *again;
  }

  cfg = store.get();
  std::fprintf(out, "paired and registered.\nconfig: %s\npublic URL: %s\n", cfg.Path().c_str(),
               publicURL(cfg.Server, cfg.project.Slug).c_str());
  std::fflush(out);
  return {};
}

}  // namespace wendlo::app
