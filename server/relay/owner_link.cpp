/*
 * Keeps the owner's keys as files in the support folder and builds entry links from them. One path
 * stores a key found in a relay's reply; another makes an Ed25519 key pair once and returns its
 * public half. Minting reads the files afresh on each call, so a key saved in between takes effect
 * with the next link.
 */
#include "relay/owner_link.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/base64.h"
#include "core/fileio.h"
#include "core/log.h"

namespace barkline::relay {

namespace fs = std::filesystem;

// A missing, malformed or unsaved owner_key does not fail by itself: the result then rests on
// whether the reply said "kept".
bool save_owner_key(const fs::path& support, const json& reply) {
  if (!reply.is_object()) return false;
  bool kept = reply.value("owner_pub", json()) == "kept";
  auto it = reply.find("owner_key");
  if (it == reply.end() || !it->is_string()) return kept;
  const std::string& key = it->get_ref<const std::string&>();
  auto raw = base64url_decode(key);
  if (!raw || raw->size() < 16 || key.size() > 128) return kept;
  // The newline ends the file as a text line; mint_owner_link cuts it off again before decoding.
  if (auto ec = replace_file(support / "owner_key", key + "\n")) {
    enroll_log("cannot save the owner key: " + ec.message());
    return kept;
  }
  return true;
}

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// An unreadable file, text that is not a PEM private key and a key of another type all give null,
// so callers need a single test.
Pkey read_sign_key(const fs::path& file) {
  Pkey none(nullptr, &EVP_PKEY_free);
  std::string error;
  auto text = read_file(file, error);
  if (!text) return none;
  // The BIO reads straight from text without copying it, so text must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), &BIO_free);
  if (!bio) return none;
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return none;
  return key;
}

// len goes in as the buffer's size and comes back as the bytes written; an Ed25519 public key
// fills exactly 32.
std::optional<std::string> public_of(EVP_PKEY* key) {
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != sizeof raw) return std::nullopt;
  return base64url(std::string_view(reinterpret_cast<const char*>(raw), len));
}

}  // namespace

std::optional<std::string> owner_sign_public(const fs::path& support) {
  auto key = read_sign_key(support / "owner_sign_key");
  return key ? public_of(key.get()) : std::nullopt;
}

std::optional<std::string> ensure_owner_sign_key(const fs::path& support, std::string& error) {
  fs::path file = support / "owner_sign_key";
  std::error_code ec;
  if (fs::exists(file, ec)) {
    // Never replaced: the relay may already know this one.
    if (auto pub = owner_sign_public(support)) return pub;
    error = file.string() + " is not an Ed25519 key; remove it to make a new one";
    return std::nullopt;
  }
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    error = "cannot make an owner key";
    return std::nullopt;
  }
  // pem will point into the BIO's own memory, so bio must stay alive until the file is written.
  char* pem = nullptr;
  long pem_len = BIO_get_mem_data(bio.get(), &pem);
  if (pem_len <= 0) {
    error = "cannot make an owner key";
    return std::nullopt;
  }
  // Saved before the public half is returned, so a caller never gets a public key whose private
  // half failed to reach the disk.
  if (auto ec = replace_file(file, std::string_view(pem, static_cast<std::size_t>(pem_len)))) {
    error = "cannot save " + file.string() + ": " + ec.message();
    return std::nullopt;
  }
  return public_of(key.get());
}

std::optional<std::string> mint_owner_link(const fs::path& support, const std::string& public_url,
                                           std::chrono::seconds life) {
  // A key the relay handed out, when there is one; else our own signing key.
  std::optional<std::string> key;
  std::string error;
  // Once this file can be read, it decides: contents that do not decode, or decode to nothing, end
  // the call instead of falling back to the signing key.
  if (auto text = read_file(support / "owner_key", error)) {
    key = base64url_decode(text->substr(0, text->find_first_of("\r\n")));
    if (!key || key->empty()) return std::nullopt;
  }
  Pkey sign_key(nullptr, &EVP_PKEY_free);
  if (!key) {
    sign_key = read_sign_key(support / "owner_sign_key");
    if (!sign_key) return std::nullopt;
  }

  // The slug is the first label of the public URL's host.
  auto start = public_url.find("://");
  if (start == std::string::npos) return std::nullopt;
  start += 3;
  auto dot = public_url.find('.', start);
  if (dot == std::string::npos) return std::nullopt;
  std::string slug = public_url.substr(start, dot - start);
  std::string base = public_url;
  // base cannot be empty here, since "://" was found in it.
  if (base.back() != '/') base += '/';

  // Fresh random bytes make two links differ even when they are minted within the same second.
  unsigned char nonce_raw[16];
  if (RAND_bytes(nonce_raw, sizeof nonce_raw) != 1) return std::nullopt;
  std::string nonce =
      base64url(std::string_view(reinterpret_cast<const char*>(nonce_raw), sizeof nonce_raw));
  auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                    (std::chrono::system_clock::now() + life).time_since_epoch())
                    .count();
  std::string exp = std::to_string(expiry);
  // The slug is covered by the MAC, which ties a link to one host name. With slug "cam" and expiry
  // 1700000120 the text starts "cam|1700000120|", then comes the nonce.
  std::string msg = slug + "|" + exp + "|" + nonce;
  // Room for either result: 32 bytes of HMAC-SHA256 or a 64-byte Ed25519 signature.
  unsigned char mac[EVP_MAX_MD_SIZE > 64 ? EVP_MAX_MD_SIZE : 64];
  std::size_t mac_len = 0;
  if (key) {
    unsigned len = 0;
    HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
    mac_len = len;
  } else {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // EVP_DigestSign reads this as the room in mac and then overwrites it with the signature's
    // length.
    mac_len = 64;
    // No digest is named because Ed25519 does its own hashing; it also needs the whole message in
    // one call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, sign_key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), mac, &mac_len, reinterpret_cast<const unsigned char*>(msg.data()),
                       msg.size()) != 1) {
      return std::nullopt;
    }
  }
  // What follows "#" is a URL fragment, which browsers keep out of the HTTP request they send.
  return base + ".barkline/enter#owner=" + exp + "." + nonce + "." +
         base64url(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

}  // namespace barkline::relay
