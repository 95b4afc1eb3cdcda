// Reading an open file whole and in parts; replaceFile: the file is replaced whole, with the rights
// asked for, and no temporary file is left behind on any way out.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <sddl.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/fs/fs.hpp"
#include "test_support/files.hpp"
#include "test_support/tempdir.hpp"
#include "util/paths.hpp"

using namespace wendlo;
using namespace wendlo::test;
namespace fs = std::filesystem;

namespace {

using Names = std::set<std::string>;

// The size the caller expects only sizes the buffer: a file longer or shorter than that is still
// read to its end, and the limit holds either way. A part is the bytes asked for, fewer at the end.
TEST(FileRead, WholeAndInPartsWhateverTheSizeExpected) {
  TempDir dir;
  const auto path = dir.path() / "data.bin";
  std::string data(100000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  writeFile(path, data);

  struct Whole {
    std::int64_t limit, expected;
    bool fits;
  };
  for (auto [limit, expected, fits] :
       {Whole{100000, 100000, true}, Whole{100000, 0, true}, Whole{100000, 7, true},
        Whole{1 << 20, 1 << 20, true}, Whole{99999, 100000, false}, Whole{99999, 10, false}}) {
    SCOPED_TRACE(testing::Message() << "limit " << limit << ", expected " << expected);
    auto f = platform::File::open(pathString(path));
    ASSERT_TRUE(f) << f.error().message();
    std::string out = "left over";
    auto r = f->readAll(out, limit, expected);
    if (fits) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(out, data);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrorKind::Exceeded)) << r.error().message();
      EXPECT_EQ(out, "");
    }
  }

  auto f = platform::File::open(pathString(path));
  ASSERT_TRUE(f) << f.error().message();
  struct Part {
    std::int64_t offset, length;
    std::size_t got;
  };
  for (auto [offset, length, got] :
       {Part{0, 10, 10}, Part{99990, 10, 10}, Part{99995, 10, 5}, Part{100000, 10, 0},
        Part{200000, 1, 0}, Part{-1, 10, 0}, Part{5, 0, 0}, Part{3, 100000, 99997}}) {
    SCOPED_TRACE(testing::Message() << "offset " << offset << ", length " << length);
    std::string out = "left over";
    auto r = f->readAt(out, offset, length);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(out, got ? data.substr(static_cast<std::size_t>(offset), got) : "");
  }

  // The handle moves with the File: the one moved from holds none, and closes nothing.
  platform::File moved = std::move(*f);
  // NOLINTNEXTLINE(bugprone-use-after-move): its state after the move is the point
  EXPECT_FALSE(f->isOpen());
  std::string out;
  ASSERT_TRUE(moved.readAt(out, 0, 3));
  EXPECT_EQ(out, "abc");
}

TEST(FileReplace, WritesAndReplacesLeavingOnlyTheFile) {
  TempDir dir;
  const std::string path = pathString(dir.path() / "data.json");
  for (std::string data : {"first", "a longer second text", ""}) {
    auto r = platform::replaceFile(path, data);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readFile(path), data);
    EXPECT_EQ(listDir(dir.path()), Names{"data.json"});
  }
}

#ifndef _WIN32
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(FileReplace, GivesTheRightsAskedForWhateverTheUmask) {
  TempDir dir;
  const std::string shared = pathString(dir.path() / "shared"),
                    plain = pathString(dir.path() / "plain");
  const mode_t old = ::umask(077);
  auto a = platform::replaceFile(shared, "x", {.mode = 0644});
  auto b = platform::replaceFile(plain, "x");
  ::umask(old);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(modeOf(shared), 0644u);
  EXPECT_EQ(modeOf(plain), 0600u) << "without a mode the umask applies, as for any new file";
  // A file that others could read is narrowed by its replacement.
  ASSERT_TRUE(platform::replaceFile(shared, "secret", {.mode = 0600}));
  EXPECT_EQ(modeOf(shared), 0600u);
}
#endif

// Makes the folder refuse new files for the rest of the scope; false with the reason in `skip`
// where this system cannot.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const fs::path& dir) : dir_(dir) {
#ifdef _WIN32
    // Read and list only, for everyone: the owner may still give the rights back.
    ok_ = setAcl(L"D:P(A;OICI;GRGX;;;WD)");
    if (!ok_) {
      skip_ = "cannot set the folder's access list";
      return;
    }
    HANDLE h = CreateFileW((dir / "probe").wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      DeleteFileW((dir / "probe").wstring().c_str());
      skip_ = "this system does not enforce folder access lists (Wine)";
    }
