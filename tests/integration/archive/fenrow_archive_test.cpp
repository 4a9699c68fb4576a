// The archive with the real fenrow and the ALSA test microphone: a finished
// run is compressed and served from the past-run routes; a kill in the
// middle of a conversion and a restart leave exactly one whole recording;
// below the free-space floor the recording is held while metering goes on.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "api_client.h"
#include "archive/encode.h"
#include "audio/wav.h"
#include "child.h"
#include "eventually.h"
#include "fenrow_env.h"
#include "fifo_mic.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apitest::get;
using apitest::post;
using json = nlohmann::json;

// Quiet room sound with a loud bark-like burst in every two seconds.
std::vector<float> barks() {
  std::vector<float> s(44100 * 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    double t = static_cast<double>(i) / 44100;
    s[i] = static_cast<float>(0.01 * std::sin(i * 0.3) +
                              (t > 0.5 && t < 0.8 ? 0.6 * std::sin(2 * M_PI * 520 * t) : 0));
  }
  return s;
}

struct Fenrow {
  TempDir& t;
  int port = free_port();
  std::unique_ptr<FifoMicrophone> mic;
  std::unique_ptr<Child> child;
  std::map<std::string, std::string> env;

  Fenrow(TempDir& dir, bool with_mic, const std::string& config = "") : t(dir) {
    env = fenrow_env(t.path, port);
    if (with_mic) {
      mic = std::make_unique<FifoMicrophone>(t.path, barks());
      env["ALSA_CONFIG_PATH"] = mic->alsa_config().string();
    }
    if (!config.empty()) {
      std::ofstream(t.path / "config.json") << config;
      env["FENROW_CONFIG"] = (t.path / "config.json").string();
    }
    start();
  }
  void start() {
    child = std::make_unique<Child>(std::vector<std::string>{FENROW_PATH}, env,
                                    t.path / ("fenrow-" + std::to_string(++runs) + ".log"));
    if (!child->wait_for_output("[capture] started", 30s) || !wait_for_port(port, 10s))
      throw std::runtime_error("fenrow did not come up: " + child->output());
  }
  fs::path archive() const { return t.path / "archive"; }
  int runs = 0;
};

