#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fs.hpp"
#include "platform/system/registry.hpp"
#include "serve/internal.hpp"
#include "serve/serve.hpp"
#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/tempdir.hpp"
#include "test_support/wait.hpp"
#include "util/paths.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
namespace platform = wendlo::platform;
namespace detail = wendlo::serve::detail;
using namespace std::chrono_literals;

using namespace wendlo::serve;
using wendlo::ErrorKind;

namespace {

// Compared byte for byte with the answer's body. The dash is spelled as its three UTF-8 bytes, so
// the expected text does not depend on how the compiler reads the source.
const std::string kPHP =
    "php files are executed, not served \xE2\x80\x94 enable PHP to run this site\n";
// An ordinary value rather than a macro, so both branches of a test that uses it are compiled on
// every system.
const bool kWindows = platform::pathSeparator() == '\\';

using wendlo::fsPath;
using wendlo::pathString;
using wendlo::test::TempDir;
using wendlo::test::writeFile;

bool trySymlink(const fs::path& target, const fs::path& link, bool dir) {
  std::error_code ec;
  if (dir) {
    fs::create_directory_symlink(target, link, ec);
  } else {
    fs::create_symlink(target, link, ec);
  }
  return !ec;
}

#ifdef _WIN32
// Wine makes no links of its own, but follows the host's: this one is made by the host's "ln",
// which Wine starts as a process of the host (detached: it is waited for by its result).
bool hostSymlink(const fs::path& target, const fs::path& link) {
  using UnixName = char*(__cdecl*)(const wchar_t*);
  auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) return false;
  auto host = [&](const fs::path& p) {
    char* n = unixName(fs::absolute(p).wstring().c_str());
    std::string out = n ? n : "";
    if (n) HeapFree(GetProcessHeap(), 0, n);
    return out;
  };
  std::string t = host(target), l = host(link);
  if (t.empty() || l.empty()) return false;
  auto wide = [](const std::string& u) {  // the host's names are UTF-8
    std::wstring w(u.size(), L'\0');
    w.resize(static_cast<std::size_t>(MultiByteToWideChar(
        CP_UTF8, 0, u.data(), static_cast<int>(u.size()), w.data(), static_cast<int>(w.size()))));
    return w;
  };
  std::wstring cmd = L"Z:\\usr\\bin\\ln -s \"" + wide(t) + L"\" \"" + wide(l) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(L"Z:\\usr\\bin\\ln", cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi)) {
    return false;
  }
  if (pi.hProcess) CloseHandle(pi.hProcess);
  if (pi.hThread) CloseHandle(pi.hThread);
  return wendlo::test::eventually([&] {
    std::error_code ec;
    return fs::exists(link / "secret.txt", ec);
  });
}
#endif

// ---- policy ----------------------------------------------------------------------------------

TEST(Policy, IsBlocked) {
  struct Case {
    const char* name;
    bool normal;    // blocked with extended blocking off
    bool extended;  // blocked with it on
  };
  const Case cases[] = {
      {".env", true, true},
      {".ENV", true, true},
      {".Env", true, true},
      {"production.env", false, true},
      {"backup.sql", false, true},
      {".env.local", true, true},  // a copy of ".env"
      {".gitignore", true, true},
      {".github", true, true},
      {".git", true, true},
      {".sshkeys", true, true},
      {"my.git", false, false},
      {"id_rsa.pub", true, true},
      {"id_ed25519.pub", true, true},
      {"id_dsa.pub", true, true},  // begins with a blocked name and "."
      {"ID_ED25519", true, true},
      {"server.KEY", true, true},
      {".key", true, true},
      {"cert.pem", true, true},
      {"cert.crt", false, true},
      {"index.html~", false, true},
      {"~index.html", false, false},
      {"WEB.CONFIG", true, true},
      {"Wp-Config.php", true, true},
      {"index.html", false, false},
      {"notes.sh_history", false, true},
      // Full Unicode lower-casing: KELVIN SIGN lower-cases to "k", CAPITAL I WITH DOT to "i".
      {"server.\xE2\x84\xAA"
       "EY",
       true, true},
      {"\xC4\xB0"
       "D_RSA",
       true, true},
      {"caf\xC3\x89.txt", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isBlocked(c.name, false), c.normal) << c.name;
    EXPECT_EQ(isBlocked(c.name, true), c.extended) << c.name << " (extended)";
  }
}