#else
    ok_ = ::chmod(dir.c_str(), 0555) == 0;
    if (!ok_) skip_ = "cannot take the write right away";
#endif
  }
  ~ReadOnlyFolder() {
#ifdef _WIN32
    if (ok_) setAcl(L"D:(A;OICI;GA;;;WD)");
#else
    if (ok_) ::chmod(dir_.c_str(), 0755);
#endif
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  const std::string& skip() const {
    return skip_;
  }

 private:
#ifdef _WIN32
  bool setAcl(const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
      return false;
    }
    const bool set = SetFileSecurityW(dir_.wstring().c_str(), DACL_SECURITY_INFORMATION, sd);
    LocalFree(sd);
    return set;
  }
#endif
  fs::path dir_;
  bool ok_ = false;
  std::string skip_;
};

// Runs the call as an ordinary user where the test runs as the superuser, whom no folder rights
// stop: in a child process that gives its rights up and reports whether the call failed with the
// write step's "permission denied".
bool failsDenied(const std::function<Result<>()>& call) {
  auto denied = [&] {
    auto r = call();
    return !r && r.error().message().rfind("write: ", 0) == 0 &&
           platform::isPermissionDenied(r.error());
  };
#ifndef _WIN32
  if (::geteuid() == 0) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
      _exit(denied() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }
#endif
  return denied();
}

TEST(FileReplace, FailuresLeaveTheOldFileAndNoTemporaryOne) {
  TempDir dir;
  const fs::path file = dir.path() / "data";
  writeFile(file, "old");
  const platform::ReplaceOptions opts{.writeStep = "write", .renameStep = "rename"};

  {
    SCOPED_TRACE("a folder in the way of the name");
    const fs::path folder = dir.path() / "folder";
    writeFile(folder / "inside", "kept");
    auto r = platform::replaceFile(pathString(folder), "new", opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("rename: ", 0), 0u) << r.error().message();
    EXPECT_EQ(readFile(folder / "inside"), "kept");
    EXPECT_EQ(listDir(dir.path()), (Names{"data", "folder"}));
    fs::remove_all(folder);
  }
  {
    SCOPED_TRACE("a missing folder");
    auto r = platform::replaceFile(pathString(dir.path() / "missing" / "data"), "new", opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("write: ", 0), 0u) << r.error().message();
    EXPECT_TRUE(r.error().is(ErrorKind::NotFound)) << r.error().message();
    EXPECT_EQ(listDir(dir.path()), Names{"data"});
  }
  EXPECT_EQ(readFile(file), "old");
}

TEST(FileReplace, AReadOnlyFolderRefusesAndKeepsTheOldFile) {
  TempDir dir;
  const fs::path file = dir.path() / "data";
  writeFile(file, "old");
  {
    ReadOnlyFolder readOnly(dir.path());
    if (!readOnly.skip().empty()) GTEST_SKIP() << readOnly.skip();
    EXPECT_TRUE(failsDenied(
        [&] { return platform::replaceFile(pathString(file), "new", {.writeStep = "write"}); }));
  }
  EXPECT_EQ(readFile(file), "old");
  EXPECT_EQ(listDir(dir.path()), Names{"data"});
}

TEST(FileReplace, AFixedTemporaryNameTakesOnlyItsOwnLeftovers) {
  TempDir dir;
  const std::string file = pathString(dir.path() / "data"), tmp = file + ".tmp";
  const platform::ReplaceOptions opts{.tempPath = tmp, .writeStep = "write"};

  // A file left by an attempt that was cut short is written over.
  writeFile(tmp, "half");
  auto r = platform::replaceFile(file, "whole", opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readFile(file), "whole");
  EXPECT_EQ(listDir(dir.path()), Names{"data"});

  // Anything else under the name was not made here: it stays, and nothing is written through it.
  fs::create_directories(tmp);
  r = platform::replaceFile(file, "new", opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("write: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(fs::is_directory(tmp));
  fs::remove(tmp);
#ifndef _WIN32
  writeFile(dir.path() / "victim", "untouched");
  fs::create_symlink(dir.path() / "victim", tmp);
  r = platform::replaceFile(file, "new", opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_symlink(tmp));
  EXPECT_EQ(readFile(dir.path() / "victim"), "untouched");
#endif
  EXPECT_EQ(readFile(file), "whole");
}

}  // namespace
