#include "core/run_layout.h"

#include <algorithm>
#include <cctype>

#include "core/fileio.h"

namespace barkline {

namespace {

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// A counter suffix as first_free_name makes them: no leading zero, at most
// six digits.
bool is_counter(std::string_view s) {
  return digits(s) && s.size() <= 6 && s[0] != '0';
}

std::string local_time(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, format, &tm);
  return out;
}

}  // namespace

std::string run_name(std::time_t t) {
  return local_time(t, "%Y-%m-%d_%H-%M-%S");
}

bool is_run_name(std::string_view name) {
  // 2025-03-07_18-05-09
  if (name.size() < 19) return false;
  static constexpr std::string_view shape = "dddd-dd-dd_dd-dd-dd";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !(name[i] >= '0' && name[i] <= '9') : name[i] != shape[i]) return false;
  }
  if (name.size() == 19) return true;
  return name[19] == '-' && is_counter(name.substr(20));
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

fs::path next_wav_part(const fs::path& run) {
  return first_free_name(run, "audio", ".wav");
}

std::optional<int> wav_part_number(std::string_view name) {
  if (name == kFirstWavPart) return 1;
  if (name.size() < 11 || !name.starts_with("audio-") || !name.ends_with(".wav"))
    return std::nullopt;
  std::string_view n = name.substr(6, name.size() - 10);
  if (!is_counter(n)) return std::nullopt;
  return number(n);
}

fs::path next_photo(const fs::path& photos, std::time_t t) {
  // Names carry only the time of day: a capture longer than a day must not
  // overwrite the photo of the day before.
  return first_free_name(photos, local_time(t, "%H-%M-%S"), ".jpg");
}

bool is_photo_name(std::string_view name) {
  if (name.size() < 5 || name.size() > 64 || !name.ends_with(".jpg")) return false;
  return std::all_of(name.begin(), name.end() - 4, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

fs::path RunFolders::make_locked() {
  current_ = first_free_name(root_, run_name(std::time(nullptr)));
  has_current_ = true;
  // The archive root keeps whatever mode its maker gave it; a run folder
  // holds the room's sound and pictures and is the owner's alone.
  fs::create_directories(root_);
  make_private_dir(current_);
  make_private_dir(current_ / kPhotosFolder);
  return current_;
}

fs::path RunFolders::run_dir() {
  std::lock_guard lk(lock_);
  if (has_current_) return current_;
  return make_locked();
}

fs::path RunFolders::new_run() {
  std::lock_guard lk(lock_);
  has_current_ = false;
  return make_locked();
}

}  // namespace barkline
