#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace barkline::service {

// app_version() with its result kept while the files it reads stay as they
// are. The status and the page ask for the version at every request, and
// app_version() resolves the program's path and reads a file each time;
// here each call costs a stat of those files, and any change to them still
// shows at the next call.
class VersionReader {
 public:
  explicit VersionReader(std::filesystem::path exe);
  std::string get();

 private:
  struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const Stamp& o) const;
  };
  std::vector<Stamp> stamps() const;

  std::filesystem::path exe_;
  std::vector<std::filesystem::path> sources_;
  std::mutex lock_;
  bool valid_ = false;
  std::vector<Stamp> seen_;
  std::string value_;
};

}  // namespace barkline::service
