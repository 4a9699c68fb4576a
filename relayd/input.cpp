/*
 * Checks two kinds of outside text by their bytes, keeping no state between calls. A key line is
 * cut at its spaces, decoded and measured against the one layout an ed25519 key has, then written
 * out afresh from the decoded bytes, so the caller's own spelling never reaches the result. A
 * label is decoded one code point at a time, and the first fault found ends the scan with its
 * reason.
 */
#include "input.h"

#include <cstdint>

#include "secrets.h"

namespace barkline::relayd {

namespace {
// Reads a big-endian length; the caller must make sure that four bytes exist at `at`. The unsigned
// char casts keep bytes from 0x80 up from sign-extending into the higher bits.
std::uint32_t be32(std::string_view s, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<unsigned char>(s[at + 3]);
}
}  // namespace

std::optional<std::string> canonical_ed25519(std::string_view line) {
  if (line.size() > 1024) return std::nullopt;
  constexpr std::string_view kType = "ssh-ed25519";
  if (line.substr(0, kType.size() + 1) != "ssh-ed25519 ") return std::nullopt;
  std::string_view rest = line.substr(kType.size() + 1);
  auto end = rest.find(' ');
  // Without a second space `end` is npos, and substr then takes all that is left.
  std::string_view b64 = rest.substr(0, end);
  if (end != std::string_view::npos) {
    // A comment may follow; it is never kept, but it must be plain text.
    for (char c : rest.substr(end)) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    }
  }
  auto blob = base64_decode(b64);
  // string "ssh-ed25519" (4 + 11) and string key (4 + 32), nothing else.
  if (!blob || blob->size() != 51) return std::nullopt;
  // The size test above must come first: it keeps these fixed offsets in bounds.
  if (be32(*blob, 0) != 11 || blob->substr(4, 11) != kType || be32(*blob, 15) != 32) {
    return std::nullopt;
  }
  // Re-encode with padding, as OpenSSH writes it.
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  const std::string& b = *blob;
  // 51 bytes make 17 full groups, so 68 characters and no '='.
  for (std::size_t i = 0; i < b.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(b[i]) << 16;
    if (i + 1 < b.size()) n |= static_cast<unsigned char>(b[i + 1]) << 8;
    if (i + 2 < b.size()) n |= static_cast<unsigned char>(b[i + 2]);
    out.push_back(a[(n >> 18) & 63]);
    out.push_back(a[(n >> 12) & 63]);
    out.push_back(i + 1 < b.size() ? a[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < b.size() ? a[n & 63] : '=');
  }
  return "ssh-ed25519 " + out;
}

std::string label_problem(std::string_view label) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < label.size();) {
    auto c = static_cast<unsigned char>(label[i]);
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xe0) == 0xc0) {
      cp = c & 0x1f;
      len = 2;
    } else if ((c & 0xf0) == 0xe0) {
      cp = c & 0x0f;
      len = 3;
    } else if ((c & 0xf8) == 0xf0) {
      cp = c & 0x07;
      len = 4;
    } else {
      return "label is not UTF-8";
    }
    if (i + len > label.size()) return "label is not UTF-8";
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(label[i + k]);
      if ((cc & 0xc0) != 0x80) return "label is not UTF-8";
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Smallest code point for each length, indexed by `len`: C0 80 decodes to 0, below 0x80, and
    // is refused as overlong.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return "label is not UTF-8";
    }
    bool bad = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0xad || cp == 0x61c ||
               (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
               (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb) ||
               (cp >= 0xe0000 && cp <= 0xe007f);
    if (bad) return "label holds a control or formatting character";
    i += len;
    ++chars;
  }
  // Code points count, not bytes: 64 four-byte characters, 256 bytes, still pass.
  if (chars > 64) return "label is longer than 64 characters";
  return "";
}

}  // namespace barkline::relayd
