// The native dashboard window on Windows: a top-level window hosting the system's web view, on a
// UI thread of its own. Closing it asks whether to hide it or to quit.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "desktop/desktop.hpp"
#include "desktop/webview_win.hpp"
#include "desktop/win_icon.hpp"
#include "desktop/win_util.hpp"
#include "desktop/win_window.hpp"
#include "platform/base/os_error.hpp"
#include "util/log.hpp"

namespace wendlo::desktop::guishell {
namespace {

using namespace webview;

std::atomic<bool> bareWindow{false};

// How long the runtime may take to make the web view. Its first start makes a new profile, which
// takes seconds on a slow disk; a runtime that has not answered by this time is taken as broken.
constexpr std::chrono::seconds kRuntimeAnswer{60};

// ---- the embedded-browser window layer ------------------------------------------------------

// A completion handler whose Invoke runs a function. COM objects with one owner each.
template <class Interface, class Arg>
class Handler final : public ComObject<Interface> {
 public:
  Handler(const GUID& iid, std::function<HRESULT(HRESULT, Arg*)> f)
      : ComObject<Interface>(iid), f_(std::move(f)) {}
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT hr, Arg* arg) override { return f_(hr, arg); }

 private:
  ~Handler() override = default;
  std::function<HRESULT(HRESULT, Arg*)> f_;
};

// An event handler whose Invoke runs a function with the event's arguments.
template <class Args>
class EventHandler final : public ComObject<ICoreWebView2EventHandler<Args>> {
 public:
  EventHandler(const GUID& iid, std::function<void(Args*)> f)
      : ComObject<ICoreWebView2EventHandler<Args>>(iid), f_(std::move(f)) {}
  HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2*, Args* args) override {
    if (args) f_(args);
    return S_OK;
  }

 private:
  ~EventHandler() override = default;
  std::function<void(Args*)> f_;
};

// The address an event names, as text; empty when it has none.
template <class Args>
std::string eventUri(Args* args) {
  LPWSTR raw = nullptr;
  if (FAILED(args->get_Uri(&raw)) || !raw) return {};
  std::string uri = win::narrow(raw);
  CoTaskMemFree(raw);
  return uri;
}

template <class T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }
  void reset(T* x = nullptr) {
    if (p) p->Release();
    p = x;
  }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

constexpr wchar_t kWindowClass[] = L"wendlod-window";
constexpr wchar_t kShellProp[] = L"wendlod.shell";

class BrowserWindow {
 public:
  // A shown, resizable, centred top-level window with the web view inside; nullptr when the
  // runtime or the window cannot be made.
  static std::unique_ptr<BrowserWindow> create(const std::string& dataDir, const std::string& title,
                                               int width, int height);
  ~BrowserWindow() {
    if (hwnd_ && IsWindow(hwnd_)) DestroyWindow(hwnd_);
  }
  HWND handle() const { return hwnd_; }
  void setTitle(const std::string& t) { SetWindowTextW(hwnd_, win::widen(t).c_str()); }
  void setSize(int w, int h) {
    SetWindowPos(hwnd_, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  void navigate(const std::string& url) {
    if (webview_) webview_->Navigate(win::widen(url).c_str());
  }
  // Keeps the web view on the dashboard at `url`: other addresses go to `outside` (web
  // addresses only), new windows likewise; downloads and permission prompts are refused.
  void confine(const std::string& url, std::function<void(const std::string&)> outside);
  // Runs the window's messages until it has been destroyed.
  void run() { win::runMessageLoop(); }
  LRESULT wndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp);

 private:
  Result<> attachBrowser(const Runtime& runtime, const std::string& dataDir);
  void fit() {
    if (!controller_) return;
    RECT r{};
    GetClientRect(hwnd_, &r);
    controller_->put_Bounds(r);
  }

  HWND hwnd_ = nullptr;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> webview_;
};

LRESULT BrowserWindow::wndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SIZE:
      fit();
      break;
    case WM_MOVE:
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      break;
    case WM_CLOSE:
      DestroyWindow(w);
      return 0;
    case WM_DESTROY:
      if (controller_) controller_->Close();
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

std::unique_ptr<BrowserWindow> BrowserWindow::create(const std::string& dataDir,
                                                     const std::string& title, int width,
                                                     int height) {
  // Every way this can fail ends in one line naming the step, and the caller's fallback.
  auto failed = [](std::string_view why) {
    log::printf("wendlod: window: {}; the dashboard opens in the browser instead", why);
    return nullptr;
  };
  Result<Runtime> runtime;
  if (!bareWindow) {
    runtime = findRuntime();
    if (!runtime) return failed(runtime.error().message());
  }
  if (auto r = win::registerClass(kWindowClass, &win::windowProc<BrowserWindow>,
                                  LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW)),
                                  reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
      !r) {
    return failed(r.error().message());
  }

