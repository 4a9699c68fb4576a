#include "log.h"

#include "fileio.h"

#include <unistd.h>

#include <string>

namespace barkline {

void log_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  write_all(STDOUT_FILENO, out.data(), out.size());  // nowhere to report a broken stdout
}

}  // namespace barkline
