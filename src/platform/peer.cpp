#include "platform/peer.hpp"

#include <charconv>

namespace wendlo::platform::detail {

bool splitHostPort(std::string_view s, std::string_view& host, std::uint16_t& port) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  host = s.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  std::string_view digits = s.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc() && end == digits.data() + digits.size() && port != 0;
}

}  // namespace wendlo::platform::detail
