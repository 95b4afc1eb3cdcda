#include <windows.h>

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
      // The system calls this on a thread of its own, so hooks may run here. With none left the
      // next handler (the system's: end the process) has the event.
      return deliverInterrupt() ? TRUE : FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

void setInterruptHandlers(bool on) {
  SetConsoleCtrlHandler(onConsoleEvent, on ? TRUE : FALSE);
}

}  // namespace wendlo::platform
