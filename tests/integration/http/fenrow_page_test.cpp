// What the live page reads from a running fenrow with a real microphone fed
// known loud stretches: the loud episodes, zoomed waveforms, a recording in
// several parts, and the header of the file being written.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "api_client.h"
#include "child.h"
#include "eventually.h"
#include "fenrow_env.h"
#include "fifo_mic.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http_test::get;
using json = nlohmann::json;

// Every 7 s: quiet, then a loud tone over [1.0, 2.0) and [4.5, 5.1).
constexpr double kPeriod = 7.0;
const std::pair<double, double> kLoud[] = {{1.0, 2.0}, {4.5, 5.1}};
constexpr double kBucket = 0.2;
// Parts of the recording every 6 s (the part limit rounds down to whole blocks).
constexpr std::uint64_t kPartBytes = 44100 * 6;
constexpr std::uint64_t kPartData = kPartBytes / 1024 * 1024;

std::vector<float> signal() {
  std::vector<float> s(static_cast<std::size_t>(44100 * kPeriod));
  for (std::size_t i = 0; i < s.size(); ++i) {
    double t = static_cast<double>(i) / 44100;
    bool loud = false;
    for (auto [a, b] : kLoud) loud = loud || (t >= a && t < b);
    s[i] = static_cast<float>(0.01 * std::sin(static_cast<double>(i) * 0.3) +
                              (loud ? 0.5 * std::sin(2 * M_PI * 440 * t) : 0.0));
  }
  return s;
}

json get_json(int port, const std::string& target) {
  auto r = get(port, target);
  if (r.status != 200) throw std::runtime_error(target + ": " + std::to_string(r.status));
  return json::parse(r.body);
}

std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

class FenrowPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    t = new TempDir();
    port = free_port();
    mic = new FifoMicrophone(t->path, signal());
    auto env = fenrow_env(t->path, port);
    env["ALSA_CONFIG_PATH"] = mic->alsa_config().string();
    env["FENROW_WAV_PART_BYTES"] = std::to_string(kPartBytes);
    child = new Child({FENROW_PATH}, env, t->path / "fenrow.log");
    ASSERT_TRUE(child->wait_for_output("[capture] started", 20s) && wait_for_port(port, 10s))
        << child->output();
    // Three periods of the signal.
    ASSERT_TRUE(
        eventually([] { return get_json(port, "/api/levels")["duration"] >= 3 * kPeriod; }, 60s))
        << child->output();
  }
  static void TearDownTestSuite() {
    delete child;
    delete mic;
    delete t;
  }
  static inline TempDir* t = nullptr;
  static inline FifoMicrophone* mic = nullptr;
  static inline Child* child = nullptr;
  static inline int port = 0;
};

TEST_F(FenrowPage, EpisodesAreTheFedLoudStretchesWithinOneBucket) {
  // Read the events first: the history read after it covers them all.
  auto events = get_json(port, "/api/events")["events"];
  std::vector<double> h = get_json(port, "/api/levels?from=0&points=8192")["waveform"];
  // The fed loud stretches as the history holds them: the tone's buckets
  // read about 0.35, the quiet ones about 0.007. (The pipe may slip under a
  // loaded machine and put a moment of silence inside a tone, so the
  // stretches are read from the history, not from the fed timing.)
  std::vector<std::pair<std::size_t, std::size_t>> loud;  // [first, last] loud bucket
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (h[i] < 0.1) continue;
    if (!loud.empty() && i - loud.back().second <= 10)  // 2 s: one episode
      loud.back().second = i;
    else
      loud.push_back({i, i});
  }
  // The last stretch may still be under way; the first may have begun
  // before the session did.
  const std::size_t periods = static_cast<std::size_t>(h.size() * kBucket / kPeriod);
  ASSERT_GE(loud.size(), 2 * periods - 1) << events;
  ASSERT_EQ(events.size(), loud.size()) << events;
  double last_start = -1;
  for (std::size_t k = 0; k < loud.size(); ++k) {
    const auto& e = events[k];
    const double start = e["start"], end = e["end"], peak = e["peak"];
    EXPECT_GT(start, last_start) << "in time order";
    last_start = start;
    EXPECT_NEAR(start, loud[k].first * kBucket, kBucket + 1e-9) << e;
    EXPECT_NEAR(end, (loud[k].second + 1) * kBucket, kBucket + 1e-9) << e;
    EXPECT_GT(peak, 0.3) << e;  // the tone's RMS is about 0.35
    EXPECT_LT(peak, 0.4) << e;
  }
}

