#pragma once

// The relay's secrets: random values, keyed hashes and the encryption of
// share codes, all under one master key kept in a file outside the database.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base64.h"

namespace barkline::relayd {

// `n` random bytes from the kernel's generator.
std::string random_bytes(std::size_t n);
// `chars` characters drawn uniformly from `alphabet` (no modulo bias).
std::string random_text(std::string_view alphabet, std::size_t chars);

using barkline::base64_decode;
using barkline::base64url;
using barkline::base64url_decode;
std::string hex(std::string_view bytes);

bool equal_constant_time(std::string_view a, std::string_view b);

// Whether `sig` (64 bytes) is the Ed25519 signature of `msg` under the raw
// 32-byte public key `pub`.
bool ed25519_verify(std::string_view pub, std::string_view msg, std::string_view sig);

// Slugs: lower-case letters and digits (a DNS label), 18 of 32 = 90 bits.
inline constexpr std::string_view kSlugAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";
inline constexpr std::size_t kSlugLength = 18;
// Share codes: Crockford's base32 (no I, L, O, U), 12 characters = 60 bits,
// shown as three groups of four.
inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
std::string new_share_code();
// A typed code in its canonical form (upper case, O read as 0, I and L as 1,
// blanks and dashes dropped); nothing when it cannot be a code.
std::optional<std::string> normalize_code(std::string_view typed);

class MasterKey {
 public:
  // Reads the key file, or makes it (0600) when `create` and it is missing.
  static std::optional<MasterKey> load(const std::filesystem::path& file, bool create,
                                       std::string& error);

  // HMAC-SHA-256 of `value` under a key of its own for `purpose`.
  std::string keyed_hash(std::string_view purpose, std::string_view value) const;
  // Plain HMAC-SHA-256 under `key`.
  static std::string hmac(std::string_view key, std::string_view value);
  // AES-256-GCM under a key derived for share codes; nonce and tag included.
  std::string seal(std::string_view plain) const;
  std::optional<std::string> open(std::string_view sealed) const;

 private:
  std::string key_;
  // Each purpose's HMAC is keyed once: every camera request hashes its
  // cookie, and a prepared context is copied far faster than OpenSSL
  // fetches the algorithm and pads the key anew. Copies share them (the
  // master key never changes once loaded).
  struct Prepared;
  struct Subkeys {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<const Prepared>, std::less<>> by_purpose;
  };
  const Prepared& prepared(std::string_view purpose) const;
  std::shared_ptr<Subkeys> subkeys_ = std::make_shared<Subkeys>();
};

}  // namespace barkline::relayd