TEST(Policy, IsDynamic) {
  struct Case {
    const char* path;
    bool want;
  };
  // The extension must end the path as given: a trailing slash, a further ".txt" or an undecoded
  // "%20" makes the answer false. Percent-decoding therefore has to happen before this check,
  // which the "/x.ph%70" request further down relies on.
  const Case cases[] = {
      {"/blog/index.PHP", true}, {"/x.php7", true},  {"/a.phtml", true},    {"/blog/", false},
      {"/blog", false},          {"/a.php/", false}, {"/a.php.txt", false}, {"/a.php%20", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDynamic(c.path), c.want) << c.path;
}

TEST(Policy, Within) {
  // Both paths come from the same final-path call, so they are compared exactly: another case, or
  // a sibling whose name folds onto the root's (KELVIN SIGN against "k"), is not the root.
  struct Case {
    const char* root;
    const char* p;
    char sep;
    bool want;
  };
  const Case cases[] = {
      {"C:\\site", "C:\\site", '\\', true},
      {"C:\\site", "C:\\site\\img\\a.png", '\\', true},
      {"C:\\site", "c:\\Site\\img\\a.png", '\\', false},
      {"C:\\site", "C:\\site2\\a.png", '\\', false},
      {"C:\\site", "C:\\", '\\', false},
      {"C:\\site", "C:", '\\', false},
      {"D:\\", "D:\\index.html", '\\', true},
      {"D:\\", "E:\\index.html", '\\', false},
      {"C:\\work", "C:\\wor\xE2\x84\xAA\\secret.txt", '\\', false},
      {"C:\\\xCE\xA3", "C:\\\xCF\x82\\a", '\\', false},
      {"/srv/site", "/srv/site", '/', true},
      {"/srv/site", "/srv/site/a.html", '/', true},
      {"/srv/site", "/srv/Site/a.html", '/', false},
      {"/srv/site", "/srv/site2", '/', false},
      {"/srv/site", "/srv", '/', false},
      {"/", "/etc/passwd", '/', true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::withinPath(c.root, c.p, c.sep), c.want) << c.root << " " << c.p;
  }
}

// Names refused in every mode: copies and variants of blocked files, the program's own files, the
// user's credentials (also as folders a path passes through), dumps and PHP sources.
TEST(Policy, BackupsCredentialsAndOwnFiles) {
  struct Case {
    const char* path;
    bool normal, extended;
  };
  const Case cases[] = {
      {"wp-config.php.save", true, true},
      {"wp-config.php~", true, true},
      {"wp-config.php.1", true, true},
      {"wp-config.php.dist", true, true},
      {"wp-config.txt", true, true},
      {"wp-config.old", true, true},
      {".wp-config.php.swp", true, true},
      {".index.html.swo", true, true},
      {".env.local", true, true},
      {".env.production", true, true},
      {".ENV.Local", true, true},
      {".htpasswd.bak", true, true},
      {"web.config.orig", true, true},
      {"id_dsa.pub", true, true},
      {"backup.sql.gz", true, true},
      {"db.SQL.ZST", true, true},
      {"site.sql.zip", true, true},
      {"pg.dump", true, true},
      {"lib/config.inc", true, true},
      {"tools/app.phar", true, true},
      {".config/wendlo/config.json", true, true},
      {"u/.config/wendlo/.wendlo-key", true, true},
      {"AppData/Roaming/Wendlo/webview2/Default/Cookies", true, true},
      {"php-router.php", true, true},
      {"accepted-release.json", true, true},
      {".aws/credentials", true, true},
      {".azure/msal_token_cache.json", true, true},
      {".kube/config", true, true},
      {".docker/config.json", true, true},
      {".config/gcloud/credentials.db", true, true},
      {".gnupg/private-keys-v1.d/x.key", true, true},
      {".pgpass", true, true},
      {".git-credentials", true, true},
      {".pypirc", true, true},
      {".bash_history", true, true},
      {".zsh_history", true, true},
      {".python_history", true, true},
      {".psql_history", true, true},
      {".mysql_history", true, true},
      {"AppData/Roaming/gcloud/access_tokens.db", true, true},
      {"AppData/Roaming/postgresql/pgpass.conf", true, true},
      {"AppData/Roaming/Microsoft/Windows/PowerShell/PSReadLine/ConsoleHost_history.txt", true,
       true},
      // Debug logs and plain dumps stay extended-only; the scan is on unless turned off.
      {"wp-content/debug.log", false, true},
      {"backup.sql", false, true},
      // Not copies or credentials.
      {"wp-config-sample.txt", false, false},
      {"docker/config.json", false, false},
      {".config/other/config.json", false, false},
      {"envelope.txt", false, false},
      {"swp", false, false},
      {"notes.swp.txt", false, false},
      {"include.html", false, false},
      {"my.environment", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::pathBlocked(c.path, false), c.normal) << c.path;
    EXPECT_EQ(detail::pathBlocked(c.path, true), c.extended) << c.path << " (extended)";
  }
}

// The names the system reads into other names: refused where the system does so.
TEST(Policy, OtherSpellings) {
  const std::pair<const char*, bool> cases[] = {
      {"wp-config.php::$DATA", true},
      {"setup.zip:Zone.Identifier", true},
      {"index.php.", true},
      {"index.php ", true},
      {"a. . ", true},
      {"...", true},
      {"index.php", false},
      {".htaccess", false},
      {".", false},
      {"..", false},
      {"a b", false},
      {"", false},
  };
  for (const auto& [seg, want] : cases) {
    EXPECT_EQ(detail::spellingAliased(seg), want) << seg;
    EXPECT_EQ(otherSpelling(seg), want && kWindows) << seg;
  }
}

TEST(Policy, CaseMapping) {
  // Each letter is mapped on its own: the last sigma of the Greek word becomes the ordinary small
  // sigma, not the form used at the end of a word.
  EXPECT_EQ(detail::lowerUnicode("ÀÉÎ ΣΑΣ ДОМ Ǆ"), "àéî σασ дом ǆ");
  EXPECT_EQ(detail::lowerUnicode("a\xFF\xC3"), "a\xFF\xC3");  // invalid bytes are kept
  // KELVIN SIGN takes three bytes and "k" one, so strings of different byte length can still be
  // equal and a length comparison up front would be wrong.
  EXPECT_TRUE(detail::equalFold("STRASSE\xE2\x84\xAA", "strasse\x6B"));
  EXPECT_TRUE(detail::equalFold("\xC5\xBF", "S"));   // LATIN SMALL LONG S folds with "s"
  // The blocklist table expects this same letter to match the "i" of "id_rsa", so lower-casing and
  // folding cannot be swapped for one another.
  EXPECT_FALSE(detail::equalFold("\xC4\xB0", "i"));  // dotted capital I only folds in Turkic
  EXPECT_FALSE(detail::equalFold("abc", "abcd"));
}

// The forms of access rules applications write, and what is left out.
TEST(Policy, AccessRules) {
  using detail::Access;
  struct Case {
    const char* text;
    Access folder;
    std::vector<std::pair<const char*, Access>> names;  // a name and what decides for it
    std::vector<std::string> notApplied;
  };
  const Case cases[] = {
      {"Deny from all\n", Access::Deny, {}, {}},
      {"order deny,allow\ndeny from all\n", Access::Deny, {}, {}},
      {"Order Deny,Allow\nDeny from all\nAllow from all\n", Access::Grant, {}, {}},
      {"Order Allow,Deny\nDeny from all\nAllow from all\n", Access::Deny, {}, {}},
      {"Order Deny,Allow\nDeny from all\nAllow from 127.0.0.1\n", Access::Deny, {}, {}},
      {"<IfModule mod_authz_core.c>\n  Require all denied\n</IfModule>\n", Access::Deny, {}, {}},
      {"Require local\n", Access::Deny, {}, {}},
      {"AuthType Basic\nAuthUserFile /x/.htpasswd\nRequire valid-user\n",
       Access::Deny,
       {},
       {"AuthType Basic", "AuthUserFile /x/.htpasswd"}},
      {"Require all granted\n", Access::Grant, {}, {}},
      {"Options -Indexes\nDirectoryIndex index.php\nRewriteEngine On\nRewriteRule . index.php "
       "[L]\n",
       Access::None,
       {},
       {"RewriteEngine On", "RewriteRule . index.php [L]"}},
      {"<Files *.php>\ndeny from all\n</Files>\n",
       Access::None,
       {{"shell.php", Access::Deny}, {"shell.php.png", Access::None}, {"a.png", Access::None}},
       {}},
      {"<Files \"wp-config-sample.php\">\nRequire all denied\n</Files>\n",
       Access::None,
       {{"wp-config-sample.php", Access::Deny}, {"wp-config-sample.phps", Access::None}},
       {}},
      {"<FilesMatch \"\\.(?:log|txt)$\">\n  Require all denied\n</FilesMatch>\n",
       Access::None,
       {{"debug.log", Access::Deny}, {"notes.txt", Access::Deny}, {"a.logx", Access::None}},
       {}},
      {"<Files ~ \"^\\.ht\">\nOrder allow,deny\nDeny from all\n</Files>\n",
       Access::None,
       {{".htaccess", Access::Deny}, {"a.ht", Access::None}},
       {}},
      {"<Files ?at[0-9].txt>\nDeny from all\n</Files>\n",
       Access::None,
       {{"cat1.txt", Access::Deny}, {"cat.txt", Access::None}},
       {}},
      // A pattern that cannot be read, and a block whose contents are not applied.
      {"<FilesMatch \"([\">\nDeny from all\n</FilesMatch>\n<Limit POST>\nDeny from all\n</Limit>\n",
       Access::None,
       {},
       {"<FilesMatch ([>", "<Limit>"}},
      {"php_flag engine off\nRequire all \\\n  denied\n",
       Access::Deny,
       {},
       {"php_flag engine off"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> notApplied;
    auto rules = detail::parseAccessRules(c.text, false, notApplied);
    EXPECT_EQ(rules.folder, c.folder);
    for (const auto& [name, want] : c.names) {
      Access got = Access::None;
      for (const auto& fr : rules.files) {
        if (fr.matches(name)) got = fr.access;
      }
      EXPECT_EQ(got, want) << name;
    }
    EXPECT_EQ(notApplied, c.notApplied);
  }
}

// ---- helpers of the responder ------------------------------------------------------------------

TEST(Responder, ETag) {
  platform::FileInfo fi;
  fi.size = 1234;
  fi.mtimeNs = 1700000000LL * 1000000000LL;
  // The tag is the modification time in nanoseconds and then the size, both in hexadecimal and
  // inside quotes: 1234 becomes 4d2.
  EXPECT_EQ(detail::etag(fi), "\"17979cfe362a0000-4d2\"");
  fi.size = 0;
  fi.mtimeNs = -1;
  // A time before 1970 is written as a minus sign and the magnitude, not as a two's complement
  // value, so -1 gives "-1" and the size 0 follows after the dash.
  EXPECT_EQ(detail::etag(fi), "\"-1-0\"");
  fi.mtimeNs = -1000000000LL * 86400;  // a day before 1970
  EXPECT_EQ(detail::etag(fi), "\"-4e94914f0000-0\"");
}

TEST(Responder, ETagMatch) {
  const std::string et = "\"abc-1\"";
  struct Case {
    const char* header;
    bool want;
  };
  // The header is a comma-separated list in which blanks and a "W/" prefix are ignored and "*"
  // matches whatever the tag is. The quotes belong to the tag, so the bare text abc-1 does not
  // match, and case counts.
  const Case cases[] = {
      {"\"abc-1\"", true},
      {"W/\"abc-1\"", true},
      {"\"x\", \"abc-1\"", true},
      {" \"x\" ,W/\"abc-1\" ", true},
      {"*", true},
      {"\"x\", *", true},
      {"\"ABC-1\"", false},
      {"abc-1", false},
      {"\"abc-2\"", false},
      {"W/", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::etagMatch(c.header, et), c.want) << c.header;
}

TEST(Responder, HeaderVal) {
  HeaderMap h{{"if-none-match", "\"a\""}, {"X-Other", "b"}};
  EXPECT_EQ(detail::headerVal(h, "If-None-Match"), "\"a\"");
  EXPECT_EQ(detail::headerVal(h, "x-other"), "b");
  // An absent header gives an empty string, so a caller cannot tell it from a header with an empty
  // value.
  EXPECT_EQ(detail::headerVal(h, "Missing"), "");
}

TEST(Responder, DecodeAndClean) {
  // Decoded slashes and backslashes become real characters of the path, which is why later checks
  // must look at the decoded form. A "+" stays a plus, since it means a blank only in form data.
  EXPECT_EQ(detail::decodePath("/a%2Fb%5cc+d%41"), "/a/b\\c+dA");
  // An incomplete or non-hexadecimal escape fails the whole decoding instead of being kept as
  // text; `Serve` turns that into a 400.
  EXPECT_FALSE(detail::decodePath("/a%"));
  EXPECT_FALSE(detail::decodePath("/a%4"));
  EXPECT_FALSE(detail::decodePath("/bad%zzname"));
  EXPECT_EQ(detail::cleanURLPath(""), "/");
  EXPECT_EQ(detail::cleanURLPath("/"), "/");
  // Empty and "." segments vanish and so does the trailing slash, but "..." on the next line is an
  // ordinary name and stays.
  EXPECT_EQ(detail::cleanURLPath("//a/./b//"), "/a/b");
  EXPECT_EQ(detail::cleanURLPath("/./.../x"), "/.../x");
}

TEST(Responder, Sniff) {
  // The length is given because the data holds zero bytes: built from the bare literal, the string
  // would end after the 8 signature bytes instead of 16.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  std::string junk("\x01\x02\x03garbage\x04", 11);
  struct Case {
    std::string data;
    const char* want;
  };
  // Order and limits matter here: leading blanks are skipped before looking for markup, a tag must
  // end after its name (so "<htmlx>" is plain text), and empty data counts as text. The video row
  // splits its literal because "\x18f" would be read as one longer escape.
  const Case cases[] = {
      {"hello, world\nsecond line\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", "application/pdf"},
      {" \n\t<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p>hi</p>", "text/html; charset=utf-8"},
      {"<!-- x -->", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {png, "image/png"},
      {"GIF89a....", "image/gif"},
      {std::string("\xFF\xD8\xFF\xE0", 4), "image/jpeg"},
      {std::string("PK\x03\x04\x14\0", 6), "application/zip"},
      {std::string("\x1F\x8B\x08\0", 4), "application/x-gzip"},
      {std::string("\0\0\0\x18"
                   "ftypmp42\0\0\0\0mp42isom",
                   24),
       "video/mp4"},
      {std::string("RIFF\x24\0\0\0WAVEfmt ", 16), "audio/wave"},
      {std::string("\xEF\xBB\xBFhi", 5), "text/plain; charset=utf-8"},
      {std::string("\xFF\xFEh\0", 4), "text/plain; charset=utf-16le"},
      {junk, "application/octet-stream"},
      {std::string(600, 'a') + '\x01', "text/plain; charset=utf-8"},  // only 512 bytes count
  };
  for (const Case& c : cases) {
    // Prints zero and control bytes in readable form when a binary row fails.
    EXPECT_EQ(detail::sniffContentType(c.data), c.want) << testing::PrintToString(c.data);
  }
}

TEST(Responder, RegistryCompletion) {
  // Starts from the built-in table and not the process-wide one, so the result does not depend on
  // the registry of the machine.
  detail::ContentTypes t = detail::builtinContentTypes();
  EXPECT_EQ(t[".js"], "text/javascript; charset=utf-8");
  EXPECT_EQ(t[".pptx"],
            "application/vnd.openxmlformats-officedocument.presentationml.presentation");
  // Bad entries are dropped without harming the others: a value that is no media type, an
  // extension that is only a dot, and one without a dot. Plain text for ".js" is ignored too,
  // since browsers may refuse to run a script served that way.
  detail::completeContentTypes(t, {
                                      {".js", "text/plain"},
                                      {".JSON", "text/json"},
                                      {".png", "image/x-png"},
                                      {".foo", "not a type"},
                                      {".bar", "text/x-bar; format=flowed"},
                                      {".baz", "text/x-baz; charset=latin1"},
                                      {".qux", "text/x-qux; a=\"b c\""},
                                      {".", "text/x-dot"},
                                      {"x", "text/x-none"},
                                  });
  EXPECT_EQ(t[".js"], "text/javascript; charset=utf-8");
  // The key was given as ".JSON", so extensions are lower-cased on the way in; a text type without
  // a charset gets utf-8.
  EXPECT_EQ(t[".json"], "text/json; charset=utf-8");
  EXPECT_EQ(t[".png"], "image/x-png");
  // Uses `count` because indexing would add the missing key and hide the difference between absent
  // and empty.
  EXPECT_EQ(t.count(".foo"), 0u);
  // Parameters come out ordered by name: charset goes before format here, but after "a" in the
  // ".qux" entry. The charset that ".baz" already has is kept.
  EXPECT_EQ(t[".bar"], "text/x-bar; charset=utf-8; format=flowed");
  EXPECT_EQ(t[".baz"], "text/x-baz; charset=latin1");
  EXPECT_EQ(t[".qux"], "text/x-qux; a=\"b c\"; charset=utf-8");
  EXPECT_EQ(t.count("."), 0u);
  EXPECT_EQ(t.count("x"), 0u);
  // A second call on the same table shows that ".js" can be replaced, just not by plain text.
  detail::completeContentTypes(t, {{".js", "application/x-javascript"}});
  EXPECT_EQ(t[".js"], "application/x-javascript");
}

TEST(Responder, ContentTypeByExtension) {
  EXPECT_EQ(detail::contentTypeFor("/x/a.HTML"), "text/html; charset=utf-8");
  // Only the last extension counts, and its case does not. The two lookups are compared with each
  // other because the registry may decide the exact type on Windows.
  EXPECT_EQ(detail::contentTypeFor("/x/a.tar.gz"), detail::contentTypeFor("b.GZ"));
  EXPECT_NE(detail::contentTypeFor("/x/a.tar.gz"), "");
  // A dot in a folder name is not an extension. The next line expects the same for backslash
  // paths, on POSIX as well.
  EXPECT_EQ(detail::contentTypeFor("/x.d/readme"), "");
  EXPECT_EQ(detail::contentTypeFor("C:\\x.d\\readme"), "");
}

// ---- the responder on a real folder
// ---------------------------------------------------------------

class ServeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "site";
    // A sibling of the root, reachable from it only through the links that the link test creates.
    outside_ = dir_.path() / "outside";
    writeFile(root_ / "index.html", "<h1>home</h1>");
    writeFile(root_ / "page.html", "<p>page</p>");
    writeFile(root_ / "a..b.html", "dots");
    writeFile(root_ / "docs" / "index.html", "docs index");
    writeFile(root_ / "onlyhtm" / "index.htm", "htm index");
    // The only index in this folder is a script, so a request for the folder has nothing it may
    // serve and gets a 403.
    writeFile(root_ / "noindex" / "index.php", "<?php");
    writeFile(root_ / "x.php", "<?php");
    writeFile(root_ / ".env", "SECRET=1");
    writeFile(root_ / "dump.sql", "create table t;");
    writeFile(root_ / "sub" / ".htpasswd", "u:p");
    writeFile(root_ / "sub" / "ok.txt", "ok");
    writeFile(root_ / "readme", "just some plain text\n");
    writeFile(root_ / "paper", "%PDF-1.4\n...");
    // The explicit length keeps the leading zero byte, without which the file would be empty and
    // sniffed as text.
    writeFile(root_ / "blob", std::string("\x00\x01\x02\x03", 4));
    writeFile(root_ / "my photo.jpg", std::string("\xFF\xD8\xFF\xE0", 4));
    writeFile(root_ / "plus+sign.txt", "plus");
    writeFile(outside_ / "secret.txt", "outside");
    writeFile(outside_ / "index.html", "outside index");
  }

  // Builds fresh options for each call and leaves the size limit at its default, which the size
  // test depends on.
  Answer get(const std::string& path, bool extended = false, const std::string& method = "GET",
             HeaderMap headers = {}) {
    Request req{method, path, std::move(headers)};
    Options o;
    o.Root = rootArg_.empty() ? pathString(root_) : rootArg_;
    o.ExtendedBlock = extended;
    return Serve(req, o);
  }

  // GoogleTest creates a new fixture object for each test, so every test has its own folder and
  // may rewrite or add files freely.
  TempDir dir_;
  fs::path root_;
  fs::path outside_;
  std::string rootArg_;  // the root as given to Serve, when not root_ itself
};

TEST_F(ServeFolder, Requests) {
  struct Case {
    std::string method;
    std::string path;
    bool extended;
    int status;
    std::string body;  // exact, or empty to skip
    std::string type;  // Content-Type, or empty to skip
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::vector<Case> cases = {
      {"GET", "/", false, 200, "<h1>home</h1>", html},
      {"GET", "/page.html", false, 200, "<p>page</p>", html},
      {"GET", "/page.html?x=1", false, 200, "<p>page</p>", html},
      {"GET", "/page.html?../../x", false, 200, "<p>page</p>", html},
      {"GET", "//page.html", false, 200, "<p>page</p>", html},
      {"GET", "/./page.html", false, 200, "<p>page</p>", html},
      {"GET", "/%70age.html", false, 200, "<p>page</p>", html},
      {"GET", "/a..b.html", false, 200, "dots", html},
      {"GET", "/docs", false, 301, "moved permanently\n", text},
      {"GET", "/docs/", false, 200, "docs index", html},
      {"GET", "/onlyhtm/", false, 200, "htm index", html},
      {"GET", "/noindex/", false, 403, "forbidden\n", text},
      {"GET", "/readme", false, 200, "just some plain text\n", text},
      {"GET", "/paper", false, 200, "", "application/pdf"},
      {"GET", "/blob", false, 200, "", "application/octet-stream"},
      {"GET", "/my%20photo.jpg", false, 200, "", "image/jpeg"},
      {"GET", "/plus+sign.txt", false, 200, "plus", text},
      {"GET", "/dump.sql", false, 200, "create table t;", ""},
      // Refusals, in the order the checks run.
      {"POST", "/page.html", false, 405, "method not allowed\n", text},
      {"get", "/page.html", false, 405, "method not allowed\n", text},
      {"PUT", "/x.php", false, 405, "method not allowed\n", text},
      {"GET", std::string("/a\0b", 4), false, 400, "bad request\n", text},
      {"GET", "/a%00b", false, 400, "bad request\n", text},
      {"GET", "/bad%zzname", false, 400, "bad request\n", text},
      {"GET", "/a%", false, 400, "bad request\n", text},
      {"GET", "/%2e%2e/secret", false, 400, "bad request\n", text},
      {"GET", "/..%5Csecret", false, 400, "bad request\n", text},
      {"GET", "/a/../b", false, 400, "bad request\n", text},
      {"GET", "/docs/..", false, 400, "bad request\n", text},
      {"GET", "/x.php", false, 403, kPHP, text},
      {"GET", "/blog/x.PHP", false, 403, kPHP, text},
      {"GET", "/wp-config.php", false, 403, kPHP, text},
      {"GET", "/x.ph%70", false, 403, kPHP, text},
      {"GET", "/.env", false, 403, "forbidden\n", text},
      {"GET", "/.ENV", false, 403, "forbidden\n", text},
      {"GET", "/sub/.htpasswd", false, 403, "forbidden\n", text},
      {"GET", "/sub%5C.htpasswd", false, 403, "forbidden\n", text},
      {"GET", "/sub%2F.htpasswd", false, 403, "forbidden\n", text},
      {"GET", "/.git/config", false, 403, "forbidden\n", text},
      {"GET", "/dump.sql", true, 403, "forbidden\n", text},
      {"GET", "/missing.html", false, 404, "not found\n", text},
      {"GET", "/missing/deeper.html", false, 404, "not found\n", text},
      {"GET", "/page.html/more", false, 404, "not found\n", text},
      {"HEAD", "/.env", false, 403, "forbidden\n", text},
      {"HEAD", "/missing", false, 404, "not found\n", text},
  };
  // The same answers whether the root is given plainly or in a form that must be resolved first.
  for (const std::string& rootArg : {pathString(root_), pathString(dir_.path() / "." / "site")}) {
    for (const Case& c : cases) {
      rootArg_ = rootArg;
      SCOPED_TRACE(rootArg + " " + c.method + " " + testing::PrintToString(c.path));
      Answer r = get(c.path, c.extended, c.method);
      EXPECT_EQ(r.Status, c.status);
      if (!c.body.empty()) {
        EXPECT_EQ(r.Body, c.body);
      }
      if (!c.type.empty()) {
        EXPECT_EQ(r.Headers["Content-Type"], c.type);
      }
      if (c.status == 200) {
        EXPECT_EQ(r.Headers.size(), 4u);
        EXPECT_EQ(r.Headers["Content-Length"], std::to_string(r.Body.size()));
        EXPECT_TRUE(r.Headers.count("ETag"));
        EXPECT_EQ(r.Headers["Accept-Ranges"], "bytes");
      } else if (c.status == 301) {
        EXPECT_EQ(r.Headers.size(), 2u);
        EXPECT_TRUE(r.Headers.count("Location"));
      } else if (c.status == 405) {
        EXPECT_EQ(r.Headers.size(), 2u);
        EXPECT_EQ(r.Headers["Allow"], "GET, HEAD");
      } else {
        EXPECT_EQ(r.Headers.size(), 1u);
      }
    }
  }
}

TEST_F(ServeFolder, BackslashSegments) {
  // "\" separates names where the system says so; elsewhere it is part of a name.
  Answer r = get("/docs%5Cindex.html");
  if (kWindows) {
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "docs index");
  } else {
    // Here "docs\index.html" is a single name, and the root holds no such file.
    EXPECT_EQ(r.Status, 404);
  }
}

TEST_F(ServeFolder, CaseOfNames) {
  // On a case-insensitive system another spelling reaches the file; the on-disk name decides the
  // type, and the blocklist sees the name as stored.
  Answer r = get("/PAGE.HTML");
  if (!kWindows) {
    EXPECT_EQ(r.Status, 404);
    return;
  }
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "<p>page</p>");
  EXPECT_EQ(get("/SUB/.HTPASSWD").Status, 403);
  EXPECT_EQ(get("/Docs/").Body, "docs index");
}

// A buffer handed in for the body lends its storage and none of its old bytes, whether the new body
// is longer or shorter, and whatever the answer turns out to be.
TEST_F(ServeFolder, ReusedBodyStorage) {
  Options o;
  o.Root = pathString(root_);
  // Much larger than the 11-byte body and than any small-string buffer, so moving the string hands
  // over its heap block and no growth is needed.
  std::string storage(4096, 'x');
  // Taken before the move, since afterwards the address can only be compared with the answer's own
  // buffer.
  const char* const given = storage.data();
  Answer r = Serve({"GET", "/page.html", {}}, o, std::move(storage));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "<p>page</p>");
  EXPECT_EQ(r.Body.data(), given);

  // Passes on a buffer that still holds the previous page, which a HEAD answer must empty.
  Answer head = Serve({"HEAD", "/page.html", {}}, o, std::move(r.Body));
  EXPECT_EQ(head.Body, "");
  // The 100 old bytes must shrink to the 10 of the error text, so error answers have to replace
  // the buffer's content too.
  Answer missing = Serve({"GET", "/nope.html", {}}, o, std::string(100, 'y'));
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, "not found\n");
}

