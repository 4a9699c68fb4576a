/*
 * Builds the archive's listing entries from what is on disk, and finds and opens single files
 * inside a run. describe_run joins the audio files, the peaks count, the photos and the byte total
 * into one RunInfo; list_runs does so per run folder and sorts the result. For one photo,
 * find_photo gives a relative path that open_in_run then walks through open_below. Nothing is
 * cached here, so two calls can see different contents, and a directory that cannot be read counts
 * as empty.
 */
#include "archive/runs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "archive/peaks.h"

namespace barkline::archive {

namespace {

// Entries are judged by lstat: a link is never taken for what it points at.
bool is_real_dir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::directory;
}
bool is_real_file(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::regular;
}

// Opens a path below a run folder one step at a time, taking no step through
// a symbolic link, so that nothing outside the run is reached through one
// (a linked photos folder included). The last step opens with `last_flags`.
int open_below(const fs::path& run, const fs::path& relative, int last_flags) {
  // O_NOFOLLOW covers the last component alone: the run folder itself may not be a link, while
  // links in the path above it are still followed.
  int dir = ::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -1;
  std::vector<std::string> steps;
  for (const auto& step : relative) steps.push_back(step.string());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string& s = steps[i];
    // ".." would climb out of the run without any link. A trailing slash yields an empty last
    // step, and a leading one a step holding "/"; both are refused.
    if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos) {
      ::close(dir);
      return -1;
    }
    const int flags = i + 1 == steps.size() ? last_flags : O_RDONLY | O_DIRECTORY;
    // Opening relative to the descriptor already held keeps the walk in the folder it entered,
    // even if that folder is renamed meanwhile.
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
  // On success the stream owns fd, which stays usable for fstatat until closedir closes it; after
  // a failure it must be closed by hand.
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
  // Links are neither files nor folders here, so they add no bytes and cannot send the recursion
  // round in a loop.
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

RunAudio run_audio(const fs::path& run) {
  RunAudio out;
  std::vector<std::pair<int, fs::path>> parts;
  std::optional<fs::path> ogg, flac;
  std::error_code ec;
  for (fs::directory_iterator it(run, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_real_file(*it)) continue;
    std::string name = it->path().filename().string();
    if (name == kOpusAudio) {
      ogg = it->path();
    } else if (name == kFlacAudio) {
      flac = it->path();
    } else if (auto n = wav_part_number(name)) {
      parts.emplace_back(*n, it->path());
    }
  }
  // When both compressed files exist the Opus one wins, whatever order the directory lists them
  // in.
  out.compressed = ogg ? ogg : flac;
  // Sorted by part number, as names would put audio-10.wav before audio-2.wav.
  std::sort(parts.begin(), parts.end());
  for (auto& [n, p] : parts) out.wav_parts.push_back(p);
  return out;
}

double wav_part_seconds(const fs::path& wav) {
  std::error_code ec;
  auto size = fs::file_size(wav, ec);
  // The sizes are unsigned: without this check a file shorter than its header would wrap round to
  // a huge duration.
  if (ec || size <= kWavHeaderBytes) return 0;
  return static_cast<double>((size - kWavHeaderBytes) / kRecordSampleBytes) / RECORD_RATE;
}

RunInfo describe_run(const fs::path& folder) {
  RunInfo info;
  info.name = folder.filename().string();
  info.started_at = run_start_time(info.name).value_or(0);
  RunAudio audio = run_audio(folder);
  info.audio = audio.has_audio();
  // The peaks header gives the duration without reading any audio. WAV sizes are summed when it is
  // missing or invalid, and with neither the duration stays 0.
  if (auto count = peaks_count(folder)) {
    info.duration = static_cast<double>(*count) * BUCKET_SECONDS;
  } else {
    for (auto& p : audio.wav_parts) info.duration += wav_part_seconds(p);
  }
  for (const auto& [name, st] : real_files_below(folder, kPhotosFolder)) {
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
  // The mode is compared first because a needless chmod would raise IN_ATTRIB on a run that
  // RunIndex watches. The folder comes before its contents, so its owner can list it by then.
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
    // Length goes before text so that, for one start time, suffix 10 ranks as newer than suffix 9;
    // text alone would reverse them.
    if (a.name.size() != b.name.size()) return a.name.size() > b.name.size();
    return a.name > b.name;
  });
}

std::optional<fs::path> find_run(const fs::path& root, std::string_view name) {
  if (!is_run_name(name)) return std::nullopt;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // The path returned comes from the directory entry, so the caller's name is compared but never
    // joined to the root.
    if (it->path().filename().string() == name && is_real_dir(*it)) return it->path();
  }
  return std::nullopt;
}

std::vector<Photo> list_photos(const fs::path& run) {
  std::vector<Photo> out;
  for (const auto& [name, st] : real_files_below(run, kPhotosFolder)) {
    if (!is_photo_name(name)) continue;
    out.push_back({name, static_cast<double>(st.st_mtim.tv_sec) +
                             static_cast<double>(st.st_mtim.tv_nsec) / 1e9});
  }
  // Oldest first, the reverse of the runs; equal times fall back to the file name, so the order
  // does not depend on the directory's.
  std::sort(out.begin(), out.end(), [](const Photo& a, const Photo& b) {
    return a.at != b.at ? a.at < b.at : a.file < b.file;
  });
  return out;
}

std::optional<fs::path> find_photo(const fs::path& run, std::string_view file) {
  if (!is_photo_name(file)) return std::nullopt;
  for (const auto& [name, st] : real_files_below(run, kPhotosFolder)) {
    // The photo may vanish before it is opened, so callers must still expect -1 from open_in_run.
    if (name == file) return fs::path(kPhotosFolder) / name;
  }
  return std::nullopt;
}

int open_in_run(const fs::path& run, const fs::path& relative) {
  // An empty path has no steps, and open_below would hand back the run folder itself.
  if (relative.empty() || relative.is_absolute()) return -1;
  // Not blocking on a FIFO: only a regular file is taken.
  int fd = open_below(run, relative, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  // The check is made on the open descriptor, so it judges the very file the caller will read,
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace barkline::archive
