// The icon container reader of the notification-area icon, and the icon's tooltip text. An image
// it picks must lie inside the data and be at least as wide as asked; asking for a smaller size
// never gives a wider image. A tooltip stays within the system's 127 UTF-16 units, holds no NUL
// and never ends in half a surrogate pair.
//
// Input: one byte choosing the asked size, then the container (also used as the tooltip's label).
#include <cstdint>
#include <span>

#include "check.hpp"
#include "desktop/desktop.hpp"

using namespace wendlo::desktop::tray;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const int sizes[] = {1, 16, 24, 32, 48, 64, 128, 256};
  const int want = sizes[data[0] % 8];
  const std::span<const std::uint8_t> ico(data + 1, size - 1);

  auto picked = detail::pickImage(ico, want);
  if (picked) {
    FUZZ_CHECK(picked->offset <= ico.size() && picked->size <= ico.size() - picked->offset,
               "image %zu+%zu outside %zu bytes", picked->offset, picked->size, ico.size());
    FUZZ_CHECK(picked->width >= want && picked->width <= 256, "width %d for %d", picked->width,
               want);
    auto smaller = detail::pickImage(ico, want / 2);
    FUZZ_CHECK(smaller && smaller->width <= picked->width, "a smaller size found a wider image");
  }

  const std::string_view label(reinterpret_cast<const char*>(ico.data()), ico.size());
  const std::u16string tip = detail::tooltip(label);
  FUZZ_CHECK(tip.size() <= 127, "tooltip of %zu units", tip.size());
  FUZZ_CHECK(tip.find(u'\0') == std::u16string::npos, "NUL in the tooltip");
  if (!tip.empty()) {
    const char16_t last = tip.back();
    FUZZ_CHECK(last < 0xD800 || last > 0xDBFF, "tooltip ends in half a surrogate pair");
  }
  FUZZ_CHECK(detail::header(label).find('\0') == std::string::npos, "NUL in the menu header");
  return 0;
}
