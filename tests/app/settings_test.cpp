#include <gtest/gtest.h>

#include <mutex>

#include "app/dashboard_deps.hpp"
#include "app/settings.hpp"
#include "httpd/httpd.hpp"
#include "platform/env.hpp"
#include "test_support/tempdir.hpp"
#include "util/log.hpp"

using namespace wendlo;

namespace {

// A stand-in for the hosting service that records the project calls and turns polls away (the
// tunnel then backs off quietly).
class Recorder {
 public:
  Recorder() {
    auto s = httpd::Server::listen("127.0.0.1", 0, [this](const httpd::Request& r) {
      if (r.path() == "/api/tunnel/poll") return httpd::Response::text(503, "busy\n");
      if (r.path() == "/api/tunnel/heartbeat") return httpd::Response::json(200, "{}");
      std::lock_guard lock(m_);
      calls_.push_back(r.method + " " + std::string(r.path()) + " " + r.body);
      if (refuse_) return httpd::Response::json(409, R"({"error":"slug taken"})");
      return httpd::Response::json(200, "{}");
    });
    EXPECT_TRUE(s.has_value());
    server_ = std::move(*s);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", server_->port()); }
  std::vector<std::string> take() {
    std::lock_guard lock(m_);
    return std::exchange(calls_, {});
  }
  void refuse(bool on) {
    std::lock_guard lock(m_);
    refuse_ = on;
  }

 private:
  std::mutex m_;
  std::vector<std::string> calls_;
  bool refuse_ = false;
  std::unique_ptr<httpd::Server> server_;
};

struct Fixture {
  log::Sink oldSink = log::setSink([](std::string_view) {});  // the tunnel's retry lines
  test::TempDir dir;
  Recorder service;
  config::Store store{[this] {
    config::Config c = config::Defaults();
    c.Server = service.url();
    c.DeviceToken = "tok";
    c.Paired = true;
    c.project.Slug = "blog";
    c.project.RootPath = dir.path().string();
    c.project.WatchChanges = false;
    c.path = (dir.path() / "config.json").string();
    return c;
  }()};
  std::shared_ptr<app::daemon> d = std::make_shared<app::daemon>(store);
  std::pair<Context, std::function<void()>> root = Context::background().withCancel();

