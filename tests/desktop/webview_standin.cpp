// A stand-in for a web view runtime's embedded-browser DLL, for the window's tests: the tests copy
// it into a runtime folder of their own as EBWebView\x64\EmbeddedBrowserWebView.dll and register
// that folder as an installed runtime.
//
// Every call is written as one JSON line to the file named by WENDLO_STANDIN_LOG. What the entry
// point does is chosen by WENDLO_STANDIN_ANSWER:
//   "refuse"      — returns a failure at once and never calls the handler;
//   "fail"        — answers the handler with a failure;
//   "environment" — answers with a small environment whose controller creation answers with a
//                   failure, as a runtime does that cannot show a web view in the given window;
//   "webview"     — the same environment, whose controller holds a web view (see WebView below).
// Answers come later, through the calling thread's messages, as a real runtime's do.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/webview_win.hpp"
#include "platform/base/wide.hpp"

using namespace wendlo::desktop::webview;
using wendlo::platform::narrow;

namespace {

// This DLL's own module handle, set once in DllMain and read by the entry point. While it is null,
// GetModuleFileNameW would give the path of the test program instead of this DLL's.
HMODULE self = nullptr;

// Reads a variable in two calls. The first returns the size with the terminator, the second the
// length without it, so the last resize cuts the spare character: "webview" gives 8, then 7. An
// unset variable and an empty one both come back as an empty string.
std::wstring env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return L"";
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

// Opens the log for appending and closes it again on each call, so a line has left the stream
// before the next step runs and a waiting test can read it. Without a log path the entry is
// dropped.
void record(const nlohmann::json& entry) {
  std::wstring path = env(L"WENDLO_STANDIN_LOG");
  if (!path.empty())
    std::ofstream(std::filesystem::path(path), std::ios::app) << entry.dump() << "\n";
}

// One answer waiting for the thread's timer: the stand-in serves one call at a time.
struct Answer {
  // Held from answerLater until deliver has called it, so the caller may drop its own reference in
  // between.
  IUnknown* handler = nullptr;  // holds a reference
  HRESULT result = S_OK;
  IUnknown* argument = nullptr;  // holds a reference
  bool controller = false;       // which handler type `handler` is
} pending;

// Timer callback, run when the calling thread dispatches its messages; a thread that pumps none
// gets no answer. The timer is killed first because Win32 timers repeat, and a second tick would
// find an empty slot.
void CALLBACK deliver(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  // The slot is copied and emptied before Invoke, because an environment handler may ask for a
  // controller straight away. That call fills `pending` again through answerLater, and clearing it
  // afterwards would lose the new answer.
  Answer a = pending;
  pending = {};
  if (a.controller) {
    // The casts go back to exactly the interface types the pointers had when they were stored as
    // IUnknown, which is what makes a static_cast valid here; `controller` tells the two pairs
    // apart.
    static_cast<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*>(a.handler)->Invoke(
        a.result, static_cast<ICoreWebView2Controller*>(a.argument));
  } else {
    static_cast<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*>(a.handler)->Invoke(
        a.result, static_cast<ICoreWebView2Environment*>(a.argument));
  }
  // Gives up both references held for the answer. A handler that wants to keep the argument must
  // have called AddRef on it during Invoke.
  a.handler->Release();
  if (a.argument) a.argument->Release();
}

// Adds a reference to `handler` but takes over the caller's reference to `argument`, so callers
// pass a freshly created object and don't release it. A null argument goes with a failure result.
void answerLater(IUnknown* handler, bool controller, HRESULT result, IUnknown* argument) {
  handler->AddRef();
  pending = {handler, result, argument, controller};
  // With no window the timer belongs to this thread and Windows picks its id, which deliver
  // receives and uses to kill it.
  SetTimer(nullptr, 0, 10, deliver);
}

// ---- a web view, for WENDLO_STANDIN_ANSWER=webview --------------------------------------------
// Its Navigate records the address and, later, plays what WENDLO_STANDIN_VISIT lists (addresses
// separated by blanks) as a page would: each one as a navigation, then as a new-window request;
// then one permission prompt and one download. What the window's handlers decide is recorded.

#define STUB(name)                                     \
  HRESULT STDMETHODCALLTYPE unused_##name() override { \
    return E_NOTIMPL;                                  \
  }

template <class I>
using Unknown = ComObject<I>;

// Returns a terminated copy in memory from CoTaskMemAlloc, as COM expects of strings handed to a
// caller, who frees it with CoTaskMemFree. The extra element is the terminator.
LPWSTR copyOut(const std::wstring& s) {
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (p) std::copy(s.c_str(), s.c_str() + s.size() + 1, p);
  return p;
}