TEST_F(FenrowPage, ZoomedLevelsPoolTheStretchLikeTheWhole) {
  // The history itself: a stretch answered with a point per value.
  auto whole = get_json(port, "/api/levels?from=0&points=8192");
  std::vector<double> h = whole["waveform"];
  ASSERT_GE(h.size(), 100u);
  EXPECT_EQ(whole["from"], 0.0);
  EXPECT_EQ(whole["step"], kBucket);

  auto zoomed = get_json(port, "/api/levels?from=1&to=5&points=7");
  EXPECT_EQ(zoomed["from"], 1.0);
  EXPECT_EQ(zoomed["to"], 5.0);
  // 20 values in groups of 3: the last group has two.
  EXPECT_DOUBLE_EQ(zoomed["step"].get<double>(), 0.6000000000000001);
  std::vector<double> expected;
  for (std::size_t i = 5; i < 25; i += 3)
    expected.push_back(
        *std::max_element(h.begin() + i, h.begin() + std::min<std::size_t>(25, i + 3)));
  EXPECT_EQ(zoomed["waveform"].get<std::vector<double>>(), expected);

  // Without parameters the answer has exactly its usual keys.
  auto plain = get_json(port, "/api/levels");
  std::vector<std::string> keys;
  for (auto& [k, v] : plain.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"bucketSeconds", "cameraFps", "cameraTs", "duration", "level",
                                      "pointsLimit", "recording", "startedAt", "waveform"}));
  for (const char* bad : {"?from=x", "?points=0", "?to=-1", "?from=1&points=nan"})
    EXPECT_EQ(get(port, std::string("/api/levels") + bad).status, 400u) << bad;
}

TEST_F(FenrowPage, PartsAreNamedWithTheirStartsAndEachPlays) {
  auto parts = get_json(port, "/api/status")["parts"];
  ASSERT_GE(parts.size(), 3u) << parts;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    EXPECT_EQ(parts[k]["name"], k ? "audio-" + std::to_string(k + 1) + ".wav" : "audio.wav");
    EXPECT_DOUBLE_EQ(parts[k]["start"].get<double>(), static_cast<double>(k * kPartData) / 44100);
  }
  // A finished part is served whole, with exact sizes.
  auto first = get(port, "/session.wav?part=1");
  ASSERT_EQ(first.status, 200u);
  ASSERT_EQ(first.body.size(), 44 + kPartData);
  EXPECT_EQ(le32(first.body, 40), kPartData);
  auto second = get(port, "/session.wav?part=2", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(second.status, 206u);
  EXPECT_EQ(second.body, "RIFF");
  for (std::string bad : {"0", "99", "x", "1x", ""})
    EXPECT_EQ(get(port, "/session.wav?part=" + bad).status, 404u) << bad;
}

TEST_F(FenrowPage, TheFileBeingWrittenDeclaresEverySamplePresent) {
  // The header of the growing part says what the file held when the answer
  // began, though the header on disk lags by up to two seconds.
  auto head = get(port, "/session.wav", {{"Range", "bytes=0-43"}});
  ASSERT_EQ(head.status, 206u);
  ASSERT_EQ(head.body.size(), 44u);
  auto cr = head.header("content-range").value_or("");
  const std::uint64_t total = std::stoull(cr.substr(cr.find('/') + 1));
  EXPECT_EQ(le32(head.body, 40), (total - 44) & ~1ull);
  EXPECT_EQ(le32(head.body, 4), 36 + ((total - 44) & ~1ull));
  EXPECT_EQ(head.body.substr(0, 4), "RIFF");
  EXPECT_EQ(head.body.substr(36, 4), "data");

  // A whole answer: its header matches the bytes it carries.
  auto whole = get(port, "/session.wav");
  ASSERT_EQ(whole.status, 200u);
  EXPECT_EQ(le32(whole.body, 40), (whole.body.size() - 44) & ~std::size_t{1});
  EXPECT_EQ(whole.header("content-length"), std::to_string(whole.body.size()));
  // A span inside the header keeps its exact length.
  auto mid = get(port, "/session.wav", {{"Range", "bytes=38-49"}});
  EXPECT_EQ(mid.body.size(), 12u);
  EXPECT_EQ(mid.body.substr(0, 2), "ta");
}

}  // namespace