TEST_F(ServeFolder, HeadAndETag) {
  Answer full = get("/page.html");
  ASSERT_EQ(full.Status, 200);
  const std::string et = full.Headers["ETag"];
  auto fi = platform::statPath(pathString(root_ / "page.html"));
  ASSERT_TRUE(fi);
  EXPECT_EQ(et, detail::etag(*fi));

  Answer head = get("/page.html", false, "HEAD");
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
  EXPECT_EQ(head.Headers["Content-Length"], "11");
  EXPECT_EQ(head.Headers["ETag"], et);

  for (std::string h : {et, "W/" + et, "\"nope\", " + et, std::string("*")}) {
    SCOPED_TRACE(h);
    for (std::string name : {"If-None-Match", "if-none-match"}) {
      Answer r = get("/page.html", false, "GET", {{name, h}});
      EXPECT_EQ(r.Status, 304);
      EXPECT_EQ(r.Body, "");
      EXPECT_EQ(r.Headers.size(), 4u);
      EXPECT_EQ(r.Headers["ETag"], et);
      EXPECT_EQ(r.Headers["Content-Length"], "11");
    }
  }
  // The tag from before the last change no longer matches.
  writeFile(root_ / "page.html", "<p>changed page</p>");
  fs::last_write_time(root_ / "page.html", fs::last_write_time(root_ / "page.html") + 1h);
  Answer after = get("/page.html", false, "GET", {{"If-None-Match", et}});
  EXPECT_EQ(after.Status, 200);
  EXPECT_EQ(after.Body, "<p>changed page</p>");
  EXPECT_NE(after.Headers["ETag"], et);
}

