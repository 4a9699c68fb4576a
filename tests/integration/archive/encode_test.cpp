// Conversion of finished runs through the real converter program and
// GStreamer: the compressed file appears whole, the WAV goes only then, and
// what a crash leaves at any step ends, after a restart, in exactly one
// complete recording.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <fstream>

#include "archive/archive.h"
#include "archive/encode.h"
#include "archive/peaks.h"
#include "archive/runs.h"
#include "audio/audio_engine.h"
#include "audio/audio_engine_testing.h"
#include "core/paths.h"
#include "core/run_layout.h"
#include "eventually.h"
#include "temp_dir.h"

using namespace barkline;
using namespace barkline::audio;
using namespace barkline::archive;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A recording of `seconds` made by the real engine: quiet, with a loud
// stretch at 1 s.
void record(const fs::path& run_root, const std::string& name, double seconds) {
  fs::create_directories(run_root / name);
  TempDir scratch;
  RunFolders runs(scratch.path / "a");
  AudioEngine engine(runs, true);
  fs::path made = runs.new_run();
  AudioEngineTesting::open_recording(engine);
  std::vector<float> block(CHUNK_SIZE);
  const int blocks = static_cast<int>(seconds * CAPTURE_RATE / CHUNK_SIZE);
  for (int b = 0; b < blocks; ++b) {
    for (int i = 0; i < CHUNK_SIZE; ++i) {
      double t = (b * CHUNK_SIZE + i) / double(CAPTURE_RATE);
      double amp = (t > 1 && t < 1.4) ? 0.6 : 0.01;
      block[i] = static_cast<float>(amp * std::sin(2 * M_PI * 600 * t));
    }
    AudioEngineTesting::on_block(engine, block.data(), CHUNK_SIZE);
  }
  AudioEngineTesting::finish_recording(engine);
  fs::rename(made / "audio.wav", run_root / name / "audio.wav");
}

std::vector<std::string> files_of(const fs::path& run) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(run)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

double seconds_of(const fs::path& file) {
  std::string error;
  auto s = decoded_seconds(file, error);
  EXPECT_TRUE(s) << error;
  return s.value_or(-1);
}

ArchiveOptions options(const fs::path& root) {
  ArchiveOptions o;
  o.root = root;
  o.converter = FENROW_COMPRESS_PATH;
  o.free_bytes = [] { return std::uint64_t{1} << 50; };
  return o;
}

TEST(Convert, LeftoversOfEveryCrashPointEndInOneCompleteRecording) {
  TempDir t;
  const fs::path root = t.path / "archive";
  // Ended normally, never converted (the service stopped first).
  record(root, "2025-01-01_10-00-00", 4);
  // Killed midway through a conversion: a partial output lies beside the WAV.
  record(root, "2025-01-01_11-00-00", 4);
  std::ofstream(root / "2025-01-01_11-00-00" / "audio.ogg.part") << "OggS half";
  // Killed after the rename, before the WAV was removed.
  record(root, "2025-01-01_12-00-00", 4);
  {
    auto r = encode_parts({root / "2025-01-01_12-00-00" / "audio.wav"},
                          root / "2025-01-01_12-00-00" / "audio.ogg", Format::Opus);
    ASSERT_TRUE(r.ok) << r.error;
  }
  const auto converted_before = fs::last_write_time(root / "2025-01-01_12-00-00" / "audio.ogg");

  ArchiveManager m(options(root), [](std::optional<std::string>) {});
  m.start();
  ASSERT_TRUE(eventually([&] { return m.idle(); }, 120s));
  m.stop();

  for (auto name : {"2025-01-01_10-00-00", "2025-01-01_11-00-00", "2025-01-01_12-00-00"}) {
    SCOPED_TRACE(name);
    const fs::path run = root / name;
    EXPECT_EQ(files_of(run), (std::vector<std::string>{"audio.ogg", "peaks.bin"}));
    EXPECT_NEAR(seconds_of(run / "audio.ogg"), 4.0, 0.1);
    // The peaks were computed from the WAV before it went: the loud stretch shows.
    auto peaks = read_peaks(run);
    ASSERT_TRUE(peaks);
    ASSERT_EQ(peaks->history.size(), 19u);
    EXPECT_LT(peaks->history[2], 0.02);
    EXPECT_GT(peaks->history[6], 0.4);
    auto info = describe_run(run);
    EXPECT_TRUE(info.audio);
    EXPECT_NEAR(info.duration, 3.8, 1e-9);
  }
  EXPECT_EQ(fs::last_write_time(root / "2025-01-01_12-00-00" / "audio.ogg"), converted_before);
}

