// The POSIX process backend: a child is forked by one long-lived thread and becomes the program
// (process_start_posix.cpp), or, when contained, a watchdog leads it in a process group of its own
// (process_watchdog_posix.cpp); this file starts, waits for, interrupts and kills them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/base/handle.hpp"
#include "platform/base/os_error.hpp"
#include "platform/process/process.hpp"
#include "platform/process/process_internal.hpp"
#include "platform/process/process_posix.hpp"
#include "util/strings.hpp"

extern char** environ;

namespace wendlo::platform {

namespace {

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
    env.push_back(name);
    env.back().append("=").append(value);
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

}  // namespace

struct ProcState final : detail::ChildState {
  UniqueFd ctl;  // a contained unit's end of the watchdog's control socket
  bool exited = false;
  int code = 0;

  void kill() override {
    std::lock_guard lock(mu);
    // Until it is collected, `pid` (the child, or the watchdog that leads a contained unit and
    // whose id is the group's) cannot be handed to another process; afterwards it may name a
    // stranger and its group. A collected watchdog has left no process of its unit behind.
    if (!collected) {
      if (contain) ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }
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
  argStore.reserve(spec.args.size() + 1);
  argStore.push_back(spec.program);
  for (const auto& a : spec.args) argStore.push_back(a);
  std::vector<char*> argv;
  argv.reserve(argStore.size() + 1);
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = buildEnv(spec);
  std::vector<char*> envp;
  envp.reserve(envStore.size() + 1);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  UniqueFd nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!nullFd) return fail(osError("open /dev/null", errno));
  UniqueFd inFile, logFile;
  if (!spec.stdinFile.empty()) {
    inFile.reset(::open(spec.stdinFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!inFile) return fail(osError("open " + spec.stdinFile, errno));
  }
  if (spec.inheritStdio) {
    // Copies, so the child's redirection does not depend on what this program does with 1 and 2.
    logFile.reset(::fcntl(2, F_DUPFD_CLOEXEC, 3));
    if (!logFile) return fail(osError("dup stderr", errno));
  } else if (!spec.outputFile.empty()) {
    logFile.reset(::open(spec.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!logFile) return fail(osError("open " + spec.outputFile, errno));
  }
  UniqueFd stdoutCopy;
  if (spec.inheritStdio && !spec.captureOutput) {
    stdoutCopy.reset(::fcntl(1, F_DUPFD_CLOEXEC, 3));
    if (!stdoutCopy) return fail(osError("dup stdout", errno));
  }
  UniqueFd outRead, outWrite;
  if (spec.captureOutput) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(osError("pipe", errno));
    outRead.reset(p[0]);
    outWrite.reset(p[1]);
  }
  int ep[2];
  if (::pipe2(ep, O_CLOEXEC) != 0) return fail(osError("pipe", errno));
  UniqueFd errRead(ep[0]), errWrite(ep[1]);

  UniqueFd ctlOurs, ctlTheirs;
  if (spec.contain) {
    int sp[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
      return fail(osError("socketpair", errno));
    }
    ctlOurs.reset(sp[0]);
    ctlTheirs.reset(sp[1]);
  }

  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  const int outFd = spec.captureOutput ? outWrite.get() : stdoutCopy.get();
  pid_t self = ::getpid();
  auto forked = Spawner::get().run([&]() -> std::pair<pid_t, int> {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (spec.contain) {
        detail::watchdogMain(path.c_str(), argv.data(), envp.data(), dir, self, ctlTheirs.get(),
                             nullFd.get(), inFile.get(), outFd, logFile.get(), errWrite.get());
      }
      detail::childMain(path.c_str(), argv.data(), envp.data(), dir, 0, nullFd.get(), inFile.get(),
                        outFd, logFile.get(), errWrite.get());
    }
    if (pid > 0 && spec.contain) ::setpgid(pid, pid);  // closes the race with the child's own call
    return {pid, pid < 0 ? errno : 0};
  });
  if (forked.first < 0) return fail(osError("fork", forked.second));
  pid_t pid = forked.first;
  errWrite.reset();
  outWrite.reset();
  ctlTheirs.reset();

