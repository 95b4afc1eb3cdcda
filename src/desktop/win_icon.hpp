// Icon handles from the ICO images the program carries (Windows only).
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>

namespace wendlo::desktop {

// An icon of `size` by `size` pixels made from the smallest image of the ICO container that is at
// least that wide; nullptr when there is none or the system cannot make it.
HICON hiconFromICO(std::span<const std::uint8_t> ico, int size);

}  // namespace wendlo::desktop
