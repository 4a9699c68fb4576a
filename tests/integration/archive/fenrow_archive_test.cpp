// The archive with the real fenrow and the ALSA test microphone: a finished
// run is compressed and served from the past-run routes; a kill in the
// middle of a conversion and a restart leave exactly one whole recording;
// below the free-space floor the recording is held while metering goes on;
// a part roll-over on a full disk waits for space, and past runs place every
// sample at its live time.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "api_client.h"
#include "archive/encode.h"
#include "archive/runs.h"
#include "audio/wav.h"
#include "child.h"
#include "eventually.h"
#include "fenrow_env.h"
#include "fifo_mic.h"
#include "temp_dir.h"
#include "wav_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http_test::get;
using http_test::post;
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

  Fenrow(TempDir& dir, bool with_mic, const std::string& config = "",
         const std::vector<float>& signal = barks(),
         const std::map<std::string, std::string>& extra = {})
      : t(dir) {
    env = fenrow_env(t.path, port);
    if (with_mic) {
      mic = std::make_unique<FifoMicrophone>(t.path, signal);
      env["ALSA_CONFIG_PATH"] = mic->alsa_config().string();
    }
    for (auto& [k, v] : extra) env[k] = v;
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

// A small file system of the test's own at `point`: a tmpfs in a mount
// namespace of this process (so nothing outlives it). `ok` is false where
// the machine allows none.
struct PrivateTmpfs {
  fs::path point;
  bool ok = false;
  PrivateTmpfs(const fs::path& p, const char* options) : point(p) {
    fs::create_directories(p);
    ok = ::unshare(CLONE_NEWNS) == 0 &&
         ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", p.c_str(), "tmpfs", 0, options) == 0;
  }
  ~PrivateTmpfs() {
    if (ok) ::umount2(point.c_str(), MNT_DETACH);
  }
};

// Fills the file system that holds `file` to its last page.
void fill(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  static const std::vector<char> chunk(64 * 1024, 'x');
  std::size_t size = chunk.size();
  while (fd >= 0 && size > 0) {
    if (::write(fd, chunk.data(), size) <= 0) size /= 2;
  }
  ::close(fd);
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
  auto live_levels = json::parse(get(f.port, "/api/runs/" + name + "/levels").body);
  EXPECT_EQ(live_levels.size(), json::parse(get(f.port, "/api/levels").body).size());
  EXPECT_TRUE(live_levels.contains("startedAt")) << live_levels;  // a past run's have none
  EXPECT_TRUE(json::parse(get(f.port, "/api/runs/" + name + "/events").body).contains("events"));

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
    auto h = barkline::audio::wav_header(static_cast<std::uint32_t>(samples * 2), 22050);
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
    auto h = barkline::audio::wav_header(static_cast<std::uint32_t>(n * 2), 22050);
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

namespace {

// A past run's WAV parts laid end to end as the past-run routes place them
// (each at the sum of the earlier parts' sizes), checked against the fed
// signal: every sample that is not silence must be the one the microphone
// gave at that moment.
struct Placement {
  std::vector<std::int16_t> timeline;
  std::vector<double> starts;  // seconds
  std::size_t first = 0, silent = 0, mismatches = 0;
  long offset = -1;
};

Placement place(const fs::path& run, const std::vector<std::string>& parts,
                const std::vector<float>& signal) {
  Placement out;
  for (const auto& name : parts) {
    auto w = read_wav(run / name);
    EXPECT_EQ(w.file_size, 44u + w.data_size) << name << ": the size is not all declared";
    out.starts.push_back(static_cast<double>(out.timeline.size()) / 22050.0);
    out.timeline.insert(out.timeline.end(), w.samples.begin(), w.samples.end());
  }
  std::vector<std::int16_t> pcm;
  for (float v : signal) pcm.push_back(static_cast<std::int16_t>(v * 32767.0f));
  const auto& rec = out.timeline;
  while (out.first < rec.size() && rec[out.first] == 0) ++out.first;  // device warm-up
  if (out.first + 64 >= rec.size()) return out;
  const std::size_t p = pcm.size();
  for (std::size_t k = 0; k < p && out.offset < 0; ++k) {
    bool ok = true;
    for (std::size_t j = 0; j < 64 && ok; ++j) ok = rec[out.first + j] == pcm[(k + 2 * j) % p];
    if (ok) out.offset = static_cast<long>(k);
  }
  if (out.offset < 0) return out;
  for (std::size_t j = out.first; j < rec.size(); ++j) {
    if (rec[j] == 0) {
      ++out.silent;
      continue;
    }
    out.mismatches +=
        rec[j] != pcm[(static_cast<std::size_t>(out.offset) + 2 * (j - out.first)) % p];
  }
  return out;
}

TEST(FenrowArchive, ARollOverOnAFullDiskWaitsForSpaceAndEverySampleKeepsItsTime) {
  TempDir t;
  PrivateTmpfs disk(t.path / "archive", "size=4m");
  if (!disk.ok) GTEST_SKIP() << "no mount namespace of our own here: " << std::strerror(errno);
  const auto signal = lfsr_signal(0.25f);
  // Parts of about 4 s; no free-space floor, which would hold off the writes.
  Fenrow f(t, true, R"({"min_free_gb": 0})", signal,
           {{"FENROW_WAV_PART_BYTES", std::to_string(44100 * 4)}});
  auto status = [&] { return json::parse(get(f.port, "/api/status").body); };
  auto duration = [&] {
    return json::parse(get(f.port, "/api/levels").body)["duration"].get<double>();
  };
  ASSERT_TRUE(eventually([&] { return duration() >= 1.0; }, 30s)) << f.child->output();
  const std::string name = json::parse(get(f.port, "/api/runs").body)["runs"][0]["name"];
  const fs::path run = f.archive() / name;

  // Full from the first part's second second until after its end.
  fill(f.archive() / "filler");
  ASSERT_TRUE(f.child->wait_for_output("[audio] could not write the recording: ", 10s))
      << f.child->output();
  ASSERT_TRUE(eventually([&] { return duration() >= 6.0; }, 30s));
  EXPECT_EQ(
      status()["recordingPaused"],
      "Could not write the recording (No space left on device) \xE2\x80\x94 recording paused");
  // The roll-over failed and left nothing behind that would count as a part.
  EXPECT_EQ(files_of(run), (std::vector<std::string>{"audio.wav", "photos"}));
  EXPECT_EQ(status()["parts"].size(), 1u);

  // Space again: the next part appears within a second or so, held time
  // leading it as silence.
  fs::remove(f.archive() / "filler");
  ASSERT_TRUE(f.child->wait_for_output("[audio] recording resumed in audio-2.wav; the ", 10s))
      << f.child->output();
  // The status is published at the ticker's pace (a bucket period).
  EXPECT_TRUE(eventually([&] { return status()["recordingPaused"].is_null(); }, 2s));
  ASSERT_TRUE(eventually([&] { return duration() >= 7.0; }, 30s));
  const json live = status()["parts"];
  const double shown = duration();
  // An orderly end: the archive stops first, so the run stays unconverted.
  f.child->signal(SIGTERM);
  auto ended = f.child->wait(20s);
  ASSERT_TRUE(ended && *ended == 0) << f.child->output();

  auto parts = barkline::archive::run_audio(run).wav_parts;
  std::vector<std::string> names;
  for (auto& p : parts) names.push_back(p.filename().string());
  ASSERT_GE(names.size(), 2u);
  ASSERT_LE(live.size(), names.size());
  Placement pl = place(run, names, signal);
  // Part k starts at the sum of the earlier parts' sizes, and that is where
  // it started live: the held stretch at the end of part 1 is in its size.
  for (std::size_t k = 0; k < live.size(); ++k) {
    EXPECT_EQ(live[k]["name"], names[k]);
    EXPECT_NEAR(live[k]["start"].get<double>(), pl.starts[k], 1e-9) << names[k];
    EXPECT_DOUBLE_EQ(
        barkline::archive::wav_part_seconds(run / names[k]),
        (k + 1 < names.size() ? pl.starts[k + 1] : pl.timeline.size() / 22050.0) - pl.starts[k]);
  }
  // Every sample after the gap is the one fed at its moment, sample-exact.
  ASSERT_GE(pl.offset, 0) << "the recording does not follow the fed signal";
  EXPECT_EQ(pl.mismatches, 0u);
  EXPECT_GT(pl.silent / 22050.0, 2.0);  // the full stretch is silence
  EXPECT_NE(pl.timeline.back(), 0);     // and audio follows it
  const double recorded = pl.timeline.size() / 22050.0;
  EXPECT_NEAR(recorded, shown, 0.5);

  // The compressed recording keeps the same time line.
  f.env["ALSA_CONFIG_PATH"] = (t.path / "no-sound.conf").string();
  f.start();
  ASSERT_TRUE(eventually(
      [&] {
        return files_of(run) == std::vector<std::string>{"audio.ogg", "peaks.bin", "photos"};
      },
      90s))
      << f.child->output();
  EXPECT_NEAR(decoded(run / "audio.ogg"), recorded, 0.05);
}

// Writes that fail for another reason than space show the same way: the run
// folder turns read-only (a read-only bind mount over it, which binds root
// too) before the next part is due.
TEST(FenrowArchive, TheStatusSaysWhileTheRunFolderRefusesTheNextPart) {
  TempDir t;
  PrivateTmpfs disk(t.path / "archive", "size=8m");
  if (!disk.ok) GTEST_SKIP() << "no mount namespace of our own here: " << std::strerror(errno);
  Fenrow f(t, true, R"({"min_free_gb": 0})", barks(),
           {{"FENROW_WAV_PART_BYTES", std::to_string(44100 * 2)}});
  auto status = [&] { return json::parse(get(f.port, "/api/status").body); };
  ASSERT_TRUE(eventually([&] { return !status()["parts"].empty(); }, 30s)) << f.child->output();
  const std::string name = json::parse(get(f.port, "/api/runs").body)["runs"][0]["name"];
  const fs::path run = f.archive() / name;
  ASSERT_EQ(::mount(run.c_str(), run.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, run.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  ASSERT_TRUE(f.child->wait_for_output("[audio] could not write the recording: ", 10s))
      << f.child->output();
  EXPECT_TRUE(eventually(
      [&] {
        return status()["recordingPaused"] ==
               "Could not write the recording (Read-only file system) \xE2\x80\x94 recording "
               "paused";
      },
      2s));
  EXPECT_EQ(files_of(run), (std::vector<std::string>{"audio.wav", "photos"}));
  ASSERT_EQ(::umount2(run.c_str(), 0), 0) << std::strerror(errno);
  ASSERT_TRUE(f.child->wait_for_output("[audio] recording resumed in audio-2.wav; the ", 10s))
      << f.child->output();
  // The status is published at the ticker's pace (a bucket period).
  EXPECT_TRUE(eventually([&] { return status()["recordingPaused"].is_null(); }, 2s));
}

}  // namespace
