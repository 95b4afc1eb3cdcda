#include <gtest/gtest.h>

#include <atomic>

#include "app/dashboard_deps.hpp"
#include "app/pair.hpp"
#include "httpd/httpd.hpp"
#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/standin_service.hpp"
#include "test_support/tempdir.hpp"

using namespace wendlo;

namespace {

// The stand-in service with its sign-in calls: one good code, and a project registration that is
// refused while `refuseProject` holds.
class SignIn : public test::StandInService {
 public:
  // The hook answers the sign-in paths itself and returns nullopt for the others, among them
  // /api/projects while refuseProject is off.
  SignIn() {
    setHook([this](const httpd::Request& r) -> std::optional<httpd::Response> {
      if (r.path() == "/api/auth/otp") {
        if (r.body.find("\"bad@x\"") != std::string::npos) {
          return httpd::Response::text(400, "bad request: invalid email address\n");
        }
        return httpd::Response::json(200, "{}");
      }
      if (r.path() == "/api/auth/verify") {
        // A code is good once.
        if (r.body.find(R"("code":"123456")") == std::string::npos || used.exchange(true)) {
          return httpd::Response::text(401, "invalid or expired code\n");
        }
        return httpd::Response::json(200, R"({"token":"tok-1"})");
      }
      if (r.path() == "/api/projects" && refuseProject) {
        return httpd::Response::text(409, "slug \"blog\" belongs to another account\n");
      }
      return std::nullopt;
    });
  }
  // The hook reads `used` and `refuseProject`, which are destroyed before the base class
  // destructor runs, so serving is stopped here while they still exist.
  ~SignIn() { stop(); }
  // The paths called since the last take.
  std::vector<std::string> take() {
    // `seen` is read under the service's lock because requests are recorded while the test runs.
    // Nothing is erased from it; after three paths were taken, the next call starts at index 3.
    return locked([&] {
      std::vector<std::string> out;
      for (; taken_ < seen.size(); ++taken_) out.emplace_back(seen[taken_].path());
      return out;
    });
  }

  // Atomic because the test thread and the hook both use these flags.
  std::atomic<bool> used{false};
  std::atomic<bool> refuseProject{false};

 private:
  std::size_t taken_ = 0;
};

// Member order matters: the store's initializer reads service.url() and dir, so both must be
// declared before it.
struct Fixture {
  test::LogCapture quiet;
  test::TempDir dir;
  SignIn service;
  config::Store store{[this] {
    config::Config c = config::Defaults();
    c.Server = service.url();
    c.path = (dir.path() / "config.json").string();
    return c;
  }()};
  app::PairAnswers answers(std::string slug, std::string root, std::string code = "123456") {
    app::PairAnswers a{"dev@example.test", std::move(code), {}};
    a.project.Slug = std::move(slug);
    a.project.RootPath = std::move(root);
    return a;
  }
};

}  // namespace

TEST(Pairing, SlugAndFolderAreCheckedBeforeTheCodeIsSent) {
  Fixture f;
  auto file = f.dir.path() / "index.html";
  test::writeFile(file, "<p>hi</p>\n");
  auto root = f.dir.path().string();
  struct Case {
    std::string slug, root, error;
  };
  // `error` is a fragment looked for in the message, not the whole text. The slug of 101 letters
  // is one over the limit of 100.
  const std::vector<Case> cases = {
      {"", root, "slug required"},
      {"my site", root, "invalid slug \"my site\": it holds a character other than letters"},
      {"dl", root, "invalid slug \"dl\": that name is reserved"},
      {std::string(101, 'a'), root, "it is longer than 100 characters"},
      {"blog", "", "root path required"},
      {"blog", root + "/missing", "folder not found: " + root + "/missing"},
      {"blog", file.string(), "not a folder: " + file.string() + " — choose the folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug + " " + c.root);
    auto r = app::finishPairing(Context::background(), f.store, f.answers(c.slug, c.root));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_TRUE(r.error().is(ErrorKind::Invalid));
  }
  EXPECT_TRUE(f.service.take().empty()) << "nothing may reach the service";
  EXPECT_FALSE(f.service.used);
  for (auto ok : {"blog", "My_Site.2", "a"}) EXPECT_TRUE(app::checkSlug(ok).has_value()) << ok;
}

TEST(Pairing, ARefusedProjectKeepsTheCodeForAnotherTry) {
  Fixture f;
  auto root = f.dir.path().string();
  f.service.refuseProject = true;
  auto r = app::finishPairing(Context::background(), f.store, f.answers("blog", root));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "The service refused the project's slug — it is taken or not allowed; choose "
            "another.\nproject registration failed: server returned 409: slug \"blog\" belongs "
            "to another account");
  EXPECT_FALSE(f.store.get().isPaired());

  // The same code again, with another slug: no second verify, and the device is paired.
  f.service.refuseProject = false;
  // Drops the calls of the refused try, so the next take() shows the second try alone. A lone
  // /api/projects there means the token from the first verify was used again.
  f.service.take();
  ASSERT_TRUE(
      app::finishPairing(Context::background(), f.store, f.answers("blog2", root)).has_value());
  EXPECT_EQ(f.service.take(), (std::vector<std::string>{"/api/projects"}));
  // Loaded from the file rather than taken from the store, to show that the pairing was saved.
  auto saved = config::Load(f.store.get().Path());
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->isPaired());
  EXPECT_EQ(saved->project.Slug, "blog2");
}

