// The notification-area icon on Windows: a hidden top-level window on a thread of its own owns
// the icon, its timer, its menu and its message loop.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/tray_internal.hpp"
#include "desktop/win_icon.hpp"
#include "desktop/win_util.hpp"
#include "desktop/win_window.hpp"
#include "platform/base/handle.hpp"
#include "platform/base/os_error.hpp"

namespace wendlo::desktop {

HICON hiconFromICO(std::span<const std::uint8_t> ico, int size) {
  auto img = tray::detail::pickImage(ico, size);
  if (!img) return nullptr;
  return CreateIconFromResourceEx(const_cast<PBYTE>(ico.data() + img->offset),
                                  static_cast<DWORD>(img->size), TRUE, 0x00030000, size, size,
                                  LR_DEFAULTCOLOR);
}

}  // namespace wendlo::desktop

namespace wendlo::desktop::tray {
namespace {

constexpr wchar_t kClassName[] = L"wendlod-tray";
constexpr wchar_t kTitle[] = L"wendlod";
constexpr UINT kIconId = 1;
constexpr UINT kCallbackMsg = WM_USER + 1;
constexpr UINT_PTR kTimerId = 0x4817;
constexpr UINT kRefreshMs = 5000;
// The icon is added again on a timer of its own while the shell refuses it.
constexpr UINT_PTR kAddTimerId = 0x4818;
constexpr int kAddAttempts = 8;
constexpr UINT kAddPauseMs = 400;
enum MenuId : UINT {
  kHeader = 100,
  kOpenDashboard = 101,
  kOpenSite = 102,
  kQuit = 103,
  kOpenLog = 104
};

// What the icon's owner shares with its thread: the window to close, once there is one.
struct Link {
  std::mutex m;
  HWND hwnd = nullptr;
  bool closed = false;  // the owner has closed the icon
};

// A callback running on a thread of its own, so that the window's thread never waits for it.
struct Action {
  std::shared_ptr<std::atomic<bool>> ended;
  std::jthread thread;
};

// The icon is known to the shell by its window and id, not by a GUID: the shell binds a GUID to
// the path of the program that first showed it and refuses it to a program at another path, and
// this one runs from wherever the user put it (a portable copy, the installed one) and replaces
// its own file on update.
struct Tray {
  Deps d;
  std::shared_ptr<Link> link;
  HWND hwnd = nullptr;
  NOTIFYICONDATAW nid{};
  HICON hOn = nullptr, hOff = nullptr;
  UINT tbcMsg = 0;
  std::string label;
  int addsLeft = 0;
  // Declared last: they are joined first when the icon goes, while the rest is still whole.
  std::vector<Action> actions;

