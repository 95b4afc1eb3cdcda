#include "php/php.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "util/asio.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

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
constexpr auto readyTimeout = std::chrono::seconds(3);
constexpr auto connectTimeout = std::chrono::milliseconds(150);
constexpr auto retryDelay = std::chrono::milliseconds(60);
constexpr auto proxyTimeout = std::chrono::seconds(60);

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

Error fsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return Error(fmt::format("{} {}: {}", op, path, ec.message()),
               ec == std::errc::no_such_file_or_directory ? ErrorKind::NotFound : ErrorKind::Io,
               ec.value());
}

// Replaces the file's contents as a whole: a server still reading the old file never sees half of
// the new one.
Result<> writeFileAtomic(const std::string& path, std::string_view data) {
  fs::path target = fsPath(path);
  fs::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out)
      return fail(
          Error(fmt::format("open {}: cannot create file", pathString(tmp)), ErrorKind::Io));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return fail(Error(fmt::format("write {}: write failed", pathString(tmp)), ErrorKind::Io));
    }
  }
  std::error_code ec;
  fs::permissions(tmp,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  ec);
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail(fsError("rename", path, ec));
  }
  return {};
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

// Tries one TCP connection to host:port on loopback.
bool canConnect(std::uint16_t port) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  bool ok = false;
  sock.async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                     [&](const boost::system::error_code& ec) { ok = !ec; });
  io.run_for(connectTimeout);
  if (!io.stopped()) {
    boost::system::error_code ignored;
    sock.close(ignored);
    io.restart();
    io.run();
  }
  boost::system::error_code ignored;
  sock.close(ignored);
  return ok;
}

Result<std::uint16_t> pickPort() {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io);
  boost::system::error_code ec;
  asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail(
        Error(fmt::format("listen tcp 127.0.0.1:0: {}", ec.message()), ErrorKind::Io, ec.value()));
  }
  std::uint16_t port = acc.local_endpoint(ec).port();
  if (ec) {
    return fail(
        Error(fmt::format("listen tcp 127.0.0.1:0: {}", ec.message()), ErrorKind::Io, ec.value()));
  }
  acc.close(ec);
  return port;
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

std::string routerScript() {
  std::string s(reinterpret_cast<const char*>(embedded::php_router_template),
                embedded::php_router_template_size);
  replaceAll(s, "/*BLOCKED_NAMES*/", phpList(serve::blockedNames));
  replaceAll(s, "/*BLOCKED_PREFIXES*/", phpList(serve::blockedPrefixes));
  replaceAll(s, "/*BLOCKED_SUFFIXES*/", phpList(serve::blockedSuffixes));
  replaceAll(s, "/*EXTENDED_SUFFIXES*/", phpList(serve::extendedSuffixes));
  replaceAll(s, "/*DYNAMIC_SUFFIXES*/", phpList(serve::dynamicSuffixes));
  return s;
}

Runtime::Runtime(std::string bin, std::string version, std::string addr,
                 std::function<void()> cancel, std::shared_ptr<platform::Process> cmd,
                 std::shared_ptr<platform::HttpClient> hc)
    : Bin(std::move(bin)),
      Version(std::move(version)),
      addr_(std::move(addr)),
      cancel_(std::move(cancel)),
      cmd_(std::move(cmd)),
      hc_(std::move(hc)) {}

Runtime::~Runtime() {
  ready_ = false;
  cancel_();
  // waiter_ is joined on destruction; the process was just killed, so that is quick.
}

void Runtime::Stop() {
  ready_ = false;
  cancel_();
}

Result<std::shared_ptr<Runtime>> Start(const Context& parent, const std::string& bin,
                                       const std::string& root, const std::string& cfgDir,
                                       bool extendedBlock) {
  std::error_code ec;
  fs::create_directories(fsPath(cfgDir), ec);
  if (ec) return fail(fsError("mkdir", cfgDir, ec));
  std::string routerPath = pathString(fsPath(cfgDir) / "php-router.php");
  if (auto w = writeFileAtomic(routerPath, routerScript()); !w) return fail(w.error());

  auto port = pickPort();
  if (!port) return fail(port.error());
  std::string addr = fmt::format("127.0.0.1:{}", *port);

  auto [child, cancel] = parent.withCancel();
  platform::ProcessSpec spec;
  spec.program = bin;
  spec.args = {"-S", addr, "-t", root, routerPath};
  spec.dir = root;
  if (extendedBlock) {
    spec.setEnv.emplace_back("WENDLO_EXT_BLOCK", "1");
  } else {
    // Only the project's own setting may turn extended blocking on.
    spec.unsetEnv.push_back("WENDLO_EXT_BLOCK");
  }
  spec.setEnv.emplace_back("PHP_CLI_SERVER_WORKERS", "4");
  spec.contain = true;
  spec.killOn = child;
  prepareProc(spec);
  auto proc = platform::Process::start(spec);
  if (!proc) {
    cancel();
    return fail(proc.error());
  }
  std::shared_ptr<platform::Process> cmd = std::move(*proc);

  std::string version = Version(child, bin);
  platform::HttpClientOptions hopts;
  hopts.timeout = proxyTimeout;
  hopts.followRedirects = false;  // Handle follows only redirects that stay on this upstream
  std::shared_ptr<Runtime> rt(
      new Runtime(bin, std::move(version), addr, cancel, cmd, platform::HttpClient::create(hopts)));

  auto until = Clock::now() + readyTimeout;
  for (;;) {
    if (canConnect(*port)) {
      rt->ready_ = true;
      break;
    }
    if (cmd->exited() || child.canceled() || Clock::now() >= until) break;
    // Sleeps until the next try, or less when the server exits meanwhile.
    auto [pause, done] = child.withDeadline(std::min(until, Clock::now() + retryDelay));
    (void)cmd->wait(pause);
    done();
  }
  if (!rt->ready_) {
    rt->Stop();
    return fail(Error(fmt::format("php upstream did not start on {}", addr)));
  }
  rt->waiter_ = std::jthread([cmd] { (void)cmd->wait(Context::background()); });
  return rt;
}

}  // namespace wendlo::php
