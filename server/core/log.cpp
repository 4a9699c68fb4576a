#include "log.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "fileio.h"

namespace barkline {

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    char buf[8];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F: the C1 controls, which some terminals obey too.
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[++i]));
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void log_line(std::string_view line) {
  // Values from outside (relay replies, file contents, request paths,
  // device names) end up inside lines: escaped here, none of them can end
  // a line early and forge the next one.
  std::string out = escape_controls(line);
  out.push_back('\n');
  write_all(STDOUT_FILENO, out.data(), out.size());  // nowhere to report a broken stdout
}

std::string LogTag::line(std::string_view message) const {
  std::string out;
  out.reserve(tag_.size() + 3 + message.size());
  out += '[';
  out += tag_;
  out += "] ";
  out += message;
  return out;
}

}  // namespace barkline