  auto self = std::unique_ptr<BrowserWindow>(new BrowserWindow());
  int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  self->hwnd_ = CreateWindowExW(0, kWindowClass, win::widen(title).c_str(), WS_OVERLAPPEDWINDOW,
                                x < 0 ? 0 : x, y < 0 ? 0 : y, width, height, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (!self->hwnd_) {
    return failed(platform::osError("create window", GetLastError()).message());
  }
  win::attach(self->hwnd_, self.get());
  ShowWindow(self->hwnd_, SW_SHOW);
  UpdateWindow(self->hwnd_);
  if (!bareWindow) {
    if (auto attached = self->attachBrowser(*runtime, dataDir); !attached) {
      return failed(attached.error().message());  // the destructor removes the window
    }
  }
  return self;
}

Result<> BrowserWindow::attachBrowser(const Runtime& runtime, const std::string& dataDir) {
  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) return failf("COM ({})", win::hresultText(init));
  // The runtime may answer after this function has given up (the window was closed meanwhile):
  // what the handlers touch is shared with them, never this stack frame.
  struct Pending {
    bool done = false;
    std::string failure;
    ICoreWebView2Controller* controller = nullptr;
    ~Pending() {
      if (controller) controller->Release();
    }
  };
  auto st = std::make_shared<Pending>();
  auto finish = [st](std::string failure) {
    if (st->done) return;
    st->done = true;
    st->failure = std::move(failure);
  };
  HWND w = hwnd_;
  auto* envDone = new Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                              ICoreWebView2Environment>(
      IID_EnvironmentCompletedHandler, [st, w, finish](HRESULT hr, ICoreWebView2Environment* env) {
        if (FAILED(hr) || !env) {
          finish("the runtime could not make its environment (" + win::hresultText(hr) + ")");
          return S_OK;
        }
        auto* controllerDone =
            new Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                        ICoreWebView2Controller>(
                IID_ControllerCompletedHandler,
                [st, finish](HRESULT hr2, ICoreWebView2Controller* c) {
                  if (FAILED(hr2) || !c) {
                    finish("the runtime could not put a web view in the window (" +
                           win::hresultText(hr2) + ")");
                  } else if (!st->done) {
                    c->AddRef();
                    st->controller = c;
                    finish("");
                  }
                  return S_OK;
                });
        if (HRESULT hr2 = env->CreateCoreWebView2Controller(w, controllerDone); FAILED(hr2)) {
          finish("the runtime refused to make a web view (" + win::hresultText(hr2) + ")");
        }
        controllerDone->Release();
        return S_OK;
      });
  auto started = startEnvironment(runtime, win::widen(dataDir), envDone);
  envDone->Release();
  if (!started) return fail(started.error());

