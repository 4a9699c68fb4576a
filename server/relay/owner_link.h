#pragma once

// The owner's way into the live view behind a relay: the relay hands out an
// owner key once, at the first enrolment; the installation keeps it in the
// support folder (0600) and mints a short-lived, single-use link from it each
// time the owner opens the view. The key itself never leaves this machine.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/config.h"

namespace barkline {

// Saves the reply's `owner_key` as support/owner_key (0600), when it has
// one. Relays that send none leave nothing behind.
void save_owner_key(const std::filesystem::path& support, const json& reply);

// "<public_url>.barkline/enter#owner=<expiry>.<nonce>.<mac>", or nothing when
// there is no owner key or the URL names no camera host.
std::optional<std::string> mint_owner_link(const std::filesystem::path& support,
                                           const std::string& public_url,
                                           std::chrono::seconds life = std::chrono::seconds(120));

}  // namespace barkline
