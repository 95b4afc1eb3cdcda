// TLS for the Linux HTTP client: the trusted certificates, the peer's name, and why a handshake
// failed.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/http/http_client_posix.hpp"
#include "util/strings.hpp"

namespace wendlo::platform::detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;

namespace {

// True when one of the folders (a colon-separated list) holds certificates under their subject
// hash ("5ad8a5d6.0"), which OpenSSL can then read one at a time as a verification needs them.
bool hashedCertFolder(std::string_view list) {
  for (std::string_view dir : split(list, ':')) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(std::string(dir), ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      auto dot = name.find('.');
      if (dot == 8 && dot + 1 < name.size() &&
          std::all_of(name.begin(), name.begin() + 8, [](char c) { return hexValue(c) >= 0; }) &&
          std::all_of(name.begin() + 9, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return true;
      }
    }
  }
  return false;
}

// Sessions kept for resumption, by connection key: a new connection to a server this process
// spoke with before skips the certificate exchange. A TLS 1.3 session is used once (the server
// sends new ones on every connection); an older one stays until the server gives another.
struct SessionCache {
  std::mutex mu;
  std::unordered_map<std::string, SSL_SESSION*> byKey;
};

SessionCache& sessions() {
  static auto* cache = new SessionCache();  // lives as long as the process: no order at exit
  return *cache;
}

int keyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int keepSession(SSL* s, SSL_SESSION* session) {
  const auto* key = static_cast<const std::string*>(SSL_get_ex_data(s, keyIndex()));
  if (!key) return 0;
  // A copy: the library marks the connection's own session as not resumable when the connection
  // is closed without a TLS close, as kept connections are.
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (!copy) return 0;
  auto& cache = sessions();
  std::lock_guard lock(cache.mu);
  SSL_SESSION*& slot = cache.byKey[*key];
  if (slot) SSL_SESSION_free(slot);
  slot = copy;
  return 0;  // the library keeps its own reference
}

}  // namespace

// One context for the process, made at the first https call, trusting the system's certificates
// in OpenSSL's default locations (which SSL_CERT_FILE and SSL_CERT_DIR override). The folder form
// is preferred: certificates are read from it as verifications need them, where the bundle file
// (150 or so certificates, about 1 MB once parsed) would be held in memory whole. The file is read
// as well when it is named explicitly, and instead when no usable folder exists.
Result<ssl::context*> tlsContext() {
  static std::once_flag once;
  static std::unique_ptr<ssl::context> ctx;
  static std::string failure;
  std::call_once(once, [] {
    try {
      auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
      SSL_CTX* s = c->native_handle();
      c->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
      SSL_CTX_set_min_proto_version(s, TLS1_2_VERSION);
      c->set_verify_mode(ssl::verify_peer);
      SSL_CTX_set_session_cache_mode(s, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      SSL_CTX_sess_set_new_cb(s, keepSession);
      const char* dirEnv = std::getenv(X509_get_default_cert_dir_env());
      const char* fileEnv = std::getenv(X509_get_default_cert_file_env());
      bool folder = hashedCertFolder(dirEnv ? dirEnv : X509_get_default_cert_dir()) &&
                    SSL_CTX_set_default_verify_dir(s) == 1;
      if ((!folder || fileEnv) && SSL_CTX_set_default_verify_file(s) != 1 && !folder) {
        ERR_clear_error();
        failure = "TLS set-up: no trusted certificates found";
        return;
      }
      ctx = std::move(c);
    } catch (const std::exception& e) {
      failure = fmt::format("TLS set-up: {}", e.what());
    }
  });
  if (!ctx) return fail(Error(failure));
  return ctx.get();
}

void expectPeer(SSL* s, const std::string& host) {
  error_code addrErr;
  asio::ip::make_address(host, addrErr);
  if (addrErr) {
    SSL_set_tlsext_host_name(s, host.c_str());
    SSL_set1_host(s, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str());
  }
}

void resumeSession(SSL* s, const std::string& key) {
  SSL_set_ex_data(s, keyIndex(), const_cast<std::string*>(&key));
  auto& cache = sessions();
  std::lock_guard lock(cache.mu);
  auto it = cache.byKey.find(key);
  if (it == cache.byKey.end()) return;
  // A copy again, for the same reason: the kept one stays resumable whatever becomes of this
  // connection.
  if (SSL_SESSION* offer = SSL_SESSION_dup(it->second)) {
    SSL_set_session(s, offer);
    SSL_SESSION_free(offer);
  }
  if (SSL_SESSION_get_protocol_version(it->second) >= TLS1_3_VERSION) {
    SSL_SESSION_free(it->second);
    cache.byKey.erase(it);
  }
}

std::string tlsFailure(SSL* s, const error_code& ec) {
  long vr = SSL_get_verify_result(s);
  if (vr != X509_V_OK) {
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(vr));
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof(buf));
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return reason ? std::string(reason) : std::string(buf);
  }
  return ec.message();
}

}  // namespace wendlo::platform::detail
