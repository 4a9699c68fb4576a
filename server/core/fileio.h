#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace barkline {

// Writes all `len` bytes to `fd`, retrying short writes and EINTR. On failure
// returns false with errno set; `written` tells how much did reach the file.
bool write_all(int fd, const void* data, std::size_t len, std::size_t& written);

inline bool write_all(int fd, const void* data, std::size_t len) {
  std::size_t written = 0;
  return write_all(fd, data, len, written);
}

// Reads a whole file; nothing on failure, with `error` describing it.
std::optional<std::string> read_file(const std::filesystem::path& path, std::string& error);

// The file a path finally names, following symbolic links one step at a
// time (a link may lead to a file that does not exist yet).
std::filesystem::path through_links(std::filesystem::path path);

// Writes a whole file through a temporary beside it, so a crash or a full
// disk never leaves a half-written file behind. Returns false with `error`.
bool write_file_atomic(const std::filesystem::path& path, const std::string& data,
                       std::string& error);

// Makes `dir` (its parent must exist) as a folder only its owner can enter,
// or makes an existing one so. Throws std::filesystem::filesystem_error.
void make_private_dir(const std::filesystem::path& dir);

// "<base>-2", "-3", … until no entry of that name exists in `folder`.
std::filesystem::path first_free_name(const std::filesystem::path& folder, const std::string& base,
                                      const std::string& suffix = "");

}  // namespace barkline
