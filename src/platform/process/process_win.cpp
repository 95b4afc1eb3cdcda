#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/base/handle.hpp"
#include "platform/base/os_error.hpp"
#include "platform/base/wide.hpp"
#include "platform/process/process.hpp"
#include "platform/process/process_internal.hpp"
#include "util/strings.hpp"

namespace wendlo::platform {

namespace {

// One argument quoted for the C runtime's command-line parser: backslashes are literal unless they
// precede a double quote.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') {
      cmd.append(slashes * 2 + 1, L'\\');
    } else {
      cmd.append(slashes, L'\\');
    }
    slashes = 0;
    cmd += c;
  }
  cmd.append(slashes * 2, L'\\');
  cmd += L'"';
}

bool sameEnvName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring_view envName(std::wstring_view entry) {
  // Entries such as "=C:=C:\dir" begin with "="; their name runs to the second "=".
  auto eq = entry.find(L'=', 1);
  return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

std::wstring buildEnvBlock(const ProcessSpec& spec) {
  std::vector<std::wstring> env;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* p = block; *p; p += wcslen(p) + 1) env.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : spec.setEnv) {
    std::wstring wn = widen(name);
    std::erase_if(env, [&](const std::wstring& x) { return sameEnvName(envName(x), wn); });
    env.push_back(wn + L"=" + widen(value));
  }
  for (const auto& name : spec.unsetEnv) {
    std::wstring wn = widen(name);
    std::erase_if(env, [&](const std::wstring& x) { return sameEnvName(envName(x), wn); });
  }
  std::wstring block;
  for (const auto& e : env) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

std::wstring getEnvW(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

bool isFile(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool hasExtension(const std::wstring& name) {
  auto slash = name.find_last_of(L"\\/:");
  auto dot = name.rfind(L'.');
  return dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
}

// `file` itself when it has an extension and exists, else `file` plus the first extension that
// exists.
std::optional<std::wstring> findExecutable(const std::wstring& file,
                                           const std::vector<std::wstring>& exts) {
  if (hasExtension(file) && isFile(file)) return file;
  for (const auto& e : exts) {
    if (isFile(file + e)) return file + e;
  }
  return std::nullopt;
}

std::vector<std::wstring> splitList(const std::wstring& s) {
  std::vector<std::wstring> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(L';', start);
    if (end == std::wstring::npos) end = s.size();
    std::wstring part = s.substr(start, end - start);
    // A PATH entry may be quoted to hold a ";".
    std::erase(part, L'"');
    if (!part.empty()) out.push_back(part);
    start = end + 1;
  }
  return out;
}

bool isAbsolute(const std::wstring& p) {
  return (p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) ||
         (p.size() >= 2 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/'));
}

}  // namespace

struct ProcState final : detail::ChildState {
  UniqueHandle process;
  UniqueHandle job;

  // The handles keep the process and the job what they were, so nothing here can reach another
  // program that reuses the id.
  void kill() override {
    if (job) {
      TerminateJobObject(job.get(), 1);
    } else if (WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
      TerminateProcess(process.get(), 1);
    }
  }
};

Result<std::unique_ptr<Process>> Process::start(const ProcessSpec& spec) {
  if (spec.program.empty()) {
    return fail(Error("start process: empty program name", ErrorKind::NotFound));
  }
  std::string path = spec.program;
  if (path.find_first_of("\\/") == std::string::npos) {
    auto found = lookPath(path);
    if (!found) return fail(Error::wrap("start " + spec.program, found.error()));
    path = *found;
  }
  std::wstring wpath = widen(path);
  std::wstring cmd;
  appendQuoted(cmd, widen(spec.program));
  for (const auto& a : spec.args) {
    cmd += L' ';
    appendQuoted(cmd, widen(a));
  }
  std::wstring env = buildEnvBlock(spec);
  std::wstring dir = widen(spec.dir);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr));
  if (!nul) return fail(osError("open NUL", GetLastError()));
  UniqueHandle inFile, logFile;
  if (!spec.stdinFile.empty()) {
    inFile.reset(CreateFileW(widen(spec.stdinFile).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr));
    if (!inFile) return fail(osError("open " + spec.stdinFile, GetLastError()));
  }
  UniqueHandle stdoutCopy;
  if (spec.inheritStdio) {
    // Inheritable copies of this program's own standard output and error; without them (a program
    // with no console or redirection) the child gets the null device.
    auto dupStd = [](DWORD which) -> HANDLE {
      HANDLE src = GetStdHandle(which);
      HANDLE copy = nullptr;
      if (!src || src == INVALID_HANDLE_VALUE) return nullptr;
      if (!DuplicateHandle(GetCurrentProcess(), src, GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        return nullptr;
      }
      return copy;
    };
    logFile.reset(dupStd(STD_ERROR_HANDLE));
    if (!spec.captureOutput) stdoutCopy.reset(dupStd(STD_OUTPUT_HANDLE));
  } else if (!spec.outputFile.empty()) {
    logFile.reset(CreateFileW(widen(spec.outputFile).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                              CREATE_ALWAYS, 0, nullptr));
    if (!logFile) return fail(osError("open " + spec.outputFile, GetLastError()));
  }
  UniqueHandle outRead, outWrite;
  if (spec.captureOutput) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &inherit, 0)) return fail(osError("pipe", GetLastError()));
    outRead.reset(r);
    outWrite.reset(w);
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  }

  UniqueHandle job;
  if (spec.contain) {
    job.reset(CreateJobObjectW(nullptr, nullptr));
    if (!job) return fail(osError("create job object", GetLastError()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
      return fail(osError("set job limits", GetLastError()));
    }
  }

  // Only the three standard handles are inherited, so a child started at the same time on another
  // thread cannot keep this child's output pipe open.
  HANDLE inheritList[5] = {nul.get()};
  DWORD inheritCount = 1;
  for (HANDLE h : {outWrite.get(), inFile.get(), logFile.get(), stdoutCopy.get()}) {
    if (h) inheritList[inheritCount++] = h;
  }
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveAttrs =
      InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
      UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inheritList,
                                inheritCount * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inFile ? inFile.get() : nul.get();
  si.StartupInfo.hStdOutput =
      outWrite ? outWrite.get()
               : (stdoutCopy ? stdoutCopy.get() : (logFile ? logFile.get() : nul.get()));
  si.StartupInfo.hStdError = logFile ? logFile.get() : nul.get();
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (spec.interruptible) flags |= CREATE_NEW_PROCESS_GROUP;
  if (spec.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }
  if (haveAttrs) {
    si.lpAttributeList = attrs;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(wpath.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, env.data(),
                           dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  DWORD err = GetLastError();
  if (haveAttrs) DeleteProcThreadAttributeList(attrs);
  if (!ok) return fail(osError("start " + path, err));
  UniqueHandle thread(pi.hThread);
  UniqueHandle process(pi.hProcess);
  // Assigned while still suspended, so nothing it starts can escape the job.
  if (job && !AssignProcessToJobObject(job.get(), pi.hProcess)) {
    err = GetLastError();
    TerminateProcess(pi.hProcess, 1);
    return fail(osError("assign job object", err));
  }
  ResumeThread(pi.hThread);
  outWrite.reset();

  auto st = std::make_shared<ProcState>();
  st->pid = static_cast<int>(pi.dwProcessId);
  st->contain = spec.contain;
  st->process = std::move(process);
  st->job = std::move(job);
  auto impl = std::make_shared<Impl>();
  impl->st = st;
  if (spec.captureOutput) {
    HANDLE r = outRead.release();
    detail::readOutput(
        *impl,
        [r](char* buf, std::size_t n) -> std::ptrdiff_t {
          DWORD got = 0;
          if (!ReadFile(r, buf, static_cast<DWORD>(n), &got, nullptr)) return -1;
          return static_cast<std::ptrdiff_t>(got);
        },
        [r] { CloseHandle(r); });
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
  if (exited()) return;
  GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid()));
}

Result<int> Process::wait(const Context& ctx) {
  auto& st = state(impl_);
  UniqueHandle wake(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!wake) return fail(osError("create event", GetLastError()));
  HANDLE ev = wake.get();
  auto cb = ctx.onCancel([ev] { SetEvent(ev); });
  HANDLE hs[2] = {st.process.get(), wake.get()};
  for (;;) {
    DWORD ms = INFINITE;
    if (auto left = ctx.remaining()) {
      auto m = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
      ms = static_cast<DWORD>(std::min<long long>(m, 0x7ffffffe));
    }
    DWORD r = WaitForMultipleObjects(2, hs, FALSE, ms);
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_OBJECT_0 + 1) return fail(canceledError());
    if (r == WAIT_TIMEOUT) {
      if (ctx.done()) return fail(ctx.canceled() ? canceledError() : deadlineError());
      continue;
    }
    return fail(osError("wait for process", GetLastError()));
  }
  DWORD code = 0;
  GetExitCodeProcess(st.process.get(), &code);
  return static_cast<int>(code);
}

