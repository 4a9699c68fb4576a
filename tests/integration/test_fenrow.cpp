// The real fenrow, started as a child process with a real microphone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "child.h"
#include "fenrow_env.h"
#include "fifo_mic.h"
#include "http_client.h"
#include "temp_dir.h"
#include "wav_reader.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the fenrow executable as a child process against throwaway folders and checks it from
// outside: exit status, log text, HTTP replies and the WAV left on disk. Each test builds a
// fixture holding a temporary folder, a port and an environment, changes the environment first,
// and only then starts the child, which receives it at launch. Recording tests feed a known signal
// through a fake microphone and wait for a log line before they act, so signals land at a chosen
// stage. Run folders are read after the child has ended, when its files no longer change.
struct Fenrow {
  TempDir t;
  int port = free_port();
  std::map<std::string, std::string> env;

  // Members initialise in declaration order, so the folder and the port exist before the
  // environment is built from them.
  Fenrow() { env = fenrow_env(t.path, port); }

  std::unique_ptr<Child> start() {
    return std::make_unique<Child>(std::vector<std::string>{FENROW_PATH}, env,
                                   t.path / "fenrow.log");
  }

  std::vector<fs::path> runs() const {
    std::vector<fs::path> out;
    // A missing archive gives an empty list, which lets tests assert that no run was created.
    if (fs::exists(t.path / "archive"))
      for (auto& e : fs::directory_iterator(t.path / "archive")) out.push_back(e.path());
    // Directory iteration has no defined order; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Where in the LFSR sequence the recording starts: the offset whose
// decimated samples match the first recorded ones.
long find_offset(const std::vector<int16_t>& rec, size_t from, const std::vector<int16_t>& pcm) {
  const size_t p = pcm.size();
  for (size_t k = 0; k < p; ++k) {
    bool ok = true;
    // The stride of 2 mirrors recording at half the feed rate, and the modulo wraps because the
    // signal repeats. With k = 10, recorded samples 0, 1, 2 are compared with pcm 10, 12, 14. The
    // caller must guarantee 64 samples from `from` on, as nothing here checks the bounds.
    for (size_t j = 0; j < 64 && ok; ++j) ok = rec[from + j] == pcm[(k + 2 * j) % p];
    if (ok) return static_cast<long>(k);
  }
  return -1;
}

}  // namespace

TEST(Fenrow, BadEnvironmentValuesStopBeforeListening) {
  struct Case {
    const char* var;
    const char* value;
  };
  // Covers text, zero, a value above the 16-bit port limit of 65535, a fraction, a negative,
  // non-finite values, and 1e-300, which is positive and finite yet must still be refused.
  const Case cases[] = {{"FENROW_PORT", "http"}, {"FENROW_PORT", "0"},  {"FENROW_PORT", "70000"},
                        {"FENROW_PORT", "80.0"}, {"FENROW_FPS", "0"},   {"FENROW_FPS", "-2"},
                        {"FENROW_FPS", "inf"},   {"FENROW_FPS", "nan"}, {"FENROW_FPS", "quick"},
                        {"FENROW_FPS", "1e-300"}};
  for (const auto& c : cases) {
    Fenrow f;
    f.env[c.var] = c.value;
    auto child = f.start();
    auto status = child->wait(10s);
    ASSERT_TRUE(status) << c.var << "=" << c.value;
    EXPECT_EQ(*status, 2);
    std::string out = child->output();
    EXPECT_NE(out.find(c.var), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("\"") + c.value + "\""), std::string::npos) << out;
    // One newline means the complaint is a single line, with no other log output around it.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_TRUE(f.runs().empty());
  }
}