  if (auto started = detail::awaitStart(errRead.get(), path, spec.dir); !started) {
    if (spec.contain) ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(started.error());
  }

  auto st = std::make_shared<ProcState>();
  st->pid = pid;
  st->contain = spec.contain;
  st->collected = false;
  st->ctl = std::move(ctlOurs);
  auto impl = std::make_shared<Impl>();
  impl->st = st;
  impl->collector = std::jthread([st] {
    if (st->contain) {
      // The watchdog reports the program's wait status, or the socket ends without one when the
      // unit was killed.
      int status = 0;
      size_t got = 0;
      while (got < sizeof status) {
        ssize_t r =
            ::read(st->ctl.get(), reinterpret_cast<char*>(&status) + got, sizeof status - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      std::lock_guard lock(st->mu);
      st->exited = true;
      st->code = got == sizeof status && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      st->cv.notify_all();
    }
    siginfo_t info{};
    // Wait without collecting first, so that kill() never signals a recycled process id.
    while (::waitid(P_PID, static_cast<id_t>(st->pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(st->mu);
    // A watchdog ended from outside may leave processes of its unit behind. They are ended now,
    // while its id still names their group and no other; this is the last moment that holds.
    if (st->contain) ::kill(-st->pid, SIGKILL);
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(st->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    st->collected = true;
    if (!st->exited) {
      st->exited = true;
      st->code = r == st->pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    st->cv.notify_all();
  });
  if (spec.captureOutput) {
    int fd = outRead.release();
    detail::readOutput(
        *impl,
        [fd](char* buf, std::size_t n) -> std::ptrdiff_t {
          for (;;) {
            ssize_t r = ::read(fd, buf, n);
            if (r < 0 && errno == EINTR) continue;
            return r;
          }
        },
        [fd] { ::close(fd); });
  }
  detail::killOnCancel(*impl, spec.killOn);
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

namespace {

ProcState& state(const std::shared_ptr<Process::Impl>& impl) {
  return static_cast<ProcState&>(*impl->st);
}

}  // namespace

void Process::interrupt() {
  auto& st = state(impl_);
  std::lock_guard lock(st.mu);
  if (st.exited) return;
  if (st.contain) {
    // The watchdog passes it on: it alone knows whether the program's id is still its own.
    char b = 'i';
    (void)detail::sendNoSignal(st.ctl.get(), &b, 1);
  } else {
    // The child is collected under this lock, so its id cannot have been recycled yet.
    ::kill(st.pid, SIGINT);
  }
}

Result<int> Process::wait(const Context& ctx) {
  auto& st = state(impl_);
  std::unique_lock lock(st.mu);
  if (!waitCtx(ctx, st.cv, lock, std::nullopt, [&] { return st.exited; })) {
    auto err = ctx.err();
    return fail(err ? canceledError() : err.error());
  }
  return st.code;
}

bool Process::exited() const {
  auto& st = state(impl_);
  std::lock_guard lock(st.mu);
  return st.exited;
}

namespace {

// Whether a process of group `pgid` is alive (not a zombie). Without /proc, a zombie counts.
bool groupAlive(pid_t pgid) {
  UniqueDir d(::opendir("/proc"));
  if (!d) return ::kill(-pgid, 0) == 0;
  bool alive = false;
  while (dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string statPath = std::string("/proc/") + e->d_name + "/stat";
    UniqueFd fd(::open(statPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    char buf[512];
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    fd.reset();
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
  return alive;
}

}  // namespace

bool Process::unitRunning() const {
  auto& st = state(impl_);
  std::lock_guard lock(st.mu);
  // A collected watchdog has outlived its whole unit, and its id may name another group by now.
  if (st.contain) return !st.collected && groupAlive(st.pid);
  return !st.exited;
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