std::vector<std::string> files_of(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

double decoded(const fs::path& file) {
  std::string error;
  auto s = barkline::archive::decoded_seconds(file, error);
  EXPECT_TRUE(s) << error;
  return s.value_or(-1);
}

TEST(FenrowArchive, AFinishedRunIsCompressedAndServedFromItsOwnRoutes) {
  TempDir t;
  Fenrow f(t, true);
  ASSERT_TRUE(eventually(
      [&] { return json::parse(get(f.port, "/api/levels").body)["duration"] >= 3.0; }, 30s))
      << f.child->output();
  auto runs = json::parse(get(f.port, "/api/runs").body)["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["current"], true);
  const std::string name = runs[0]["name"];
  const fs::path run = f.archive() / name;
  // The run under way is never converted, and answers as the live routes do.
  EXPECT_TRUE(fs::exists(run / "audio.wav"));
  EXPECT_EQ(json::parse(get(f.port, "/api/runs/" + name + "/levels").body).size(),
            json::parse(get(f.port, "/api/levels").body).size());

  ASSERT_EQ(post(f.port, "/api/capture", R"({"action":"stop"})").status, 200u);
  const double duration = json::parse(get(f.port, "/api/levels").body)["duration"];
  ASSERT_TRUE(eventually(
      [&] {
        return files_of(run) == std::vector<std::string>{"audio.ogg", "peaks.bin", "photos"};
      },
      90s))
      << f.child->output();
  EXPECT_TRUE(
      f.child->wait_for_output("[archive] " + name + ": recording compressed to audio.ogg", 10s));

  auto listed = json::parse(get(f.port, "/api/runs").body)["runs"][0];
  EXPECT_EQ(listed["name"], name);
  EXPECT_EQ(listed["current"], false);
  EXPECT_EQ(listed["audio"], true);
  EXPECT_DOUBLE_EQ(listed["duration"].get<double>(), duration);
  auto levels = json::parse(get(f.port, "/api/runs/" + name + "/levels").body);
  EXPECT_DOUBLE_EQ(levels["duration"].get<double>(), duration);
  EXPECT_EQ(levels["waveform"].size(), static_cast<std::size_t>(std::lround(duration / 0.2)));
  // Every two seconds a bark: the finder sees them.
  auto events = json::parse(get(f.port, "/api/runs/" + name + "/events").body)["events"];
  EXPECT_GE(events.size(), 1u);

  auto audio = get(f.port, "/api/runs/" + name + "/audio");
  EXPECT_EQ(audio.status, 200u);
  EXPECT_EQ(audio.header("content-type"), "audio/ogg");
  EXPECT_EQ(audio.body.substr(0, 4), "OggS");
  EXPECT_EQ(audio.body.size(), fs::file_size(run / "audio.ogg"));
  // The recording's length survives: the WAV ran a block or two past the history.
  EXPECT_NEAR(decoded(run / "audio.ogg"), duration, 0.3);
}

TEST(FenrowArchive, KilledDuringAConversionThenRestartedEndsWithOneWholeRecording) {
  TempDir t;
  // A run left by an earlier process: three minutes of recording, unconverted.
  const fs::path run = t.path / "archive" / "2025-01-01_10-00-00";
  fs::create_directories(run / "photos");
  const std::size_t samples = 22050 * 180;
  {
    std::ofstream out(run / "audio.wav", std::ios::binary);
    auto h = barkline::wav_header(static_cast<std::uint32_t>(samples * 2), 22050);
    out.write(reinterpret_cast<const char*>(h.data()), h.size());
    auto sig = barks();
    for (std::size_t i = 0; i < samples; ++i) {
      auto v = static_cast<std::int16_t>(sig[(2 * i) % sig.size()] * 32767);
      out.write(reinterpret_cast<const char*>(&v), 2);
    }
  }

  Fenrow f(t, false);
  ASSERT_TRUE(eventually([&] { return fs::exists(run / "audio.ogg.part"); }, 60s))
      << f.child->output();
  f.child->signal(SIGKILL);
  ASSERT_TRUE(f.child->wait(10s));
  // Nothing was lost: the WAV is whole, and no recording claims to be done.
  EXPECT_EQ(fs::file_size(run / "audio.wav"), 44 + samples * 2);
  EXPECT_FALSE(fs::exists(run / "audio.ogg"));

  f.start();
  ASSERT_TRUE(eventually(
      [&] {
        return files_of(run) == std::vector<std::string>{"audio.ogg", "peaks.bin", "photos"};
      },
      180s))
      << f.child->output();
  EXPECT_NEAR(decoded(run / "audio.ogg"), 180.0, 0.1);
  auto levels = json::parse(get(f.port, "/api/runs/2025-01-01_10-00-00/levels").body);
  EXPECT_DOUBLE_EQ(levels["duration"].get<double>(), 180.0);
}

TEST(FenrowArchive, AHeaderOnlyWavIsKeptAndTheRunAfterItIsStillCompressed) {
  TempDir t;
  // A start with no microphone left only the header; a later run has sound.
  const fs::path empty = t.path / "archive" / "2025-01-01_10-00-00";
  const fs::path sound = t.path / "archive" / "2025-01-01_11-00-00";
  for (const auto& run : {empty, sound}) fs::create_directories(run / "photos");
  const std::size_t samples = 22050 * 3;
  for (const auto& [run, n] : {std::pair{empty, std::size_t{0}}, {sound, samples}}) {
    std::ofstream out(run / "audio.wav", std::ios::binary);
    auto h = barkline::wav_header(static_cast<std::uint32_t>(n * 2), 22050);
    out.write(reinterpret_cast<const char*>(h.data()), h.size());
    auto sig = barks();
    for (std::size_t i = 0; i < n; ++i) {
      auto v = static_cast<std::int16_t>(sig[(2 * i) % sig.size()] * 32767);
      out.write(reinterpret_cast<const char*>(&v), 2);
    }
  }

  // The worker takes the older one first; both are settled within a minute.
  Fenrow f(t, false);
  ASSERT_TRUE(eventually(
      [&] {
        return files_of(sound) == std::vector<std::string>{"audio.ogg", "peaks.bin", "photos"};
      },
      60s))
      << f.child->output();
  EXPECT_NEAR(decoded(sound / "audio.ogg"), 3.0, 0.1);
  // The header-only run stays as it is, listed with its WAV, never converted.
  EXPECT_EQ(fs::file_size(empty / "audio.wav"), 44u);
  EXPECT_FALSE(fs::exists(empty / "audio.ogg"));
  EXPECT_FALSE(fs::exists(empty / "audio.ogg.part"));
  EXPECT_EQ(f.child->output().find("could not convert"), std::string::npos) << f.child->output();
  auto runs = json::parse(get(f.port, "/api/runs").body)["runs"];
  auto listed = std::find_if(runs.begin(), runs.end(),
                             [](const json& r) { return r["name"] == "2025-01-01_10-00-00"; });
  ASSERT_NE(listed, runs.end()) << runs.dump();
  EXPECT_EQ((*listed)["duration"], 0.0);
}

TEST(FenrowArchive, BelowTheFloorTheRecordingIsHeldAndTheStatusSaysSo) {
  TempDir t;
  Fenrow f(t, true, R"({"min_free_gb": 100000000})");
  ASSERT_TRUE(eventually(
      [&] { return json::parse(get(f.port, "/api/levels").body)["duration"] >= 2.0; }, 30s))
      << f.child->output();
  auto status = json::parse(get(f.port, "/api/status").body);
  EXPECT_EQ(status["recordingPaused"], "Less than 100000000 GB free \xE2\x80\x94 recording paused");
  EXPECT_NE(f.child->output().find("[archive] less than 100000000 GB free: recording paused"),
            std::string::npos);
  auto runs = json::parse(get(f.port, "/api/runs").body)["runs"];
  ASSERT_EQ(runs.size(), 1u);
  // Metering went on; nothing was written past the header.
  EXPECT_EQ(fs::file_size(f.archive() / runs[0]["name"].get<std::string>() / "audio.wav"), 44u);
}

}  // namespace