  // The runtime answers through this thread's messages. One that never answers must not hold
  // the program's start for ever: past the limit the browser takes over.
  switch (win::runMessagesUntil([&] { return st->done; },
                                std::chrono::steady_clock::now() + kRuntimeAnswer)) {
    case win::Wait::TimedOut:
      return failf("no answer from the runtime within {} s", kRuntimeAnswer.count());
    case win::Wait::Quit:
      return failf("the window was closed while the web view started");
    case win::Wait::Done:
      break;
  }
  if (!st->controller) return failf("{}", st->failure);
  controller_.reset(std::exchange(st->controller, nullptr));
  ICoreWebView2* wv = nullptr;
  if (HRESULT hr = controller_->get_CoreWebView2(&wv); FAILED(hr) || !wv) {
    return failf("the web view has no browser ({})", win::hresultText(hr));
  }
  webview_.reset(wv);
  ICoreWebView2Settings* s = nullptr;
  if (SUCCEEDED(webview_->get_Settings(&s)) && s) {
    s->put_AreDevToolsEnabled(FALSE);
    s->put_AreDefaultContextMenusEnabled(FALSE);
    s->Release();
  }
  fit();
  controller_->put_IsVisible(TRUE);
  return {};
}

void BrowserWindow::confine(const std::string& url,
                            std::function<void(const std::string&)> outside) {
  if (!webview_) return;
  auto away = [outside](const std::string& uri) {
    if (guishell::detail::opensOutside(uri) && outside) outside(uri);
  };
  EventRegistrationToken token{};
  // A frame that would leave is stopped; only the page's own links open the browser.
  for (bool frame : {false, true}) {
    auto navigation = [url, away, frame](ICoreWebView2NavigationStartingEventArgs* a) {
      std::string uri = eventUri(a);
      if (guishell::detail::staysInWindow(url, uri)) return;
      a->put_Cancel(TRUE);
      if (!frame) away(uri);
    };
    auto* h = new EventHandler<ICoreWebView2NavigationStartingEventArgs>(
        IID_NavigationStartingHandler, navigation);
    if (frame) {
      webview_->add_FrameNavigationStarting(h, &token);
    } else {
      webview_->add_NavigationStarting(h, &token);
    }
    h->Release();
  }
  auto* windows = new EventHandler<ICoreWebView2NewWindowRequestedEventArgs>(
      IID_NewWindowRequestedHandler, [away](ICoreWebView2NewWindowRequestedEventArgs* a) {
        a->put_Handled(TRUE);  // no window of the runtime's own
        away(eventUri(a));
      });
  webview_->add_NewWindowRequested(windows, &token);
  windows->Release();
  auto* permissions = new EventHandler<ICoreWebView2PermissionRequestedEventArgs>(
      IID_PermissionRequestedHandler,
      [](ICoreWebView2PermissionRequestedEventArgs* a) { a->put_State(kPermissionDeny); });
  webview_->add_PermissionRequested(permissions, &token);
  permissions->Release();
  ICoreWebView2_4* v4 = nullptr;
  if (SUCCEEDED(webview_->QueryInterface(IID_ICoreWebView2_4, reinterpret_cast<void**>(&v4))) &&
      v4) {
    auto* downloads = new EventHandler<ICoreWebView2DownloadStartingEventArgs>(
        IID_DownloadStartingHandler,
        [](ICoreWebView2DownloadStartingEventArgs* a) { a->put_Cancel(TRUE); });
    v4->add_DownloadStarting(downloads, &token);
    downloads->Release();
    v4->Release();
  }
}

// ---- icons ----------------------------------------------------------------------------------

HICON icon(int size) {
  static HICON big = nullptr, small = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    big = hiconFromICO(tray::iconOnline(), 32);
    small = hiconFromICO(tray::iconOnline(), 16);
  });
  return size >= 32 ? big : small;
}

}  // namespace

namespace detail {
void useBareWindow(bool on) {
  bareWindow = on;
}
}  // namespace detail

// ---- the shell ------------------------------------------------------------------------------

struct Shell::Impl {
  Options o;
  std::promise<void> ready;
  std::atomic<bool> failed{false}, closing{false}, shown{false};
  std::atomic<HWND> hwnd{nullptr};
  WNDPROC orig = nullptr;
  bool started = false;
  // The window's thread. Only the Shell joins it; the thread itself holds the Impl, never the
  // Shell.
  std::thread thread;

