// What every window of this module needs, written once: its class, the one window procedure that
// hands each message to the object owning the window, and the thread's message loop. A window and
// its object live on one thread, which runs the loop; nothing here is for other threads.
#pragma once

#include <windows.h>

#include <chrono>

#include "platform/base/os_error.hpp"
#include "util/error.hpp"

namespace wendlo::desktop::win {

// Registers the window class `name` with `proc`. A class lives as long as the process, so one that
// an earlier window of this process registered is as good as a new one.
inline Result<> registerClass(const wchar_t* name, WNDPROC proc, HCURSOR cursor = nullptr,
                              HBRUSH background = nullptr) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = cursor;
  wc.hbrBackground = background;
  wc.lpszClassName = name;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return fail(platform::osError("window class", GetLastError()));
  }
  return {};
}

// The window procedure of a window owned by a `T`: once attach() has named the owner, every
// message goes to `T::wndProc(hwnd, msg, wParam, lParam)`, which passes what it does not handle
// to DefWindowProcW. The window's creation messages, before that, need no owner and go straight
// to DefWindowProcW.
template <class T>
LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  auto* owner = reinterpret_cast<T*>(GetWindowLongPtrW(w, GWLP_USERDATA));
  if (!owner) return DefWindowProcW(w, msg, wp, lp);
  // The owner may be gone once its window is: nothing may reach it after the last message.
  if (msg == WM_NCDESTROY) SetWindowLongPtrW(w, GWLP_USERDATA, 0);
  return owner->wndProc(w, msg, wp, lp);
}

// Hands the messages of a window whose class has windowProc<T> to `owner` from now on.
template <class T>
void attach(HWND w, T* owner) {
  SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owner));
}

// Runs the calling thread's message loop until WM_QUIT (or an error of GetMessageW).
inline void runMessageLoop() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Runs the thread's messages while waiting for something that arrives through them (a COM
// answer on this thread), until `done()` holds, `deadline` passes or WM_QUIT comes.
enum class Wait { Done, TimedOut, Quit };
template <class Done>
Wait runMessagesUntil(Done done, std::chrono::steady_clock::time_point deadline) {
  MSG msg;
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::TimedOut;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
    while (!done() && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) return Wait::Quit;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return Wait::Done;
}

}  // namespace wendlo::desktop::win
