#pragma once

#include <string_view>

namespace barkline {

// Writes one whole line ("[tag] message") to standard output in a single
// write, so lines from different threads never interleave.
void log_line(std::string_view line);

}  // namespace barkline
