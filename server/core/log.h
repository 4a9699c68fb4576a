#pragma once

#include <string>
#include <string_view>

namespace barkline {

// `text` with every control character written as an escape: \n, \r, \t,
// \xNN for the other C0 controls and DEL, \u00NN for the C1 controls.
std::string escape_controls(std::string_view text);

// Writes one whole line ("[tag] message") to standard output in a single
// write, so lines from different threads never interleave. Control
// characters inside it are escaped, so the line stays one line.
void log_line(std::string_view line);

}  // namespace barkline
