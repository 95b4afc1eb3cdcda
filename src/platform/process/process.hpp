// Child processes: start a program with an argument vector (never through a shell), wait for it
// with a Context, read its exit status, capture its standard output, and kill it.
//
// A "contained" child runs as one unit together with everything it starts: on POSIX it leads its
// own process group, on Windows it runs inside a job object. kill() then ends the whole unit, which
// matters for servers that fork workers (a worker would otherwise keep serving after its parent
// died). The unit also ends when its Process object is destroyed, and when this program dies:
//   - Windows: the job is created with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, so the system ends every
//     process in it when the last handle to the job closes, however this program ends.
//   - POSIX: the group is led by a small watchdog, a forked copy of this program that runs the
//     program as its own child. It holds one end of a socket whose other end only this program
//     holds, and kills the whole group once that end closes, which happens however this program
//     ends (kill -9 included). On Linux it also collects what the program leaves behind (it is a
//     child subreaper), so it keeps watching as long as any process of the unit runs, and it is
//     started with PR_SET_PDEATHSIG as a further guard; each child is forked by one long-lived
//     internal thread, as that signal fires when the forking *thread* ends. A process of the group
//     that moves itself into another group or session escapes the group kill.
// A non-contained child is independent: kill() ends only it, and it outlives its Process object
// and this program (for handing things over to other programs, such as a browser).
//
// Standard input and standard error of the child are connected to the null device; standard output
// is too unless it is captured.
//
// Thread safety: every member of Process may be called from any thread, also at the same time
// (wait on one thread while another calls kill). lookPath and runCapture keep no state.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace wendlo::platform {

struct ProcessSpec {
  // The executable. A name without a directory separator is looked up with lookPath.
  std::string program;
  // The arguments after the program's own name (argv[1..]); passed as they are, never through a
  // shell. On Windows they are quoted into one command line by the usual C runtime rules.
  std::vector<std::string> args;
  // The child's environment is this program's own, then each entry here set in order, replacing an
  // inherited entry of the same name (compared without regard to case on Windows); then each name
  // in `unsetEnv` removed.
  std::vector<std::pair<std::string, std::string>> setEnv;
  std::vector<std::string> unsetEnv;
  // The working folder; empty means this program's own.
  std::string dir;
  // Windows: start with the main window hidden (STARTF_USESHOWWINDOW, SW_HIDE) and without a
  // console (CREATE_NO_WINDOW). No effect elsewhere.
  bool hideWindow = false;
  // Run the child as one unit with everything it starts (see above).
  bool contain = true;
  // Keep the child's standard output for output(); otherwise it goes to the null device.
  bool captureOutput = false;
  // Standard input read from this file instead of the null device (empty: null device).
  std::string stdinFile;
  // Standard output (unless captured) and standard error written to this file, created or
  // truncated (empty: null device).
  std::string outputFile;
  // Standard output (unless captured) and standard error go where this program's own go (used when
  // a program hands over to its successor); outputFile is then ignored.
  bool inheritStdio = false;
  // Allow interrupt(): on Windows the child starts in a process group of its own so that a
  // console break event can be sent to it alone.
  bool interruptible = false;
  // When set, cancelling this context kills the child (the whole unit when contained).
  std::optional<Context> killOn;
};

class Process {
 public:
  // Starts the child. Fails when the program cannot be found or started (on POSIX also when exec
  // fails: the error is reported here, not as an exit status).
  static Result<std::unique_ptr<Process>> start(const ProcessSpec& spec);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills a contained unit and collects its status; an independent child is left running.
  ~Process();

  // The child's process id. On POSIX, when contained: the id of the unit's process group, which is
  // that of its watchdog rather than of the program itself.
  int pid() const;

  // Ends the child, or the whole unit when contained. Does not wait. Safe to call repeatedly and
  // after the child has ended.
  void kill();

  // Asks the child to stop as an interrupt from the keyboard would: SIGINT on POSIX, a console
  // break event on Windows (needs `interruptible`). Does nothing once the child has ended.
  void interrupt();

  // Waits until the child has ended and returns its exit code; a child ended by a signal gives -1.
  // Returns an error of kind Canceled or Deadline when ctx ends first (the child keeps running).
  Result<int> wait(const Context& ctx);

  // True once the child itself has ended (its status is known).
  bool exited() const;

  // True while the child or, when contained, any process of its unit still runs. Processes that
  // have ended but were not yet collected by their parent do not count.
  bool unitRunning() const;

  // The captured standard output. Waits (bounded by ctx) until the output is closed, which happens
  // when the child and every process that inherited it have ended. Empty when not captured.
  Result<std::string> output(const Context& ctx);

  struct Impl;

 private:
  explicit Process(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The full path of the program a bare command name stands for, found along the search path the way
// the platform resolves it: PATH (";"-separated on Windows, with each extension of PATHEXT tried in
// order, ".COM;.EXE;.BAT;.CMD" when unset), never the current folder, and no relative PATH entry.
// A name that holds a directory separator is checked as it is. Error of kind NotFound when nothing
// matches.
Result<std::string> lookPath(std::string_view name);

// The file-name suffix of executables: ".exe" on Windows, empty elsewhere.
std::string_view executableSuffix();

struct CaptureResult {
  int exitCode = 0;  // -1 when ended by a signal
  std::string output;
};

// Runs the program to its end and returns its exit code and standard output. `timeout` bounds the
// whole run (zero: none); when it or ctx ends first, the child (a contained unit) is killed and the
// error (kind Deadline or Canceled) returned. spec.captureOutput and spec.contain are forced on.
Result<CaptureResult> runCapture(const Context& ctx, ProcessSpec spec,
                                 std::chrono::milliseconds timeout);

}  // namespace wendlo::platform
