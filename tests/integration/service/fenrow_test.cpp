// The real fenrow, started as a child process with a real microphone.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "child.h"
#include "eventually.h"
#include "fenrow_env.h"
#include "fifo_mic.h"
#include "http_client.h"
#include "temp_dir.h"
#include "wav_reader.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Fenrow {
  TempDir t;
  int port = free_port();
  std::map<std::string, std::string> env;

  Fenrow() { env = fenrow_env(t.path, port); }

  std::unique_ptr<Child> start() {
    return std::make_unique<Child>(std::vector<std::string>{FENROW_PATH}, env,
                                   t.path / "fenrow.log");
  }

  std::vector<fs::path> runs() const {
    std::vector<fs::path> out;
    if (fs::exists(t.path / "archive"))
      for (auto& e : fs::directory_iterator(t.path / "archive"))
        if (e.is_directory()) out.push_back(e.path());  // not the lock file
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
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_TRUE(f.runs().empty());
  }
}

TEST(Fenrow, RecordsTheMicrophoneExactlyAndFinishesOnSigterm) {
  Fenrow f;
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
  // PortAudio's probe of JACK (no JACK server here) leaves no trace: every
  // line up to the start is the service's own.
  for (const char* noise :
       {"Cannot connect to server", "jack server is not running", "JackShmReadWritePtr", "Jack"}) {
    EXPECT_EQ(out.find(noise), std::string::npos) << out;
  }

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
  for (float s : signal) pcm.push_back(s > 0 ? 16383 : -16383);
  size_t first = 0;
  while (first < w.samples.size() && w.samples[first] == 0) ++first;  // device warm-up
  ASSERT_LT(first + 64, w.samples.size());
  long k = find_offset(w.samples, first, pcm);
  ASSERT_GE(k, 0) << "the recording does not follow the fed signal";
  size_t mismatches = 0;
  for (size_t j = first; j < w.samples.size(); ++j)
    mismatches += w.samples[j] != pcm[(static_cast<size_t>(k) + 2 * (j - first)) % pcm.size()];
  EXPECT_EQ(mismatches, 0u);
}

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
  EXPECT_GE(w.data_size, 89088u);  // at least two refreshes happened in 5 s
  EXPECT_EQ(w.riff_size, 36 + w.data_size);
  EXPECT_LE(w.data_size, on_disk);
  EXPECT_LE(on_disk - w.data_size, 89088u);
}

TEST(Fenrow, PortInUseFailsBeforeCaptureStarts) {
  Fenrow f;
  boost::asio::io_context ioc;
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

TEST(Fenrow, ASecondServiceOnTheSameArchiveEndsWithoutTouchingIt) {
  Fenrow f;
  FifoMicrophone mic(f.t.path, lfsr_signal(0.25f));
  f.env["ALSA_CONFIG_PATH"] = mic.alsa_config().string();
  auto first = f.start();
  ASSERT_TRUE(first->wait_for_output("[capture] started", 20s)) << first->output();
  auto runs = f.runs();
  ASSERT_EQ(runs.size(), 1u);
  const fs::path wav = runs[0] / "audio.wav";
  ASSERT_TRUE(eventually([&] { return fs::file_size(wav) > 44; }, 10s));

  // The second one: another port and folders of its own, the same archive.
  const fs::path other = f.t.path / "other";
  fs::create_directories(other);
  auto env = fenrow_env(other, free_port());
  env["FENROW_ARCHIVE"] = f.env["FENROW_ARCHIVE"];
  Child second({FENROW_PATH}, env, other / "fenrow.log");
  auto status = second.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 3);
  const std::string out = second.output();
  EXPECT_EQ(out, "fenrow: the archive " + f.env["FENROW_ARCHIVE"] +
                     " is in use by another Barkline service (pid " + std::to_string(first->pid()) +
                     "); stop that one or give this one another FENROW_ARCHIVE\n");
  // It touched nothing: no folders of its own, no run, and the first one's
  // recording goes on in its file.
  EXPECT_FALSE(fs::exists(other / "data"));
  EXPECT_EQ(f.runs(), runs);
  const auto size = fs::file_size(wav);
  EXPECT_TRUE(eventually([&] { return fs::file_size(wav) > size; }, 10s));

  // The lock goes with its owner: the archive is free for the next one.
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(15s), 0);
  Child third({FENROW_PATH}, env, other / "fenrow-3.log");
  EXPECT_TRUE(third.wait_for_output("[capture] started", 20s)) << third.output();
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(15s), 0) << third.output();
}

