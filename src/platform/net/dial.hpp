// A TCP reachability probe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace wendlo::platform {

// True when a TCP connection to host:port opens within `timeout` (it is closed at once).
bool tcpConnects(const std::string& host, std::int64_t port, std::chrono::milliseconds timeout);

}  // namespace wendlo::platform
