/*
 * Drives the engine's recording path by hand and reads the files back from disk. A test opens the
 * recording, pushes blocks of 1024 samples at a constant level and then finishes it, which brings
 * the header up to date. Two input samples become one 16-bit sample, so a block takes 1024 bytes
 * in the file and the expected sizes are multiples of that. The constant level makes the content
 * predictable: 0.25 is stored as 8191, 0.5 as 16383, and zeros stand for audio that could not be
 * written or was held back.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/audio_engine_testing.h"
#include "core/paths.h"
#include "core/run_layout.h"
#include "temp_dir.h"
#include "wav_reader.h"

using namespace barkline;
using namespace barkline::audio;
namespace fs = std::filesystem;

TEST(Wav, HeaderBytes) {
  // Numbers are little-endian: 22050 is 0x5622, stored as 22 56, and the byte rate 22050 * 2 =
  // 44100 is 0xAC44. The RIFF size leaves out the first 8 bytes, so an empty recording declares 44
  // - 8 = 36.
  auto h = wav_header(0, 22050);
  const unsigned char expected[44] = {'R', 'I', 'F',  'F',  36,  0,   0,    0,    'W', 'A', 'V',
                                      'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                      1,   0,   0x22, 0x56, 0,   0,   0x44, 0xAC, 0,   0,   2,
                                      0,   16,  0,    'd',  'a', 't', 'a',  0,    0,   0,   0};
  EXPECT_EQ(std::memcmp(h.data(), expected, 44), 0);
}

// The engine's recording path driven block by block, as the stream would.
TEST(Wav, HeaderRewrittenAfterEvery87thBlockAndAtStop) {
  TempDir t;
  RunFolders runs(t.path);
  AudioEngine engine(runs, true);
  AudioEngineTesting::open_recording(engine);
  ASSERT_TRUE(engine.wav_path());
  fs::path path = *engine.wav_path();
  EXPECT_EQ(path, runs.run_dir() / "audio.wav");

  auto header = read_wav(path);
  EXPECT_EQ(header.riff_size, 36u);
  EXPECT_EQ(header.data_size, 0u);

  std::vector<float> block(1024, 0.25f);
  for (int i = 0; i < 86; ++i) AudioEngineTesting::on_block(engine, block.data(), block.size());
  header = read_wav(path);
  EXPECT_EQ(header.data_size, 0u);  // no rewrite yet
  // An upper bound, because some samples may not have reached the disk yet.
  EXPECT_LE(header.file_size, 44u + 86 * 1024);

  AudioEngineTesting::on_block(engine, block.data(), block.size());  // the 87th
  header = read_wav(path);
  // 87 * 1024 = 89088, about two seconds of audio; the RIFF size adds 36.
  EXPECT_EQ(header.data_size, 89088u);
  EXPECT_EQ(header.riff_size, 89124u);
  EXPECT_EQ(header.file_size, 44u + 89088u);  // every byte declared is on disk

  for (int i = 0; i < 86; ++i) AudioEngineTesting::on_block(engine, block.data(), block.size());
  EXPECT_EQ(read_wav(path).data_size, 89088u);  // the counter restarted at 0
  AudioEngineTesting::on_block(engine, block.data(), block.size());
  EXPECT_EQ(read_wav(path).data_size, 2u * 89088u);

  AudioEngineTesting::on_block(engine, block.data(), block.size());
  AudioEngineTesting::finish_recording(engine);
  header = read_wav(path);
  // 87 + 87 + 1: the last block is far from the next rewrite and gets into the header through
  // finish_recording().
  const uint32_t n = 175;
  EXPECT_EQ(header.data_size, n * 1024);
  EXPECT_EQ(header.riff_size, 36 + n * 1024);
  EXPECT_EQ(header.file_size, 44 + n * 1024);
  ASSERT_EQ(header.samples.size(), n * 512);
  for (auto s : header.samples) ASSERT_EQ(s, 8191);
  EXPECT_EQ(engine.wav_path(), path);  // kept after stop
}

TEST(Wav, StopRightAfterStartLeavesTheBareHeader) {
  TempDir t;
  RunFolders runs(t.path);
  AudioEngine engine(runs, true);
  AudioEngineTesting::open_recording(engine);
  AudioEngineTesting::finish_recording(engine);
  auto header = read_wav(*engine.wav_path());
  EXPECT_EQ(header.file_size, 44u);
  EXPECT_EQ(header.riff_size, 36u);
  EXPECT_EQ(header.data_size, 0u);
}

TEST(Wav, UncreatableFileLeavesMeteringAndNoPath) {
  TempDir t;
  RunFolders runs(t.path / "archive");
  fs::path dir = runs.run_dir();
  // Opening a folder for writing fails whatever rights the user has, so the test also works as
  // root.
  fs::create_directories(dir / "audio.wav");  // a folder where the file should go
  AudioEngine engine(runs, true);
  testing::internal::CaptureStdout();
  AudioEngineTesting::open_recording(engine);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[audio] could not record: ", 0), 0u) << out;
  EXPECT_FALSE(engine.wav_path());
  std::vector<float> block(1024, 0.5f);
  // Nine blocks are 9216 samples, enough for one waveform value of 8820.
  for (int i = 0; i < 9; ++i) AudioEngineTesting::on_block(engine, block.data(), block.size());
  EXPECT_EQ(engine.level(), 0.5);
  EXPECT_EQ(engine.waveform(), std::vector<double>{0.5});
}

namespace {

// The recorded samples from `from` on that are not `value`.
std::size_t not_equal(const std::vector<int16_t>& s, std::size_t from, std::size_t to,
                      int16_t value) {
  std::size_t n = 0;
  // The range excludes `to` and stops at the end of the vector. Missing samples therefore count as
  // no mismatch, and the length needs its own check.
  for (std::size_t i = from; i < to && i < s.size(); ++i) n += s[i] != value;
  return n;
}

}  // namespace

TEST(Wav, FullDiskLogsOnceAndResumesInTimeWithSilenceForTheLoss) {
  TempDir t;
  RunFolders runs(t.path);
  AudioEngine engine(runs, true);
  AudioEngineTesting::open_recording(engine);
  fs::path path = *engine.wav_path();

  // A file size limit makes writes fail part-way, as a full disk does.
  signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored because by default it ends the process; now the write fails with an error
  // instead. Lowering just the soft limit lets the test raise it again afterwards.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Room for 29 whole blocks, 29696 bytes, and part of the next, so the limit falls inside a
  // block.
  small.rlim_cur = 44 + 30000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<float> block(1024, 0.25f);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 200; ++i) AudioEngineTesting::on_block(engine, block.data(), block.size());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(engine.recording_held());

  // Full: one line, and the file is valid up to its last whole write.
  EXPECT_EQ(out.find("[audio] could not write the recording: "), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  auto w = read_wav(path);
  EXPECT_GT(w.data_size, 0u);
  EXPECT_EQ(w.file_size, 44u + w.data_size);  // declared == on disk, whole samples
  EXPECT_EQ(not_equal(w.samples, 0, w.samples.size(), 8191), 0u);
  const std::size_t kept = w.samples.size();
  // 204800 / 8820 is 23 in whole numbers, so 4.6 s: time goes on although the file has stopped
  // growing.
  EXPECT_EQ(engine.duration_seconds(), static_cast<double>(200 * 1024 / 8820) * 0.2);

  // Space is back: writing resumes within a second of audio, at its place in
  // time; what could not be written reads as silence.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 200; ++i) AudioEngineTesting::on_block(engine, block.data(), block.size());
  AudioEngineTesting::finish_recording(engine);
  out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(engine.recording_held());
  EXPECT_EQ(out.find("[audio] recording resumed; the "), 0u) << out;
  EXPECT_NE(out.find(" s that could not be written play as silence\n"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

  w = read_wav(path);
  EXPECT_EQ(w.data_size, 400u * 1024);  // as long as the audio the waveform shows
  EXPECT_EQ(w.file_size, 44u + w.data_size);
  // Recorded sound is 8191 here, so the first value other than 0 after the kept samples marks
  // where writing resumed.
  std::size_t resumed = kept;
  while (resumed < w.samples.size() && w.samples[resumed] == 0) ++resumed;
  // 44 blocks are 45056 input samples, just over a second at 44100 Hz, which bounds the wait after
  // space returns.
  EXPECT_LE(resumed, (200u + 44) * 512);
  EXPECT_EQ(resumed % 512, 0u);  // on a block boundary
  EXPECT_EQ(not_equal(w.samples, resumed, w.samples.size(), 8191), 0u);
  // One second in the file is 22050 samples of 2 bytes, 44100 bytes. The 409600 bytes last about
  // 9.29 s, while 46 whole waveform values show 9.2 s; the value still being filled explains the
  // difference.
  const double recorded = w.data_size / 44100.0, shown = engine.duration_seconds();
  EXPECT_GE(recorded, shown);
  EXPECT_LT(recorded, shown + 0.2);
}

TEST(Wav, HeldWritingKeepsTimeAndResumesWithSilence) {
  TempDir t;
  RunFolders runs(t.path);
  AudioEngine engine(runs, true);
  AudioEngineTesting::open_recording(engine);
  std::vector<float> block(1024, 0.5f);
  for (int i = 0; i < 10; ++i) AudioEngineTesting::on_block(engine, block.data(), block.size());
  engine.hold_recording();
  EXPECT_TRUE(engine.recording_held());
  auto w = read_wav(*engine.wav_path());
  // Ten blocks are far from the 87th, so the hold itself must bring the header up to date.
  EXPECT_EQ(w.data_size, 10u * 1024);  // everything before the hold is declared
  for (int i = 0; i < 30; ++i) AudioEngineTesting::on_block(engine, block.data(), block.size());
  // The file does not grow during the hold. The 30 missed blocks are filled in as silence after
  // resuming, as samples 5120 to 20479.
  EXPECT_EQ(read_wav(*engine.wav_path()).file_size, 44u + 10 * 1024);  // nothing written
  engine.resume_recording();
  EXPECT_FALSE(engine.recording_held());
  for (int i = 0; i < 10; ++i) AudioEngineTesting::on_block(engine, block.data(), block.size());
  AudioEngineTesting::finish_recording(engine);

  w = read_wav(*engine.wav_path());
  EXPECT_EQ(w.data_size, 50u * 1024);
  EXPECT_EQ(w.file_size, 44u + 50 * 1024);
  EXPECT_EQ(not_equal(w.samples, 0, 10 * 512, 16383), 0u);
  EXPECT_EQ(not_equal(w.samples, 10 * 512, 40 * 512, 0), 0u);
  EXPECT_EQ(not_equal(w.samples, 40 * 512, 50 * 512, 16383), 0u);
}

TEST(Wav, OversizeRecordingGoesOnInANewFile) {
  TempDir t;
  RunFolders runs(t.path);
  // A small limit stands for the 4 GiB of the size fields.
  AudioEngine engine(runs, true, 10 * 1024);
  AudioEngineTesting::open_recording(engine);
  std::vector<float> block(1024, 0.5f);
  testing::internal::CaptureStdout();
  // The limit counts data bytes: ten blocks fill a file exactly and the eleventh opens the next
  // one, so 25 blocks split into 10, 10 and 5.
  for (int i = 0; i < 25; ++i) AudioEngineTesting::on_block(engine, block.data(), block.size());
  AudioEngineTesting::finish_recording(engine);
  std::string out = testing::internal::GetCapturedStdout();
  fs::path dir = runs.run_dir();
  auto a = read_wav(dir / "audio.wav"), b = read_wav(dir / "audio-2.wav"),
       c = read_wav(dir / "audio-3.wav");
  EXPECT_EQ(a.data_size, 10u * 1024);
  EXPECT_EQ(a.file_size, 44u + 10 * 1024);
  EXPECT_EQ(b.data_size, 10u * 1024);
  EXPECT_EQ(c.data_size, 5u * 1024);
  EXPECT_EQ(c.file_size, 44u + 5 * 1024);
  EXPECT_EQ(engine.wav_path(), dir / "audio-3.wav");
  EXPECT_NE(out.find("[audio] recording -> " + (dir / "audio-2.wav").string()), std::string::npos);
  // Each part is named with where it begins in the session's audio.
  auto parts = engine.recording_parts();
  ASSERT_EQ(parts.size(), 3u);
  // Ten blocks of 1024 input samples at 44100 Hz last about 0.232 s, so the parts begin at 0,
  // 0.232 and 0.464 s.
  const double per_part = 10.0 * 1024 / 44100;
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(parts[k].path, dir / (k ? "audio-" + std::to_string(k + 1) + ".wav" : "audio.wav"));
    EXPECT_DOUBLE_EQ(parts[k].start, static_cast<double>(k) * per_part);
  }
  EXPECT_FALSE(engine.is_being_written(dir / "audio-3.wav"));  // finished
}