TEST(Fenrow, AnUnreadableConfigIsLeftAloneAndNeverReplaced) {
  Fenrow f;
  const fs::path support = f.t.path / "data" / "Fenrow";
  fs::create_directories(support);
  const fs::path config = support / "config.json";
  const std::string text = "{\"label\": \"Den\", \"share_code\": \"K9-42\"}";
  std::ofstream(config) << text;
  // Two temporaries of saves cut short: one of a process that is gone, one
  // of a process that still runs (this one).
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const fs::path dead_tmp = support / ("config.json.tmp-" + std::to_string(gone));
  const fs::path live_tmp = support / ("config.json.tmp-" + std::to_string(::getpid()));
  std::ofstream(dead_tmp) << "{";
  std::ofstream(live_tmp) << "{";

  // Root reads a mode-000 file: the service runs as another user here.
  std::vector<std::string> argv{FENROW_PATH};
  if (::geteuid() == 0) {
    const char* user = "barkline-cfg-test";
    if (!getpwnam(user) && std::system((std::string("useradd --system --no-create-home "
                                                    "--shell /usr/sbin/nologin ") +
                                        user)
                                           .c_str()) != 0)
      GTEST_SKIP() << "cannot create a user to run the service as";
    const passwd* pw = getpwnam(user);
    ASSERT_NE(pw, nullptr);
    for (auto& e : fs::recursive_directory_iterator(f.t.path))
      ASSERT_EQ(::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0) << e.path();
    ASSERT_EQ(::chown(f.t.path.c_str(), pw->pw_uid, pw->pw_gid), 0);
    argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(pw->pw_uid),
            "--regid=" + std::to_string(pw->pw_gid), "--clear-groups", FENROW_PATH};
  }
  fs::permissions(config, fs::perms::none);

  Child child(argv, f.env, f.t.path / "fenrow.log");
  ASSERT_TRUE(child.wait_for_output("[capture] started", 20s)) << child.output();
  ASSERT_TRUE(wait_for_port(f.port, 10s));
  // Passed over as absent, with the reason.
  EXPECT_NE(child.output().find("[config] cannot read " + config.string() +
                                " (Permission denied); left as it is and passed over"),
            std::string::npos)
      << child.output();
  RawClient api(f.port);
  EXPECT_EQ(nlohmann::json::parse(api.get("/api/status").body)["label"], "Barkline");
  // A save (picking a camera) leaves it as it is.
  const std::string body = R"({"uid": "cam-1"})";
  api.send(
      "POST /api/camera HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(api.read().status, 200);
  EXPECT_TRUE(child.wait_for_output("[config] could not save camera_uid: cannot read " +
                                        config.string() + " (Permission denied); left as it is",
                                    10s))
      << child.output();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(15s), 0) << child.output();

  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(config);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  // Only the leftover of the process that is gone was removed; nothing was set aside.
  EXPECT_FALSE(fs::exists(dead_tmp));
  EXPECT_TRUE(fs::exists(live_tmp));
  for (auto& e : fs::directory_iterator(support))
    EXPECT_EQ(e.path().filename().string().find("corrupt"), std::string::npos) << e.path();
}

TEST(Fenrow, SigtermWhileCaptureStartsEndsInOrder) {
  Fenrow f;
  FifoMicrophone mic(f.t.path, lfsr_signal(0.25f));
  f.env["ALSA_CONFIG_PATH"] = mic.alsa_config().string();
  auto child = f.start();
  // The recording opens inside the start-up hook, before the stream starts.
  ASSERT_TRUE(child->wait_for_output("[audio] recording -> ", 20s)) << child->output();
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
  std::ofstream(f.t.path / "archive-file") << "not a folder";
  f.env["FENROW_ARCHIVE"] = (f.t.path / "archive-file").string();
  auto child = f.start();
  ASSERT_TRUE(child->wait_for_output("[capture] start failed: ", 20s)) << child->output();
  // The server still answers; capture is off, so shutting down stops nothing.
  ASSERT_TRUE(wait_for_port(f.port, 10s));
  RawClient c(f.port);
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
    f.env["PATH"] = (f.t.path / "bin").string() + ":" + std::getenv("PATH");
    f.env["FENROW_OPEN_BROWSER"] = c.value ? c.value : "\x01unset";
    auto child = f.start();
    ASSERT_TRUE(child->wait_for_output("[capture] started", 20s)) << child->output();
    ASSERT_TRUE(wait_for_port(f.port, 10s));  // serving means the start-up hook is done
    RawClient probe(f.port);
    EXPECT_EQ(probe.get("/x").status, 404);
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
