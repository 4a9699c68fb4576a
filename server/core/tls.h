#pragma once

#include <memory>
#include <optional>
#include <string>

namespace barkline {

// The trust of every HTTPS request: the CA bundle named by SSL_CERT_FILE
// once start-up has set it. Absent when that bundle cannot be loaded, and
// requests then fall back to the HTTPS client's own default trust.
class TlsTrust {
 public:
  TlsTrust() = default;
  // A bundle trusted as it is, unchecked.
  TlsTrust(std::string ca_file);  // NOLINT: a bundle's path stands for its trust

  // The bundle, or nothing for the client's default. A bundle from
  // prepare_tls_trust is loaded once, by the first request that asks (from
  // any thread): parsing every certificate of it costs tens of
  // milliseconds that start-up does not wait for.
  std::optional<std::string> ca_file() const;

 private:
  struct Check;
  std::shared_ptr<Check> check_;
  std::optional<std::string> fixed_;
  friend TlsTrust prepare_tls_trust(const std::string& supplied_bundle);
};

// Sets SSL_CERT_FILE and SSL_CERT_DIR to the supplied bundle unless they are
// set; the check that the bundle loads is left to the first request.
// Reports nothing.
TlsTrust prepare_tls_trust(const std::string& supplied_bundle);

}  // namespace barkline
