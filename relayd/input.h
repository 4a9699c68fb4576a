#pragma once

// Checks of what strangers send: public keys, labels.

#include <optional>
#include <string>
#include <string_view>

namespace barkline::relayd {

// "ssh-ed25519 <base64>" rebuilt from the decoded key, when `line` is a
// well-formed ed25519 public key line (a comment after it is dropped).
std::optional<std::string> canonical_ed25519(std::string_view line);

// Empty when `label` may be shown: valid UTF-8, at most 64 characters, no
// control, format or bidirectional characters. Otherwise the reason.
std::string label_problem(std::string_view label);

}  // namespace barkline::relayd
