#include <windows.h>

#include <mutex>

#include "platform/signals/signals_internal.hpp"

namespace wendlo::platform {
namespace {

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system calls this on a thread of its own, so hooks may run here. With none left the
      // next handler (the system's: end the process) has the event.
      return deliverInterrupt() ? TRUE : FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

void setInterruptHandlers(bool on) {
  // Registered once and never removed: the handler passes the event on by itself while no hook
  // lives, and the system may keep its handler list locked while it calls a handler, which waits
  // for the hook list's lock that is held here.
  static std::once_flag once;
  if (on) std::call_once(once, [] { SetConsoleCtrlHandler(onConsoleEvent, TRUE); });
}

}  // namespace wendlo::platform
