// Differential: the PHP router script and the static responder must refuse the same paths. The
// router script the program writes is loaded into one long-lived PHP process, which answers for
// each path whether its own blocklist refuses it (with extended blocking off and on); the answer
// must equal the program's own policy for the same decoded path.
//
// Input: a request path as a visitor sends it (percent-encoded). Paths the responder refuses as
// malformed (bad escapes, zero bytes) never reach the router's list test, so they are skipped.
// Without PHP on the machine the target has nothing to compare against and exits with status 77.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "check.hpp"
#include "php/php.hpp"
#include "serve/internal.hpp"
#include "serve/serve.hpp"
#include "util/strings.hpp"

using namespace wendlo;

namespace {

// Reads lines of hex-encoded paths and answers three digits per line: blocked without and with
// extended blocking, and whether a segment is another spelling of a name (the rule the router
// applies on Windows). Only the router's functions are loaded; its routing code at the end is cut.
constexpr std::string_view kDriver = R"php(<?php
$src = file_get_contents($argv[1]);
$cut = strpos($src, '$__wendlo_route = wendlo_route();');
if ($cut === false) { fwrite(STDERR, "router script changed shape\n"); exit(3); }
eval('?>' . substr($src, 0, $cut));
while (($line = fgets(STDIN)) !== false) {
    $path = str_replace('\\', '/', rawurldecode(hex2bin(rtrim($line, "\n"))));
    fwrite(STDOUT, (wendlo_any_blocked($path, false) ? '1' : '0') .
                   (wendlo_any_blocked($path, true) ? '1' : '0') .
                   (wendlo_other_spelling(wendlo_segments($path)) ? '1' : '0') . "\n");
}
)php";

FILE* toPHP = nullptr;
FILE* fromPHP = nullptr;
pid_t phpPid = -1;

std::string findPHP() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string cand = dirs.substr(start, end - start) + "/php";
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return {};
}

void startPHP() {
  const std::string php = findPHP();
  if (php.empty()) {
    std::fprintf(stderr, "router_policy: no php on the search path; nothing to compare against\n");
    std::exit(77);
  }
  const auto dir = fuzz::scratchDir();
  fuzz::writeFile(dir / "php-router.php", php::routerScript());
  fuzz::writeFile(dir / "driver.php", kDriver);
  int in[2], out[2];
  FUZZ_CHECK(::pipe(in) == 0 && ::pipe(out) == 0, "pipe");
  pid_t pid = ::fork();
  FUZZ_CHECK(pid >= 0, "fork");
  phpPid = pid;
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    const std::string driver = (dir / "driver.php").string();
    const std::string router = (dir / "php-router.php").string();
    ::execl(php.c_str(), php.c_str(), driver.c_str(), router.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::signal(SIGPIPE, SIG_IGN);
  toPHP = ::fdopen(in[1], "w");
  fromPHP = ::fdopen(out[0], "r");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  startPHP();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  raw = raw.substr(0, raw.find('?'));
  if (raw.find('\0') != std::string::npos) return 0;
  auto decoded = serve::detail::decodePath(raw);
  if (!decoded || decoded->find('\0') != std::string::npos) return 0;

  // PHP answers over a pipe; if it went away (something on the machine ended it), it is started
  // once more before the input counts as the cause.
  const std::string line = hexEncode(raw) + "\n";
  char answer[8] = {};
  auto ask = [&] {
    return std::fputs(line.c_str(), toPHP) >= 0 && std::fflush(toPHP) == 0 &&
           std::fgets(answer, sizeof answer, fromPHP) != nullptr;
  };
  if (!ask()) {
    std::fclose(toPHP);
    std::fclose(fromPHP);
    ::waitpid(phpPid, nullptr, 0);
    startPHP();
    FUZZ_CHECK(ask(), "php gave no answer");
  }
  const bool phpPlain = answer[0] == '1', phpExtended = answer[1] == '1';
  const bool ourPlain = serve::detail::pathBlocked(*decoded, false);
  const bool ourExtended = serve::detail::pathBlocked(*decoded, true);
  FUZZ_CHECK(phpPlain == ourPlain && phpExtended == ourExtended,
             "path %s: router %d/%d, program %d/%d", hexEncode(*decoded).c_str(), phpPlain,
             phpExtended, ourPlain, ourExtended);
  // Other spellings: the responder refuses ".." before, and the router applies it first, so such
  // paths are compared no further.
  bool dotdot = false, ourSpelling = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= decoded->size(); ++i) {
    if (i == decoded->size() || (*decoded)[i] == '/' || (*decoded)[i] == '\\') {
      std::string_view seg = std::string_view(*decoded).substr(start, i - start);
      dotdot = dotdot || seg == "..";
      ourSpelling = ourSpelling || serve::detail::spellingAliased(seg);
      start = i + 1;
    }
  }
  const bool phpSpelling = answer[2] == '1';
  FUZZ_CHECK(dotdot || phpSpelling == ourSpelling, "path %s: router spelling %d, program %d",
             hexEncode(*decoded).c_str(), phpSpelling, ourSpelling);
  return 0;
}
