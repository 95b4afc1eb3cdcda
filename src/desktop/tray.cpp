// The notification-area icon: the parts that do not talk to the system.
#include <mutex>

#include "desktop/desktop.hpp"
#include "desktop/tray_internal.hpp"
#include "util/strings.hpp"

namespace wendlo::embedded {
// Supplies the tray's icons, texts and log hook without calling the system. The window code passes
// the bytes from iconOnline or iconOffline to pickImage, and shows one label through both header
// and tooltip. The hook is the only state that changes, and logMu guards it across threads.
extern const unsigned char icon_online[];
extern const std::size_t icon_online_size;
extern const unsigned char icon_offline[];
extern const std::size_t icon_offline_size;
}  // namespace wendlo::embedded

namespace wendlo::desktop::tray {
namespace {

std::mutex logMu;
// Callers hold logMu while they use the reference.
std::function<void(std::string_view)>& logHook() {
  static std::function<void(std::string_view)> f;
  return f;
}

// Little-endian, from the last byte down: 10 02 (hex) gives 0x0210. The caller checks the range.
std::uint32_t le(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

}  // namespace

void setLog(std::function<void(std::string_view)> log) {
  std::lock_guard g(logMu);
  logHook() = std::move(log);
}

void logLine(std::string_view line) {
  // Called on a copy outside the lock, so a hook may itself log or call setLog without deadlock.
  std::function<void(std::string_view)> f;
  {
    std::lock_guard g(logMu);
    f = logHook();
  }
  if (f) f(line);
}

std::span<const std::uint8_t> iconOnline() {
  return {embedded::icon_online, embedded::icon_online_size};
}
std::span<const std::uint8_t> iconOffline() {
  return {embedded::icon_offline, embedded::icon_offline_size};
}

namespace detail {

// Finds the narrowest image at least `size` wide: from 16, 32 and 48, a request for 20 takes 32.
// With none wide enough the result is empty.
std::optional<IcoImage> pickImage(std::span<const std::uint8_t> ico, int size) {
  if (ico.size() < 6) return std::nullopt;
  std::uint32_t count = le(ico, 4, 2);
  std::optional<IcoImage> best;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
    if (ico.size() < entry + 16) break;
    // The width has one byte, so 0 stands for 256.
    int width = ico[entry] == 0 ? 256 : ico[entry];
    // Held in 64 bits so that offset + bytes cannot wrap past the bounds check.
    std::uint64_t bytes = le(ico, entry + 8, 4);
    std::uint64_t offset = le(ico, entry + 12, 4);
    if (offset == 0 || offset + bytes > ico.size()) continue;
    if (width < size) continue;
    if (!best || width < best->width) {
      best = IcoImage{static_cast<std::size_t>(offset), static_cast<std::size_t>(bytes), width};
    }
  }
  return best;
}

std::string header(std::string_view label) {
  std::string h = "Wendlo — ";
  // A null would end the text early in calls that take null-terminated strings.
  for (char c : label) h += c == '\0' ? ' ' : c;
  return h;
}

std::u16string tooltip(std::string_view label) {
  std::u16string out;
  appendUTF16(out, header(label), Invalid::Replace);
  // The system keeps 127 units; cut there, never between the two halves of a pair.
  if (out.size() > 127) {
    out.resize(127);
    // A leading half in the last place has lost its partner, so 126 units remain.
    if (out.back() >= 0xD800 && out.back() <= 0xDBFF) out.pop_back();
  }
  return out;
}

}  // namespace detail
}  // namespace wendlo::desktop::tray
