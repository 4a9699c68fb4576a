#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace barkline::http {

// The media type answered for a file, from its extension.
std::string_view media_type_for(const std::filesystem::path& file);

// Decodes %XX escapes of a URL path; nothing when an escape is malformed or
// decodes to a NUL byte.
std::optional<std::string> percent_decode(std::string_view s);

// The regular file that `relative` (the URL path after the mount prefix,
// still percent-encoded) names inside `root`, which must be canonical.
// Nothing for anything that could leave the folder: "." or ".." segments,
// absolute paths, bad escapes, or symbolic links that lead outside.
std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root,
                                                    std::string_view relative);

}  // namespace barkline::http
