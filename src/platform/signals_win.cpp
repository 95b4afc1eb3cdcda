#include <windows.h>

#include <mutex>

#include "platform/signals_internal.hpp"

namespace wendlo::platform {
namespace {

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system calls this on a thread of its own, so hooks may run here.
      deliverInterrupt();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void installInterruptHandlers() {
  static std::once_flag once;
  std::call_once(once, [] { SetConsoleCtrlHandler(onConsoleEvent, TRUE); });
}

}  // namespace wendlo::platform
