// Windows: IP interface and unicast address change notifications (iphlpapi) and the suspend/resume
// notification (powrprof, Windows 8 on). Both call back on threads of the system's; cancelling a
// registration waits for a callback in progress, so none runs after the destructor. Each function
// is looked up once; a system without one goes without that source.
#include <windows.h>
#include <winsock2.h>
#include <ws2ipdef.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <string>

#include "platform/net/netwatch.hpp"

namespace wendlo::platform {
namespace {

using NotifyInterfaceFn = DWORD(WINAPI*)(ADDRESS_FAMILY, PIPINTERFACE_CHANGE_CALLBACK, PVOID,
                                         BOOLEAN, HANDLE*);
using NotifyAddressFn = DWORD(WINAPI*)(ADDRESS_FAMILY, PUNICAST_IPADDRESS_CHANGE_CALLBACK, PVOID,
                                       BOOLEAN, HANDLE*);
using CancelNotifyFn = DWORD(WINAPI*)(HANDLE);

// The suspend/resume registration's own types (not in every SDK's headers).
using PowerCallback = ULONG(CALLBACK*)(PVOID context, ULONG type, PVOID setting);
struct PowerSubscribe {
  PowerCallback callback;
  PVOID context;
};
using PowerRegisterFn = DWORD(WINAPI*)(DWORD flags, HANDLE recipient, HANDLE* registration);
using PowerUnregisterFn = DWORD(WINAPI*)(HANDLE registration);
constexpr DWORD kDeviceNotifyCallback = 2;
constexpr ULONG kResumeSuspend = 0x7, kResumeAutomatic = 0x12;

struct Api {
  NotifyInterfaceFn notifyInterface = nullptr;
  NotifyAddressFn notifyAddress = nullptr;
  CancelNotifyFn cancelNotify = nullptr;
  PowerRegisterFn powerRegister = nullptr;
  PowerUnregisterFn powerUnregister = nullptr;
};

const Api& api() {
  static const Api a = [] {
    Api r;
    if (HMODULE ip = LoadLibraryW(L"iphlpapi.dll")) {
      r.notifyInterface =
          reinterpret_cast<NotifyInterfaceFn>(GetProcAddress(ip, "NotifyIpInterfaceChange"));
      r.notifyAddress =
          reinterpret_cast<NotifyAddressFn>(GetProcAddress(ip, "NotifyUnicastIpAddressChange"));
      r.cancelNotify =
          reinterpret_cast<CancelNotifyFn>(GetProcAddress(ip, "CancelMibChangeNotify2"));
    }
    if (HMODULE pw = LoadLibraryW(L"powrprof.dll")) {
      r.powerRegister = reinterpret_cast<PowerRegisterFn>(
          GetProcAddress(pw, "PowerRegisterSuspendResumeNotification"));
      r.powerUnregister = reinterpret_cast<PowerUnregisterFn>(
          GetProcAddress(pw, "PowerUnregisterSuspendResumeNotification"));
    }
    return r;
  }();
  return a;
}

class WinWatch final : public NetWatch {
 public:
  explicit WinWatch(Callback cb) : cb_(std::move(cb)) {
    const Api& a = api();
    if (a.cancelNotify && a.notifyInterface &&
        a.notifyInterface(AF_UNSPEC, &WinWatch::onInterface, this, FALSE, &iface_) != NO_ERROR) {
      iface_ = nullptr;
    }
    if (a.cancelNotify && a.notifyAddress &&
        a.notifyAddress(AF_UNSPEC, &WinWatch::onAddress, this, FALSE, &addr_) != NO_ERROR) {
      addr_ = nullptr;
    }
    if (a.powerRegister && a.powerUnregister) {
      power_ = {&WinWatch::onPower, this};
      if (a.powerRegister(kDeviceNotifyCallback, &power_, &powerReg_) != ERROR_SUCCESS) {
        powerReg_ = nullptr;
      }
    }
  }
  ~WinWatch() override {
    const Api& a = api();
    if (iface_) a.cancelNotify(iface_);
    if (addr_) a.cancelNotify(addr_);
    if (powerReg_) a.powerUnregister(powerReg_);
  }
  std::string sources() const override {
    std::string s;
    auto add = [&s](const char* n) { s += s.empty() ? n : std::string(", ") + n; };
    if (iface_) add("ip interface");
    if (addr_) add("ip address");
    if (powerReg_) add("power");
    return s;
  }

 private:
  static VOID NETIOAPI_API_ onInterface(PVOID self, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<WinWatch*>(self)->cb_(Event::Network);
  }
  static VOID NETIOAPI_API_ onAddress(PVOID self, PMIB_UNICASTIPADDRESS_ROW,
                                      MIB_NOTIFICATION_TYPE) {
    static_cast<WinWatch*>(self)->cb_(Event::Network);
  }
  static ULONG CALLBACK onPower(PVOID self, ULONG type, PVOID) {
    if (type == kResumeAutomatic || type == kResumeSuspend) {
      static_cast<WinWatch*>(self)->cb_(Event::Resume);
    }
    return 0;
  }

  Callback cb_;
  HANDLE iface_ = nullptr, addr_ = nullptr, powerReg_ = nullptr;
  PowerSubscribe power_{};
};

}  // namespace

std::unique_ptr<NetWatch> NetWatch::start(Callback cb) {
  return std::make_unique<WinWatch>(std::move(cb));
}

bool lookupIsLocal(const std::string& /*host*/) {
  // The DNS client service keeps every answer for its time to live.
  return true;
}

std::chrono::nanoseconds suspendedTime() {
  // The tick count goes on through sleep; the unbiased interrupt time does not.
  ULONGLONG unbiased = 0;
  if (!QueryUnbiasedInterruptTime(&unbiased)) return {};
  const auto awake = std::chrono::nanoseconds(static_cast<long long>(unbiased) * 100);
  const auto since = std::chrono::milliseconds(static_cast<long long>(GetTickCount64()));
  return since > awake ? std::chrono::duration_cast<std::chrono::nanoseconds>(since - awake)
                       : std::chrono::nanoseconds{};
}

}  // namespace wendlo::platform
