#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/process.hpp"
#include "util/strings.hpp"

extern char** environ;

namespace wendlo::platform {

namespace {

Error sysError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)),
               err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io, err);
}

// A file descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  int release() { return std::exchange(fd, -1); }
};

// Every child is forked by this one thread, which lives as long as the program: PR_SET_PDEATHSIG
// fires when the forking thread ends, and a request thread may end long before its child should.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = new Spawner();  // never destroyed: the thread must outlive every caller
    return *s;
  }
  template <class F>
  auto run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return fut.get();
  }

 private:
  Spawner() {
    thread_ = std::jthread([this] {
      // Signals meant for the program go to its other threads; children reset their mask anyway.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::jthread thread_;
};

std::string envName(std::string_view entry) {
  auto eq = entry.find('=');
  return std::string(eq == std::string_view::npos ? entry : entry.substr(0, eq));
}

std::vector<std::string> buildEnv(const ProcessSpec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : spec.setEnv) {
    std::erase_if(env, [&](const std::string& x) { return envName(x) == name; });
    env.push_back(name + "=" + value);
  }
  for (const auto& name : spec.unsetEnv) {
    std::erase_if(env, [&](const std::string& x) { return envName(x) == name; });
  }
  return env;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Writes all of buf; for the child between fork and exec (async-signal-safe).
void writeAll(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void closeFrom(int lo, int hi) {  // [lo, hi]
  if (lo > hi) return;
#if defined(SYS_close_range)
  if (::syscall(SYS_close_range, static_cast<unsigned>(lo), static_cast<unsigned>(hi), 0) == 0) {
    return;
  }
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = lo; fd <= hi && fd < max; ++fd) ::close(fd);
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void childMain(const char* path, char* const* argv, char* const* envp, const char* dir,
                            bool contain, pid_t parent, int nullFd, int inFd, int outFd, int logFd,
                            int errFd) {
  auto die = [errFd](int stage) {
    int err[2] = {stage, errno};
    writeAll(errFd, err, sizeof err);
    ::_exit(127);
  };
  if (contain) {
    if (::setpgid(0, 0) != 0) die(1);
#if defined(__linux__)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the line above took effect.
    if (::getppid() != parent) ::_exit(127);
#else
    (void)parent;
#endif
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  int out = outFd >= 0 ? outFd : (logFd >= 0 ? logFd : nullFd);
  if (::dup2(inFd >= 0 ? inFd : nullFd, 0) < 0 || ::dup2(out, 1) < 0 ||
      ::dup2(logFd >= 0 ? logFd : nullFd, 2) < 0) {
    die(2);
  }
  // Descriptors of this program that lack close-on-exec (listening sockets among them) must not
  // leak into the child; the error pipe stays until exec closes it.
  closeFrom(3, errFd - 1);
  closeFrom(errFd + 1, 0x7fffffff);
  if (dir && ::chdir(dir) != 0) die(3);
  ::execve(path, argv, envp);
  die(4);
  ::_exit(127);
}

}  // namespace

struct ProcState {
  pid_t pid = -1;
  bool contain = true;
  std::mutex mu;
  std::condition_variable_any cv;
  bool exited = false;
  int code = 0;
  bool captured = false;
  bool outDone = true;
  std::string out;

  void kill() {
    std::lock_guard lock(mu);
    if (contain) ::kill(-pid, SIGKILL);
    if (!exited) ::kill(pid, SIGKILL);
  }
};

struct Process::Impl {
  std::shared_ptr<ProcState> st;
  std::jthread reaper;
  std::jthread reader;
  // The context is kept too: a derived context passes its parent's cancellation on only while
  // it lives.
  std::optional<Context> boundCtx;
  std::unique_ptr<Context::CancelCallback> bound;
};

Result<std::unique_ptr<Process>> Process::start(const ProcessSpec& spec) {
  std::string path = spec.program;
  if (path.empty()) return fail(Error("start process: empty program name", ErrorKind::NotFound));
  if (path.find('/') == std::string::npos) {
    auto found = lookPath(path);
    if (!found) return fail(Error::wrap("start " + spec.program, found.error()));
    path = *found;
  }

  std::vector<std::string> argStore;
  argStore.push_back(spec.program);
  for (const auto& a : spec.args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = buildEnv(spec);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fd nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (nullFd.fd < 0) return fail(sysError("open /dev/null", errno));
  Fd inFile, logFile;
  if (!spec.stdinFile.empty()) {
    inFile.reset(::open(spec.stdinFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (inFile.fd < 0) return fail(sysError("open " + spec.stdinFile, errno));
  }
  if (!spec.outputFile.empty()) {
    logFile.reset(::open(spec.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (logFile.fd < 0) return fail(sysError("open " + spec.outputFile, errno));
  }
  Fd outRead, outWrite;
  if (spec.captureOutput) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));
    outRead.reset(p[0]);
    outWrite.reset(p[1]);
  }
  int ep[2];
  if (::pipe2(ep, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));
  Fd errRead(ep[0]), errWrite(ep[1]);

  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  pid_t self = ::getpid();
  auto forked = Spawner::get().run([&]() -> std::pair<pid_t, int> {
    pid_t pid = ::fork();
    if (pid == 0) {
      childMain(path.c_str(), argv.data(), envp.data(), dir, spec.contain, self, nullFd.fd,
                inFile.fd, outWrite.fd, logFile.fd, errWrite.fd);
    }
    if (pid > 0 && spec.contain) ::setpgid(pid, pid);  // closes the race with the child's own call
    return {pid, pid < 0 ? errno : 0};
  });
  if (forked.first < 0) return fail(sysError("fork", forked.second));
  pid_t pid = forked.first;
  errWrite.reset();
  outWrite.reset();

  int report[2] = {0, 0};
  size_t got = 0;
  while (got < sizeof report) {
    ssize_t r = ::read(errRead.fd, reinterpret_cast<char*>(report) + got, sizeof report - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    static constexpr const char* stages[] = {"start", "setpgid", "redirect", "chdir", "exec"};
    int stage = report[0] >= 0 && report[0] <= 4 ? report[0] : 0;
    std::string what = fmt::format("{} {}", stages[stage], stage == 3 ? spec.dir : path);
    return fail(sysError(what, report[1]));
  }

  auto st = std::make_shared<ProcState>();
  st->pid = pid;
  st->contain = spec.contain;
  auto impl = std::make_shared<Impl>();
  impl->st = st;
  impl->reaper = std::jthread([st] {
    siginfo_t info{};
    // Wait without collecting first, so kill() never signals a recycled process id.
    while (::waitid(P_PID, static_cast<id_t>(st->pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(st->mu);
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(st->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    st->exited = true;
    st->code = r == st->pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    st->cv.notify_all();
  });
  if (spec.captureOutput) {
    st->captured = true;
    st->outDone = false;
    int fd = outRead.release();
    impl->reader = std::jthread([st, fd] {
      char buf[16384];
      std::string data;
      for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        data.append(buf, static_cast<size_t>(r));
      }
      ::close(fd);
      std::lock_guard lock(st->mu);
      st->out = std::move(data);
      st->outDone = true;
      st->cv.notify_all();
    });
  }
  if (spec.killOn) {
    impl->boundCtx = spec.killOn;
    impl->bound = spec.killOn->onCancel([st] { st->kill(); });
  }
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

Process::~Process() {
  impl_->bound.reset();
  if (impl_->st->contain) impl_->st->kill();
  bool exited, outDone;
  {
    std::lock_guard lock(impl_->st->mu);
    exited = impl_->st->exited;
    outDone = impl_->st->outDone;
  }
  // A thread still blocked on a running child keeps the shared state alive by itself.
  if (impl_->reaper.joinable()) exited ? impl_->reaper.join() : impl_->reaper.detach();
  if (impl_->reader.joinable()) outDone ? impl_->reader.join() : impl_->reader.detach();
}

int Process::pid() const {
  return impl_->st->pid;
}

void Process::kill() {
  impl_->st->kill();
}

void Process::interrupt() {
  auto& st = *impl_->st;
  std::lock_guard lock(st.mu);
  // The reaper collects the child under this lock, so the id cannot have been recycled yet.
  if (!st.exited) ::kill(st.pid, SIGINT);
}

Result<int> Process::wait(const Context& ctx) {
  auto& st = *impl_->st;
  std::unique_lock lock(st.mu);
  if (!waitCtx(ctx, st.cv, lock, std::nullopt, [&] { return st.exited; })) {
    auto err = ctx.err();
    return fail(err ? canceledError() : err.error());
  }
  return st.code;
}

bool Process::exited() const {
  std::lock_guard lock(impl_->st->mu);
  return impl_->st->exited;
}

namespace {

// Whether a process of group `pgid` is alive (not a zombie). Without /proc, a zombie counts.
bool groupAlive(pid_t pgid) {
  DIR* d = ::opendir("/proc");
  if (!d) return ::kill(-pgid, 0) == 0;
  bool alive = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string statPath = std::string("/proc/") + e->d_name + "/stat";
    int fd = ::open(statPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    // "pid (comm) state ppid pgrp ..."; comm may hold spaces and parentheses.
    const char* close = std::strrchr(buf, ')');
    if (!close) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(d);
  return alive;
}

}  // namespace

bool Process::unitRunning() const {
  auto& st = *impl_->st;
  if (st.contain) return groupAlive(st.pid);
  std::lock_guard lock(st.mu);
  return !st.exited;
}

Result<std::string> Process::output(const Context& ctx) {
  auto& st = *impl_->st;
  std::unique_lock lock(st.mu);
  if (!waitCtx(ctx, st.cv, lock, std::nullopt, [&] { return st.outDone; })) {
    auto err = ctx.err();
    return fail(err ? canceledError() : err.error());
  }
  return st.out;
}

std::string_view executableSuffix() {
  return "";
}

Result<std::string> lookPath(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n)) return n;
    return fail(
        Error(fmt::format("exec: {}: executable file not found", quote(n)), ErrorKind::NotFound));
  }
  if (!n.empty()) {
    const char* path = std::getenv("PATH");
    for (auto dir : split(path ? path : "", ':')) {
      // An empty or relative entry would find programs in the current folder.
      if (dir.empty() || dir.front() != '/') continue;
      std::string candidate = std::string(dir) + (dir.back() == '/' ? "" : "/") + n;
      if (isExecutableFile(candidate)) return candidate;
    }
  }
  return fail(Error(fmt::format("exec: {}: executable file not found in $PATH", quote(n)),
                    ErrorKind::NotFound));
}

}  // namespace wendlo::platform