bool Process::exited() const {
  return WaitForSingleObject(state(impl_).process.get(), 0) == WAIT_OBJECT_0;
}

bool Process::unitRunning() const {
  auto& st = state(impl_);
  if (st.job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (QueryInformationJobObject(st.job.get(), JobObjectBasicAccountingInformation, &info,
                                  sizeof info, nullptr)) {
      return info.ActiveProcesses > 0;
    }
  }
  return !exited();
}

std::string_view executableSuffix() {
  return ".exe";
}

Result<std::string> lookPath(std::string_view name) {
  std::vector<std::wstring> exts;
  std::wstring pathext = getEnvW(L"PATHEXT");
  for (auto& e : splitList(pathext.empty() ? L".COM;.EXE;.BAT;.CMD" : pathext)) {
    if (e.front() != L'.') e.insert(e.begin(), L'.');
    CharLowerBuffW(e.data(), static_cast<DWORD>(e.size()));
    exts.push_back(e);
  }
  std::wstring wn = widen(name);
  if (wn.find_first_of(L"\\/:") != std::wstring::npos) {
    if (auto f = findExecutable(wn, exts)) return narrow(*f);
    return fail(Error(fmt::format("exec: {}: executable file not found", quote(name)),
                      ErrorKind::NotFound));
  }
  if (!wn.empty()) {
    for (const auto& dir : splitList(getEnvW(L"PATH"))) {
      // A relative entry (".") would find programs in the current folder.
      if (!isAbsolute(dir)) continue;
      std::wstring base = dir;
      if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
      if (auto f = findExecutable(base + wn, exts)) return narrow(*f);
    }
  }
  return fail(Error(fmt::format("exec: {}: executable file not found in %PATH%", quote(name)),
                    ErrorKind::NotFound));
}

}  // namespace wendlo::platform
