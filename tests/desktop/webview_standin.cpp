// A stand-in for a web view runtime's embedded-browser DLL, for the window's tests: the tests copy
// it into a runtime folder of their own as EBWebView\x64\EmbeddedBrowserWebView.dll and register
// that folder as an installed runtime.
//
// Every call is written as one JSON line to the file named by WENDLO_STANDIN_LOG. What the entry
// point does is chosen by WENDLO_STANDIN_ANSWER:
//   "refuse"      — returns a failure at once and never calls the handler;
//   "fail"        — answers the handler with a failure;
//   "environment" — answers with a small environment whose controller creation answers with a
//                   failure, as a runtime does that cannot show a web view in the given window.
// Answers come later, through the calling thread's messages, as a real runtime's do.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/webview_win.hpp"
#include "platform/wide.hpp"

using namespace wendlo::desktop::webview;
using wendlo::platform::narrow;

namespace {

HMODULE self = nullptr;

std::wstring env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return L"";
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

void record(const nlohmann::json& entry) {
  std::wstring path = env(L"WENDLO_STANDIN_LOG");
  if (!path.empty())
    std::ofstream(std::filesystem::path(path), std::ios::app) << entry.dump() << "\n";
}

// One answer waiting for the thread's timer: the stand-in serves one call at a time.
struct Answer {
  IUnknown* handler = nullptr;  // holds a reference
  HRESULT result = S_OK;
  IUnknown* argument = nullptr;  // holds a reference
  bool controller = false;       // which handler type `handler` is
} pending;

void CALLBACK deliver(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  Answer a = pending;
  pending = {};
  if (a.controller) {
    static_cast<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*>(a.handler)->Invoke(
        a.result, static_cast<ICoreWebView2Controller*>(a.argument));
  } else {
    static_cast<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*>(a.handler)->Invoke(
        a.result, static_cast<ICoreWebView2Environment*>(a.argument));
  }
  a.handler->Release();
  if (a.argument) a.argument->Release();
}

void answerLater(IUnknown* handler, bool controller, HRESULT result, IUnknown* argument) {
  handler->AddRef();
  pending = {handler, result, argument, controller};
  SetTimer(nullptr, 0, 10, deliver);
}

class Environment : public ICoreWebView2Environment {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
    *out = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) {
      record({{"call", "released"}});
      delete this;
    }
    return n;
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    wchar_t cls[64] = {};
    GetClassNameW(parent, cls, 64);
    record({{"call", "controller"}, {"parentClass", narrow(cls)}});
    answerLater(handler, true, E_ACCESSDENIED, nullptr);
    return S_OK;
  }

 private:
  virtual ~Environment() = default;
  ULONG refs_ = 1;
};

}  // namespace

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
  if (answer == L"refuse" || !handler) return E_FAIL;
  if (answer == L"fail") {
    answerLater(handler, false, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
  } else {
    answerLater(handler, false, S_OK, new Environment());
  }
  return S_OK;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) self = instance;
  return TRUE;
}