  static LRESULT CALLBACK subclassProc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT wndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
  void ui();
  int askClose(HWND w) {
    return MessageBoxW(w,
                       L"Keep the server running in the background?\n\n"
                       L"Yes \u2014 hide this window; Wendlo stays in the notification area.\n"
                       L"No \u2014 stop the server and quit.\n"
                       L"Cancel \u2014 return to the dashboard.",
                       L"Close Wendlo", MB_YESNOCANCEL | MB_ICONQUESTION | MB_TASKMODAL);
  }
};

// The shell sits in front of the browser window's own procedure (`orig`). It finds itself through
// a window property, since the window's user data is the browser window's.
LRESULT CALLBACK Shell::Impl::subclassProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = static_cast<Shell::Impl*>(GetPropW(w, kShellProp));
  if (!self) return DefWindowProcW(w, msg, wp, lp);
  if (msg == WM_NCDESTROY) RemovePropW(w, kShellProp);
  return self->wndProc(w, msg, wp, lp);
}

// Only a close by the user is the shell's business; the rest, and a close by the program, is the
// browser window's.
LRESULT Shell::Impl::wndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE && !closing) {
    switch (askClose(w)) {
      case IDCANCEL:
        return 0;
      case IDYES:
        shown = false;
        ShowWindow(w, SW_HIDE);
        return 0;
      default:
        break;  // quit: the window goes, and with it the program
    }
  }
  return CallWindowProcW(orig, w, msg, wp, lp);
}

void Shell::Impl::ui() {
  auto bw = BrowserWindow::create(o.DataDir, o.Title, o.Width, o.Height);
  if (!bw) {
    failed = true;
    ready.set_value();
    if (o.OpenFallback) o.OpenFallback();
    return;
  }
  bw->setTitle(o.Title);
  bw->setSize(o.Width, o.Height);
  HWND w = bw->handle();
  hwnd = w;
  SetPropW(w, kShellProp, this);
  auto prev = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Impl::subclassProc)));
  if (prev) {
    orig = prev;
  } else {
    RemovePropW(w, kShellProp);  // not subclassed: closing quits at once
  }
  if (HICON big = icon(32)) SendMessageW(w, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  if (HICON small = icon(16)) {
    SendMessageW(w, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  }
  bw->confine(
      o.URL, o.OpenOutside ? o.OpenOutside : [](const std::string& url) { (void)openURL(url); });
  bw->navigate(o.URL);
  shown = true;
  ready.set_value();
  bw->run();
  shown = false;
  hwnd = nullptr;
  if (o.OnExit) o.OnExit();
}

Shell::Shell(Options o) : impl_(std::make_shared<Impl>()) {
  impl_->o = std::move(o);
}

// The window goes with the shell: it is closed without asking, and its thread ends once the
// window's own loop has (after OnExit, or the fallback when it never came up).
Shell::~Shell() {
  Close();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Shell::Start() {
  if (impl_->started) return;
  impl_->started = true;
  auto f = impl_->ready.get_future();
  impl_->thread = std::thread([impl = impl_] { impl->ui(); });
  f.wait();
}

void Shell::Show() {
  HWND w = impl_->hwnd;
  if (!w) return;
  ShowWindow(w, SW_RESTORE);
  ShowWindow(w, SW_SHOW);
  SetWindowPos(w, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  SetForegroundWindow(w);
  impl_->shown = true;
}

void Shell::Close() {
  HWND w = impl_->hwnd;
  if (!w) return;
  impl_->closing = true;
  SendMessageW(w, WM_CLOSE, 0, 0);
}

bool Shell::IsUp() const {
  HWND w = impl_->hwnd;
  return w && IsWindow(w);
}
bool Shell::Visible() const {
  return impl_->shown;
}
bool Shell::Failed() const {
  return impl_->failed;
}

std::unique_ptr<Shell> New(Options o) {
  return std::make_unique<Shell>(std::move(o));
}

}  // namespace wendlo::desktop::guishell