TEST_F(ServeFolder, SizeLimit) {
  writeFile(root_ / "exact.bin", std::string(5242880, 'x'));
  writeFile(root_ / "over.bin", std::string(5242881, 'x'));
  Answer ok = get("/exact.bin");
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.Body.size(), 5242880u);
  EXPECT_EQ(ok.Headers["Content-Length"], "5242880");
  Answer over = get("/over.bin");
  EXPECT_EQ(over.Status, 413);
  EXPECT_EQ(over.Body, "file too large\n");
  EXPECT_EQ(over.Headers["Accept-Ranges"], "bytes");
  EXPECT_EQ(get("/over.bin", false, "HEAD").Status, 413);

  Request req{"GET", "/page.html", {}};
  Options o{pathString(root_), false, 10};
  EXPECT_EQ(Serve(req, o).Status, 413);
  o.MaxBytes = 11;
  EXPECT_EQ(Serve(req, o).Status, 200);
}

// A folder named without its "/" is sent to the name with it, relative to where it was asked
// for (so that it holds under any prefix), with the query kept.
TEST_F(ServeFolder, FolderRedirects) {
  struct Case {
    std::string path, location;
  };
  std::vector<Case> cases = {
      {"/docs", "docs/"},
      {"/docs?x=1&y=%2F", "docs/?x=1&y=%2F"},
      {"/docs?", "docs/"},
      {"/d%6Fcs", "d%6Fcs/"},
      {"/docs?a b\r\nX: \xC3\xA9", "docs/?a%20b%0D%0AX:%20%C3%A9"},
      {"//docs", "docs/"},
      {"/docs/.", "./"},
      {"/noindex", "noindex/"},  // the folder's own answer comes at its right name
  };
  if (!kWindows) {  // no ":" in Windows names
    writeFile(root_ / "a:b" / "index.html", "colon");
    cases.push_back({"/a:b", "./a:b/"});  // not a scheme
    cases.push_back({"/a%3Ab", "a%3Ab/"});
  }
  for (const auto& c : cases) {
    for (std::string method : {"GET", "HEAD"}) {
      Answer r = get(c.path, false, method);
      EXPECT_EQ(r.Status, 301) << method << " " << c.path;
      EXPECT_EQ(r.Headers["Location"], c.location) << method << " " << c.path;
      EXPECT_EQ(r.Body, "moved permanently\n") << method << " " << c.path;
    }
  }
  for (std::string path : {"/", "/docs/", "/docs/?x", "/docs//"}) {
    EXPECT_EQ(get(path).Status, 200) << path;
  }
  // A refused name is refused, not redirected.
  EXPECT_EQ(get("/.git").Status, 403);

  // A name a browser would read as another site's address ("\\\\host" is "//host" to it) is
  // escaped.
  writeFile(root_ / (kWindows ? "evil.example" : "\\\\evil.example") / "index.html", "x");
  Answer r = get("/\\\\evil.example");
  if (!kWindows) {
    EXPECT_EQ(r.Status, 301);
  }
  if (r.Status == 301) {
    EXPECT_EQ(r.Headers["Location"], "%5C%5Cevil.example/");
  }
}