TEST(Convert, TheCurrentRunIsNeverTouchedAndAFailedConversionKeepsTheWav) {
  TempDir t;
  const fs::path root = t.path / "archive";
  record(root, "2025-01-01_10-00-00", 2);
  record(root, "2025-01-01_11-00-00", 2);

  auto o = options(root);
  o.converter = t.path / "no-such-converter";
  ArchiveManager broken(o, [](std::optional<std::string>) {});
  broken.start();
  ASSERT_TRUE(eventually([&] { return broken.idle(); }, 60s));
  broken.stop();
  EXPECT_EQ(files_of(root / "2025-01-01_10-00-00"),
            (std::vector<std::string>{"audio.wav", "peaks.bin"}));

  // A capture under way in the newest run: only the other one is converted.
  ArchiveManager m(options(root), [](std::optional<std::string>) {});
  m.run_started(root / "2025-01-01_11-00-00");
  m.start();
  ASSERT_TRUE(eventually([&] { return m.idle(); }, 120s));
  EXPECT_EQ(files_of(root / "2025-01-01_10-00-00"),
            (std::vector<std::string>{"audio.ogg", "peaks.bin"}));
  EXPECT_EQ(files_of(root / "2025-01-01_11-00-00"),
            (std::vector<std::string>{"audio.wav", "peaks.bin"}));  // from the first pass

  // When it ends, its peaks are written from the engine's history, and it
  // is converted right away.
  Peaks p;
  p.history = {0.1, 0.2, 0.3};
  m.run_ended(root / "2025-01-01_11-00-00", p);
  ASSERT_TRUE(eventually(
      [&] { return m.idle() && !fs::exists(root / "2025-01-01_11-00-00" / "audio.wav"); }, 120s));
  EXPECT_EQ(files_of(root / "2025-01-01_11-00-00"),
            (std::vector<std::string>{"audio.ogg", "peaks.bin"}));
  EXPECT_EQ(read_peaks(root / "2025-01-01_11-00-00")->history.size(), 3u);
}

TEST(Convert, AConversionPastItsTimeLimitIsEndedThreeTimesAndTheWavKept) {
  TempDir t;
  const fs::path root = t.path / "archive";
  record(root, "2025-01-01_10-00-00", 1);
  // An encoder that never finishes, as one stuck on a bad input does; each
  // start leaves its pid.
  const fs::path stuck = t.path / "stuck-converter";
  std::ofstream(stuck) << "#!/bin/sh\necho $$ >> " << (t.path / "pids").string()
                       << "\nexec sleep 600\n";
  fs::permissions(stuck, fs::perms::owner_all);

  auto o = options(root);
  o.converter = stuck;
  o.convert_grace = 500ms;  // the limit: this plus the audio's 0.9 s
  ArchiveManager m(o, [](std::optional<std::string>) {});
  const auto began = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  m.start();
  ASSERT_TRUE(eventually([&] { return m.idle(); }, 60s));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  m.stop();
  const std::string out = testing::internal::GetCapturedStdout();

  std::ifstream in(t.path / "pids");
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  ASSERT_EQ(pids.size(), 3u) << out;
  for (pid_t pid : pids) EXPECT_NE(::kill(pid, 0), 0) << "converter " << pid << " still runs";
  EXPECT_GE(took, 3 * 0.5);  // each one had its time
  EXPECT_LT(took, 30.0);
  EXPECT_EQ(files_of(root / "2025-01-01_10-00-00"),
            (std::vector<std::string>{"audio.wav", "peaks.bin"}));
  EXPECT_NE(out.find("[archive] could not convert 2025-01-01_10-00-00: not done after 1 s"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[archive] 2025-01-01_10-00-00: not converted after 3 tries"),
            std::string::npos)
      << out;
}

TEST(Convert, FlacAndOpusBothDecodeWholeAndATruncatedFileIsCaught) {
  TempDir t;
  record(t.path, "r", 3);
  const fs::path wav = t.path / "r" / "audio.wav";
  for (auto f : {Format::Opus, Format::Flac}) {
    fs::path out = t.path / compressed_name(f);
    auto r = encode_parts({wav, wav}, out, f);  // two parts play one after the other
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_NEAR(r.seconds_in, 2 * 129 * 512 / 22050.0, 0.001);
    EXPECT_NEAR(seconds_of(out), r.seconds_in, 0.1);
    // A file cut short decodes to less, or not at all.
    fs::resize_file(out, fs::file_size(out) / 2);
    std::string error;
    auto cut = decoded_seconds(out, error);
    EXPECT_TRUE(!cut || *cut < r.seconds_in - 1) << compressed_name(f);
  }
}

}  // namespace
