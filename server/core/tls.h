#pragma once

#include <optional>
#include <string>

namespace barkline {

// The trust of every HTTPS request: the CA bundle named by SSL_CERT_FILE
// once start-up has set it. Absent when that bundle cannot be loaded, and
// requests then fall back to the HTTPS client's own default trust.
struct TlsTrust {
  std::optional<std::string> ca_file;
};

// Sets SSL_CERT_FILE and SSL_CERT_DIR to the supplied bundle unless they are
// set, then checks that the bundle loads. Reports nothing.
TlsTrust prepare_tls_trust(const std::string& supplied_bundle);

}  // namespace barkline