  bool init();
  void addIcon();
  void tryAdd();
  void spawn(const std::function<void()>& f);
  void refresh();
  LRESULT wndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
  void popup();
  void loop();
};

bool Tray::init() {
  hOn = hiconFromICO(iconOnline(), 16);
  hOff = hiconFromICO(iconOffline(), 16);
  if (!hOn) hOn = hOff;
  if (!hOn) {
    logLine(fmt::format("tray: icon load failed (hOn={} hOff={})",
                        reinterpret_cast<std::uintptr_t>(hOn),
                        reinterpret_cast<std::uintptr_t>(hOff)));
    return false;
  }
  if (!win::registerClass(kClassName, &win::windowProc<Tray>)) {
    logLine("tray: RegisterClassExW failed");
    return false;
  }
  // An ordinary top-level window that is never shown, not a message-only one: only top-level
  // windows hear the shell's "TaskbarCreated" broadcast.
  hwnd = CreateWindowExW(0, kClassName, kTitle, 0, 0, 0, 0, 0, nullptr, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
  if (!hwnd) {
    logLine(platform::osError("tray: CreateWindowExW failed", GetLastError()).message());
    return false;
  }
  win::attach(hwnd, this);
  tbcMsg = RegisterWindowMessageW(L"TaskbarCreated");

  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd;
  nid.uID = kIconId;
  nid.uCallbackMessage = kCallbackMsg;
  nid.hIcon = hOn;
  refresh();
  addIcon();
  SetTimer(hwnd, kTimerId, kRefreshMs, nullptr);
  return true;
}

void Tray::addIcon() {
  addsLeft = kAddAttempts;
  tryAdd();
}

// The shell may still be starting (at login): a refused icon is tried again a moment later, on the
// timer, so that the window's thread goes on serving its messages meanwhile.
void Tray::tryAdd() {
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  const bool added = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
  if (!added && --addsLeft > 0) {
    SetTimer(hwnd, kAddTimerId, kAddPauseMs, nullptr);
    return;
  }
  KillTimer(hwnd, kAddTimerId);
  if (!added) logLine("tray: Shell_NotifyIcon(NIM_ADD) failed after retries — icon not visible");
}

void Tray::spawn(const std::function<void()>& f) {
  if (!f) return;
  // Those that have ended are joined as they leave the list.
  std::erase_if(actions, [](const Action& a) { return a.ended->load(); });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  actions.push_back({ended, std::jthread([f, ended] {
                       f();
                       *ended = true;
                     })});
}

void Tray::refresh() {
  auto [l, online] = d.Status();
  label = std::move(l);
  std::u16string tip = detail::tooltip(label);
  std::fill(std::begin(nid.szTip), std::end(nid.szTip), L'\0');
  std::copy(tip.begin(), tip.end(), nid.szTip);
  nid.hIcon = online ? hOn : (hOff ? hOff : hOn);
  if (hwnd) {
    nid.uFlags = NIF_ICON | NIF_TIP;
    Shell_NotifyIconW(NIM_MODIFY, &nid);
  }
}

LRESULT Tray::wndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (tbcMsg != 0 && msg == tbcMsg) {
    addIcon();  // the taskbar was re-created: the shell has forgotten the icon
    return 0;
  }
  switch (msg) {
    case WM_DESTROY: {
      std::lock_guard g(link->m);
      link->hwnd = nullptr;
    }
      KillTimer(w, kTimerId);
      KillTimer(w, kAddTimerId);
      nid.uFlags = 0;
      Shell_NotifyIconW(NIM_DELETE, &nid);
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      spawn(d.Quit);
      DestroyWindow(w);
      return 0;
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case kOpenDashboard:
          spawn(d.OpenDashboard);
          break;
        case kOpenSite:
          spawn(d.OpenSite);
          break;
        case kOpenLog:
          spawn(d.OpenLog);
          break;
        case kQuit:
          PostMessageW(w, WM_CLOSE, 0, 0);
          break;
      }
      break;
    case WM_TIMER:
      if (wp == kTimerId) refresh();
      if (wp == kAddTimerId) tryAdd();
      break;
    case kCallbackMsg:
      // The icon keeps the shell's original callback (no NIM_SETVERSION), whose lParam is the
      // mouse message itself. A single click does nothing: it is also the start of a double one.
      if (lp == WM_LBUTTONDBLCLK) spawn(d.OpenDashboard);
      if (lp == WM_RBUTTONUP) popup();
      break;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

void Tray::popup() {
  platform::UniqueMenu menu(CreatePopupMenu());
  if (!menu) return;
  const HMENU m = menu.get();
  AppendMenuW(m, MF_STRING | MF_GRAYED | MF_DISABLED, kHeader,
              win::widen(detail::header(label)).c_str());
  AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
  if (d.OpenDashboard) AppendMenuW(m, MF_STRING, kOpenDashboard, L"Open dashboard");
  if (d.OpenSite && (!d.HasSite || d.HasSite())) {
    AppendMenuW(m, MF_STRING, kOpenSite, L"Open public site");
  }
  if (d.OpenLog) AppendMenuW(m, MF_STRING, kOpenLog, L"Open log file");
  AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(m, MF_STRING, kQuit, L"Quit wendlod");
  POINT pt{};
  GetCursorPos(&pt);
  // Without this the menu does not close when the user clicks elsewhere.
  SetForegroundWindow(hwnd);
  TrackPopupMenu(m, TPM_RIGHTBUTTON | TPM_RIGHTALIGN, pt.x, pt.y, 0, hwnd, nullptr);
  PostMessageW(hwnd, WM_NULL, 0, 0);
}

void Tray::loop() {
  win::runMessageLoop();
}

}  // namespace

Icon Start(const Context& ctx, Deps deps) {
  if (!deps.Status) deps.Status = [] { return std::pair<std::string, bool>("wendlod", false); };
  auto link = std::make_shared<Link>();
  std::jthread thread([ctx, link, deps = std::move(deps)]() mutable {
    auto t = std::make_unique<Tray>();
    t->d = std::move(deps);
    t->link = link;
    if (!t->init()) return;
    HWND w = t->hwnd;
    {
      std::lock_guard g(link->m);
      link->hwnd = w;
      if (link->closed) PostMessageW(w, WM_CLOSE, 0, 0);
    }
    // Cancellation only posts a message, which is safe from any thread.
    auto watch = ctx.onCancel([w] { PostMessageW(w, WM_CLOSE, 0, 0); });
    t->loop();
  });
  return {std::move(thread), [link] {
            std::lock_guard g(link->m);
            link->closed = true;
            if (link->hwnd) PostMessageW(link->hwnd, WM_CLOSE, 0, 0);
          }};
}

}  // namespace wendlo::desktop::tray
