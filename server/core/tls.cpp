#include "tls.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace barkline {

TlsTrust prepare_tls_trust(const std::string& supplied_bundle) {
  TlsTrust trust;
  if (!std::getenv("SSL_CERT_FILE")) setenv("SSL_CERT_FILE", supplied_bundle.c_str(), 0);
  if (!std::getenv("SSL_CERT_DIR")) {
    auto dir = std::filesystem::path(supplied_bundle).parent_path().string();
    setenv("SSL_CERT_DIR", dir.c_str(), 0);
  }
  std::string bundle = std::getenv("SSL_CERT_FILE");
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (ctx && SSL_CTX_load_verify_locations(ctx.get(), bundle.c_str(), nullptr) == 1) {
    trust.ca_file = bundle;
  }
  return trust;
}

}  // namespace barkline
