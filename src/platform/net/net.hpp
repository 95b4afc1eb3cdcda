// Socket settings that differ between operating systems. Free functions, safe from any thread on
// sockets the caller owns.
#pragma once

#include "util/asio.hpp"

namespace wendlo::platform {

// Prepares an open, not yet bound listening socket so that a program restarted at once can bind its
// old port again (sockets of the previous run may still linger), while a port that another program
// is listening on stays refused.
void prepareListener(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace wendlo::platform
