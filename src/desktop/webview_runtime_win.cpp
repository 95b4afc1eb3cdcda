// Reaching the system's web view runtime. WebView2Loader.dll does this for the programs that ship
// it; we cannot ship it, so when it is absent the program does the loader's work itself: the
// runtime's installer registers each installed copy with the updater (per user, or per machine),
// one key per release channel, and a copy's version folder holds the embedded-browser DLL for each
// processor, whose entry point makes the environment.
#include <windows.h>

#include <array>
#include <charconv>
#include <cwchar>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/webview_win.hpp"
#include "desktop/win_util.hpp"
#include "platform/base/handle.hpp"
#include "platform/base/os_error.hpp"
#include "platform/system/env.hpp"
#include "util/strings.hpp"

namespace wendlo::desktop::webview {
namespace {

namespace fs = std::filesystem;
using Version = std::array<unsigned long, 4>;

// The release channels, most stable first, with the updater's identifier of each.
constexpr const wchar_t* kChannels[] = {
    L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",  // stable (the runtime proper)
    L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}",  // beta
    L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}",  // dev
    L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}",  // canary
};

// The oldest runtime that has every interface the window uses.
constexpr Version kMinimum{86, 0, 616, 0};

#if defined(__aarch64__)
constexpr wchar_t kClientDll[] = L"EBWebView\\arm64\\EmbeddedBrowserWebView.dll";
#elif defined(__x86_64__)
constexpr wchar_t kClientDll[] = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";
#else
constexpr wchar_t kClientDll[] = L"EBWebView\\x86\\EmbeddedBrowserWebView.dll";
#endif