  ~Fixture() {
    root.second();
    d->stopTunnel();
    log::setSink(std::move(oldSink));
  }
  Result<bool> change(const std::string& body) {
    dashboard::ConfigRequest req;
    EXPECT_TRUE(json::decode(body, req).has_value()) << body;
    return app::updateConfig(*d, root.first, req);
  }
  config::Config saved() {
    auto c = config::Load(store.get().Path());
    EXPECT_TRUE(c.has_value());
    return c ? *c : config::Config{};
  }
};

}  // namespace

TEST(Settings, ServiceSidePatchAndRestartRules) {
  struct Case {
    std::string body;
    std::vector<std::string> calls;  // what reaches the service
    bool restarts;                   // a new running set
    bool restartRequired;
  };
  const std::vector<Case> cases = {
      // Only the service's settings go to it, sorted by key; an unknown mode becomes "live".
      {R"({"cache_mode":"turbo"})",
       {R"(PATCH /api/projects/blog {"cache_mode":"live"})"},
       false,
       false},
      {R"({"watch_changes":true,"cache_mode":"high","serve_offline":true,"sensitive_scan":false,)"
       R"("php_enabled":false})",
       {R"(PATCH /api/projects/blog {"cache_mode":"high","php_enabled":false,)"
        R"("sensitive_scan":false,"serve_offline":true,"watch_changes":true})"},
       true,
       false},
      {R"({"serve_offline":true})",
       {R"(PATCH /api/projects/blog {"serve_offline":true})"},
       false,
       false},
      {R"({"php_bin":"/nowhere/php"})", {}, true, false},
      {"<the project folder>", {}, true, false},
      {R"({"dashboard_port":4817})", {}, false, false},
      {R"({"dashboard_port":4900})", {}, false, true},
      {"{}", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Fixture f;
    f.d->startTunnel(f.root.first);
    auto before = f.d->client();
    std::string body = c.body;
    if (body == "<the project folder>") {
      body = json::encode(json::Value{{"root_path", f.dir.path().string()}});
    }
    auto r = f.change(body);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.restartRequired);
    EXPECT_EQ(f.service.take(), c.calls);
    ASSERT_NE(f.d->client(), nullptr);
    EXPECT_EQ(f.d->client() != before, c.restarts);
  }
}

TEST(Settings, AppliedLocallyAndSaved) {
  Fixture f;
  f.d->startTunnel(f.root.first);
  auto sub = f.dir.path() / "site";
  std::filesystem::create_directories(sub);
  auto r = f.change(json::encode(json::Value{{"root_path", sub.string()},
                                             {"cache_mode", "high"},
                                             {"php_bin", "/opt/php"},
                                             {"server", f.service.url() + "/"}}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The same server with a trailing "/" still counts as a change that needs a restart.
  EXPECT_TRUE(*r);
  auto c = f.saved();
  EXPECT_EQ(c.project.RootPath, sub.string());
  EXPECT_EQ(c.project.CacheMode, "high");
  EXPECT_EQ(c.PHPBin, "/opt/php");
  EXPECT_EQ(c.Server, f.service.url());
  EXPECT_EQ(f.d->client()->options().RootPath, sub.string());

  // An empty php_bin clears it; an empty server is ignored.
  ASSERT_TRUE(f.change(R"({"php_bin":"","server":""})").has_value());
  EXPECT_EQ(f.saved().PHPBin, "");
  EXPECT_EQ(f.saved().Server, f.service.url());
}

TEST(Settings, RefusedChangesLeaveEverythingAsItWas) {
  Fixture f;
  auto original = f.store.get();
  struct Case {
    std::string body;
    std::string error;
    bool tunnel;
    bool serviceRefuses = false;
  };
  const std::vector<Case> cases = {
      {R"({"root_path":"/no/such/folder","cache_mode":"high"})",
       "folder not found: /no/such/folder", true},
      {R"({"dashboard_port":70000})", "invalid dashboard port: 70000", true},
      {R"({"cache_mode":"high"})", "tunnel not running — cannot update server", false},
      {R"({"cache_mode":"high","php_bin":"/x"})", "server returned 409: {\"error\":\"slug taken\"}",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.tunnel) {
      f.d->startTunnel(f.root.first);
    } else {
      f.d->stopTunnel();
    }
    f.service.refuse(c.serviceRefuses);
    auto r = f.change(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(f.store.get().project.CacheMode, original.project.CacheMode);
    EXPECT_EQ(f.store.get().PHPBin, original.PHPBin);
    f.service.take();
  }
}

TEST(Settings, UnpairedChangesStayLocal) {
  Fixture f;
  f.store.modify([](config::Config& c) {
    c.Paired = false;
    c.DeviceToken.clear();
  });
  auto r = f.change(R"({"cache_mode":"high","watch_changes":true})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(f.service.take().empty());
  EXPECT_EQ(f.d->client(), nullptr);
  EXPECT_EQ(f.saved().project.CacheMode, "high");
}

TEST(Status, ReportFromConfigurationAndTunnel) {
  Fixture f;
  f.store.modify([&](config::Config& c) {
    c.Server += "/";
    c.Paired = false;  // the token alone does not make a paired device
  });
  auto s = app::statusReport(*f.d);
  EXPECT_FALSE(s.Paired);
  EXPECT_FALSE(s.Online);
  EXPECT_EQ(s.LastHeartbeat, "");
  EXPECT_EQ(s.Server, f.service.url() + "/");
  EXPECT_EQ(s.PublicURL, f.service.url() + "/blog/");
  ASSERT_TRUE(s.Project.has_value());
  EXPECT_EQ(s.Project->RootPath, f.dir.path().string());
  EXPECT_EQ(s.Version, "0.9.7");
  EXPECT_EQ(s.DashboardPort, 4817);
#ifdef _WIN32
  EXPECT_EQ(s.AutostartInfo,
            "registry: HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\wendlod");
#else
  EXPECT_EQ(s.AutostartInfo,
            "xdg autostart: " + platform::getenv("XDG_CONFIG_HOME") + "/autostart/wendlod.desktop");
#endif
  EXPECT_FALSE(s.PHPRunning);
  EXPECT_EQ(s.PHPAddr, "");

  // Paired with a running tunnel whose heartbeat went through.
  f.store.modify([&](config::Config& c) { c.Paired = true; });
  f.d->startTunnel(f.root.first);
  ASSERT_TRUE(f.d->client()->HeartbeatOnce(f.root.first).has_value());
  s = app::statusReport(*f.d);
  EXPECT_TRUE(s.Paired);
  ASSERT_EQ(s.LastHeartbeat.size(), 20u) << s.LastHeartbeat;
  EXPECT_EQ(s.LastHeartbeat.back(), 'Z');
  EXPECT_EQ(s.Pending, 0);

  // No slug: no project, no public URL.
  f.store.modify([](config::Config& c) { c.project.Slug.clear(); });
  s = app::statusReport(*f.d);
  EXPECT_FALSE(s.Project.has_value());
  EXPECT_EQ(s.PublicURL, "");
}

TEST(Callbacks, UnpairAndCallsWithoutTunnel) {
  Fixture f;
  auto deps = app::dashboardDeps(f.d, f.root.first, f.store.get().Path(), [] {});
  EXPECT_EQ(deps.Invalidate({"*"}).error().message(), "daemon is not paired");
  EXPECT_EQ(deps.Resync().error().message(), "daemon is not paired");
  EXPECT_TRUE(deps.Autostart && deps.Browse);
  // The daemon here has no updater.
  EXPECT_EQ(deps.CheckUpdate().error().message(), "updater unavailable");
  EXPECT_EQ(deps.ApplyUpdate().error().message(), "updater unavailable");

  f.d->startTunnel(f.root.first);
  ASSERT_TRUE(deps.Invalidate({"*"}).has_value());
  ASSERT_TRUE(deps.Resync().has_value());
  auto calls = f.service.take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], R"(POST /api/tunnel/invalidate {"paths":["*"],"slug":"blog"})");
  EXPECT_EQ(calls[1].rfind(R"(POST /api/projects {"slug":"blog",)", 0), 0u) << calls[1];

  ASSERT_TRUE(deps.Unpair().has_value());
  EXPECT_EQ(f.d->client(), nullptr);
  auto c = f.saved();
  EXPECT_FALSE(c.Paired);
  EXPECT_EQ(c.DeviceToken, "");
  EXPECT_EQ(c.project.Slug, "blog");  // the project settings stay
}