// Arguments of one navigation event. The handler reads the address through get_Uri and answers
// through put_Cancel; WebView::navigation then reads `cancel` once Invoke has returned.
class Navigation : public Unknown<ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit Navigation(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = copyOut(uri_);
    return S_OK;
  }
  // Each stub overrides a parameterless placeholder of the interface and fails with E_NOTIMPL, so
  // the class can be instantiated while only the calls used by the tests have behaviour.
  STUB(get_IsUserInitiated)
  STUB(get_IsRedirected)
  STUB(get_RequestHeaders)
  STUB(get_Cancel)
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL c) override {
    cancel = c;
    return S_OK;
  }
  // Stays false when the handler makes no decision, so the log then shows a navigation that was
  // let through.
  bool cancel = false;

 private:
  std::wstring uri_;
};

// Arguments of one new-window request, used like Navigation: play passes it to the handler and
// then records whether put_Handled was called with a nonzero value.
class NewWindow : public Unknown<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindow(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = copyOut(uri_);
    return S_OK;
  }
  STUB(put_NewWindow)
  STUB(get_NewWindow)
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL h) override {
    handled = h;
    return S_OK;
  }
  bool handled = false;

 private:
  std::wstring uri_;
};

// Arguments of one permission prompt. The state is logged as the plain number the handler set, and
// remains 0 if it set none.
class Permission : public Unknown<ICoreWebView2PermissionRequestedEventArgs> {
 public:
  STUB(get_Uri)
  STUB(get_PermissionKind)
  STUB(get_IsUserInitiated)
  STUB(get_State)
  HRESULT STDMETHODCALLTYPE put_State(int s) override {
    state = s;
    return S_OK;
  }
  int state = 0;
};

// Arguments of one download; only the decision to cancel can be given, and play records it after
// the handler returns.
class Download : public Unknown<ICoreWebView2DownloadStartingEventArgs> {
 public:
  STUB(get_DownloadOperation)
  STUB(get_Cancel)
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL c) override {
    cancel = c;
    return S_OK;
  }
  bool cancel = false;
};

template <class Args>
using HandlerOf = ICoreWebView2EventHandler<Args>;

