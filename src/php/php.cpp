#include "php/php.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>

#include "platform/base/os_error.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/fs/fs.hpp"
#include "platform/net/dial.hpp"
#include "platform/system/env.hpp"
#include "util/asio.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace wendlo::embedded {
extern const unsigned char php_router_template[];
extern const std::size_t php_router_template_size;
}  // namespace wendlo::embedded

namespace wendlo::php {

namespace fs = std::filesystem;

namespace {

// "php -v" normally answers at once; the bound only keeps a hung executable from holding up the
// tunnel start (which runs under the daemon's lock) forever.
constexpr auto versionTimeout = std::chrono::seconds(10);
constexpr auto connectTimeout = std::chrono::milliseconds(150);
constexpr auto retryDelay = std::chrono::milliseconds(60);
constexpr auto proxyTimeout = std::chrono::seconds(60);
// One readiness probe; PHP answers it in a few milliseconds once it listens.
constexpr auto probeTimeout = std::chrono::seconds(1);

bool pathExists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fsPath(p), ec);
}

struct phpVersion {
  fs::file_time_type modTime;
  std::string text;
};

std::mutex versionMu;
std::map<std::string, phpVersion>& versionCache() {
  static std::map<std::string, phpVersion> cache;
  return cache;
}

std::string phpList(const auto& list) {
  std::string out;
  for (std::string_view s : list) {
    if (!out.empty()) out += ", ";
    out += '\'';
    for (char c : s) {
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
    }
    out += '\'';
  }
  return out;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

std::string toHex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// `n` distinct free loopback ports: every listener stays open until all ports are known, so the
// system cannot hand out one port twice.
Result<std::vector<std::uint16_t>> pickPorts(int n) {
  namespace asio = boost::asio;
  asio::io_context io;
  std::vector<asio::ip::tcp::acceptor> listeners;
  std::vector<std::uint16_t> ports;
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  for (int i = 0; i < n; ++i) {
    boost::system::error_code ec;
    auto& acc = listeners.emplace_back(io);
    acc.open(ep.protocol(), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) ports.push_back(acc.local_endpoint(ec).port());
    if (ec) {
      return fail(Error(fmt::format("listen tcp 127.0.0.1:0: {}", ec.message()), ErrorKind::Io,
                        ec.value()));
    }
  }
  return ports;
}

}  // namespace

std::string Find(const std::string& override, const std::string& exeDir,
                 const std::string& cfgDir) {
  if (!override.empty() && pathExists(override)) return override;
  std::string file = "php" + std::string(platform::executableSuffix());
  for (const std::string* dir : {&exeDir, &cfgDir}) {
    if (dir->empty()) continue;
    std::string candidate = pathString(fsPath(*dir) / "runtime" / "php" / fsPath(file));
    if (pathExists(candidate)) return candidate;
  }
  if (auto found = platform::lookPath("php")) return *found;
  return {};
}

