#pragma once

// The owner's way into the live view behind a relay. Before it first enrols,
// the installation makes an Ed25519 key of its own (support/owner_sign_key,
// 0600) and sends only its public half with the enrolment request, so a lost
// reply loses nothing. Each time the owner opens the view it signs a
// short-lived, single-use link with it. Relays that know no such keys hand
// out a key once, in the first reply (support/owner_key, 0600), and links are
// then MACs under it; that key wins when both exist, as it is also how an
// operator's `owner rotate` hands over a new one. Neither key leaves this
// machine.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/config.h"

namespace barkline::relay {

// Saves the reply's `owner_key` as support/owner_key (0600), when it has
// one. Relays that send none leave nothing behind. True when the owner has a
// key the relay knows: the one just saved, or its own when the reply says
// the relay kept it (`"owner_pub": "kept"`); false when the reply says
// neither, as from an older relay whose first reply was lost.
bool save_owner_key(const std::filesystem::path& support, const json& reply);

// The public half of the installation's own owner key (base64url of its 32
// raw bytes), made and saved first when there is none yet; nothing, with
// `error`, when it can be neither read nor made.
std::optional<std::string> ensure_owner_sign_key(const std::filesystem::path& support,
                                                 std::string& error);
// The same, only when the key exists already.
std::optional<std::string> owner_sign_public(const std::filesystem::path& support);

// "<public_url>.barkline/enter#owner=<expiry>.<nonce>.<mac>", or nothing when
// there is no owner key or the URL names no camera host.
std::optional<std::string> mint_owner_link(const std::filesystem::path& support,
                                           const std::string& public_url,
                                           std::chrono::seconds life = std::chrono::seconds(120));

}  // namespace barkline::relay
