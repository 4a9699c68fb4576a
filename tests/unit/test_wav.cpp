/*
 * Drives the recorder without a sound device: made-up float blocks go straight into on_block, and
 * the resulting WAV files are read back from disk with read_wav. A recording runs open_recording,
 * then on_block, then finish_recording, inside a temporary folder that RunFolders lays out. The
 * expected sizes rest on one conversion: a block of 1024 input samples becomes 512 samples of 16
 * bits, which is 1024 bytes of audio. Further tests make the file impossible to create, cut writes
 * short, and force the recording into new files.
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
#include "core/paths.h"
#include "temp_dir.h"
#include "wav_reader.h"

using namespace barkline;
namespace fs = std::filesystem;

TEST(Wav, HeaderBytes) {
  auto h = wav_header(0, 22050);
  // Little-endian fields for an empty recording: 36 counts the header bytes after the first 8,
  // 0x22 0x56 is 22050, and 0x44 0xAC is 44100, the bytes per second at 2 bytes a sample.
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
  engine.open_recording();
  ASSERT_TRUE(engine.wav_path());
  fs::path path = *engine.wav_path();
  EXPECT_EQ(path, runs.run_dir() / "audio.wav");

  // The header is on disk before the first block arrives, and its sizes describe an empty
  // recording.
  auto header = read_wav(path);
  EXPECT_EQ(header.riff_size, 36u);
  EXPECT_EQ(header.data_size, 0u);

  std::vector<float> block(1024, 0.25f);
  for (int i = 0; i < 86; ++i) engine.on_block(block.data(), block.size());
  header = read_wav(path);
  EXPECT_EQ(header.data_size, 0u);  // no rewrite yet
  EXPECT_LE(header.file_size, 44u + 86 * 1024);

  engine.on_block(block.data(), block.size());  // the 87th
  header = read_wav(path);
  // 87 blocks of 1024 bytes make 89088; the RIFF size adds 36 header bytes to give 89124.
  EXPECT_EQ(header.data_size, 89088u);
  EXPECT_EQ(header.riff_size, 89124u);
  EXPECT_EQ(header.file_size, 44u + 89088u);  // every byte declared is on disk

  for (int i = 0; i < 86; ++i) engine.on_block(block.data(), block.size());
  EXPECT_EQ(read_wav(path).data_size, 89088u);  // the counter restarted at 0
  engine.on_block(block.data(), block.size());
  EXPECT_EQ(read_wav(path).data_size, 2u * 89088u);

  // One block past the second rewrite, so the header is right only if finish_recording updates it:
  // 87 + 87 + 1 = 175 blocks.
  engine.on_block(block.data(), block.size());
  engine.finish_recording();
  header = read_wav(path);
  const uint32_t n = 175;
  EXPECT_EQ(header.data_size, n * 1024);
  EXPECT_EQ(header.riff_size, 36 + n * 1024);
  EXPECT_EQ(header.file_size, 44 + n * 1024);
  ASSERT_EQ(header.samples.size(), n * 512);
  // 0.25 * 32767 is 8191.75, cut to 8191.
  for (auto s : header.samples) ASSERT_EQ(s, 8191);
  EXPECT_EQ(engine.wav_path(), path);  // kept after stop
}

TEST(Wav, StopRightAfterStartLeavesTheBareHeader) {
  TempDir t;
  RunFolders runs(t.path);
  AudioEngine engine(runs, true);
  engine.open_recording();
  engine.finish_recording();
  auto header = read_wav(*engine.wav_path());
  EXPECT_EQ(header.file_size, 44u);
  EXPECT_EQ(header.riff_size, 36u);
  EXPECT_EQ(header.data_size, 0u);
}

TEST(Wav, UncreatableFileLeavesMeteringAndNoPath) {
  TempDir t;
  RunFolders runs(t.path / "archive");
  fs::path dir = runs.run_dir();
  fs::create_directories(dir / "audio.wav");  // a folder where the file should go
  AudioEngine engine(runs, true);
  testing::internal::CaptureStdout();
  engine.open_recording();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[audio] could not record: ", 0), 0u) << out;
  EXPECT_FALSE(engine.wav_path());
  // Metering works without a file. Nine blocks hold 9216 samples, enough for one waveform point of
  // 8820 (0.2 s at 44100 Hz) but not for two.
  std::vector<float> block(1024, 0.5f);
  for (int i = 0; i < 9; ++i) engine.on_block(block.data(), block.size());
  EXPECT_EQ(engine.level(), 0.5);
  EXPECT_EQ(engine.waveform(), std::vector<double>{0.5});
}

TEST(Wav, FullDiskLogsOnceAndDeclaresOnlyWhatIsOnDisk) {
  TempDir t;
  RunFolders runs(t.path);
  AudioEngine engine(runs, true);
  engine.open_recording();
  fs::path path = *engine.wav_path();

  // A file size limit makes writes fail part-way, as a full disk does.
  signal(SIGXFSZ, SIG_IGN);
  // The limit holds for the whole process, so the old one is kept and put back before later tests
  // write files. With SIGXFSZ ignored, a write past the limit returns an error instead of ending
  // the process.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Room for the header, 29 whole blocks and 304 bytes more, so the limit cuts through a block.
  // Only the soft limit drops, which lets the process raise it again.
  small.rlim_cur = 44 + 30000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<float> block(1024, 0.25f);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 200; ++i) engine.on_block(block.data(), block.size());
  engine.finish_recording();
  std::string out = testing::internal::GetCapturedStdout();
  setrlimit(RLIMIT_FSIZE, &old);

  EXPECT_EQ(out.find("[audio] could not write the recording: "), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  auto w = read_wav(path);
  EXPECT_GT(w.data_size, 0u);
  EXPECT_EQ(w.file_size, 44u + w.data_size);  // declared == on disk, whole samples
  for (auto s : w.samples) ASSERT_EQ(s, 8191);
  // Duration follows the blocks received, not the bytes saved: 204800 / 8820 is 23 in whole
  // numbers, and 23 * 0.2 gives 4.6 s.
  EXPECT_EQ(engine.duration_seconds(), static_cast<double>(200 * 1024 / 8820) * 0.2);
}

TEST(Wav, OversizeRecordingGoesOnInANewFile) {
  TempDir t;
  RunFolders runs(t.path);
  // A small limit stands for the 4 GiB of the size fields.
  AudioEngine engine(runs, true, 10 * 1024);
  engine.open_recording();
  std::vector<float> block(1024, 0.5f);
  testing::internal::CaptureStdout();
  // 25 blocks with room for 10 in a file split into parts of 10, 10 and 5.
  for (int i = 0; i < 25; ++i) engine.on_block(block.data(), block.size());
  engine.finish_recording();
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
  // 10240 bytes at 44100 bytes a second last about 0.232 s, so the parts begin near 0, 0.232 and
  // 0.464 s.
  const double per_part = 10.0 * 1024 / 44100;
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(parts[k].path, dir / (k ? "audio-" + std::to_string(k + 1) + ".wav" : "audio.wav"));
    EXPECT_DOUBLE_EQ(parts[k].start, static_cast<double>(k) * per_part);
  }
  EXPECT_FALSE(engine.is_being_written(dir / "audio-3.wav"));  // finished
}