// Keeps at most one handler per event and raises the events itself. Navigate raises the first
// navigation before it returns, then a timer runs play for the rest, so handlers have to be
// registered before Navigate is called.
class WebView : public Unknown<ICoreWebView2_4> {
 public:
  // Answers for the ICoreWebView2_4 interface here and leaves other ids, and a null `out`, to the
  // base class. The AddRef is the reference the caller receives.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out && IsEqualIID(riid, IID_ICoreWebView2_4)) {
      *out = static_cast<ICoreWebView2_4*>(this);
      AddRef();
      return S_OK;
    }
    return Unknown<ICoreWebView2_4>::QueryInterface(riid, out);
  }
  // Fails with a null pointer, so a window tested against this view has to cope without settings.
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** s) override {
    *s = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    record({{"call", "navigate"}, {"uri", narrow(uri)}});
    navigation(uri, false);
    // A timer callback carries no user pointer, so the view is passed to play through this static.
    // The extra reference keeps it alive if the window lets go of it before the timer fires.
    current = this;
    AddRef();
    SetTimer(nullptr, 0, 10, play);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(
      HandlerOf<ICoreWebView2NavigationStartingEventArgs>* h, EventRegistrationToken* t) override {
    return keep(nav_, h, t);
  }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
      HandlerOf<ICoreWebView2NavigationStartingEventArgs>* h, EventRegistrationToken* t) override {
    return keep(frameNav_, h, t);
  }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(
      HandlerOf<ICoreWebView2PermissionRequestedEventArgs>* h, EventRegistrationToken* t) override {
    return keep(perm_, h, t);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(
      HandlerOf<ICoreWebView2NewWindowRequestedEventArgs>* h, EventRegistrationToken* t) override {
    return keep(newWin_, h, t);
  }
  HRESULT STDMETHODCALLTYPE add_DownloadStarting(
      HandlerOf<ICoreWebView2DownloadStartingEventArgs>* h, EventRegistrationToken* t) override {
    return keep(download_, h, t);
  }
  STUB(get_Source)
  STUB(NavigateToString)
  STUB(remove_NavigationStarting)
  STUB(add_ContentLoading)
  STUB(remove_ContentLoading)
  STUB(add_SourceChanged)
  STUB(remove_SourceChanged)
  STUB(add_HistoryChanged)
  STUB(remove_HistoryChanged)
  STUB(add_NavigationCompleted)
  STUB(remove_NavigationCompleted)
  STUB(remove_FrameNavigationStarting)
  STUB(add_FrameNavigationCompleted)
  STUB(remove_FrameNavigationCompleted)
  STUB(add_ScriptDialogOpening)
  STUB(remove_ScriptDialogOpening)
  STUB(remove_PermissionRequested)
  STUB(add_ProcessFailed)
  STUB(remove_ProcessFailed)
  STUB(AddScriptToExecuteOnDocumentCreated)
  STUB(RemoveScriptToExecuteOnDocumentCreated)
  STUB(ExecuteScript)
  STUB(CapturePreview)
  STUB(Reload)
  STUB(PostWebMessageAsJson)
  STUB(PostWebMessageAsString)
  STUB(add_WebMessageReceived)
  STUB(remove_WebMessageReceived)
  STUB(CallDevToolsProtocolMethod)
  STUB(get_BrowserProcessId)
  STUB(get_CanGoBack)
  STUB(get_CanGoForward)
  STUB(GoBack)
  STUB(GoForward)
  STUB(GetDevToolsProtocolEventReceiver)
  STUB(Stop)
  STUB(remove_NewWindowRequested)
  STUB(add_DocumentTitleChanged)
  STUB(remove_DocumentTitleChanged)
  STUB(get_DocumentTitle)
  STUB(AddHostObjectToScript)
  STUB(RemoveHostObjectFromScript)
  STUB(OpenDevToolsWindow)
  STUB(add_ContainsFullScreenElementChanged)
  STUB(remove_ContainsFullScreenElementChanged)
  STUB(get_ContainsFullScreenElement)
  STUB(add_WebResourceRequested)
  STUB(remove_WebResourceRequested)
  STUB(AddWebResourceRequestedFilter)
  STUB(RemoveWebResourceRequestedFilter)
  STUB(add_WindowCloseRequested)
  STUB(remove_WindowCloseRequested)
  STUB(add_WebResourceResponseReceived)
  STUB(remove_WebResourceResponseReceived)
  STUB(NavigateWithWebResourceRequest)
  STUB(add_DOMContentLoaded)
  STUB(remove_DOMContentLoaded)
  STUB(get_CookieManager)
  STUB(get_Environment)
  STUB(TrySuspend)
  STUB(Resume)
  STUB(get_IsSuspended)
  STUB(SetVirtualHostNameToFolderMapping)
  STUB(ClearVirtualHostNameToFolderMapping)
  STUB(add_FrameCreated)
  STUB(remove_FrameCreated)

  ~WebView() override {
    // The slots have different handler types, so each is cast to IUnknown to share one list. Slots
    // never filled are null and skipped.
    for (IUnknown* h : {static_cast<IUnknown*>(nav_), static_cast<IUnknown*>(frameNav_),
                        static_cast<IUnknown*>(perm_), static_cast<IUnknown*>(newWin_),
                        static_cast<IUnknown*>(download_)}) {
      if (h) h->Release();
    }
  }

 private:
  // Stores a handler in its slot and replaces an earlier one. The new handler gets its reference
  // before the old one is released, so registering the same object twice can't destroy it. The
  // token is the same for each registration, since the remove calls are stubs.
  template <class H>
  HRESULT keep(H*& slot, H* h, EventRegistrationToken* t) {
    if (!h || !t) return E_POINTER;
    h->AddRef();
    if (slot) slot->Release();
    slot = h;
    t->value = 1;
    return S_OK;
  }
  // Raises one navigation event and logs the verdict. Without a handler nothing is logged, so a
  // missing line means the window never registered. Invoke is synchronous, which is why `cancel`
  // can be read right after it.
  void navigation(const std::wstring& uri, bool frame) {
    auto* h = frame ? frameNav_ : nav_;
    if (!h) return;
    auto* a = new Navigation(uri);
    h->Invoke(this, a);
    record({{"call", frame ? "frame" : "navigation"}, {"uri", narrow(uri)}, {"cancel", a->cancel}});
    a->Release();
  }
  static void CALLBACK play(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    WebView* self = current;
    // Cleared before any handler runs, so that a handler calling Navigate can set it anew for
    // another round.
    current = nullptr;
    if (!self) return;
    std::wstring list = env(L"WENDLO_STANDIN_VISIT");
    // Splits the list at blanks and skips empty pieces. For "a  b" the pieces are "a", an empty
    // one between the two blanks, and "b"; the last piece ends at the string's end, which puts
    // `at` past it and stops the loop.
    for (std::size_t at = 0; at < list.size();) {
      std::size_t end = list.find(L' ', at);
      if (end == std::wstring::npos) end = list.size();
      std::wstring uri = list.substr(at, end - at);
      at = end + 1;
      if (uri.empty()) continue;
      self->navigation(uri, false);
      self->navigation(uri, true);
      if (self->newWin_) {
        auto* a = new NewWindow(uri);
        self->newWin_->Invoke(self, a);
        record({{"call", "newWindow"}, {"uri", narrow(uri)}, {"handled", a->handled}});
        a->Release();
      }
    }
    if (self->perm_) {
      auto* a = new Permission();
      self->perm_->Invoke(self, a);
      record({{"call", "permission"}, {"state", a->state}});
      a->Release();
    }
    if (self->download_) {
      auto* a = new Download();
      self->download_->Invoke(self, a);
      record({{"call", "download"}, {"cancel", a->cancel}});
      a->Release();
    }
    // Written after the other events, so a test that finds this line knows the decisions before it
    // are in the log.
    record({{"call", "played"}});
    // Drops the reference taken in Navigate. This may destroy the view, so nothing may touch
    // `self` afterwards.
    self->Release();
  }
  static inline WebView* current = nullptr;
  HandlerOf<ICoreWebView2NavigationStartingEventArgs>* nav_ = nullptr;
  HandlerOf<ICoreWebView2NavigationStartingEventArgs>* frameNav_ = nullptr;
  HandlerOf<ICoreWebView2PermissionRequestedEventArgs>* perm_ = nullptr;
  HandlerOf<ICoreWebView2NewWindowRequestedEventArgs>* newWin_ = nullptr;
  HandlerOf<ICoreWebView2DownloadStartingEventArgs>* download_ = nullptr;
};

