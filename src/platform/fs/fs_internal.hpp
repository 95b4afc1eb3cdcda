// Pieces of the file functions that the POSIX and Windows sides share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/error.hpp"

namespace wendlo::platform::detail {

// A fresh name for a temporary file beside `path`: "<path>.<8 random hex digits>.tmp". Callers
// create it exclusively and draw again when the name is taken.
std::string tempPathBeside(const std::string& path);

// How many names replaceFile draws before it gives up on a folder full of clashes.
inline constexpr int kTempNameTries = 100;

// One read of up to `n` bytes into `p` from the open file `h` (a File's handle): at byte `offset`,
// or from the current position when `offset` is negative. The count read, 0 at the end of the
// file; an interrupted call is made again.
Result<std::size_t> readSome(std::intptr_t h, char* p, std::size_t n, std::int64_t offset);
// The error of reading from a File opened for its path and status only.
Error notReadable();

}  // namespace wendlo::platform::detail
