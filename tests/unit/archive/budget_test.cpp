// The disk budget as a table, then applied to a real folder; and the
// free-space floor holding and resuming a real recording.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "archive/archive.h"
#include "archive/budget.h"
#include "audio/audio_engine.h"
#include "audio/audio_engine_testing.h"
#include "core/paths.h"
#include "core/run_layout.h"
#include "temp_dir.h"
#include "wav_reader.h"

using namespace barkline;
using namespace barkline::audio;
using namespace barkline::archive;

namespace {

namespace fs = std::filesystem;
constexpr double kDay = 86400;
constexpr std::uint64_t GB = 1000000000;

// The runs are listed out of order, so the expected oldest-first lists also check the sorting.
// Together they hold 2.0 GB: 0.2 in d and 0.6 in each of the others.
TEST(Budget, PlanTable) {
  const double now = 1'750'000'000;
  // Oldest first: a (10 days old), b (3 days), c (1 day), d (now, the current run).
  const std::vector<RunSize> runs = {{"d", now, 2 * GB / 10},
                                     {"b", now - 3 * kDay, 6 * GB / 10},
                                     {"a", now - 10 * kDay, 6 * GB / 10},
                                     {"c", now - 1 * kDay, 6 * GB / 10}};
  struct Case {
    const char* what;
    Budget budget;
    // Free bytes before any removal. The size of a removed run is added to it: 0.5 GB free and 0.6
    // GB from a make 1.1 GB, enough for a 1 GB floor.
    std::uint64_t free;
    std::set<std::string> kept;
    std::vector<std::string> removed;  // "name: reason"
  };
  auto budget = [](std::optional<double> days, std::optional<double> max, double floor) {
    Budget b;
    b.keep_days = days;
    b.max_archive_gb = max;
    b.min_free_gb = floor;
    return b;
  };
  // Under a 1 GB size limit, removing a leaves 1.4 GB and removing b leaves 0.8 GB, so c stays. A
  // 2 GB floor with 0.5 GB free takes three runs: 1.1, 1.7, then 2.3 GB. The day limit is
  // inclusive: b is exactly 3 days old and goes under a limit of 3.
  const Case cases[] = {
      {"within every limit", budget(std::nullopt, std::nullopt, 1), 50 * GB, {"d"}, {}},
      {"by days", budget(7, std::nullopt, 1), 50 * GB, {"d"}, {"a: older than 7 days"}},
      {"days counted in whole 24 h periods from the start",
       budget(3, std::nullopt, 1),
       50 * GB,
       {"d"},
       {"a: older than 3 days", "b: older than 3 days"}},
      {"fractional days",
       budget(0.5, std::nullopt, 1),
       50 * GB,
       {"d"},
       {"a: older than 0.5 days", "b: older than 0.5 days", "c: older than 0.5 days"}},
      {"by size: the oldest go until the archive fits",
       budget(std::nullopt, 1, 1),
       50 * GB,
       {"d"},
       {"a: archive over 1 GB", "b: archive over 1 GB"}},
      {"days first, then size",
       budget(7, 0.9, 1),
       50 * GB,
       {"d"},
       {"a: older than 7 days", "b: archive over 0.9 GB"}},
      {"the floor",
       budget(std::nullopt, std::nullopt, 1),
       GB / 2,
       {"d"},
       {"a: less than 1 GB free"}},
      {"the floor needs two",
       budget(std::nullopt, std::nullopt, 2),
       GB / 2,
       {"d"},
       {"a: less than 2 GB free", "b: less than 2 GB free", "c: less than 2 GB free"}},
      {"the current run is never removed, even when it alone is over",
       budget(std::nullopt, 0.1, 1),
       50 * GB,
       {"d"},
       {"a: archive over 0.1 GB", "b: archive over 0.1 GB", "c: archive over 0.1 GB"}},
      {"a run being converted is kept too", budget(7, std::nullopt, 1), 50 * GB, {"d", "a"}, {}},
      {"floor zero never removes", budget(std::nullopt, std::nullopt, 0), 0, {"d"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Name, reason and position are compared together, so the right runs in the wrong order fail
    // as well.
    std::vector<std::string> got;
    for (auto& r : plan_removals(runs, now, c.budget, c.free, c.kept))
      got.push_back(r.name + ": " + r.reason);
    EXPECT_EQ(got, c.removed);
  }
}

TEST(Budget, SettingsFromConfig) {
  // The three calls share this list without clearing it. The first two must leave it empty, or
  // their messages would turn up in the last comparison.
  std::vector<std::string> ignored;
  auto b = budget_from_config(json::object(), ignored);
  EXPECT_TRUE(b.compress_audio);
  EXPECT_FALSE(b.keep_days);
  EXPECT_FALSE(b.max_archive_gb);
  EXPECT_EQ(b.min_free_gb, 1);
  EXPECT_TRUE(ignored.empty());

  b = budget_from_config(json::parse(R"({"compress_audio":false,"keep_days":7,)"
                                     R"("max_archive_gb":20.5,"min_free_gb":0})"),
                         ignored);
  EXPECT_FALSE(b.compress_audio);
  EXPECT_EQ(b.keep_days, 7);
  EXPECT_EQ(b.max_archive_gb, 20.5);
  EXPECT_EQ(b.min_free_gb, 0);
  EXPECT_TRUE(ignored.empty());

  // A refused value falls back to its default, so a floor of -1 becomes 1 again. The unknown key
  // keep_days2 and the text given for compress_audio bring no message.
  b = budget_from_config(json::parse(R"({"compress_audio":"no","keep_days":"7",)"
                                     R"("max_archive_gb":0,"min_free_gb":-1,"keep_days2":1})"),
                         ignored);
  EXPECT_TRUE(b.compress_audio);  // any non-empty text counts as true, like record_audio
  EXPECT_FALSE(b.keep_days);
  EXPECT_FALSE(b.max_archive_gb);
  EXPECT_EQ(b.min_free_gb, 1);
  EXPECT_EQ(ignored, (std::vector<std::string>{"keep_days: \"7\" is not a number above 0",
                                               "max_archive_gb: 0 is not a number above 0",
                                               "min_free_gb: -1 is not a number of at least 0"}));
}

// The content is filler, since these tests depend on names and sizes and not on playable audio.
void write(const fs::path& p, std::size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

// GoogleTest allows one stdout capture at a time, so `fn` must not start its own.
std::string capture_stdout(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

TEST(Budget, AppliedToTheArchiveOldestFirstEachRemovalLoggedOnce) {
  TempDir t;
  fs::path root = t.path / "archive";
  // Runs named after days long past, 1 MB each; the newest is the current run.
  for (auto name :
       {"2020-01-01_00-00-00", "2020-01-02_00-00-00", "2020-01-03_00-00-00", "2020-01-04_00-00-00"})
    write(root / name / "audio.ogg", 1000000);
  write(root / ".removing-2019-12-31_00-00-00" / "audio.wav", 10);  // a crash midway
  fs::create_directories(root / "keep-me");

  ArchiveOptions o;
  o.root = root;
  o.budget.max_archive_gb = 0.0025;  // 2.5 MB: two runs must go
  // Plenty of space keeps the free-space floor out of play, so the size limit acts alone.
  o.free_bytes = [] { return 100 * GB; };
  ArchiveManager m(o, [](std::optional<std::string>) {});
  m.run_started(root / "2020-01-04_00-00-00");
  std::string out = capture_stdout([&] {
    m.apply_budget();
    m.apply_budget();  // nothing more to do: nothing more logged
  });
  EXPECT_EQ(out,
            "[archive] removed 2020-01-01_00-00-00 (archive over 0.0025 GB)\n"
            "[archive] removed 2020-01-02_00-00-00 (archive over 0.0025 GB)\n");
  EXPECT_FALSE(fs::exists(root / "2020-01-01_00-00-00"));
  EXPECT_FALSE(fs::exists(root / "2020-01-02_00-00-00"));
  EXPECT_TRUE(fs::exists(root / "2020-01-03_00-00-00"));
  EXPECT_TRUE(fs::exists(root / "keep-me"));

  // A past-days budget would take every run but the current one.
  o.budget = {};
  o.budget.keep_days = 1;
  ArchiveManager days(o, [](std::optional<std::string>) {});
  // The current run is also older than a day. It is kept because it is announced here, before
  // start() applies the budget.
  days.run_started(root / "2020-01-04_00-00-00");
  // The capture spans stop(), so the removal must be logged by the time stop() returns.
  out = capture_stdout([&] {
    days.start();  // applies the budget and clears what a crash left
    days.stop();
  });
  EXPECT_NE(out.find("[archive] removed 2020-01-03_00-00-00 (older than 1 days)"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(root / "2020-01-04_00-00-00"));
  EXPECT_FALSE(fs::exists(root / ".removing-2019-12-31_00-00-00"));
}

// Joins a real engine to a manager through the callback: a reason holds the recording, no value
// resumes it. Ten loud blocks are followed by twenty quiet ones during the hold and five loud
// ones. Quiet blocks would be stored as 8191, so held audio that reached the file could not pass
// for silence.
TEST(Budget, BelowTheFloorRecordingHoldsMeteringGoesOnAndResumes) {
  TempDir t;
  RunFolders runs(t.path / "archive");
  AudioEngine engine(runs, true);
  std::atomic<std::uint64_t> free{100 * GB};
  ArchiveOptions o;
  o.root = t.path / "archive";
  o.budget.min_free_gb = 1;
  o.free_bytes = [&] { return free.load(); };
  // Both lambdas refer to `engine` and `free`, so those are declared first and outlive the
  // manager.
  ArchiveManager m(o, [&](std::optional<std::string> why) {
    why ? engine.hold_recording(*why) : engine.resume_recording();
  });

  const fs::path run = runs.new_run();
  AudioEngineTesting::open_recording(engine);
  m.run_started(run);
  std::vector<float> loud(CHUNK_SIZE, 0.5f), quiet(CHUNK_SIZE, 0.25f);
  for (int i = 0; i < 10; ++i) AudioEngineTesting::on_block(engine, loud.data(), CHUNK_SIZE);

  free = GB / 2;
  std::string out = capture_stdout([&] { m.check_floor(); });
  EXPECT_EQ(out, "[archive] less than 1 GB free: recording paused, metering goes on\n");
  EXPECT_EQ(engine.recording_paused(), "Less than 1 GB free \xE2\x80\x94 recording paused");
  for (int i = 0; i < 20; ++i) AudioEngineTesting::on_block(engine, quiet.data(), CHUNK_SIZE);
  // 30 * 1024 / 8820 is 3 in whole numbers; the remaining samples belong to a value not yet
  // complete.
  EXPECT_EQ(engine.history().size(), 30u * CHUNK_SIZE / BUCKET_SAMPLES);  // metering went on
  EXPECT_EQ(capture_stdout([&] { m.check_floor(); }), "");                // logged once

  free = GB + GB / 100;  // back above the floor, but within the margin: still held
  m.check_floor();
  // Resuming needs more space than the floor itself, which keeps the recording from switching on
  // and off while free space hovers there: 1.01 GB is too little, 2 GB is enough.
  EXPECT_TRUE(engine.recording_paused());
  free = 2 * GB;
  EXPECT_EQ(capture_stdout([&] { m.check_floor(); }), "[archive] space again: recording resumed\n");
  EXPECT_FALSE(engine.recording_paused());
  for (int i = 0; i < 5; ++i) AudioEngineTesting::on_block(engine, loud.data(), CHUNK_SIZE);
  AudioEngineTesting::finish_recording(engine);

  // The held stretch is silence in the file, so the recording stays in step
  // with the history: 35 blocks in all.
  auto wav = read_wav(run / "audio.wav");
  ASSERT_EQ(wav.data_size, 35u * 1024);
  // A block of 1024 input samples becomes 512 stored ones, so block 10 begins at sample 5120. The
  // probes below sit on both sides of each switch, at blocks 9 and 10 and at 29 and 30. The size
  // is asserted first because this indexing has no bounds check.
  auto at = [&](int block) { return wav.samples[static_cast<std::size_t>(block) * 512 + 7]; };
  EXPECT_EQ(at(9), 16383);
  EXPECT_EQ(at(10), 0);
  EXPECT_EQ(at(29), 0);
  EXPECT_EQ(at(30), 16383);
  EXPECT_EQ(at(34), 16383);

  // Between captures nothing is held.
  free = GB / 2;
  // The run ends before the check: 0.5 GB is under the floor, but no run is left to hold.
  m.run_ended(run, {});
  m.check_floor();
  EXPECT_FALSE(engine.recording_held());
}

}  // namespace
