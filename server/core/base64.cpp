/*
 * Converts between bytes and Base64 text by shifting bits through a small buffer. Encoding takes
 * in 8 bits and gives out 6, decoding the reverse; both decoders share decode64 and differ in two
 * characters and in how they treat '='.
 */
#include "core/base64.h"

namespace barkline {

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::optional<std::string> decode64(std::string_view text, bool url) {
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == (url ? '-' : '+')) {
      v = 62;
    } else if (c == (url ? '_' : '/')) {
      v = 63;
    } else if (c == '=' && !url) {
      // Whatever follows the first '=' is not looked at, not even for wrong characters.
      break;
    } else {
      return std::nullopt;
    }
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xff));
    }
  }
  // Fewer than 8 leftover bits are dropped: "QQ" gives 12 bits, so one byte, 0x41, and 4 bits
  // unused.
  return out;
}
}  // namespace

std::string base64url(std::string_view bytes) {
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      char ch = kB64[(buf >> bits) & 63];
      out.push_back(ch == '+' ? '-' : ch == '/' ? '_' : ch);
    }
  }
  // The last 2 or 4 bits are filled up with zeros on the right: 0x41 leaves 01, which becomes
  // 010000, so the text is "QQ".
  if (bits > 0) {
    char ch = kB64[(buf << (6 - bits)) & 63];
    out.push_back(ch == '+' ? '-' : ch == '/' ? '_' : ch);
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  return decode64(text, true);
}
std::optional<std::string> base64_decode(std::string_view text) {
  return decode64(text, false);
}

}  // namespace barkline
