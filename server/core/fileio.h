#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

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

// How replace_file writes.
struct ReplaceOptions {
  // The new file's mode.
  mode_t mode = 0600;
  // A regular file already there keeps its mode (and owner, where ours to give).
  bool keep_mode = false;
  // A link at the path: the file it leads to is replaced, rather than the link.
  bool through_links = false;
  // Access and modification times to give the file; else now.
  const std::pair<timespec, timespec>* times = nullptr;
};

// Writes a whole file through a temporary beside it (<name>.tmp-<pid>),
// synced, then renamed into place with its folder synced, so a crash or a
// full disk never leaves a half-written file behind, and nobody else can
// read it while it is written.
std::error_code replace_file(const std::filesystem::path& path, std::string_view data,
                             const ReplaceOptions& how = {});

// replace_file for settings and photos: through links, keeping the mode of
// a file already there. Returns false with `error`.
bool write_file_atomic(const std::filesystem::path& path, const std::string& data,
                       std::string& error);

// Makes a folder's entries (a rename, a removal) reach the disk.
bool sync_dir(const std::filesystem::path& dir);

// Makes `dir` (its parent must exist) as a folder only its owner can enter,
// or makes an existing one so. Throws std::filesystem::filesystem_error.
void make_private_dir(const std::filesystem::path& dir);

// "<base>-2", "-3", … until no entry of that name exists in `folder`.
std::filesystem::path first_free_name(const std::filesystem::path& folder, const std::string& base,
                                      const std::string& suffix = "");

}  // namespace barkline
