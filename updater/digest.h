#pragma once

#include <filesystem>
#include <string>

namespace barkline::updater {

// The SHA-256 of a whole file as 64 lower-case hex digits, read in pieces;
// empty when it cannot be read.
std::string file_sha256(const std::filesystem::path& file);

}  // namespace barkline::updater