TEST_F(ServeFolder, ByteRanges) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>('a' + i % 26);
  writeFile(root_ / "media.mp3", data);
  writeFile(root_ / "noext", "%PDF-1.4\n" + data);
  const std::string et = get("/media.mp3").Headers["ETag"];
  struct Case {
    std::string range, ifRange;
    int status;
    std::string contentRange;  // empty: none
    std::int64_t first = 0, length = 0;
  } cases[] = {
      {"bytes=0-9", "", 206, "bytes 0-9/1000", 0, 10},
      {"bytes=990-", "", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=-5", "", 206, "bytes 995-999/1000", 995, 5},
      {"bytes=-5000", "", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=500-99999999999999999999", "", 206, "bytes 500-999/1000", 500, 500},
      {"Bytes=10-10", "", 206, "bytes 10-10/1000", 10, 1},
      {"bytes=0-0", et, 206, "bytes 0-0/1000", 0, 1},
      {"bytes=1000-", "", 416, "bytes */1000"},
      {"bytes=-0", "", 416, "bytes */1000"},
      // Not a range this responder takes: the whole file.
      {"bytes=0-1,5-6", "", 200, ""},
      {"bytes=9-1", "", 200, ""},
      {"bytes=x-1", "", 200, ""},
      {"items=0-1", "", 200, ""},
      {"bytes=0-1", "\"other\"", 200, ""},
      {"bytes=0-1", "W/" + et, 200, ""},
      {"bytes=0-1", "Sat, 01 Jan 2000 00:00:00 GMT", 200, ""},
  };
  for (const auto& c : cases) {
    HeaderMap h = {{"range", c.range}};
    if (!c.ifRange.empty()) h["If-Range"] = c.ifRange;
    Answer r = get("/media.mp3", false, "GET", h);
    SCOPED_TRACE(c.range + " / " + c.ifRange);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Headers["Accept-Ranges"], "bytes");
    if (c.status == 206) {
      EXPECT_EQ(r.Body, data.substr(static_cast<size_t>(c.first), static_cast<size_t>(c.length)));
      EXPECT_EQ(r.Headers["Content-Length"], std::to_string(c.length));
      EXPECT_EQ(r.Headers["Content-Type"], "audio/mpeg");
      EXPECT_EQ(r.Headers["ETag"], et);
    } else if (c.status == 200) {
      EXPECT_EQ(r.Body, data);
    } else {
      EXPECT_EQ(r.Body, "range not satisfiable\n");
    }
    if (c.contentRange.empty()) {
      EXPECT_EQ(r.Headers.count("Content-Range"), 0u);
    } else {
      EXPECT_EQ(r.Headers["Content-Range"], c.contentRange);
    }
  }
  // HEAD has no ranges; a matching If-None-Match wins over the range.
  EXPECT_EQ(get("/media.mp3", false, "HEAD", {{"Range", "bytes=0-9"}}).Status, 200);
  EXPECT_EQ(get("/media.mp3", false, "GET", {{"Range", "bytes=0-9"}, {"If-None-Match", et}}).Status,
            304);
  // A piece from the middle of a file without a known extension has the whole file's type.
  Answer mid = get("/noext", false, "GET", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(mid.Status, 206);
  EXPECT_EQ(mid.Headers["Content-Type"], "application/pdf");
  // An empty file has no byte to give.
  writeFile(root_ / "empty.txt", "");
  EXPECT_EQ(get("/empty.txt", false, "GET", {{"Range", "bytes=0-"}}).Status, 416);
}

// A file larger than the limit is served to a range request in pieces of at most the limit; a
// plain GET of it is still refused.
TEST_F(ServeFolder, LargeFilesInPieces) {
  std::string data(100, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('0' + i % 10);
  writeFile(root_ / "video.mp4", data);
  Options o{pathString(root_), false, 30};
  auto ask = [&](std::string range, std::string method = "GET") {
    HeaderMap h;
    if (!range.empty()) h["Range"] = range;
    return Serve(Request{method, "/video.mp4", h}, o);
  };
  Answer r = ask("bytes=0-");
  EXPECT_EQ(r.Status, 206);
  EXPECT_EQ(r.Body, data.substr(0, 30));
  EXPECT_EQ(r.Headers["Content-Range"], "bytes 0-29/100");
  r = ask("bytes=90-");
  EXPECT_EQ(r.Headers["Content-Range"], "bytes 90-99/100");
  EXPECT_EQ(r.Body, data.substr(90));
  r = ask("bytes=40-49");
  EXPECT_EQ(r.Headers["Content-Range"], "bytes 40-49/100");
  r = ask("bytes=-50");
  EXPECT_EQ(r.Headers["Content-Range"], "bytes 50-79/100");
  // Piece by piece, the whole file comes back.
  std::string joined;
  while (joined.size() < data.size()) {
    r = ask("bytes=" + std::to_string(joined.size()) + "-");
    ASSERT_EQ(r.Status, 206);
    joined += r.Body;
  }
  EXPECT_EQ(joined, data);
  for (std::string range : {"", "bytes=0-1,3-4"}) {
    r = ask(range);
    EXPECT_EQ(r.Status, 413) << range;
    EXPECT_EQ(r.Body, "file too large\n");
    EXPECT_EQ(r.Headers["Accept-Ranges"], "bytes");
  }
  EXPECT_EQ(ask("bytes=0-9", "HEAD").Status, 413);
  EXPECT_EQ(ask("bytes=100-").Status, 416);
  // A player revalidates a piece it keeps with the tag beside the range: the copy is current,
  // whatever the file's size.
  const std::string et = ask("bytes=0-9").Headers["ETag"];
  for (std::string range : {"bytes=40-49", ""}) {
    for (std::string method : {"GET", "HEAD"}) {
      HeaderMap h = {{"If-None-Match", et}};
      if (!range.empty()) h["Range"] = range;
      Answer nm = Serve(Request{method, "/video.mp4", h}, o);
      EXPECT_EQ(nm.Status, 304) << method << " " << range;
      EXPECT_EQ(nm.Body, "");
      EXPECT_EQ(nm.Headers["ETag"], et);
      EXPECT_EQ(nm.Headers["Content-Type"], "video/mp4");
    }
  }
}

TEST_F(ServeFolder, FileGrowsAfterStatus) {
  const std::string p = pathString(root_ / "grow.txt");
  writeFile(root_ / "grow.txt", "0123456789");
  auto f = platform::File::open(p);
  ASSERT_TRUE(f);
  // The status is taken before the file grows and is deliberately out of date when the file is
  // served.
  auto fi = f->info();
  ASSERT_TRUE(fi);
  ASSERT_EQ(fi->size, 10);
  // The temporary stream closes at the end of this statement and so writes its bytes out: the file
  // now holds 14 bytes while the status still says 10.
  std::ofstream(root_ / "grow.txt", std::ios::app) << "more";
  // Served under a limit the status allowed, but the read finds more than the limit.
  std::string storage;
  Answer r = detail::serveFile(p, *f, *fi, Request{"GET", "/grow.txt", {}}, 12, storage);
  // The recorded 10 is within the limit of 12 but the 14 bytes found are not, so the limit has to
  // be applied to what is read and not just to the status.
  EXPECT_EQ(r.Status, 413);
  EXPECT_EQ(r.Body, "file too large\n");
}

TEST_F(ServeFolder, MissingRoot) {
  for (std::string path : {"/", "/page.html", "/missing", "/env.txt"}) {
    Request req{"GET", path, {}};
    Answer r = Serve(req, Options{pathString(dir_.path() / "nope"), false, 0});
    EXPECT_EQ(r.Status, 500) << path;
    EXPECT_EQ(r.Body, "root unavailable\n");
  }
}

// A root folder without access answers like a missing one, whatever the path.
TEST_F(ServeFolder, RootWithoutAccess) {
#ifdef _WIN32
  GTEST_SKIP() << "folder access rights are not taken away in this test on Windows";
#else
  const std::string root = pathString(root_);
  ::chmod(root.c_str(), 0);
  // The superuser reaches every folder, so the check runs as an ordinary user in a child then.
  std::vector<int> got;
  for (std::string path : {"/", "/page.html", "/missing", "/docs/"}) {
    Request req{"GET", path, {}};
    if (::geteuid() != 0) {
      got.push_back(Serve(req, Options{root, false, 0}).Status);
      continue;
    }
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group is given up first, because after `setuid` the process would no longer have the
      // right to change it. A failure exits with 1, which the parent records as 100 and so as a
      // mismatch.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(1);
      // An exit status holds only 8 bits, so 500 travels as 5 and the parent multiplies it by 100
      // again. `_exit` skips exit handlers and destructors, so the child does not remove the
      // folder that the parent still uses.
      _exit(Serve(req, Options{root, false, 0}).Status / 100);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal is recorded as -1, which matches no status.
    got.push_back(WIFEXITED(status) ? WEXITSTATUS(status) * 100 : -1);
  }
  ::chmod(root.c_str(), 0755);
  EXPECT_EQ(got, (std::vector<int>{500, 500, 500, 500}));
#endif
}

TEST_F(ServeFolder, Links) {
  // The first link that cannot be made ends the chain and skips the test, as on Windows without
  // the right to create links.
  if (!trySymlink(root_ / "docs", root_ / "inlink", true) ||
      !trySymlink(outside_, root_ / "outlink", true) ||
      !trySymlink(outside_ / "secret.txt", root_ / "outfile.txt", false) ||
      !trySymlink(root_ / "missing.txt", root_ / "dangling.txt", false) ||
      !trySymlink(root_ / ".env", root_ / "env.txt", false) ||
      !trySymlink(root_ / "x.php", root_ / "script.txt", false) ||
      !trySymlink(root_ / "page.html", root_ / "alias", false) ||
      !trySymlink(outside_ / "index.html", root_ / "onlyhtm" / "index.html", false)) {
    GTEST_SKIP() << "symbolic links cannot be created here";
  }
  struct Case {
    const char* path;
    int status;
    std::string body;
    std::string type;
  };
  // "/env.txt" and "/script.txt" look harmless as requested and are refused for what they point
  // to, so the name rules must run again on the resolved path. A link that leaves the root is a
  // 403, while one to nothing is a 404.
  const Case cases[] = {
      {"/inlink/", 200, "docs index", "text/html; charset=utf-8"},
      {"/inlink/index.html", 200, "docs index", "text/html; charset=utf-8"},
      {"/outlink/secret.txt", 403, "forbidden\n", ""},
      {"/outlink/", 403, "forbidden\n", ""},
      {"/outfile.txt", 403, "forbidden\n", ""},
      {"/dangling.txt", 404, "not found\n", ""},
      {"/env.txt", 403, "forbidden\n", ""},
      {"/script.txt", 403, kPHP, ""},
      // The type comes from the name the link resolves to.
      {"/alias", 200, "<p>page</p>", "text/html; charset=utf-8"},
      // An index link leading outside is skipped; the next candidate serves.
      {"/onlyhtm/", 200, "htm index", ""},
  };
  for (const Case& c : cases) {
    Answer r = get(c.path);
    EXPECT_EQ(r.Status, c.status) << c.path;
    EXPECT_EQ(r.Body, c.body) << c.path;
    if (!c.type.empty()) {
      EXPECT_EQ(r.Headers["Content-Type"], c.type) << c.path;
    }
  }

  // A root that is itself a link is resolved first.
  ASSERT_TRUE(trySymlink(root_, dir_.path() / "rootlink", true));
  Request req{"GET", "/inlink/", {}};
  // The limit of 0 does not mean zero bytes: the 10-byte index is still served.
  Answer r = Serve(req, Options{pathString(dir_.path() / "rootlink"), false, 0});
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "docs index");

  // `resolveInside` is given a resolved root because the temporary folder may itself be reached
  // through a link, and the containment check compares resolved paths.
  auto rootResolved = platform::resolvePath(pathString(root_));
  ASSERT_TRUE(rootResolved);
  auto in = detail::resolveInside(*rootResolved, pathString(root_ / "inlink"));
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, platform::joinPath(*rootResolved, "docs"));
  auto out = detail::resolveInside(*rootResolved, pathString(root_ / "outlink"));
  ASSERT_FALSE(out);
  // The kind of error keeps the two failures apart: an escape becomes the 403 and a missing target
  // the 404 seen in the table above.
  EXPECT_EQ(out.error().kind(), ErrorKind::Escape);
  EXPECT_EQ(out.error().message(), "path escapes document root");
  auto missing = detail::resolveInside(*rootResolved, pathString(root_ / "dangling.txt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

// Other spellings of a script's name that the file system maps onto the script (trailing dots and
// blanks, the default data stream, the short name) are refused like the name itself.
TEST_F(ServeFolder, OtherSpellingsOfAScriptAreNeverServed) {
  const std::string source = "<?php $pw = 'secret';";
  writeFile(root_ / "tpl.phtml", source);
  std::vector<std::string> paths = {"/tpl.phtml.", "/tpl.phtml%20", "/tpl.phtml.%20.",
                                    "/tpl.phtml::$DATA", "/tpl.phtml%3A%3A%24DATA"};
#ifdef _WIN32
  // The short name ends in ".PHT", which no script rule names.
  wchar_t shortName[MAX_PATH];
  DWORD n = GetShortPathNameW((root_ / "tpl.phtml").wstring().c_str(), shortName, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    fs::path sp(shortName);
    if (sp.filename() != "tpl.phtml") paths.push_back("/" + pathString(sp.filename()));
  }
#endif
  for (const auto& p : paths) {
    Answer r = get(p);
    EXPECT_TRUE(r.Status == 403 || r.Status == 404) << p << " -> " << r.Status;
    EXPECT_EQ(r.Body.find(source), std::string::npos) << p << " served the script";
  }
  // Where the system reads these spellings into other names they are refused before the disk is
  // asked, whatever exists (Wine has no streams, so a missing stream must not decide); elsewhere
  // they are names like any other, and none exists here.
  writeFile(root_ / "setup.zip", "PK");
  for (const std::string p : {"/tpl.phtml::$DATA", "/x.php::$DATA", "/setup.zip:Zone.Identifier",
                              "/setup.zip%3AZone.Identifier", "/page.html.", "/page.html%20",
                              "/docs./index.html", "/sub%5C.htpasswd::$DATA"}) {
    Answer r = get(p);
    EXPECT_EQ(r.Status, kWindows ? 403 : 404) << p;
    EXPECT_EQ(r.Body, kWindows ? "forbidden\n" : "not found\n") << p;
  }
}

// A folder's rules hold for all below it, also reached through a link, and through a folder's
// index; a rule written or changed holds within a second, and what is not applied is told once
// per version of the file.
TEST_F(ServeFolder, FolderRules) {
  wendlo::test::LogCapture logs;
  writeFile(root_ / "data" / ".htaccess", "RewriteEngine On\nDeny from all\n");
  writeFile(root_ / "data" / "pages" / "start.txt", "raw");
  writeFile(root_ / "data" / "pages" / "index.html", "index");
  writeFile(root_ / "up" / ".htaccess",
            "<FilesMatch \"\\.(txt|html)$\">\nRequire all denied\n"
            "</FilesMatch>\n");
  writeFile(root_ / "up" / "a.txt", "a");
  writeFile(root_ / "up" / "a.png", "png");
  writeFile(root_ / "up" / "index.html", "up index");
  const bool links = trySymlink(root_ / "data" / "pages", root_ / "pages", true) &&
                     trySymlink(root_ / "up" / "a.png", root_ / "up" / "b.txt", false);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(get("/data/pages/start.txt").Status, 403);
    EXPECT_EQ(get("/data/pages/").Status, 403);
    EXPECT_EQ(get("/data").Status, 403);
    EXPECT_EQ(get("/up/a.txt").Status, 403);
    EXPECT_EQ(get("/up/a.png").Status, 200);
    EXPECT_EQ(get("/up/").Status, 403);  // its index is denied by name
    if (links) {
      EXPECT_EQ(get("/pages/start.txt").Status, 403);
      EXPECT_EQ(get("/up/b.txt").Status, 403);  // denied by the name it was asked for
    }
  }
  // Screen refuses the same for PHP, whatever the method, also for a path below that names nothing.
  for (std::string p : {"/data/pages/start.txt", "/data/nothing/here", "/up/a.txt"}) {
    auto a = Screen(Request{"POST", p, {}}, Options{pathString(root_), false, 0, {}});
    ASSERT_TRUE(a) << p;
    EXPECT_EQ(a->Status, 403) << p;
    EXPECT_EQ(a->By, Responder::Refused) << p;
  }
  EXPECT_FALSE(Screen(Request{"POST", "/up/a.png", {}}, Options{pathString(root_), false, 0, {}}));
  EXPECT_FALSE(Screen(Request{"GET", "/about/me", {}}, Options{pathString(root_), false, 0, {}}));

  // A changed file holds within a second (its status is looked at once a second at most).
  writeFile(root_ / "data" / ".htaccess", "# opened up\nRequire all granted\n");
  EXPECT_TRUE(wendlo::test::eventually([&] { return get("/data/pages/start.txt").Body == "raw"; }));
  writeFile(root_ / "open" / "x.txt", "x");
  EXPECT_EQ(get("/open/x.txt").Status, 200);
  writeFile(root_ / "open" / ".htaccess", "Deny from all\n");
  EXPECT_TRUE(wendlo::test::eventually([&] { return get("/open/x.txt").Status == 403; }));
  logs.stop();
  const auto logged = logs.with("rules not applied");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("rules not applied: RewriteEngine On"), std::string::npos) << logged[0];
}

// The program's own folder is never served, wherever the root lies.
TEST_F(ServeFolder, PrivateFolders) {
  writeFile(root_ / "cfg" / "settings.json", "{\"device_token\":\"x\"}");
  writeFile(root_ / "cfg" / "index.html", "cfg index");
  Options o{pathString(root_), false, 0, {}};
  o.Private = {*platform::resolvePath(pathString(root_ / "cfg"))};
  for (std::string p : {"/cfg/settings.json", "/cfg/", "/cfg"}) {
    EXPECT_EQ(Serve(Request{"GET", p, {}}, o).Status, 403) << p;
    EXPECT_TRUE(Screen(Request{"POST", p, {}}, o)) << p;
  }
  EXPECT_EQ(Serve(Request{"GET", "/page.html", {}}, o).Status, 200);
}

// A link to a sibling of the root whose name differs from the root's only by a character that
// Unicode folds onto another (KELVIN SIGN and "k") leads out of the root: the file system does not
// fold them, so neither may the containment test.
TEST_F(ServeFolder, LinkToASiblingThatFoldsOntoTheRoot) {
  const fs::path kitRoot = dir_.path() / "kit";
  const fs::path sibling = dir_.path() / fsPath("\xE2\x84\xAAit");
  writeFile(kitRoot / "index.html", "kit");
  writeFile(sibling / "secret.txt", "sibling secret");
  bool linked = trySymlink(sibling, kitRoot / "sib", true);
#ifdef _WIN32
  linked = linked || hostSymlink(sibling, kitRoot / "sib");
#endif
  if (!linked) GTEST_SKIP() << "links cannot be made here";
  rootArg_ = pathString(kitRoot);
  Answer r = get("/sib/secret.txt");
  EXPECT_EQ(r.Status, 403);
  EXPECT_EQ(r.Body, "forbidden\n");
  EXPECT_EQ(get("/index.html").Body, "kit");
}

TEST_F(ServeFolder, ConcurrentRequests) {
  std::atomic<int> bad{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads share the fixture without a lock: `get` only reads its members and builds its
    // own request and options. Failures are counted in an atomic and checked on the main thread.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (get("/docs/").Body != "docs index" || get("/.env").Status != 403 ||
            get("/readme").Headers["Content-Type"] != "text/plain; charset=utf-8") {
          ++bad;
        }
      }
    });
  }
  // Destroying a `jthread` joins it, so the counter is final when it is read below.
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
}

