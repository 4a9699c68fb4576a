#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/run_layout.h"
#include "temp_dir.h"

using namespace barkline;
namespace fs = std::filesystem;

// The names audio, camera and archive share: what one part makes, the
// archive reads back.
TEST(RunLayout, NamesMadeAreNamesRead) {
  const std::time_t t = std::time(nullptr);
  const std::string name = run_name(t);
  EXPECT_TRUE(is_run_name(name)) << name;
  EXPECT_EQ(run_start_time(name), static_cast<double>(t));
  EXPECT_EQ(run_start_time(name + "-2"), static_cast<double>(t));
  for (const char* other :
       {"2025-03-07_18-05-0", "2025-03-07_18-05-09-0", "2025-03-07_18-05-09-",
        "2025-03-07_18-05-09-1234567", "2025-03-07 18-05-09", "x025-03-07_18-05-09"})
    EXPECT_FALSE(is_run_name(other)) << other;

  TempDir d;
  fs::create_directories(d.path);
  const struct {
    std::string file;
    std::optional<int> part;
  } parts[] = {{"audio.wav", 1},        {"audio-2.wav", 2},        {"audio-999999.wav", 999999},
               {"audio-02.wav", {}},    {"audio-1234567.wav", {}}, {"audio-.wav", {}},
               {"audio-3.wav.tmp", {}}, {"audio.ogg", {}}};
  for (const auto& c : parts) EXPECT_EQ(wav_part_number(c.file), c.part) << c.file;
  EXPECT_EQ(next_wav_part(d.path), d.path / kFirstWavPart);
  std::ofstream(d.path / kFirstWavPart) << "";
  EXPECT_EQ(wav_part_number(next_wav_part(d.path).filename().string()), 2);

  const auto photo = next_photo(d.path, t);
  EXPECT_TRUE(is_photo_name(photo.filename().string())) << photo;
  std::ofstream(photo) << "jpeg";
  const auto again = next_photo(d.path, t);
  EXPECT_EQ(again.stem().string(), photo.stem().string() + "-2");
  EXPECT_TRUE(is_photo_name(again.filename().string()));
  for (const char* other : {".jpg", "a b.jpg", "../x.jpg", "x.jpeg", "x.JPG"})
    EXPECT_FALSE(is_photo_name(other)) << other;
}

TEST(RunFolders, NamesAndCollisionsWithinOneSecond) {
  TempDir t;
  RunFolders runs(t.path / "archive");
  const mode_t old_umask = ::umask(022);
  ::umask(old_umask);
  // Several starts fall into the same second unless the clock ticks between
  // them; retry until the first two share their time stamp.
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::remove_all(t.path / "archive");
    auto a = runs.new_run();
    auto b = runs.new_run();
    auto c = runs.new_run();
    std::string name = a.filename().string();
    if (b.filename().string() != name + "-2") continue;
    ASSERT_TRUE(std::regex_match(name, std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)"))) << name;
    if (c.filename().string().rfind(name, 0) == 0) {
      EXPECT_EQ(c.filename().string(), name + "-3");
    }
    EXPECT_TRUE(fs::is_directory(a / "photos"));
    EXPECT_TRUE(fs::is_directory(b / "photos"));
    // The owner's alone, whatever the umask; the root keeps the mode it got.
    for (const auto& dir : {a, a / "photos"})
      EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
    EXPECT_EQ(fs::status(t.path / "archive").permissions(), fs::perms(0777 & ~old_umask));
    EXPECT_EQ(runs.run_dir(), c);  // the current folder stays until the next start
    return;
  }
  FAIL() << "the clock ticked between every pair of starts";
}

TEST(RunFolders, FileWithTheNameCountsAsTaken) {
  TempDir t;
  fs::create_directories(t.path);
  // A file for this second and the next: whichever second the run falls in,
  // its plain name is taken by a file.
  std::time_t now = std::time(nullptr);
  for (std::time_t s = now; s <= now + 1; ++s) {
    std::tm tm{};
    localtime_r(&s, &tm);
    char name[32];
    std::strftime(name, sizeof name, "%Y-%m-%d_%H-%M-%S", &tm);
    std::ofstream(t.path / name) << "x";
  }
  RunFolders runs(t.path);
  auto dir = runs.run_dir();
  EXPECT_EQ(dir.filename().string().substr(19), "-2");
  EXPECT_TRUE(fs::is_directory(dir / "photos"));
}

TEST(RunFolders, CreationFailureReachesCallerAndNextStartTriesAgain) {
  TempDir t;
  std::ofstream(t.path / "archive") << "a file where the archive root should be";
  RunFolders runs(t.path / "archive");
  EXPECT_THROW(runs.new_run(), fs::filesystem_error);
  fs::remove(t.path / "archive");
  auto dir = runs.new_run();
  EXPECT_TRUE(fs::is_directory(dir / "photos"));
}
