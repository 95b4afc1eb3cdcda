// Pairing: the console wizard and the step shared with the dashboard's wizard that exchanges the
// sign-in code for a device token and registers the project, and the project as the service is
// told it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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
// Checks the slug and the folder, verifies the code, stores the token and the project, registers
// the project and marks the device paired; saves after storing and again after marking. Nothing
// is sent while the slug or the folder is refused (kind Invalid). A verified code's token is kept
// for the process's life, so that when the service refuses the project the same answers can be
// sent again with another slug: a code is good only once.
Result<> finishPairing(const Context& ctx, config::Store& cfg, const PairAnswers& a);
// The `pair` subcommand: asks on `out`, reads the answers from `in`.
Result<> pairCLI(config::Store& cfg, std::FILE* in, std::FILE* out);

// The device's name in the user's account: "<host name> · <operating system>".
std::string deviceLabel();

// What a slug may be, in words, and the check (kind Invalid, naming the rule broken).
inline constexpr std::string_view kSlugRules =
    "1–100 letters, digits, \"-\", \"_\" or \".\"; not \"api\", \"dl\", \".\" or \"..\"";
Result<> checkSlug(std::string_view slug);
// Refuses an e-mail address that cannot be one (no "@", blanks), before the service is asked.
Result<> checkEmail(std::string_view email);
// The folder to serve must exist and be a folder: "folder not found: %s", "not a folder: %s".
Result<> checkRoot(const std::string& path);
// Warnings about a folder that can be served but may not show what the user expects; empty when
// there is nothing to say. Every source of such warnings adds to this one list.
// `configPath` is the configuration file's.
std::vector<std::string> folderWarnings(const std::string& path, bool phpEnabled,
                                        const std::string& configPath = {});

// Which call of the pairing road failed, for its plain explanation.
enum class PairStep { RequestCode, Verify, Register };
// A service call's failure in plain words with what to do, and the call's own text on a second
// line for support. The kind and status of `e` stay.
Error explain(PairStep step, const std::string& server, const Error& e);

// The public address a slug gets on `server`.
std::string publicURL(std::string server, std::string_view slug);

}  // namespace wendlo::app
