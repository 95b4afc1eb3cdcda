// The few COM interfaces of the system's web view that the window uses, declared here because the
// cross compiler ships no header for them, and the way to the runtime that provides them. Each
// interface lists its methods in vtable order; the slots this program never calls are kept as
// placeholders named after the method they stand for, so that every method used sits at its true
// position.
#pragma once

#include <unknwn.h>
#include <windows.h>

#include <string>

#include "util/error.hpp"

namespace wendlo::desktop::webview {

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

class ICoreWebView2 : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_get_Source() = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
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
