// Signed releases: the manifest's signature, and the highest version a signed manifest has named.
#include <filesystem>

#include "platform/crypto/signature.hpp"
#include "platform/fs/fs.hpp"
#include "update/update.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace wendlo::update {

Result<> verifyManifest(const std::vector<std::string>& keys, std::string_view manifest,
                        std::string_view sigFile) {
  const std::string_view text = trimSpace(sigFile);
  if (text.empty()) return fail(Error("update: manifest signature missing"));
  std::optional<Error> unusable;
  if (auto der = base64::decode(text)) {
    for (const std::string& key : keys) {
      auto ok = platform::verifyP256(key, manifest, *der);
      if (ok && *ok) return {};
      if (!ok && !unusable) unusable = ok.error();
    }
  }
  // A key the program cannot read is a fault of this build, and the one thing that could explain
  // a good release being refused: say so rather than blame the signature.
  if (unusable) return fail(Error::wrap("update: release key unusable", *unusable));
  return fail(Error("update: manifest signature invalid"));
}

Result<> State::checkSignature(const Context& ctx, std::string_view manifest) {
  if (keys_.empty()) return {};
  platform::HttpRequest req;
  req.url = server_ + std::string(kSignaturePath);
  auto res = client_->send(ctx, req, kSignatureLimit);
  if (!res) return wendlo::fail(res.error());
  if (res->status == 404) return wendlo::fail(Error("update: manifest signature missing"));
  if (res->status != 200) {
    return wendlo::fail(Error(fmt::format("update: manifest signature: HTTP {}", res->status),
                              ErrorKind::HttpStatus, res->status));
  }
  if (res->exceeded) return wendlo::fail(Error("update: manifest signature invalid"));
  return verifyManifest(keys_, manifest, res->body);
}

std::string State::loadAccepted() const {
  if (keys_.empty() || acceptedPath_.empty()) return "";
  auto text = platform::readSmallFile(acceptedPath_);
  if (!text) {
    if (!text.error().is(ErrorKind::NotFound)) log::printf("update: {}", text.error());
    return "";
  }
  std::string version;
  auto v = json::parse(*text);
  if (!v || !v->is_object() || !json::get(*v, "version", version)) {
    log::printf("update: {} is damaged; no accepted version", quote(acceptedPath_));
    return "";
  }
  return version;
}

Result<> State::acceptVersion(const std::string& version) {
  if (keys_.empty()) return {};
  std::lock_guard lock(acceptedMu_);
  if (semverNewer(version, accepted_)) {
    return wendlo::fail(Error(fmt::format(
        "update: manifest version {} is older than the accepted {}", version, accepted_)));
  }
  if (!accepted_.empty() && !semverNewer(accepted_, version)) return {};
  accepted_ = version;
  if (acceptedPath_.empty()) return {};
  // Replaced as a whole, so the file is always one whole version. Failing to keep it costs only
  // the protection across restarts: the check itself stands.
  std::error_code ec;
  std::filesystem::create_directories(fsPath(acceptedPath_).parent_path(), ec);
  if (auto r = platform::replaceFile(acceptedPath_,
                                     json::encode(json::Ordered{{"version", version}}) + "\n");
      !r) {
    log::printf("update: accepted version {} not kept: {}", version, r.error());
  }
  return {};
}

}  // namespace wendlo::update
