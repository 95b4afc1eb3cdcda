// Waits for a console break event and says by its exit status whether one came (0) or not (3).
// The shutdown test asks it first whether this system delivers break events to a child at all, so
// that a daemon that ignores them fails instead of being skipped.
#include <windows.h>

#include <cstdio>

namespace {
HANDLE got = nullptr;

BOOL WINAPI onBreak(DWORD event) {
  if (event != CTRL_BREAK_EVENT && event != CTRL_C_EVENT) return FALSE;
  SetEvent(got);
  return TRUE;
}
}  // namespace

int main() {
  got = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!got || !SetConsoleCtrlHandler(onBreak, TRUE)) return 2;
  std::puts("ready");
  std::fflush(stdout);
  return WaitForSingleObject(got, 60000) == WAIT_OBJECT_0 ? 0 : 3;
}