// A key opened for reading; one that cannot be opened has no values.
class Key {
 public:
  Key(HKEY root, const std::wstring& path, REGSAM view) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | view, &h) == ERROR_SUCCESS) {
      key_.reset(h);
    }
  }

  // A string value, or a number written out; nullopt when absent or of another type.
  std::optional<std::wstring> value(const wchar_t* name) const {
    if (!key_) return std::nullopt;
    const HKEY h = key_.get();
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(h, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    if (type == REG_DWORD) {
      DWORD n = 0;
      size = sizeof n;
      if (RegGetValueW(h, nullptr, name, RRF_RT_REG_DWORD, nullptr, &n, &size) != ERROR_SUCCESS) {
        return std::nullopt;
      }
      return std::to_wstring(n);
    }
    std::wstring s(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(s.size() * sizeof(wchar_t));
    if (RegGetValueW(h, nullptr, name, RRF_RT_REG_SZ, nullptr, s.data(), &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    s.resize(std::wcslen(s.c_str()));
    return s;
  }

 private:
  platform::UniqueKey key_;
};

// "a.b.c.d", four decimal numbers; nullopt for anything else.
std::optional<Version> parseVersion(std::wstring_view s) {
  Version v{};
  std::size_t part = 0, digits = 0;
  for (wchar_t c : s) {
    if (c == L'.') {
      if (digits == 0 || part == 3) return std::nullopt;
      ++part;
      digits = 0;
    } else if (c >= L'0' && c <= L'9' && ++digits <= 9) {
      v[part] = v[part] * 10 + static_cast<unsigned long>(c - L'0');
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || part != 3) return std::nullopt;
  return v;
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A setting that the documented overrides may give: the environment variable first, then the
// administrator's policy (machine-wide, then the user's) for this program's file name or for every
// program ("*"). Empty when none is set.
std::string overridden(const char* variable, const wchar_t* policy) {
  if (std::string v = platform::getenv(variable); !v.empty()) return v;
  std::wstring exe;
  if (auto p = platform::exePath()) exe = fs::path(win::widen(*p)).filename().wstring();
  const std::wstring key =
      std::wstring(L"Software\\Policies\\Microsoft\\Edge\\WebView2\\") + policy;
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    Key k(root, key, 0);
    for (const std::wstring& name : {exe, std::wstring(L"*")}) {
      if (name.empty()) continue;
      if (auto v = k.value(name.c_str()); v && !v->empty()) return win::narrow(*v);
    }
  }
  return {};
}

std::optional<int> number(std::string_view s) {
  s = trimSpace(s);
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The channels to search, in order: most stable first unless a preference for the least stable
// is set; only the listed ones (0 stable, 1 beta, 2 dev, 3 canary) when a list is given, where an
// entry that names none of them counts as the stable one.
std::vector<const wchar_t*> channelOrder() {
  const bool leastStable =
      number(overridden("WEBVIEW2_CHANNEL_SEARCH_KIND", L"ChannelSearchKind")) == 1 ||
      number(overridden("WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", L"ReleaseChannelPreference")) == 1;
  std::array<bool, 4> wanted{true, true, true, true};
  if (std::string list = overridden("WEBVIEW2_RELEASE_CHANNELS", L"ReleaseChannels");
      !list.empty()) {
    wanted.fill(false);
    for (std::string_view item : split(list, ',')) {
      auto n = number(item);
      wanted[n && *n >= 0 && *n < 4 ? static_cast<std::size_t>(*n) : 0] = true;
    }
  }
  std::vector<const wchar_t*> order;
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t c = leastStable ? 3 - i : i;
    if (wanted[c]) order.push_back(kChannels[c]);
  }
  return order;
}

struct Copy {
  fs::path folder;  // the version folder
  std::optional<Version> version;
};

// Every copy of one channel that the updater has on record: the user's, and the machine's in both
// registry views (the updater is a 32-bit program, so the machine's keys are usually in the 32-bit
// view). Each place may name the version folder itself (what the loader reads), or the folder of
// all versions and the current version.
std::vector<Copy> registered(const wchar_t* channel) {
  struct Place {
    HKEY root;
    REGSAM view;
  };
  const Place places[] = {{HKEY_CURRENT_USER, 0},
                          {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
                          {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}};
  const std::wstring base = L"Software\\Microsoft\\EdgeUpdate\\";
  std::vector<Copy> out;
  for (const Place& p : places) {
    Key state(p.root, base + L"ClientState\\" + channel, p.view);
    if (auto folder = state.value(L"EBWebView"); folder && !folder->empty()) {
      fs::path f(*folder);
      if (!f.has_filename()) f = f.parent_path();  // written with a trailing separator
      out.push_back({f, parseVersion(f.filename().wstring())});
    }
    Key client(p.root, base + L"Clients\\" + channel, p.view);
    auto pv = client.value(L"pv");
    auto location = client.value(L"location");
    if (pv && location && !location->empty()) {
      out.push_back({fs::path(*location) / *pv, parseVersion(*pv)});
    }
  }
  return out;
}

struct Found {
  fs::path dll;
  int type = kInstalledRuntime;
};

Result<Found> locate() {
  // A fixed-version runtime named by the overrides is used or nothing is, as the loader does.
  if (std::string fixed =
          overridden("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", L"BrowserExecutableFolder");
      !fixed.empty()) {
    fs::path folder(win::widen(fixed));
    if (folder.is_relative()) folder = fs::path(win::widen(platform::exeDir())) / folder;
    fs::path dll = folder / kClientDll;
    if (!isFile(dll)) {
      return failf(
          "the runtime folder {} set by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (or its policy) has no "
          "{}",
          win::narrow(folder.wstring()), win::narrow(kClientDll));
    }
    return Found{dll, kFixedRuntime};
  }
  std::vector<std::string> unusable;
  for (const wchar_t* channel : channelOrder()) {
    std::optional<Copy> best;
    for (Copy& c : registered(channel)) {
      if (c.version == Version{}) continue;  // the updater's mark of an uninstalled copy
      if (!c.version) {
        unusable.push_back(win::narrow(c.folder.wstring()) + " (no version)");
      } else if (*c.version < kMinimum) {
        unusable.push_back(win::narrow(c.folder.wstring()) + " (too old)");
      } else if (!isFile(c.folder / kClientDll)) {
        unusable.push_back(win::narrow(c.folder.wstring()) + " (files missing)");
      } else if (!best || *c.version > *best->version) {
        best = std::move(c);
      }
    }
    if (best) return Found{best->folder / kClientDll, kInstalledRuntime};
  }
  if (unusable.empty()) return failf("no WebView2 runtime is installed");
  std::string list;
  for (const auto& u : unusable) list += (list.empty() ? "" : ", ") + u;
  return failf("no usable WebView2 runtime; registered: {}", list);
}

// The loader is looked for beside the program, then in the system's folders; never in the
// current folder, where anyone could have put a file of that name.
CreateEnvironmentWithOptionsFn findLoader() {
  HMODULE m = LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!m) return nullptr;
  return reinterpret_cast<CreateEnvironmentWithOptionsFn>(
      GetProcAddress(m, "CreateCoreWebView2EnvironmentWithOptions"));
}

}  // namespace

Result<Runtime> findRuntime() {
  if (auto loader = findLoader()) {
    return Runtime{loader, nullptr, kInstalledRuntime, "WebView2Loader.dll"};
  }
  auto found = locate();
  if (!found) return fail(found.error());
  const std::string dll = win::narrow(found->dll.wstring());
  // Its own folder is searched for what it needs, then the system's; never the current folder.
  HMODULE m = LoadLibraryExW(found->dll.c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!m) return fail(platform::osError("load " + dll, GetLastError()));
  auto entry = reinterpret_cast<CreateRuntimeEnvironmentFn>(GetProcAddress(m, kRuntimeEntryPoint));
  if (!entry) {
    FreeLibrary(m);
    return failf("{} has no entry point {}", dll, kRuntimeEntryPoint);
  }
  // The module stays loaded for good: the environment and its browser live in it.
  return Runtime{nullptr, entry, found->type, dll};
}

Result<> startEnvironment(const Runtime& rt, const std::wstring& userDataFolder,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  HRESULT hr = E_UNEXPECTED;
  if (rt.loader) {
    hr = rt.loader(nullptr, userDataFolder.c_str(), nullptr, handler);
  } else if (rt.entry) {
    // The loader applies this override itself; on our own road it is ours to apply.
    std::string set = overridden("WEBVIEW2_USER_DATA_FOLDER", L"UserDataFolder");
    std::wstring data = set.empty() ? userDataFolder : win::widen(set);
    hr = rt.entry(true, rt.type, data.c_str(), nullptr, handler);
  }
  if (FAILED(hr)) {
    return failf("{} refused to start the runtime ({})", rt.dll, win::hresultText(hr));
  }
  return {};
}

}  // namespace wendlo::desktop::webview
