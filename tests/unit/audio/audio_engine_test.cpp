#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "audio/audio_engine.h"
#include "audio/audio_engine_testing.h"
#include "core/paths.h"
#include "core/run_layout.h"
#include "temp_dir.h"
#include "wav_reader.h"

using namespace barkline;
using namespace barkline::audio;
namespace fs = std::filesystem;

namespace {

// An ALSA configuration whose only PCM names a sound card that does not exist: PortAudio then
// has no default input device, as on a machine without a microphone.
struct NoAudioDevices {
  explicit NoAudioDevices(const fs::path& dir) {
    std::ofstream(dir / "asound.conf") << "pcm.!default { type hw card 99 }\n";
    setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
  }
  ~NoAudioDevices() { unsetenv("ALSA_CONFIG_PATH"); }
};

}  // namespace

// With an ALSA configuration that defines no device, PortAudio has no
// default input: the engine must name it "default", log, and try again later.
TEST(AudioEngine, NoInputDevice) {
  TempDir t;
  NoAudioDevices none(t.path);
  RunFolders runs(t.path / "archive");
  AudioEngine engine(runs, true);
  EXPECT_EQ(engine.device_name(), "\xE2\x80\x94");
  engine.stop();  // stop before any start does nothing

  testing::internal::CaptureStdout();
  engine.start();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[audio] could not open input: "), std::string::npos) << out;
  EXPECT_EQ(engine.device_name(), "default");
  EXPECT_FALSE(engine.running());
  // The reason stays for the status; a stopped engine is not "silent".
  EXPECT_NE(out.find("[audio] " + engine.start_error() + "\n"), std::string::npos) << out;
  EXPECT_EQ(engine.start_error().rfind("could not open input: ", 0), 0u);
  EXPECT_EQ(engine.seconds_without_sound(), 0.0);
  EXPECT_EQ(engine.level(), 0.0);
  EXPECT_TRUE(engine.waveform().empty());
  EXPECT_EQ(engine.duration_seconds(), 0.0);

  engine.stop();
  engine.stop();
  // The file holds the header only, finished with sizes 36 and 0.
  auto w = read_wav(*engine.wav_path());
  EXPECT_EQ(w.file_size, 44u);
  EXPECT_EQ(w.riff_size, 36u);

  testing::internal::CaptureStdout();
  runs.new_run();
  engine.start();  // tries again
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[audio] could not open input: "), std::string::npos) << out;
  engine.stop();
}

TEST(AudioEngine, StopKeepsValuesAndStartResetsThem) {
  TempDir t;
  NoAudioDevices none(t.path);
  RunFolders runs(t.path / "archive");
  AudioEngine engine(runs, false);
  testing::internal::CaptureStdout();
  engine.start();
  std::vector<float> block(1024, 0.5f);
  for (int i = 0; i < 27; ++i) AudioEngineTesting::on_block(engine, block.data(), block.size());
  engine.stop();
  EXPECT_EQ(engine.duration_seconds(), 3 * 0.2);
  EXPECT_EQ(engine.duration_seconds(), 0.6000000000000001);
  EXPECT_EQ(engine.level(), 0.5);
  EXPECT_FALSE(engine.wav_path());  // recording off: never a file
  engine.start();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(engine.level(), 0.0);
  EXPECT_TRUE(engine.waveform().empty());
  EXPECT_FALSE(engine.wav_path());
  EXPECT_TRUE(fs::is_empty(runs.run_dir()) || !fs::exists(runs.run_dir() / "audio.wav"));
  engine.stop();
}