std::optional<Shape> parseShape(std::string_view text) {
  auto number = [](std::string_view t) {
    if (t.empty() || t.size() > 2) return 0;
    int v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return 0;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  Shape s{number(text.substr(0, x)), number(text.substr(x + 1))};
  if (s.servers < 1 || s.servers > 16 || s.workers < 1 || s.workers > 16) return std::nullopt;
  return s;
}

Shape shapeForSystem() {
  Shape system = platform::osName() == "windows" ? Shape{4, 1} : Shape{1, 4};
  std::string forced = platform::getenv("WENDLO_PHP_SHAPE");
  if (forced.empty()) return system;
  if (auto s = parseShape(forced)) return *s;
  log::printf("php: ignoring WENDLO_PHP_SHAPE={} (servers x workers, such as 4x1, each 1 to 16)",
              quote(forced));
  return system;
}

void prepareProc(platform::ProcessSpec& spec) {
  spec.hideWindow = true;
}

std::string Version(const Context& ctx, const std::string& bin) {
  std::error_code ec;
  fs::file_time_type mod = fs::last_write_time(fsPath(bin), ec);
  bool haveStat = !ec;
  if (haveStat) {
    std::lock_guard lock(versionMu);
    auto it = versionCache().find(bin);
    if (it != versionCache().end() && it->second.modTime == mod) return it->second.text;
  }

  platform::ProcessSpec spec;
  spec.program = bin;
  spec.args = {"-v"};
  prepareProc(spec);
  auto run = platform::runCapture(ctx, spec, versionTimeout);
  std::string text;
  if (!run && (run.error().is(ErrorKind::Canceled) || run.error().is(ErrorKind::Deadline))) {
    // Interrupted, not answered: nothing to remember.
    return text;
  }
  if (run && run->exitCode == 0) {
    std::string_view out = trimSpace(run->output);
    if (auto nl = out.find('\n'); nl != std::string_view::npos) out = trimSpace(out.substr(0, nl));
    text = std::string(out);
  }
  if (haveStat) {
    std::lock_guard lock(versionMu);
    versionCache()[bin] = phpVersion{mod, text};
  }
  return text;
}

Result<std::string> probeAnswer(std::string_view key, std::string_view nonce) {
  // HMAC-SHA256 (RFC 2104) over "wendlo-probe <nonce>", in hexadecimal.
  constexpr std::size_t kBlock = 64;
  std::string k(key);
  if (k.size() > kBlock) {
    auto d = platform::sha256(k);
    if (!d) return fail(d.error());
    k = *d;
  }
  k.resize(kBlock, '\0');
  std::string inner(kBlock, '\0'), outer(kBlock, '\0');
  for (std::size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  auto in = platform::sha256(inner + "wendlo-probe " + std::string(nonce));
  if (!in) return fail(in.error());
  auto out = platform::sha256(outer + *in);
  if (!out) return fail(out.error());
  return toHex(*out);
}

std::string routerScript() {
  std::string s(reinterpret_cast<const char*>(embedded::php_router_template),
                embedded::php_router_template_size);
  replaceAll(s, "/*BLOCKED_NAMES*/", phpList(serve::blockedNames));
  replaceAll(s, "/*BLOCKED_PREFIXES*/", phpList(serve::blockedPrefixes));
  replaceAll(s, "/*BLOCKED_SUFFIXES*/", phpList(serve::blockedSuffixes));
  replaceAll(s, "/*EXTENDED_SUFFIXES*/", phpList(serve::extendedSuffixes));
  replaceAll(s, "/*PRIVATE_NAMES*/", phpList(serve::privateNames));
  replaceAll(s, "/*PRIVATE_PATHS*/", phpList(serve::privatePaths));
  replaceAll(s, "/*VARIANT_PREFIXES*/", phpList(serve::variantPrefixes));
  replaceAll(s, "/*DUMP_SUFFIXES*/", phpList(serve::dumpSuffixes));
  replaceAll(s, "/*SWAP_SUFFIXES*/", phpList(serve::swapSuffixes));
  replaceAll(s, "/*DYNAMIC_SUFFIXES*/", phpList(serve::dynamicSuffixes));
  return s;
}

namespace {

// `n` 32-bit words from the system's random source, in hexadecimal.
std::string randomHex(int n) {
  std::random_device rd;
  std::string t;
  for (int i = 0; i < n; ++i) t += fmt::format("{:08x}", rd());
  return t;
}

std::string exitText(const Result<int>& code) {
  if (!code) return code.error().message();
  if (*code < 0) return "ended by a signal";
  return fmt::format("exit status {}", *code);
}

// "127.0.0.1:1234, 127.0.0.1:1235".
std::string joinAddrs(const std::vector<std::string>& addrs) {
  std::string out;
  for (const auto& a : addrs) {
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

// "php: 3 of 4 servers ready".
std::string poolState(int ready, std::size_t servers) {
  return fmt::format("php: {} of {} server{} ready", ready, servers, servers == 1 ? "" : "s");
}

struct Spawned {
  std::shared_ptr<Runtime::Server> server;
  std::uint16_t port = 0;
  std::string key;  // the probe's key, in this server's environment only
};

// Starts one server on `port`; the process dies with `ctx`.
Result<Spawned> spawnServer(const Context& ctx, const Runtime::Launch& l, std::uint16_t port) {
  Spawned s;
  s.port = port;
  s.key = randomHex(8);
  std::string addr = fmt::format("127.0.0.1:{}", port);
  platform::ProcessSpec spec;
  spec.program = l.bin;
  spec.args = {"-S", addr, "-t", l.root, l.routerPath};
  spec.dir = l.root;
  if (l.extendedBlock) {
    spec.setEnv.emplace_back("WENDLO_EXT_BLOCK", "1");
  } else {
    // Only the project's own setting may turn extended blocking on.
    spec.unsetEnv.emplace_back("WENDLO_EXT_BLOCK");
  }
  if (l.workers > 1) {
    spec.setEnv.emplace_back("PHP_CLI_SERVER_WORKERS", std::to_string(l.workers));
  } else {
    // One worker is the server's own way; asked for "1" it only complains on its standard error,
    // and a value inherited from our environment must not multiply the pool.
    spec.unsetEnv.emplace_back("PHP_CLI_SERVER_WORKERS");
  }
  spec.setEnv.emplace_back("WENDLO_PROBE_KEY", s.key);
  spec.unsetEnv.emplace_back("WENDLO_PROBE");
  // The router's own folder: never served, wherever the root lies.
  spec.setEnv.emplace_back("WENDLO_PRIVATE", pathString(fsPath(l.routerPath).parent_path()));
  spec.contain = true;
  spec.killOn = ctx;
  prepareProc(spec);
  auto proc = platform::Process::start(spec);
  if (!proc) return fail(proc.error());
  s.server = std::make_shared<Runtime::Server>(Runtime::Server{addr, std::move(*proc)});
  return s;
}

Result<Spawned> spawnServer(const Context& ctx, const Runtime::Launch& l) {
  auto port = pickPorts(1);
  if (!port) return fail(port.error());
  return spawnServer(ctx, l, port->front());
}

// Whether the server on the port answers the probe as only our router does: a request carrying a
// fresh nonce is answered 204 with the HMAC of the nonce under the key the server was started
// with. The key is in the server's environment alone, so a program of another account that took
// the port (and sees the nonce) cannot give the answer, nor can one that reflects what it is sent.
bool answersAsOurs(const Context& ctx, const Spawned& s, platform::HttpClient& hc,
                   Clock::time_point until) {
  const std::string nonce = randomHex(4);
  auto want = probeAnswer(s.key, nonce);
  if (!want) return false;
  platform::HttpRequest req;
  req.url = "http://" + s.server->addr + "/";
  req.headers = {{"X-Wendlo-Probe", nonce}};
  auto resp = hc.send(ctx.scopedDeadline(std::min(until, Clock::now() + probeTimeout)), req, 1024);
  return resp && resp->status == 204 && resp->header("X-Wendlo-Probe") == *want;
}

// Waits until the server answers as ours, for at most `limit`; kills it otherwise.
Result<> awaitReady(const Context& ctx, const Spawned& s, platform::HttpClient& hc,
                    std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  const auto& cmd = s.server->cmd;
  for (;;) {
    if (platform::tcpConnects("127.0.0.1", s.port, connectTimeout) &&
        answersAsOurs(ctx, s, hc, until))
      return {};
    if (cmd->exited() || ctx.canceled() || Clock::now() >= until) break;
    // Sleeps until the next try, or less when the server exits meanwhile.
    (void)cmd->wait(ctx.scopedDeadline(std::min(until, Clock::now() + retryDelay)));
  }
  cmd->kill();
  return fail(Error(fmt::format("php upstream did not start on {}", s.server->addr)));
}

}  // namespace

Runtime::Runtime(std::string bin, std::string version, Context ctx, std::function<void()> cancel,
                 std::shared_ptr<Launch> launch, std::shared_ptr<platform::HttpClient> hc,
                 Supervision sup, int servers)
    : Bin(std::move(bin)),
      Version(std::move(version)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      launch_(std::move(launch)),
      hc_(std::move(hc)),
      sup_(sup) {
  for (int i = 0; i < servers; ++i) members_.push_back(std::make_unique<Member>());
}

Runtime::~Runtime() {
  Stop();
  // The supervisors are joined as the members go; with the token cancelled they end at once.
}

void Runtime::Stop() {
  // Under the lock, so that a restart that is just becoming ready cannot count itself again.
  std::lock_guard lock(mu_);
  for (auto& m : members_) m->ready = false;
  readyCount_ = 0;
  cancel_();
}

std::vector<Runtime::ServerView> Runtime::servers() const {
  std::lock_guard lock(mu_);
  std::vector<ServerView> out;
  out.reserve(members_.size());
  for (const auto& m : members_) {
    out.push_back(m->cur ? ServerView{m->cur->addr, m->ready.load(), m->cur->cmd} : ServerView{});
  }
  return out;
}

std::string Runtime::Addr() const {
  std::vector<std::string> ready;
  for (const auto& s : servers()) {
    if (s.ready) ready.push_back(s.addr);
  }
  return joinAddrs(ready);
}

std::pair<Runtime::Member*, std::shared_ptr<Runtime::Server>> Runtime::pick() const {
  // Starting each search one member further on spreads requests that find the pool idle.
  const std::size_t n = members_.size();
  const std::size_t first = next_.fetch_add(1, std::memory_order_relaxed) % n;
  Member* best = nullptr;
  int bestLoad = 0;
  for (std::size_t k = 0; k < n; ++k) {
    Member& m = *members_[(first + k) % n];
    if (!m.ready) continue;
    int load = m.inFlight.load();
    if (!best || load < bestLoad) {
      best = &m;
      bestLoad = load;
    }
  }
  if (!best) return {};
  // Counted before the request is sent, so that requests arriving together spread out.
  best->inFlight.fetch_add(1);
  std::lock_guard lock(mu_);
  return {best, best->cur};
}

bool Runtime::servesAs(std::string_view addr) const {
  std::lock_guard lock(mu_);
  return std::any_of(members_.begin(), members_.end(),
                     [&](const auto& m) { return m->cur && m->cur->addr == addr; });
}

bool Runtime::change(Member& m, std::shared_ptr<Server> up, const std::string& event) {
  std::lock_guard order(logMu_);
  const bool nowReady = up != nullptr;
  int ready = 0;
  {
    std::lock_guard lock(mu_);
    // Once stopped, a new server dies with the token, and nothing more is told; a server that
    // ended is counted out all the same (the token may have been cancelled without Stop).
    if (nowReady && ctx_.canceled()) return false;
    if (up) m.cur = std::move(up);
    if (m.ready.exchange(nowReady) != nowReady) readyCount_ += nowReady ? 1 : -1;
    if (ctx_.canceled()) return false;
    ready = readyCount_;
  }
  log::line(event);
  log::line(poolState(ready, members_.size()));
  return true;
}

void Runtime::supervise(Member& m, std::shared_ptr<Server> server) {
  auto backoff = sup_.backoffStart;
  auto since = Clock::now();
  for (;;) {
    if (server) {
      auto code = server->cmd->wait(Context::background());
      if (Clock::now() - since >= sup_.healthyAfter) backoff = sup_.backoffStart;
      if (!change(m, nullptr,
                  fmt::format("php: upstream on {} exited ({}); restarting in {}", server->addr,
                              exitText(code), durationText(backoff))))
        return;
    }
    for (;;) {
      if (!sleepCtx(ctx_, backoff)) return;
      backoff = std::min(backoff * 2, sup_.backoffMax);
      auto spawned = spawnServer(ctx_, *launch_);
      Result<> ready =
          spawned ? awaitReady(ctx_, *spawned, *hc_, sup_.readyLimit) : fail(spawned.error());
      if (ctx_.canceled()) return;
      if (ready) {
        server = spawned->server;
        if (!change(m, server, fmt::format("php: upstream restarted on {}", server->addr))) return;
        since = Clock::now();
        break;
      }
      log::printf("php: upstream restart failed: {} (retry in {})", ready.error(),
                  durationText(backoff));
    }
  }
}

Result<std::shared_ptr<Runtime>> Start(const Context& parent, const std::string& bin,
                                       const std::string& root, const std::string& cfgDir,
                                       bool extendedBlock, const Supervision& sup) {
  std::error_code ec;
  fs::create_directories(fsPath(cfgDir), ec);
  if (ec) return fail(platform::osError("mkdir " + cfgDir, ec));
  std::string routerPath = pathString(fsPath(cfgDir) / "php-router.php");
  // Replaced as a whole: a server still reading the old file never sees half of the new one.
  if (auto w = platform::replaceFile(routerPath, routerScript(), {.mode = 0644}); !w) {
    return fail(w.error());
  }

  const Shape shape = shapeForSystem();
  auto ports = pickPorts(shape.servers);
  if (!ports) return fail(ports.error());
  auto [child, cancel] = parent.withCancel();
  auto launch = std::make_shared<Runtime::Launch>(
      Runtime::Launch{bin, root, routerPath, extendedBlock, shape.workers});
  std::vector<Spawned> spawned;
  for (auto port : *ports) {
    auto s = spawnServer(child, *launch, port);
    if (!s) {
      cancel();
      return fail(s.error());
    }
    spawned.push_back(std::move(*s));
  }

  std::string version = Version(child, bin);
  platform::HttpClientOptions hopts;
  hopts.timeout = proxyTimeout;
  hopts.followRedirects = false;  // Handle follows only redirects that stay on this upstream
  std::shared_ptr<Runtime> rt(new Runtime(bin, std::move(version), child, cancel, launch,
                                          platform::HttpClient::create(hopts), sup, shape.servers));
  // The servers start side by side, so they are waited for side by side.
  std::vector<Result<>> up(spawned.size());
  {
    std::vector<std::jthread> waits;
    for (std::size_t i = 0; i < spawned.size(); ++i) {
      waits.emplace_back(
          [&, i] { up[i] = awaitReady(child, spawned[i], *rt->hc_, sup.readyLimit); });
    }
  }
  auto ok = [](const Result<>& r) { return r.has_value(); };
  if (std::none_of(up.begin(), up.end(), ok)) {
    rt->Stop();
    std::vector<std::string> addrs;
    addrs.reserve(spawned.size());
    for (const auto& s : spawned) addrs.push_back(s.server->addr);
    return fail(Error(fmt::format("php upstream did not start on {}", joinAddrs(addrs))));
  }
  {
    std::lock_guard lock(rt->mu_);
    for (std::size_t i = 0; i < spawned.size(); ++i) {
      rt->members_[i]->cur = spawned[i].server;
      rt->members_[i]->ready = ok(up[i]);
    }
    rt->readyCount_ = static_cast<int>(std::count_if(up.begin(), up.end(), ok));
  }
  for (std::size_t i = 0; i < spawned.size(); ++i) {
    if (!ok(up[i])) {
      log::printf("php: upstream on {} did not start (retry in {})", spawned[i].server->addr,
                  durationText(sup.backoffStart));
    }
  }
  log::line(poolState(rt->readyCount_, spawned.size()));
  for (std::size_t i = 0; i < spawned.size(); ++i) {
    rt->supervisors_.emplace_back(
        [self = rt.get(), &m = *rt->members_[i], first = ok(up[i]) ? spawned[i].server : nullptr] {
          self->supervise(m, first);
        });
  }
  return rt;
}

}  // namespace wendlo::php
