// Pieces of the file functions that the POSIX and Windows sides share.
#pragma once

#include <string>

namespace wendlo::platform::detail {

// A fresh name for a temporary file beside `path`: "<path>.<8 random hex digits>.tmp". Callers
// create it exclusively and draw again when the name is taken.
std::string tempPathBeside(const std::string& path);

// How many names replaceFile draws before it gives up on a folder full of clashes.
inline constexpr int kTempNameTries = 100;

}  // namespace wendlo::platform::detail
