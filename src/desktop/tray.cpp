// The notification-area icon: the parts that do not talk to the system.
#include <mutex>

#include "desktop/desktop.hpp"
#include "desktop/tray_internal.hpp"

namespace wendlo::embedded {
extern const unsigned char icon_online[];
extern const std::size_t icon_online_size;
extern const unsigned char icon_offline[];
extern const std::size_t icon_offline_size;
}  // namespace wendlo::embedded

namespace wendlo::desktop::tray {
namespace {

std::mutex logMu;
std::function<void(std::string_view)>& logHook() {
  static std::function<void(std::string_view)> f;
  return f;
}

std::uint32_t le(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

// Decodes one code point of UTF-8 (invalid bytes become U+FFFD) and advances i.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
  if (n == 0) {
    ++i;
    return c;
  }
  if (n < 0 || i + static_cast<std::size_t>(n) >= s.size()) {
    ++i;
    return U'\uFFFD';
  }
  char32_t cp = c & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    unsigned char t = b(i + static_cast<std::size_t>(k));
    if ((t & 0xC0) != 0x80) {
      ++i;
      return U'\uFFFD';
    }
    cp = (cp << 6) | (t & 0x3F);
  }
  i += static_cast<std::size_t>(n) + 1;
  // An overlong form (such as C0 80 for NUL) is not UTF-8 either.
  static constexpr char32_t shortest[] = {0, 0x80, 0x800, 0x10000};
  if (cp < shortest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return U'\uFFFD';
  return cp;
}

}  // namespace

void setLog(std::function<void(std::string_view)> log) {
  std::lock_guard g(logMu);
  logHook() = std::move(log);
}

void logLine(std::string_view line) {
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

std::optional<IcoImage> pickImage(std::span<const std::uint8_t> ico, int size) {
  if (ico.size() < 6) return std::nullopt;
  std::uint32_t count = le(ico, 4, 2);
  std::optional<IcoImage> best;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
    if (ico.size() < entry + 16) break;
    int width = ico[entry] == 0 ? 256 : ico[entry];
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
  for (char c : label) h += c == '\0' ? ' ' : c;
  return h;
}

std::u16string tooltip(std::string_view label) {
  std::string text = header(label);
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = nextCodePoint(text, i);
    std::size_t units = cp >= 0x10000 ? 2 : 1;
    if (out.size() + units > 127) break;
    if (units == 2) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

}  // namespace detail
}  // namespace wendlo::desktop::tray
