/*
 * Picks the CA bundle for HTTPS requests and puts off testing it until a request needs it.
 * prepare_tls_trust fills in the environment and notes the path in a shared Check; ca_file loads
 * that bundle once, and copies of the TlsTrust share the outcome.
 */
#include "tls.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

namespace barkline {

struct TlsTrust::Check {
  std::string bundle;
  std::once_flag once;
  std::optional<std::string> result;
};

TlsTrust::TlsTrust(std::string ca_file) : fixed_(std::move(ca_file)) {}

std::optional<std::string> TlsTrust::ca_file() const {
  if (!check_) return fixed_;
  // Threads that arrive during the first load wait here, so result is read only after it has been
  // settled.
  std::call_once(check_->once, [c = check_.get()] {
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()),
                                                     SSL_CTX_free);
    if (ctx && SSL_CTX_load_verify_locations(ctx.get(), c->bundle.c_str(), nullptr) == 1)
      c->result = c->bundle;
  });
  return check_->result;
}

TlsTrust prepare_tls_trust(const std::string& supplied_bundle) {
  // setenv must not race with getenv in other threads, so this has to run before they start.
  if (!std::getenv("SSL_CERT_FILE")) setenv("SSL_CERT_FILE", supplied_bundle.c_str(), 0);
  if (!std::getenv("SSL_CERT_DIR")) {
    auto dir = std::filesystem::path(supplied_bundle).parent_path().string();
    setenv("SSL_CERT_DIR", dir.c_str(), 0);
  }
  TlsTrust trust;
  trust.check_ = std::make_shared<TlsTrust::Check>();
  trust.check_->bundle = std::getenv("SSL_CERT_FILE");
  return trust;
}

}  // namespace barkline
