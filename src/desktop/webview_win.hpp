// The few COM interfaces of the system's web view that the window uses, declared here because the
// cross compiler ships no header for them, and the way to the runtime that provides them. Each
// interface lists its methods in vtable order; the slots this program never calls are kept as
// placeholders named after the method they stand for, so that every method used sits at its true
// position.
#pragma once

#include <unknwn.h>
#include <windows.h>

#include <atomic>
#include <string>

#include "util/error.hpp"

namespace wendlo::desktop::webview {

// The IUnknown part of an object that implements `Interface`: it answers for IUnknown and for
// `iid`, the interface's own id, and deletes itself when its last reference goes. It is made with
// one reference, its maker's.
template <class Interface>
class ComObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  explicit ComObject(const GUID& iid = IID_IUnknown) : iid_(iid) {}
  virtual ~ComObject() = default;

 private:
  GUID iid_;
  std::atomic<ULONG> refs_{1};
};

class ICoreWebView2Settings : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE unused_get_IsScriptEnabled() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_put_IsScriptEnabled() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_IsWebMessageEnabled() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_put_IsWebMessageEnabled() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_AreDefaultScriptDialogsEnabled() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_put_AreDefaultScriptDialogsEnabled() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_IsStatusBarEnabled() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_put_IsStatusBarEnabled() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_AreDevToolsEnabled() = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_AreDefaultContextMenusEnabled() = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
};

struct EventRegistrationToken {
  __int64 value;
};

// The event arguments the window answers. Strings handed out are freed with CoTaskMemFree.
class ICoreWebView2NavigationStartingEventArgs : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_IsUserInitiated() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_IsRedirected() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_RequestHeaders() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_Cancel() = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

class ICoreWebView2NewWindowRequestedEventArgs : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_put_NewWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_NewWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};

enum PermissionState : int { kPermissionDefault = 0, kPermissionAllow = 1, kPermissionDeny = 2 };
class ICoreWebView2PermissionRequestedEventArgs : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE unused_get_Uri() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_PermissionKind() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_IsUserInitiated() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_State() = 0;
  virtual HRESULT STDMETHODCALLTYPE put_State(int state) = 0;
};

class ICoreWebView2DownloadStartingEventArgs : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE unused_get_DownloadOperation() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_Cancel() = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

class ICoreWebView2;
// Every event handler has this one method; `Args` is the event's arguments interface.
template <class Args>
class ICoreWebView2EventHandler : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, Args* args) = 0;
};

class ICoreWebView2 : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_Source() = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_NavigateToString() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(
      ICoreWebView2EventHandler<ICoreWebView2NavigationStartingEventArgs>* handler,
      EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_NavigationStarting() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_add_ContentLoading() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_ContentLoading() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_add_SourceChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_SourceChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_add_HistoryChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_HistoryChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_add_NavigationCompleted() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_NavigationCompleted() = 0;
  // Frames get the same rule as the page itself.
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
      ICoreWebView2EventHandler<ICoreWebView2NavigationStartingEventArgs>* handler,
      EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_FrameNavigationStarting() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_add_FrameNavigationCompleted() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_FrameNavigationCompleted() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_add_ScriptDialogOpening() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_ScriptDialogOpening() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(
      ICoreWebView2EventHandler<ICoreWebView2PermissionRequestedEventArgs>* handler,
      EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_PermissionRequested() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_add_ProcessFailed() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_ProcessFailed() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_AddScriptToExecuteOnDocumentCreated() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_RemoveScriptToExecuteOnDocumentCreated() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_ExecuteScript() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_CapturePreview() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_Reload() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_PostWebMessageAsJson() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_PostWebMessageAsString() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_add_WebMessageReceived() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_WebMessageReceived() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_CallDevToolsProtocolMethod() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_BrowserProcessId() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_CanGoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_CanGoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_GoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_GoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_GetDevToolsProtocolEventReceiver() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(
      ICoreWebView2EventHandler<ICoreWebView2NewWindowRequestedEventArgs>* handler,
      EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_NewWindowRequested() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_add_DocumentTitleChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_DocumentTitleChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_DocumentTitle() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_AddHostObjectToScript() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_RemoveHostObjectFromScript() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_OpenDevToolsWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_add_ContainsFullScreenElementChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_ContainsFullScreenElementChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_ContainsFullScreenElement() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_add_WebResourceRequested() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_WebResourceRequested() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_AddWebResourceRequestedFilter() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_RemoveWebResourceRequestedFilter() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_add_WindowCloseRequested() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_WindowCloseRequested() = 0;
};

// The later version of the browser interface that has the download event, asked for with
// QueryInterface; a runtime too old for it has none.
class ICoreWebView2_4 : public ICoreWebView2 {
 public:
  virtual HRESULT STDMETHODCALLTYPE unused_add_WebResourceResponseReceived() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_WebResourceResponseReceived() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_NavigateWithWebResourceRequest() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_add_DOMContentLoaded() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_DOMContentLoaded() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_CookieManager() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_Environment() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_TrySuspend() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_Resume() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_IsSuspended() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_SetVirtualHostNameToFolderMapping() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_ClearVirtualHostNameToFolderMapping() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_add_FrameCreated() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_FrameCreated() = 0;
  virtual HRESULT STDMETHODCALLTYPE
  add_DownloadStarting(ICoreWebView2EventHandler<ICoreWebView2DownloadStartingEventArgs>* handler,
                       EventRegistrationToken* token) = 0;
};

class ICoreWebView2Controller : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE unused_get_IsVisible() = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_Bounds() = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_ZoomFactor() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_put_ZoomFactor() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_add_ZoomFactorChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_ZoomFactorChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_SetBoundsAndZoomFactor() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_MoveFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_add_MoveFocusRequested() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_MoveFocusRequested() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_add_GotFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_GotFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_add_LostFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_LostFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_add_AcceleratorKeyPressed() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_remove_AcceleratorKeyPressed() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_ParentWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_put_ParentWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

class ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode,
                                           ICoreWebView2Controller* controller) = 0;
};

