#include "app/desktop_session.hpp"

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "config/config.hpp"
#include "desktop/desktop.hpp"
#include "platform/net/dial.hpp"
#include "util/log.hpp"

namespace wendlo::app {

std::pair<std::string, bool> trayLabel(const TrayView& v) {
  std::pair<std::string, bool> l;
  if (!v.paired) {
    l = {"not paired", false};
  } else if (!v.online) {
    l = {"offline", false};
  } else if (v.updateAvailable) {
    l = {"online · update " + v.latest + " available", true};
  } else {
    l = {"online", true};
  }
  if (!v.note.empty()) l.first += " · " + v.note;
  return l;
}

void waitDashboard(const Context& ctx, std::int64_t port) {
  auto within = ctx.scopedTimeout(std::chrono::seconds(5));
  do {
    if (platform::tcpConnects("127.0.0.1", port, std::chrono::milliseconds(200))) return;
  } while (sleepCtx(within, std::chrono::milliseconds(60)));
}

// What the icon's thread and its action threads reach of the daemon goes through this state,
// which close() switches off before it waits for them.
struct DesktopSession::State {
  std::shared_mutex m;
  bool alive = true;
  std::function<TrayView()> view;
  std::shared_ptr<desktop::guishell::Shell> shell;
  std::string dashURL;
  std::string note;

  std::pair<std::string, bool> label() {
    std::shared_lock g(m);
    if (!alive || !view) return {"offline", false};
    TrayView v = view();
    v.note = note;
    return trayLabel(v);
  }
  std::string siteURL() {
    std::shared_lock g(m);
    if (!alive || !view) return {};
    TrayView v = view();
    return v.paired ? v.publicURL : std::string();
  }
  void openDashboard() {
    std::shared_ptr<desktop::guishell::Shell> s;
    {
      std::shared_lock g(m);
      s = shell;
    }
    if (s && s->IsUp()) {
      s->Show();
      return;
    }
    (void)desktop::openURL(dashURL);
  }
};

DesktopSession::DesktopSession() : state_(std::make_shared<State>()) {}
DesktopSession::~DesktopSession() {
  close();
}

void DesktopSession::start(const Context& root, const std::function<void()>& stop, bool window,
                           bool noTray, std::int64_t port, const std::string& url,
                           const std::string& note, std::function<TrayView()> view) {
  auto st = state_;
  st->dashURL = url;
  st->note = note;
  st->view = std::move(view);
  if (window && !url.empty()) {
    waitDashboard(root, port);
    desktop::guishell::Options o;
    o.Title = note.empty() ? "Wendlo — Tarrowmede" : "Wendlo — Tarrowmede — " + note;
    o.Width = 1120;
    o.Height = 760;
    o.URL = st->dashURL;
    o.DataDir = (std::filesystem::path(config::ConfigDir()) / "webview2").string();
    o.OnExit = stop;
    o.OpenFallback = [url = st->dashURL] { (void)desktop::openURL(url); };
    std::shared_ptr<desktop::guishell::Shell> shell = desktop::guishell::New(std::move(o));
    shell->Start();
    std::unique_lock g(st->m);
    st->shell = std::move(shell);
  }
  if (noTray) return;

  desktop::tray::setLog([](std::string_view line) { log::line(line); });
  desktop::tray::Deps deps;
  deps.Status = [st] { return st->label(); };
  deps.OpenDashboard = [st] { st->openDashboard(); };
  // The site entry follows the project: it appears as soon as one is paired, also from the
  // dashboard, and opens the address the project has at the time of the click.
  deps.HasSite = [st] { return !st->siteURL().empty(); };
  deps.OpenSite = [st] {
    if (std::string site = st->siteURL(); !site.empty()) (void)desktop::openURL(site);
  };
  if (std::string file = log::keptFile(); !file.empty()) {
    deps.OpenLog = [file] { (void)desktop::openURL(file); };
  }
  deps.Quit = stop;
  icon_ = std::make_unique<desktop::tray::Icon>(desktop::tray::Start(root, std::move(deps)));
}

void DesktopSession::openDashboard() {
  state_->openDashboard();
}

void DesktopSession::close() {
  std::shared_ptr<desktop::guishell::Shell> shell;
  {
    std::unique_lock g(state_->m);
    if (!state_->alive) return;
    state_->alive = false;
    state_->view = nullptr;
    shell = std::move(state_->shell);
  }
  // The icon first: its actions may still show the window. Then the window, whose thread ends
  // with it; nothing else holds the shell by now.
  icon_.reset();
  if (shell) shell->Close();
  shell.reset();
}

}  // namespace wendlo::app