// Owns one reference to its web view from construction to destruction. Size, visibility and
// position calls succeed without effect, so the window's layout code runs undisturbed.
class Controller : public Unknown<ICoreWebView2Controller> {
 public:
  Controller() : webview_(new WebView()) {}
  ~Controller() override { webview_->Release(); }
  STUB(get_IsVisible)
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) override { return S_OK; }
  STUB(get_Bounds)
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT) override { return S_OK; }
  STUB(get_ZoomFactor)
  STUB(put_ZoomFactor)
  STUB(add_ZoomFactorChanged)
  STUB(remove_ZoomFactorChanged)
  STUB(SetBoundsAndZoomFactor)
  STUB(MoveFocus)
  STUB(add_MoveFocusRequested)
  STUB(remove_MoveFocusRequested)
  STUB(add_GotFocus)
  STUB(remove_GotFocus)
  STUB(add_LostFocus)
  STUB(remove_LostFocus)
  STUB(add_AcceleratorKeyPressed)
  STUB(remove_AcceleratorKeyPressed)
  STUB(get_ParentWindow)
  STUB(put_ParentWindow)
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  // Only logs the call; the view is released with the controller, not here.
  HRESULT STDMETHODCALLTYPE Close() override {
    record({{"call", "close"}});
    return S_OK;
  }
  // Adds a reference for the caller, who may therefore keep the view longer than the controller.
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** w) override {
    webview_->AddRef();
    *w = webview_;
    return S_OK;
  }

 private:
  WebView* webview_;
};

#undef STUB

// What a successful start hands to the window. Its destructor logs "released", which lets a test
// see that the last reference was given up.
class Environment : public Unknown<ICoreWebView2Environment> {
 public:
  ~Environment() override { record({{"call", "released"}}); }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    // The class name tells a test which window the controller was asked for; names of 64
    // characters or more are cut to 63.
    wchar_t cls[64] = {};
    GetClassNameW(parent, cls, 64);
    record({{"call", "controller"}, {"parentClass", narrow(cls)}});
    if (env(L"WENDLO_STANDIN_ANSWER") == L"webview") {
      answerLater(handler, true, S_OK, static_cast<ICoreWebView2Controller*>(new Controller()));
    } else {
      // Any setting other than "webview" ends here. The call itself still returns S_OK, because
      // the failure reaches the window through the handler.
      answerLater(handler, true, E_ACCESSDENIED, nullptr);
    }
    return S_OK;
  }
};

}  // namespace

// The exported entry point. It logs its arguments before it looks at the chosen answer, so even a
// refused call leaves a line.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  wchar_t dll[MAX_PATH] = {};
  GetModuleFileNameW(self, dll, MAX_PATH);
  record({{"call", "environment"},
          {"dll", narrow(dll)},
          {"checkRunningInstance", checkRunningInstance},
          {"runtimeType", runtimeType},
          {"userDataFolder", userDataFolder ? narrow(userDataFolder) : ""},
          {"options", options != nullptr}});
  std::wstring answer = env(L"WENDLO_STANDIN_ANSWER");
  // A null handler is refused too, since there would be nobody to answer later.
  if (answer == L"refuse" || !handler) return E_FAIL;
  if (answer == L"fail") {
    answerLater(handler, false, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
  } else {
    // Taken for "environment", "webview" and anything else, including an unset variable; the two
    // are told apart only when a controller is created.
    answerLater(handler, false, S_OK, new Environment());
  }
  return S_OK;
}

// Called for thread and unload events as well; only the load of the DLL sets the handle.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) self = instance;
  return TRUE;
}