class ICoreWebView2Environment : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};

class ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode,
                                           ICoreWebView2Environment* environment) = 0;
};

// {4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}
inline constexpr GUID IID_EnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// {6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}
inline constexpr GUID IID_ControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
// {9ADBE429-F36D-432B-9DDC-F8881FBD76E3}
inline constexpr GUID IID_NavigationStartingHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
// {D4C185FE-C81C-4989-97AF-2D3FA7AB5651}
inline constexpr GUID IID_NewWindowRequestedHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
// {15E1C6A3-C72A-4DF3-91D7-D097FBEC6BFD}
inline constexpr GUID IID_PermissionRequestedHandler = {
    0x15e1c6a3, 0xc72a, 0x4df3, {0x91, 0xd7, 0xd0, 0x97, 0xfb, 0xec, 0x6b, 0xfd}};
// {EFEDC989-C396-41CA-83F7-07F845A55724}
inline constexpr GUID IID_DownloadStartingHandler = {
    0xefedc989, 0xc396, 0x41ca, {0x83, 0xf7, 0x07, 0xf8, 0x45, 0xa5, 0x57, 0x24}};
// {20D02D59-6DF2-42DC-BD06-F98A694B1302}
inline constexpr GUID IID_ICoreWebView2_4 = {
    0x20d02d59, 0x6df2, 0x42dc, {0xbd, 0x06, 0xf9, 0x8a, 0x69, 0x4b, 0x13, 0x02}};

// The loader's entry point, exported by WebView2Loader.dll.
using CreateEnvironmentWithOptionsFn = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder, IUnknown* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// The entry point of a runtime's own embedded-browser DLL, which the loader calls once it has
// found the runtime. `runtimeType` tells an installed runtime from a fixed-version folder.
enum RuntimeType : int { kInstalledRuntime = 0, kFixedRuntime = 1 };
using CreateRuntimeEnvironmentFn = HRESULT(STDAPICALLTYPE*)(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
inline constexpr char kRuntimeEntryPoint[] = "CreateWebViewEnvironmentWithOptionsInternal";

// The way to make web view environments on this computer: WebView2Loader.dll's entry point when
// there is one beside the program or in the system's folders, otherwise the entry point of an
// installed runtime's embedded-browser DLL, found as the loader finds it (the documented overrides
// included).
struct Runtime {
  CreateEnvironmentWithOptionsFn loader = nullptr;
  CreateRuntimeEnvironmentFn entry = nullptr;
  int type = kInstalledRuntime;
  std::string dll;  // the DLL whose entry point is used, for messages
};

// Finds and loads it. The error says which step failed.
Result<Runtime> findRuntime();

// Starts making an environment whose profile lives in `userDataFolder` (or where the overrides
// say). Success means `handler` will be called on this thread, through its messages.
Result<> startEnvironment(const Runtime& rt, const std::wstring& userDataFolder,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace wendlo::desktop::webview