TEST(Fenrow, RecordsTheMicrophoneExactlyAndFinishesOnSigterm) {
  Fenrow f;
  // Kept in a variable because the recording is compared with the same samples at the end.
  auto signal = lfsr_signal(0.5f);
  FifoMicrophone mic(f.t.path, signal);
  f.env["ALSA_CONFIG_PATH"] = mic.alsa_config().string();
  auto child = f.start();
  ASSERT_TRUE(child->wait_for_output("[capture] started", 20s)) << child->output();
  std::string out = child->output();
  EXPECT_NE(
      out.find("[fenrow] Barkline \xE2\x80\x94 http://127.0.0.1:" + std::to_string(f.port) + "/"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("[audio] input: default (recording=on)"), std::string::npos) << out;

  // Long enough for the later lower bounds of 3 s on both the reported duration and the recorded
  // samples.
  std::this_thread::sleep_for(4s);
  // The history follows the signal: every block of it has an RMS of 0.5, so
  // every value after the device's first (partly silent) moments is 0.5.
  ASSERT_TRUE(wait_for_port(f.port, 10s));
  RawClient api(f.port);
  auto levels = nlohmann::json::parse(api.get("/api/levels").body);
  EXPECT_EQ(levels["level"], 0.5);
  EXPECT_GT(levels["duration"].get<double>(), 3.0);
  auto wave = levels["waveform"].get<std::vector<double>>();
  ASSERT_GT(wave.size(), 15u);
  // Counts the warm-up values, each of which must lie below 0.5. With 20 values and a lead of 2,
  // the remaining 18 must all equal 0.5, so a dip later in the history fails the count.
  size_t lead = 0;
  while (lead < wave.size() && wave[lead] != 0.5) EXPECT_LT(wave[lead++], 0.5);
  EXPECT_LE(lead, 2u);
  EXPECT_EQ(std::count(wave.begin(), wave.end(), 0.5), static_cast<long>(wave.size() - lead));

  child->signal(SIGTERM);
  auto status = child->wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(child->output().find("[capture] stopped"), std::string::npos);

  auto runs = f.runs();
  ASSERT_EQ(runs.size(), 1u);
  auto w = read_wav(runs[0] / "audio.wav");
  EXPECT_EQ(w.rate, 22050u);
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.bits, 16);
  EXPECT_EQ(w.file_size, 44u + w.data_size);  // exact sizes after an orderly stop
  EXPECT_EQ(w.data_size % 1024, 0u);          // whole blocks
  ASSERT_GT(w.samples.size(), 22050u * 3);    // more than 3 s of audio

  // Every second fed sample, converted, in order: ±0.5 gives ±16383.
  std::vector<int16_t> pcm;
  // Full scale is 32767, so 0.5 gives 16383.5, which is cut to 16383. The sign alone picks the
  // value because the signal has only two levels.
  for (float s : signal) pcm.push_back(s > 0 ? 16383 : -16383);
  size_t first = 0;
  while (first < w.samples.size() && w.samples[first] == 0) ++first;  // device warm-up
  // Protects find_offset, which reads 64 samples from this position unchecked.
  ASSERT_LT(first + 64, w.samples.size());
  long k = find_offset(w.samples, first, pcm);
  ASSERT_GE(k, 0) << "the recording does not follow the fed signal";
  size_t mismatches = 0;
  // The offset was matched on 64 samples only; this carries the same stride to the end of the
  // recording, so one dropped or repeated block shows up as mismatches.
  for (size_t j = first; j < w.samples.size(); ++j)
    mismatches += w.samples[j] != pcm[(static_cast<size_t>(k) + 2 * (j - first)) % pcm.size()];
  EXPECT_EQ(mismatches, 0u);
}

// SIGKILL cannot be caught, so the file stays as the last header refresh and the last sample write
// left it. The header may therefore claim less audio than the file holds, but must not claim more.
TEST(Fenrow, SigkillLeavesAValidWavThatLagsByAtMostOneRefresh) {
  Fenrow f;
  FifoMicrophone mic(f.t.path, lfsr_signal(0.25f));
  f.env["ALSA_CONFIG_PATH"] = mic.alsa_config().string();
  auto child = f.start();
  ASSERT_TRUE(child->wait_for_output("[capture] started", 20s)) << child->output();
  std::this_thread::sleep_for(5500ms);
  child->signal(SIGKILL);
  ASSERT_TRUE(child->wait(10s));

  auto runs = f.runs();
  ASSERT_EQ(runs.size(), 1u);
  auto w = read_wav(runs[0] / "audio.wav");
  uint64_t on_disk = w.file_size - 44;
  // 89088 bytes are 87 blocks of 1024, or 44544 samples: about 2.02 s at 22050 Hz.
  EXPECT_GE(w.data_size, 89088u);  // at least two refreshes happened in 5 s
  // The RIFF size leaves out its own first 8 bytes, so a 44-byte header contributes 36.
  EXPECT_EQ(w.riff_size, 36 + w.data_size);
  // Also keeps the unsigned subtraction below from wrapping.
  EXPECT_LE(w.data_size, on_disk);
  EXPECT_LE(on_disk - w.data_size, 89088u);
}

TEST(Fenrow, PortInUseFailsBeforeCaptureStarts) {
  Fenrow f;
  boost::asio::io_context ioc;
  // Constructing the acceptor binds and listens at once, and it stays in scope until the child has
  // exited, so the port is held throughout.
  boost::asio::ip::tcp::acceptor taken(
      ioc, {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(f.port)});
  auto child = f.start();
  auto status = child->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  std::string out = child->output();
  EXPECT_NE(out.find("could not listen"), std::string::npos) << out;
  // No banner claims an address that never served.
  EXPECT_EQ(out.find("[fenrow]"), std::string::npos) << out;
  // Nothing was touched: no capture, no devices, no run folder.
  EXPECT_EQ(out.find("[capture]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[audio]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[tunnel]"), std::string::npos) << out;
  EXPECT_TRUE(f.runs().empty());
}

