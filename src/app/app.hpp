// The program: its entry (command line and start-up) and what is fixed when each program is
// linked. The daemon, the run loop, pairing and the rest live beside it, each with its own header.
//
// Start-up runs on the main thread alone.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendlo::app {

// "1" in the windowed build, "0" in the console build; fixed when each program is linked.
extern const char* const buildGUI;
// The version text, set for each program when it is built (the WENDLO_VERSION option).
extern const std::string_view kVersion;
// The release public keys (PEM) compiled into this program (the WENDLO_RELEASE_KEYS option); with
// any, only a signed release is installed.
extern const std::span<const std::string_view> kReleaseKeys;

// Runs the program with the arguments after its name; returns the exit status.
int Main(const std::vector<std::string>& args);

// The usage text of the flag set (for `help`, -h and flag errors).
std::string usageText(bool gui);

}  // namespace wendlo::app
