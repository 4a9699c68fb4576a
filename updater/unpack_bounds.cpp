// Reads an update archive whole before anything of it is unpacked: the
// bounds count what the unpacker would really write (the decompressed
// bytes, not the sizes the archive claims), and no byte reaches the disk.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "updater/steps.h"

namespace barkline::updater {

std::string archive_refusal(const UpdateSettings& s, const fs::path& archive, bool& unreadable) {
  unreadable = false;
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(),
                                                              archive_read_free);
  if (!a) {
    unreadable = true;
    return "cannot read the archive";
  }
  archive_read_support_format_zip(a.get());
  archive_read_support_filter_all(a.get());
  if (archive_read_open_filename(a.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK) {
    unreadable = true;
    return "cannot read the archive";
  }
  std::uint64_t entries = 0, bytes = 0;
  std::vector<char> buf(1 << 16);
  archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      unreadable = true;
      return "cannot read the archive";
    }
    if (++entries > s.max_entries) {
      return "the archive holds more than " + std::to_string(s.max_entries) + " entries";
    }
    mode_t mode = archive_entry_mode(e);
    if (!S_ISLNK(mode) && (mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWOTH))) {
      return "an entry is set-uid, set-gid, sticky or world-writable";
    }
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        unreadable = true;
        return "cannot read the archive";
      }
      bytes += static_cast<std::uint64_t>(n);
      if (bytes > s.max_unpacked) {
        return "the archive unpacks to more than " + std::to_string(s.max_unpacked) + " bytes";
      }
    }
  }
  return "";
}

}  // namespace barkline::updater