// ---- the registry of content types (Windows only)
// -------------------------------------------------

#ifdef _WIN32
// Registers a private extension before anything reads the table, so that the once-per-process
// completion must pick it up. Windows merges the current user's classes into HKEY_CLASSES_ROOT;
// Wine does not, so there the machine-wide classes take the key.
class RegistryEnv : public ::testing::Environment {
 public:
  // GoogleTest runs this before the first test, and so before any lookup could have fixed the
  // table without the test entry.
  void SetUp() override {
    for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      // The size is in bytes and includes the closing zero, as the registry expects for a string
      // value.
      if (RegSetKeyValueW(hive, kKey, L"Content Type", REG_SZ, L"text/x-wendlo",
                          static_cast<DWORD>(sizeof(L"text/x-wendlo"))) != ERROR_SUCCESS) {
        continue;
      }
      // Recorded before the check below, so that `TearDown` knows which hive to clean up.
      hive_ = hive;
      DWORD size = 0;
      // Asks only for the size, which is enough to learn whether the key shows up in the merged
      // view.
      if (RegGetValueW(HKEY_CLASSES_ROOT, L".wendlotest", L"Content Type", RRF_RT_REG_SZ, nullptr,
                       nullptr, &size) == ERROR_SUCCESS) {
        ok_ = true;
        return;
      }
      // The write worked but is not visible there, so the key is removed again before the next
      // hive is tried; otherwise it would stay behind, as only one hive is remembered.
      RegDeleteTreeW(hive, kKey);
      hive_ = nullptr;
    }
  }
  void TearDown() override {
    if (hive_) RegDeleteTreeW(hive_, kKey);
  }
  static constexpr const wchar_t* kKey = L"Software\\Classes\\.wendlotest";
  // Stays false when neither hive worked, and the registry test then fails with a clear message.
  static inline bool ok_ = false;
  static inline HKEY hive_ = nullptr;
};
// Initialised before `main`, and so in time for the test run. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
const auto* const kRegistryEnv = ::testing::AddGlobalTestEnvironment(new RegistryEnv);
#endif

TEST(Registry, ContentTypes) {
#ifndef _WIN32
  EXPECT_TRUE(platform::registryContentTypes().empty());
  GTEST_SKIP() << "no registry of content types on this system";
#else
  ASSERT_TRUE(RegistryEnv::ok_) << "could not write the test key";
  bool found = false;
  // The registry listing gives the raw value, without a charset; that is added when the entries
  // are merged into the table, as the lookup below shows.
  for (const auto& [k, v] : platform::registryContentTypes()) {
    if (k == ".wendlotest") found = (v == "text/x-wendlo");
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(detail::contentTypeFor("C:\\site\\a.WENDLOTEST"), "text/x-wendlo; charset=utf-8");
  // The ".js" entry is never downgraded to plain text.
  EXPECT_NE(detail::contentTypeFor("a.js").substr(0, 10), "text/plain");
#endif
}

}  // namespace
