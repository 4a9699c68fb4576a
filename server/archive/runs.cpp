#include "archive/runs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "archive/peaks.h"

namespace barkline::archive {

namespace {

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Entries are judged by lstat: a link is never taken for what it points at.
bool is_real_dir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::directory;
}
bool is_real_file(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::regular;
}

// The part number of a recording file name: audio.wav is 1, audio-N.wav is N.
std::optional<int> wav_part_number(const std::string& name) {
  if (name == "audio.wav") return 1;
  if (name.size() < 11 || name.rfind("audio-", 0) != 0 || !name.ends_with(".wav"))
    return std::nullopt;
  std::string_view n(name.data() + 6, name.size() - 10);
  if (!digits(n) || n.size() > 6 || n[0] == '0') return std::nullopt;
  return number(n);
}

bool is_photo_name(std::string_view name) {
  if (name.size() < 5 || name.size() > 64 || !name.ends_with(".jpg")) return false;
  return std::all_of(name.begin(), name.end() - 4, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

// Opens a path below a run folder one step at a time, taking no step through
// a symbolic link, so that nothing outside the run is reached through one
// (a linked photos folder included). The last step opens with `last_flags`.
int open_below(const fs::path& run, const fs::path& relative, int last_flags) {
  int dir = ::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -1;
  std::vector<std::string> steps;
  for (const auto& step : relative) steps.push_back(step.string());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string& s = steps[i];
    if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos) {
      ::close(dir);
      return -1;
    }
    const int flags = i + 1 == steps.size() ? last_flags : O_RDONLY | O_DIRECTORY;
    int next = ::openat(dir, s.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (next < 0) return -1;
    dir = next;
  }
  return dir;
}

// The regular files directly in a folder below a run, judged by lstat.
std::vector<std::pair<std::string, struct stat>> real_files_below(const fs::path& run,
                                                                  const fs::path& folder) {
  std::vector<std::pair<std::string, struct stat>> out;
  int fd = open_below(run, folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      out.emplace_back(e->d_name, st);
  }
  ::closedir(d);
  return out;
}

std::uint64_t bytes_under(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_real_file(*it)) {
      std::error_code sec;
      auto n = it->file_size(sec);
      if (!sec) total += n;
    } else if (is_real_dir(*it)) {
      total += bytes_under(it->path());
    }
  }
  return total;
}

}  // namespace

bool is_run_name(std::string_view name) {
  // 2025-03-07_18-05-09
  if (name.size() < 19) return false;
  static constexpr std::string_view shape = "dddd-dd-dd_dd-dd-dd";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !(name[i] >= '0' && name[i] <= '9') : name[i] != shape[i]) return false;
  }
  if (name.size() == 19) return true;
  std::string_view counter = name.substr(20);
  return name[19] == '-' && digits(counter) && counter.size() <= 6 && counter[0] != '0';
}

std::optional<double> run_start_time(std::string_view name) {
  if (!is_run_name(name)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = number(name.substr(0, 4)) - 1900;
  tm.tm_mon = number(name.substr(5, 2)) - 1;
  tm.tm_mday = number(name.substr(8, 2));
  tm.tm_hour = number(name.substr(11, 2));
  tm.tm_min = number(name.substr(14, 2));
  tm.tm_sec = number(name.substr(17, 2));
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<double>(t);
}

RunAudio run_audio(const fs::path& run) {
  RunAudio out;
  std::vector<std::pair<int, fs::path>> parts;
  std::optional<fs::path> ogg, flac;
  std::error_code ec;
  for (fs::directory_iterator it(run, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_real_file(*it)) continue;
    std::string name = it->path().filename().string();
    if (name == "audio.ogg") {
      ogg = it->path();
    } else if (name == "audio.flac") {
      flac = it->path();
    } else if (auto n = wav_part_number(name)) {
      parts.emplace_back(*n, it->path());
    }
  }
  out.compressed = ogg ? ogg : flac;
  std::sort(parts.begin(), parts.end());
  for (auto& [n, p] : parts) out.wav_parts.push_back(p);
  return out;
}

double wav_part_seconds(const fs::path& wav) {
  std::error_code ec;
  auto size = fs::file_size(wav, ec);
  if (ec || size <= 44) return 0;
  return static_cast<double>((size - 44) / 2) / 22050.0;
}

RunInfo describe_run(const fs::path& folder) {
  RunInfo info;
  info.name = folder.filename().string();
  info.started_at = run_start_time(info.name).value_or(0);
  RunAudio audio = run_audio(folder);
  info.audio = audio.has_audio();
  if (auto count = peaks_count(folder)) {
    info.duration = static_cast<double>(*count) * 0.2;
  } else {
    for (auto& p : audio.wav_parts) info.duration += wav_part_seconds(p);
  }
  for (const auto& [name, st] : real_files_below(folder, "photos")) {
    if (is_photo_name(name)) ++info.photos;
  }
  info.bytes = bytes_under(folder);
  return info;
}

namespace {

// Folders 0700 and files 0600 from `dir` down; links are left as they are.
void make_tree_private(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & 07777) != 0700) ::chmod(dir.c_str(), 0700);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_real_dir(*it)) {
      make_tree_private(it->path());
    } else if (is_real_file(*it) && ::lstat(it->path().c_str(), &st) == 0 &&
               (st.st_mode & 07777) != 0600) {
      ::chmod(it->path().c_str(), 0600);
    }
  }
}

}  // namespace

void make_runs_private(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_real_dir(*it) && is_run_name(it->path().filename().string()))
      make_tree_private(it->path());
  }
}

std::vector<RunInfo> list_runs(const fs::path& root) {
  std::vector<RunInfo> runs;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_real_dir(*it) || !is_run_name(it->path().filename().string())) continue;
    runs.push_back(describe_run(it->path()));
  }
  newest_first(runs);
  return runs;
}

// Names sort in time order; a counter suffix sorts after its plain name.
void newest_first(std::vector<RunInfo>& runs) {
  std::sort(runs.begin(), runs.end(), [](const RunInfo& a, const RunInfo& b) {
    if (a.started_at != b.started_at) return a.started_at > b.started_at;
    if (a.name.size() != b.name.size()) return a.name.size() > b.name.size();
    return a.name > b.name;
  });
}

std::optional<fs::path> find_run(const fs::path& root, std::string_view name) {
  if (!is_run_name(name)) return std::nullopt;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string() == name && is_real_dir(*it)) return it->path();
  }
  return std::nullopt;
}

std::vector<Photo> list_photos(const fs::path& run) {
  std::vector<Photo> out;
  for (const auto& [name, st] : real_files_below(run, "photos")) {
    if (!is_photo_name(name)) continue;
    out.push_back({name, static_cast<double>(st.st_mtim.tv_sec) +
                             static_cast<double>(st.st_mtim.tv_nsec) / 1e9});
  }
  std::sort(out.begin(), out.end(), [](const Photo& a, const Photo& b) {
    return a.at != b.at ? a.at < b.at : a.file < b.file;
  });
  return out;
}

std::optional<fs::path> find_photo(const fs::path& run, std::string_view file) {
  if (!is_photo_name(file)) return std::nullopt;
  for (const auto& [name, st] : real_files_below(run, "photos")) {
    if (name == file) return fs::path("photos") / name;
  }
  return std::nullopt;
}

int open_in_run(const fs::path& run, const fs::path& relative) {
  if (relative.empty() || relative.is_absolute()) return -1;
  // Not blocking on a FIFO: only a regular file is taken.
  int fd = open_below(run, relative, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace barkline::archive
