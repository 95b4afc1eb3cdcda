// The one way to include Boost.Asio and Boost.Beast. Boost 1.74's Asio uses std::exchange without
// including <utility> under GCC 12 in C++20 and later, so include it first.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
