#include "relay/owner_link.h"

#include <fcntl.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base64.h"
#include "core/fileio.h"
#include "core/log.h"

namespace barkline {

namespace fs = std::filesystem;

void save_owner_key(const fs::path& support, const json& reply) {
  if (!reply.is_object()) return;
  auto it = reply.find("owner_key");
  if (it == reply.end() || !it->is_string()) return;
  const std::string& key = it->get_ref<const std::string&>();
  auto raw = base64url_decode(key);
  if (!raw || raw->size() < 16 || key.size() > 128) return;
  // Created 0600 before the key is in it, then renamed into place.
  fs::path tmp = support / "owner_key.tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  std::string data = key + "\n";
  bool ok = fd >= 0 && write_all(fd, data.data(), data.size()) && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok || ::rename(tmp.c_str(), (support / "owner_key").c_str()) != 0) {
    log_line(std::string("[enroll] cannot save the owner key: ") + std::strerror(errno));
    ::unlink(tmp.c_str());
  }
}

std::optional<std::string> mint_owner_link(const fs::path& support, const std::string& public_url,
                                           std::chrono::seconds life) {
  std::string error;
  auto text = read_file(support / "owner_key", error);
  if (!text) return std::nullopt;
  std::string key_text = text->substr(0, text->find_first_of("\r\n"));
  auto key = base64url_decode(key_text);
  if (!key || key->empty()) return std::nullopt;

  // The slug is the first label of the public URL's host.
  auto start = public_url.find("://");
  if (start == std::string::npos) return std::nullopt;
  start += 3;
  auto dot = public_url.find('.', start);
  if (dot == std::string::npos) return std::nullopt;
  std::string slug = public_url.substr(start, dot - start);
  std::string base = public_url;
  if (base.back() != '/') base += '/';

  unsigned char nonce_raw[16];
  if (RAND_bytes(nonce_raw, sizeof nonce_raw) != 1) return std::nullopt;
  std::string nonce =
      base64url(std::string_view(reinterpret_cast<const char*>(nonce_raw), sizeof nonce_raw));
  auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                    (std::chrono::system_clock::now() + life).time_since_epoch())
                    .count();
  std::string exp = std::to_string(expiry);
  std::string msg = slug + "|" + exp + "|" + nonce;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &mac_len);
  return base + ".barkline/enter#owner=" + exp + "." + nonce + "." +
         base64url(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

}  // namespace barkline
