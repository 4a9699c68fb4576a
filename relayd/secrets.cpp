/*
 * Supplies the relay's cryptography: random text, keyed hashes, sealed text and signature checks.
 * A MasterKey starts in load, which reads or makes 32 bytes; keyed_hash then derives one subkey
 * per purpose from them, keeps it as a Prepared context and hashes with a duplicate of that
 * context. Sealing and opening take their AES key by the same path, so a value sealed under one
 * master key cannot be opened under another. Bad input is answered with an empty optional or
 * false, whereas a failing random source, HMAC context or encryption throws.
 */
#include "secrets.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace barkline::relayd {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // The call may return fewer bytes than asked for, so each round continues at got; an
    // interruption by a signal just repeats the round.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string random_text(std::string_view alphabet, std::size_t chars) {
  std::string out;
  // The largest multiple of the alphabet's size within 256. Bytes from there up are dropped, as
  // wrapping them round would favour the first characters: 10 characters give 250, so 250 to 255
  // are dropped, while 32 characters give 256 and nothing is lost. The alphabet must hold between
  // 1 and 256 characters.
  const unsigned limit = 256 - 256 % alphabet.size();
  while (out.size() < chars) {
    // Twice the needed bytes are drawn to allow for dropped ones; if still too few remain, the
    // outer loop draws again.
    for (unsigned char c : random_bytes(chars * 2)) {
      if (c >= limit) continue;
      out.push_back(alphabet[c % alphabet.size()]);
      if (out.size() == chars) break;
    }
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Reading the bytes as unsigned matters: a negative char shifted right would index before the
  // digit table.
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so the sizes must be compared first. Two
  // empty views are equal; a caller for whom an empty secret is no secret has to test for that
  // itself.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string new_share_code() {
  return random_text(kCodeAlphabet, 12);
}

std::optional<std::string> normalize_code(std::string_view typed) {
  if (typed.size() > 64) return std::nullopt;
  std::string out;
  for (char c : typed) {
    if (c == ' ' || c == '-') continue;
    char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    // These replacements follow the upper-casing, so they catch o, i and l too: "abcd-efgh-ijkl"
    // becomes "ABCDEFGH1JK1". A U has no replacement and makes the whole code invalid.
    if (u == 'O') u = '0';
    if (u == 'I' || u == 'L') u = '1';
    if (kCodeAlphabet.find(u) == std::string_view::npos) return std::nullopt;
    out.push_back(u);
  }
  if (out.size() != 12) return std::nullopt;
  return out;
}

std::optional<MasterKey> MasterKey::load(const std::filesystem::path& file, bool create,
                                         std::string& error) {
  MasterKey k;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    // O_EXCL makes this fail if another process created the file since the first open, so an
    // existing key is never overwritten.
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = "cannot create " + file.string() + ": " + std::strerror(errno);
      return std::nullopt;
    }
    std::string key = random_bytes(32);
    // The key is handed out only once all 32 bytes are written and flushed; otherwise data could
    // be hashed or sealed under a key that is not on disk.
    bool ok = ::write(fd, key.data(), key.size()) == 32 && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
      error = "cannot write " + file.string();
      return std::nullopt;
    }
    k.key_ = key;
    return k;
  }
  if (fd < 0) {
    error = "cannot read " + file.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // Larger than a key on purpose: a file of 33 bytes, such as a key with a newline after it, reads
  // as 33 and is refused instead of being cut to 32.
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n != 32) {
    error = file.string() + " is not a 32-byte key";
    return std::nullopt;
  }
  k.key_.assign(buf, 32);
  return k;
}

// An HMAC-SHA-256 context keyed and ready; each use works on a copy.
struct MasterKey::Prepared {
  using Mac = std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)>;
  using Ctx = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;
  Mac mac{nullptr, &EVP_MAC_free};
  Ctx ctx{nullptr, &EVP_MAC_CTX_free};

  explicit Prepared(std::string_view key) {
    mac.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (mac) ctx.reset(EVP_MAC_CTX_new(mac.get()));
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                           OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()),
                             key.size(), params) != 1) {
      throw std::runtime_error("HMAC-SHA-256 unavailable");
    }
  }

  // Reads the prepared context only: safe from several threads at once.
  std::string of(std::string_view value) const {
    // The duplicate carries the keyed state, so each call starts from the same point and ctx
    // itself stays unused.
    Ctx c(EVP_MAC_CTX_dup(ctx.get()), &EVP_MAC_CTX_free);
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    if (!c ||
        EVP_MAC_update(c.get(), reinterpret_cast<const unsigned char*>(value.data()),
                       value.size()) != 1 ||
        EVP_MAC_final(c.get(), out, &len, sizeof out) != 1) {
      throw std::runtime_error("HMAC failed");
    }
    return std::string(reinterpret_cast<char*>(out), len);
  }
};

// Entries are never removed: the reference outlives the lock.
const MasterKey::Prepared& MasterKey::prepared(std::string_view purpose) const {
  std::lock_guard<std::mutex> hold(subkeys_->lock);
  auto it = subkeys_->by_purpose.find(purpose);
  if (it == subkeys_->by_purpose.end()) {
    // The subkey is the HMAC of the purpose's name under the master key, so equal values hashed
    // for two purposes give unrelated results. Renaming a purpose makes the hashes already stored
    // under it unfindable.
    it = subkeys_->by_purpose
             .emplace(std::string(purpose), std::make_shared<Prepared>(hmac(key_, purpose)))
             .first;
  }
  return *it->second;
}

std::string MasterKey::keyed_hash(std::string_view purpose, std::string_view value) const {
  return prepared(purpose).of(value);
}

std::string MasterKey::hmac(std::string_view key, std::string_view value) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned out_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(value.data()), value.size(), out, &out_len);
  return std::string(reinterpret_cast<char*>(out), out_len);
}

bool ed25519_verify(std::string_view pub, std::string_view msg, std::string_view sig) {
  // An installation without a stored public key arrives here as an empty pub and simply fails to
  // verify.
  if (pub.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(pub.data()), pub.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing and takes the message in one call.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

namespace {
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
}

std::string MasterKey::seal(std::string_view plain) const {
  std::string key = keyed_hash("code-encryption", "");
  // GCM must not see the same nonce twice under one key, so each call draws a new one; sealing the
  // same text twice gives different results.
  std::string nonce = random_bytes(12);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(plain.size(), '\0');
  int len = 0;
  unsigned char tag[16];
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), nullptr, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) != 1) {
    throw std::runtime_error("encryption failed");
  }
  // Layout: 12 bytes of nonce, the ciphertext as long as the plain text, 16 bytes of tag. A share
  // code of 12 characters seals to 40 bytes.
  return nonce + out + std::string(reinterpret_cast<char*>(tag), 16);
}

std::optional<std::string> MasterKey::open(std::string_view sealed) const {
  // 28 is nonce plus tag. Anything shorter would make the subtraction below wrap round; exactly 28
  // bytes is a sealed empty text.
  if (sealed.size() < 28) return std::nullopt;
  std::string key = keyed_hash("code-encryption", "");
  std::string_view nonce = sealed.substr(0, 12);
  std::string_view body = sealed.substr(12, sealed.size() - 28);
  std::string tag(sealed.substr(sealed.size() - 16));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // Filled by the update step before the tag has been checked, so it may be returned only after
  // the final step succeeds.
  std::string out(body.size(), '\0');
  int len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(body.data()),
                        static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), nullptr, &len) != 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace barkline::relayd