TEST(Fenrow, SigtermWhileCaptureStartsEndsInOrder) {
  Fenrow f;
  FifoMicrophone mic(f.t.path, lfsr_signal(0.25f));
  f.env["ALSA_CONFIG_PATH"] = mic.alsa_config().string();
  auto child = f.start();
  // The recording opens inside the start-up hook, before the stream starts.
  ASSERT_TRUE(child->wait_for_output("[audio] recording -> ", 20s)) << child->output();
  // Sent on the recording line rather than on the started line, so the stop request arrives while
  // start-up may still be under way.
  child->signal(SIGTERM);
  auto status = child->wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << child->output();
  EXPECT_NE(child->output().find("[capture] stopped"), std::string::npos) << child->output();
  auto runs = f.runs();
  ASSERT_EQ(runs.size(), 1u);
  auto w = read_wav(runs[0] / "audio.wav");
  EXPECT_EQ(w.file_size, 44u + w.data_size);  // finished with exact sizes
}

TEST(Fenrow, RunFolderFailureLeavesCaptureOff) {
  Fenrow f;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // child starts. A regular file in the folder's place makes creating a run folder fail even for
  // root.
  std::ofstream(f.t.path / "archive-file") << "not a folder";
  f.env["FENROW_ARCHIVE"] = (f.t.path / "archive-file").string();
  auto child = f.start();
  ASSERT_TRUE(child->wait_for_output("[capture] start failed: ", 20s)) << child->output();
  // The server still answers; capture is off, so shutting down stops nothing.
  ASSERT_TRUE(wait_for_port(f.port, 10s));
  RawClient c(f.port);
  // A 404 is enough to prove that the HTTP server handles requests.
  EXPECT_EQ(c.get("/no-such-page").status, 404);
  child->signal(SIGTERM);
  ASSERT_EQ(child->wait(15s), 0);
  std::string out = child->output();
  EXPECT_EQ(out.find("[capture] started"), std::string::npos) << out;
  EXPECT_EQ(out.find("[capture] stopped"), std::string::npos) << out;
}

TEST(Fenrow, OpensTheBrowserOnlyWhenAskedExactly) {
  struct Case {
    const char* value;  // nullptr: unset
    bool opens;
  };
  // Only unset and exactly "1" open the browser; "true" and "yes" count as no.
  const Case cases[] = {
      {nullptr, true}, {"1", true}, {"0", false}, {"true", false}, {"yes", false}};
  for (const auto& c : cases) {
    Fenrow f;
    // xdg-open stands in for the desktop's browser launcher: it records its
    // arguments and fails, which fenrow must ignore without a log line.
    fs::create_directories(f.t.path / "bin");
    std::ofstream(f.t.path / "bin/xdg-open")
        << "#!/bin/sh\necho \"$@\" > \"" << (f.t.path / "opened").string() << "\"\nexit 3\n";
    fs::permissions(f.t.path / "bin/xdg-open", fs::perms::owner_all);
    // The stub's folder goes first so that it is found before any real xdg-open.
    f.env["PATH"] = (f.t.path / "bin").string() + ":" + std::getenv("PATH");
    // A marker stands for unset, since an empty string would still be a set variable. The escape
    // ends after 01 because "u" is not a hex digit.
    f.env["FENROW_OPEN_BROWSER"] = c.value ? c.value : "\x01unset";
    auto child = f.start();
    ASSERT_TRUE(child->wait_for_output("[capture] started", 20s)) << child->output();
    ASSERT_TRUE(wait_for_port(f.port, 10s));  // serving means the start-up hook is done
    RawClient probe(f.port);
    EXPECT_EQ(probe.get("/x").status, 404);
    // Waits up to 100 × 20 ms = 2 s for the stub to run; cases that must not open skip the wait.
    for (int i = 0; i < 100 && c.opens && !fs::exists(f.t.path / "opened"); ++i)
      std::this_thread::sleep_for(20ms);
    child->signal(SIGTERM);
    ASSERT_EQ(child->wait(15s), 0);
    if (c.opens) {
      std::ifstream in(f.t.path / "opened");
      std::string url;
      std::getline(in, url);
      EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(f.port) + "/");
    } else {
      EXPECT_FALSE(fs::exists(f.t.path / "opened")) << (c.value ? c.value : "unset");
    }
    std::string out = child->output();
    EXPECT_EQ(out.find("xdg-open"), std::string::npos) << out;
  }
}