TEST(Pairing, ServiceErrorsAreExplainedWithTheirDetail) {
  Fixture f;
  auto root = f.dir.path().string();
  auto deps = app::dashboardDeps(std::make_shared<app::daemon>(f.store), Context::background(),
                                 f.store.get().Path(), [] {});
  struct Case {
    std::function<Result<>()> call;
    std::string first, detail;
  };
  // The addresses and codes are well formed enough to be sent, so the refusal comes from the
  // service: "bad@x" meets the hook's 400, and "999999" its 401.
  const std::vector<Case> cases = {
      {[&] { return deps.PairStart("bad@x"); },
       "The e-mail address was refused — check it and try again.",
       "server returned 400: bad request: invalid email address"},
      {[&] {
         return app::finishPairing(Context::background(), f.store,
                                   f.answers("blog", root, "999999"));
       },
       "The code is wrong or has expired — check it, or request a new one.",
       "verify failed: server returned 401: invalid or expired code"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r.has_value());
    // The full text is compared: an explanation, a newline, then the detail. The newline that ends
    // the service's reply is not part of the detail.
    EXPECT_EQ(r.error().message(), c.first + "\n" + c.detail);
  }
  // Not an address at all: refused before the service is asked.
  auto r = deps.PairStart("nobody");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::Invalid));

  config::Store gone(config::Config{});
  gone.modify([](config::Config& c) { c.Server = "http://127.0.0.1:1"; });
  auto down =
      app::dashboardDeps(std::make_shared<app::daemon>(gone), Context::background(), "", [] {});
  r = down.PairStart("dev@example.test");
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". What
  // follows the first line is left open.
  EXPECT_EQ(r.error().message().rfind("The service could not be reached — check the server address "
                                      "(http://127.0.0.1:1) or your connection.\n",
                                      0),
            0u)
      << r.error().message();
}

TEST(Pairing, FolderWarnings) {
  test::TempDir dir;
  auto root = dir.path();
  // The folder is looked at anew on each call, and the files written below build on each other: no
  // index gives one warning, index.php satisfies it only with PHP on, and index.htm then settles
  // it with PHP off too.
  auto warnings = [&](bool php) { return app::folderWarnings(root.string(), php); };
  ASSERT_EQ(warnings(false).size(), 1u);
  EXPECT_NE(warnings(false)[0].find("no index file in this folder (index.html or index.htm): "
                                    "visitors opening the site's address will see \"403 "
                                    "forbidden\""),
            std::string::npos)
      << warnings(false)[0];
  test::writeFile(root / "index.php", "<?php echo 1;");
  EXPECT_TRUE(warnings(true).empty());
  ASSERT_EQ(warnings(false).size(), 1u);
  EXPECT_NE(warnings(false)[0].find("index.php, but PHP is off"), std::string::npos);
  test::writeFile(root / "index.htm", "<p>hi</p>");
  EXPECT_TRUE(warnings(false).empty());
}
