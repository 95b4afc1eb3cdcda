// Small helpers shared by this module's Windows files.
#pragma once

#include <windows.h>

#include <string>

#include <fmt/format.h>

#include "platform/base/wide.hpp"

namespace wendlo::desktop::win {

using platform::narrow;
using platform::widen;

// A COM result as people quote it: "0x80004005".
inline std::string hresultText(HRESULT hr) {
  return fmt::format("{:#010x}", static_cast<unsigned long>(hr));
}

}  // namespace wendlo::desktop::win
