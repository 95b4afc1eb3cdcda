// The Debian package this build makes (WENDLO_DEB): lintian's verdict, its contents and control
// fields, and its program and manual page once unpacked into a temporary root.
#include <set>

#include "e2e/harness.hpp"

namespace wendlo::e2e {
namespace {

// The checks go from the package file to its unpacked contents. ASSERT guards the listing and the
// extraction because the checks after them read their results; the other checks are EXPECT, so one
// run reports several failures.
TEST(DebianPackage, PassesLintianAndItsProgramRuns) {
  if (onWindows()) GTEST_SKIP() << "the Debian package is made by the Linux build";
  const std::string deb = platform::getenv("WENDLO_DEB");
  if (deb.empty()) {
    GTEST_SKIP() << "this build made no Debian package (a sanitizer build is not packaged; "
                    "otherwise dpkg-deb, dpkg-shlibdeps or help2man is missing: "
                    "scripts/bootstrap installs them)";
  }
  test::TempDir dir;

  // No error and no warning; what lintian only mentions is shown for the record.
  auto lint =
      runToEnd("lintian", {"--fail-on", "error,warning", "--info", deb}, dir.path(), "", 300s);
  // With --fail-on, lintian exits nonzero on an error or a warning, so the exit code alone carries
  // the verdict.
  EXPECT_EQ(lint.code, 0) << lint.output;
  std::cout << "---- lintian\n" << lint.output << "----\n";

  auto listing = runToEnd("dpkg-deb", {"--contents", deb}, dir.path());
  ASSERT_EQ(listing.code, 0) << listing.output;
  std::set<std::string> files;
  for (auto line : split(listing.output, '\n')) {
    // "-rwxr-xr-x root/root 123 2026-01-01 00:00 ./usr/bin/wendlod"
    auto at = line.find(" ./");
    // Only regular files count: folder lines start with 'd' and links with 'l'. Testing `at` first
    // keeps front() off an empty line. Skipping two characters drops the space and the dot, so "
    // ./usr/bin/wendlod" gives "/usr/bin/wendlod".
    if (at != std::string::npos && line.front() == '-') files.emplace(line.substr(at + 2));
  }
  // The sets must be equal, so a file newly added to the package has to be listed here too.
  EXPECT_EQ(files, (std::set<std::string>{
                       "/usr/bin/wendlod", "/usr/lib/systemd/user/wendlod.service",
                       "/usr/share/applications/wendlod.desktop",
                       "/usr/share/doc/wendlod/changelog.gz", "/usr/share/doc/wendlod/copyright",
                       "/usr/share/icons/hicolor/16x16/apps/wendlod.png",
                       "/usr/share/icons/hicolor/32x32/apps/wendlod.png",
                       "/usr/share/icons/hicolor/48x48/apps/wendlod.png",
                       "/usr/share/icons/hicolor/scalable/apps/wendlod.svg",
                       "/usr/share/man/man1/wendlod.1.gz"}))
      << listing.output;

  auto field = [&](const char* name) {
    auto r = runToEnd("dpkg-deb", {"--field", deb, name}, dir.path());
    return std::string(trimSpace(r.output));
  };
  EXPECT_EQ(field("Package"), "wendlod");
  EXPECT_EQ(field("Architecture"), "amd64");
  EXPECT_EQ(field("Recommends"), "php-cli");
  // Searched for, not compared whole, since the dependency list carries version bounds that can
  // vary with the build system.
  EXPECT_NE(field("Depends").find("libc6"), std::string::npos) << field("Depends");

  const fs::path root = dir.path() / "root";
  // Extracting only unpacks the files: it runs no maintainer scripts and leaves the system's
  // package database alone.
  ASSERT_EQ(runToEnd("dpkg-deb", {"--extract", deb, pathString(root)}, dir.path()).code, 0);
  auto help = runToEnd(pathString(root / "usr/bin/wendlod"), {"help"}, dir.path());
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.output.find("-dashboard-port"), std::string::npos) << help.output;
  auto man =
      runToEnd("gzip", {"-dc", pathString(root / "usr/share/man/man1/wendlod.1.gz")}, dir.path());
  // The page is roff source, where a literal hyphen is written "\-"; hence the backslash in the
  // option's name.
  for (const char* part : {".SH DESCRIPTION", "dashboard\\-port", ".SH FILES", "systemctl"}) {
    EXPECT_NE(man.output.find(part), std::string::npos) << part << "\n" << man.output;
  }
  const std::string unit = readFile(root / "usr/lib/systemd/user/wendlod.service");
  // The newline in the pattern pins the end of the command, so an extra argument after "run" would
  // fail here.
  EXPECT_NE(unit.find("ExecStart=/usr/bin/wendlod run\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("WantedBy=default.target"), std::string::npos) << unit;
}

}  // namespace
}  // namespace wendlo::e2e
