// Downloads: the files and the release manifest served under /dl/ for update tests.
#include <algorithm>
#include <filesystem>

#include "platform/crypto/sha256.hpp"
#include "platform/fs/fs.hpp"
#include "state.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace wendlo::devservice {

using namespace detail;

namespace fs = std::filesystem;

namespace {

// Release files are whole programs: read in one piece (a byte-wise read of a sanitizer build's
// program takes seconds), with a bound well above any program's size.
constexpr std::int64_t kReleaseFileLimit = std::int64_t{1} << 30;

// The non-empty "version" string of a parsed manifest or release description, or null.
const json::Value* versionOf(const Result<json::Value>& v) {
  const json::Value* version = v && v->is_object() ? json::find(*v, "version") : nullptr;
  if (!version || !version->is_string() || version->get<std::string>().empty()) return nullptr;
  return version;
}

}  // namespace

Result<std::string> releaseManifest(const std::string& dirPath) {
  std::error_code ec;
  fs::path dir = fs::canonical(fs::u8path(dirPath), ec);
  if (ec) return fail(Error(fmt::format("release folder {}: {}", dirPath, ec.message())));
  // A manifest made by the release pipeline is published byte for byte: those are the bytes a
  // signature covers. It is only checked to be one.
  auto made = platform::readSmallFile(pathString(dir / "latest.json"));
  if (made) {
    if (!versionOf(json::parse(*made))) {
      return fail(Error("latest.json: not a manifest with a version"));
    }
    return std::move(*made);
  }
  if (!made.error().is(ErrorKind::NotFound)) return fail(made.error());
  auto text = platform::readSmallFile(pathString(dir / "release.json"));
  if (!text) {
    if (text.error().is(ErrorKind::NotFound)) {
      return fail(Error(fmt::format("release folder {}: no release.json", dirPath)));
    }
    return fail(text.error());
  }
  auto given = json::parse(*text);
  if (!given || !given->is_object()) {
    return fail(Error("release.json: " + (given ? "not a JSON object" : given.error().message())));
  }
  const json::Value* version = versionOf(given);
  if (!version) return fail(Error("release.json: no version"));

  json::Ordered files = json::Ordered::object();
  json::Ordered installer;  // null unless there is one
  std::vector<fs::path> names;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) names.push_back(e.path());
  }
  std::sort(names.begin(), names.end());
  for (const fs::path& p : names) {
    std::string name = pathString(p.filename());
    // The manifest's signature is served beside it under its own name, not as a release file.
    if (name == "release.json" || name == "latest.json.sig") continue;
    auto data = platform::readSmallFile(pathString(p), kReleaseFileLimit);
    if (!data) return fail(data.error());
    auto digest = platform::sha256Hex(*data);
    if (!digest) return fail(digest.error());
    json::Ordered entry = {{"url", "/dl/" + name}, {"sha256", *digest}, {"size", data->size()}};
    std::string key = hasSuffix(name, ".exe") ? name.substr(0, name.size() - 4) : name;
    if (key == "installer") {
      installer = entry;
    } else {
      files[key] = entry;
    }
  }
  if (const json::Value* f = json::find(*given, "files"); f && f->is_object()) {
    for (auto it = f->begin(); it != f->end(); ++it) files[it.key()] = json::Ordered(it.value());
  }
  if (const json::Value* i = json::find(*given, "installer"); i) installer = json::Ordered(*i);

  json::Ordered m;
  m["version"] = version->get<std::string>();
  std::int64_t released = 0;
  std::string notes, minSupported;
  (void)json::get(*given, "released_at", released);
  (void)json::get(*given, "notes_url", notes);
  (void)json::get(*given, "min_supported", minSupported);
  m["released_at"] = released;
  m["notes_url"] = notes;
  m["min_supported"] = minSupported;
  m["files"] = files;
  m["installer"] = installer;
  return json::encode(m, 2);
}

Response DevService::State::download(const Call& c) {
  const std::string& root = opts.releaseDir.empty() ? opts.downloadsDir : opts.releaseDir;
  if (root.empty()) return text(404, "not found");
  auto name = percentDecode(c.rest, false);
  if (!name || name->empty() || *name == "." || *name == ".." ||
      name->find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) {
    return text(404, "not found");
  }
  if (!opts.releaseDir.empty() && *name == "latest.json") {
    auto m = releaseManifest(opts.releaseDir);
    if (!m) {
      log::printf("devservice: release: {}", m.error());
      return text(404, "not found");
    }
    return Response::json(200, *m);
  }
  std::error_code ec;
  fs::path dir = fs::canonical(fs::u8path(root), ec);
  if (ec) return text(404, "not found");
  fs::path file = fs::canonical(dir / fs::u8path(*name), ec);
  if (ec || file.parent_path() != dir || !fs::is_regular_file(file, ec)) {
    return text(404, "not found");
  }
  auto data = platform::readSmallFile(pathString(file), kReleaseFileLimit);
  if (!data) return text(500, "read failed");
  Response res;
  res.status = 200;
  res.headers.emplace_back(
      "Content-Type", hasSuffix(*name, ".json") ? "application/json" : "application/octet-stream");
  res.body = std::move(*data);
  return res;
}

}  // namespace wendlo::devservice
