#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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

#include "platform/handle.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/process_internal.hpp"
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

// Runs in the child between fork and exec: only async-signal-safe calls. `newGroup` makes the
// child lead a process group of its own; a `deathParent` other than 0 ties the child's life to that
// parent with PR_SET_PDEATHSIG (Linux).
[[noreturn]] void childMain(const char* path, char* const* argv, char* const* envp, const char* dir,
                            bool newGroup, pid_t deathParent, int nullFd, int inFd, int outFd,
                            int logFd, int errFd) {
  auto die = [errFd](int stage) {
    int err[2] = {stage, errno};
    writeAll(errFd, err, sizeof err);
    ::_exit(127);
  };
  if (newGroup && ::setpgid(0, 0) != 0) die(1);
#if defined(__linux__)
  if (deathParent != 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the line above took effect.
    if (::getppid() != deathParent) ::_exit(127);
  }
#else
  (void)deathParent;
#endif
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

// The stages a start can fail at, as reported through the error pipe.
constexpr const char* kStages[] = {"start", "setpgid", "redirect", "chdir", "exec", "fork"};

// Sends without raising SIGPIPE when the other end is gone.
ssize_t sendNoSignal(int fd, const void* buf, size_t n) {
#if defined(MSG_NOSIGNAL)
  return ::send(fd, buf, n, MSG_NOSIGNAL);
#else
  return ::send(fd, buf, n, 0);
#endif
}

// The watchdog's self-pipe, written by its SIGCHLD handler. The watchdog is a process of its own,
// so this global is never shared with anything else.
int gWakeFd = -1;

void onChildSignal(int) {
  int saved = errno;
  char b = 0;
  (void)!::write(gWakeFd, &b, 1);
  errno = saved;
}

// Ends the watchdog's whole group, the watchdog itself included.
void onOwnerGone(int) {
  ::kill(0, SIGKILL);
}

// Closes every descriptor except those in keep.
void closeExcept(const int* keep, int n) {
  int sorted[4];
  for (int i = 0; i < n; ++i) {
    int v = keep[i], j = i;
    for (; j > 0 && sorted[j - 1] > v; --j) sorted[j] = sorted[j - 1];
    sorted[j] = v;
  }
  int lo = 0;
  for (int i = 0; i < n; ++i) {
    closeFrom(lo, sorted[i] - 1);
    lo = sorted[i] + 1;
  }
  closeFrom(lo, 0x7fffffff);
}

// The leader of a contained unit: a forked copy of this program that never execs and makes only
// async-signal-safe calls. It leads the unit's process group, runs the program as its own child
// in that group and watches two things:
//   - `ctl`, its end of a socket pair whose other end only this program holds (close-on-exec, and
//     closed by every forked child before anything else runs). End of file there means this
//     program is gone, however it ended, and the watchdog kills the whole group. A byte 'i' from
//     this program asks it to pass SIGINT on to the program it runs.
//   - its children. It sends the program's wait status over `ctl` once the program has ended. On
//     Linux it is a child subreaper, so processes the program started and left behind become its
//     children, and it keeps watching until none is left; then it ends itself.
// As an extra guard, PR_SET_PDEATHSIG (caught, not fatal) also makes it kill the group.
[[noreturn]] void watchdogMain(const char* path, char* const* argv, char* const* envp,
                               const char* dir, pid_t parent, int ctl, int nullFd, int inFd,
                               int outFd, int logFd, int errFd) {
  auto die = [errFd](int stage) {
    int err[2] = {stage, errno};
    writeAll(errFd, err, sizeof err);
    ::_exit(127);
  };
  // The group comes first: the handlers below kill group 0, which must be our own by then.
  if (::setpgid(0, 0) != 0) die(1);
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &sa, nullptr);
  }
  sa.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &sa, nullptr);
  sigfillset(&sa.sa_mask);
  sa.sa_handler = onOwnerGone;
  ::sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = onChildSignal;
  sa.sa_flags = SA_NOCLDSTOP;
  ::sigaction(SIGCHLD, &sa, nullptr);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) die(0);
  gWakeFd = wake[1];
#if defined(__linux__)
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#else
  (void)parent;
#endif
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  pid_t self = ::getpid();
  pid_t child = ::fork();
  if (child < 0) die(5);
  if (child == 0) {
    childMain(path, argv, envp, dir, false, self, nullFd, inFd, outFd, logFd, errFd);
  }
  // From here on only the control socket and the self-pipe stay open: the error pipe must reach
  // end of file once the program has started, and the program's output belongs to it alone.
  int keep[3] = {ctl, wake[0], wake[1]};
  closeExcept(keep, 3);

  bool childDone = false;
  for (;;) {
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(-1, &status, WNOHANG);
      if (r > 0) {
        if (r == child) {
          childDone = true;
          const char* p = reinterpret_cast<const char*>(&status);
          size_t left = sizeof status;
          while (left > 0) {
            ssize_t w = sendNoSignal(ctl, p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            p += w;
            left -= static_cast<size_t>(w);
          }
        }
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == ECHILD && childDone) ::_exit(0);  // nothing of the unit is left
      break;
    }
    struct pollfd fds[2] = {{ctl, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR: a child changed state
    if (fds[1].revents != 0) {
      char buf[64];
      while (::read(wake[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[0].revents != 0) {
      char buf[64];
      ssize_t r = ::recv(ctl, buf, sizeof buf, 0);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) onOwnerGone(0);
      for (ssize_t i = 0; i < r; ++i) {
        if (buf[i] == 'i' && !childDone) ::kill(child, SIGINT);
      }
    }
  }
}

}  // namespace

struct ProcState final : detail::ChildState {
  int ctl = -1;  // a contained unit's end of the watchdog's control socket
  bool exited = false;
  int code = 0;

  ~ProcState() override {
    if (ctl >= 0) ::close(ctl);
  }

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
  argStore.push_back(spec.program);
  for (const auto& a : spec.args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = buildEnv(spec);
  std::vector<char*> envp;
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
        watchdogMain(path.c_str(), argv.data(), envp.data(), dir, self, ctlTheirs.get(),
                     nullFd.get(), inFile.get(), outFd, logFile.get(), errWrite.get());
      }
      childMain(path.c_str(), argv.data(), envp.data(), dir, false, 0, nullFd.get(), inFile.get(),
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

  // End of file on the error pipe means the program runs: exec closed the pipe in the program
  // and a watchdog closes its copy right after starting the program.
  int report[2] = {0, 0};
  size_t got = 0;
  while (got < sizeof report) {
    ssize_t r = ::read(errRead.get(), reinterpret_cast<char*>(report) + got, sizeof report - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got > 0) {
    if (spec.contain) ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    constexpr int last = static_cast<int>(std::size(kStages)) - 1;
    int stage = report[0] >= 0 && report[0] <= last ? report[0] : 0;
    std::string what = fmt::format("{} {}", kStages[stage], stage == 3 ? spec.dir : path);
    return fail(osError(what, report[1]));
  }

  auto st = std::make_shared<ProcState>();
  st->pid = pid;
  st->contain = spec.contain;
  st->collected = false;
  st->ctl = ctlOurs.release();
  auto impl = std::make_shared<Impl>();
  impl->st = st;
  impl->collector = std::jthread([st] {
    if (st->contain) {
      // The watchdog reports the program's wait status, or the socket ends without one when the
      // unit was killed.
      int status = 0;
      size_t got = 0;
      while (got < sizeof status) {
        ssize_t r = ::read(st->ctl, reinterpret_cast<char*>(&status) + got, sizeof status - got);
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
    (void)sendNoSignal(st.ctl, &b, 1);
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
