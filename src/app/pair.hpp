// Pairing: the console wizard and the step shared with the dashboard's wizard that exchanges the
// sign-in code for a device token and registers the project, and the project as the service is
// told it.
#pragma once

#include <cstdio>
#include <string>

#include "config/config.hpp"
#include "tunnel/tunnel.hpp"
#include "util/context.hpp"

namespace wendlo::app {

// The project as registered with the service (the cache mode normalised).
tunnel::ProjectPayload projectPayload(const config::Config& cfg);

struct PairAnswers {
  std::string email, code;
  config::Project project;  // the cache mode as given
};
// Verifies the code, stores the token and the project, registers the project and marks the
// device paired; saves after storing and again after marking.
Result<> finishPairing(const Context& ctx, config::Store& cfg, const PairAnswers& a);
// The `pair` subcommand: asks on `out`, reads the answers from `in`.
Result<> pairCLI(config::Store& cfg, std::FILE* in, std::FILE* out);

// The device's name in the user's account: "<host name> · <operating system>".
std::string deviceLabel();

}  // namespace wendlo::app
