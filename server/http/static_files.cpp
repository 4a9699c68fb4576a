/*
 * Maps a URL path to a regular file under a root folder and picks a media type from a file's
 * extension. resolve_static decodes the path once, checks it segment by segment, and only then
 * asks the file system where it really leads. Each refusal gives the same empty result, so a
 * caller cannot tell a missing file from a forbidden path.
 */
#include "http/static_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace barkline::http {

namespace fs = std::filesystem;

std::string_view media_type_for(const fs::path& file) {
  // The size must equal the number of entries: a spare slot would hold an empty extension and
  // match files that have none.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".wav", "audio/wav"},
      {".woff2", "font/woff2"},
      {".webmanifest", "application/manifest+json"},
  }};
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string> percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present: "%4" fails here with 2 >= 2, while "%41" passes and gives 4 *
      // 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::optional<fs::path> resolve_static(const fs::path& root, std::string_view relative) {
  auto decoded = percent_decode(relative);
  // The checks run on decoded text, so "%2e%2e" is seen as ".." and "%2F" as a separator.
  if (!decoded || decoded->empty() || decoded->front() == '/') return std::nullopt;

  // Every segment must be an ordinary name; "." and ".." never reach the
  // file system, and empty segments ("a//b") are refused as well.
  fs::path joined = root;
  std::string_view rest = *decoded;
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // A trailing slash leaves an empty last segment, so "a/" is refused too.
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    joined /= std::string(seg);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  // Symbolic links are followed, so the file they lead to must still lie
  // inside the folder.
  std::error_code ec;
  fs::path real = fs::canonical(joined, ec);
  if (ec) return std::nullopt;
  // Compares whole path components, not characters, so a root of /srv/web does not accept
  // /srv/web2/x. All of the root's components must match.
  auto [r, p] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (r != root.end()) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

}  // namespace barkline::http
