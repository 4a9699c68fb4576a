// The past-run routes against a made-up archive: names that try to leave
// the root, symbolic links, a half-written run, a run without audio, several
// WAV parts. Each request gets its entry or 404, never a file outside.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "api_client.h"
#include "archive/archive.h"
#include "archive/past_run.h"
#include "archive/peaks.h"
#include "audio/meter.h"
#include "audio/wav.h"
#include "core/paths.h"
#include "core/run_layout.h"
#include "core/settings.h"
#include "eventually.h"
#include "http/runs_api.h"
#include "http/session_answers.h"
#include "temp_dir.h"

using namespace barkline;
using namespace barkline::audio;
using http_test::get;
using http_test::post;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A WAV whose header declares `declared` data bytes while `actual` follow.
std::string wav_bytes(std::uint32_t declared, std::size_t actual, std::int16_t value = 1000) {
  auto h = wav_header(declared, 22050);
  std::string s(h.begin(), h.end());
  for (std::size_t i = 0; i < actual / 2; ++i) {
    s.push_back(static_cast<char>(value & 0xFF));
    s.push_back(static_cast<char>(value >> 8));
  }
  return s;
}

void set_mtime(const fs::path& p, std::time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

class RunsApi : public ::testing::Test {
 protected:
  TempDir t;
  fs::path root = t.path / "archive";
  std::unique_ptr<archive::ArchiveManager> manager;
  std::unique_ptr<http::HttpServer> server;
  int port = 0;

  void SetUp() override {
    const std::string secret = "SECRET-OUTSIDE";
    write(t.path / "secret.jpg", secret);
    write(t.path / "outside" / "audio.wav", wav_bytes(14, 14) + secret);
    write(t.path / "outside" / "photos" / "10-00-00.jpg", secret);

    // A finished, compressed run with two photos.
    fs::path a = root / "2025-03-07_18-05-09";
    fs::create_directories(a);
    write(a / "audio.ogg", "OggS-the-compressed-recording");
    archive::Peaks peaks;
    peaks.history = {0.01, 0.123456, 0.03125, 0.5};
    peaks.level = 0.25;
    peaks.camera_fps = 2;
    std::string error;
    ASSERT_TRUE(archive::write_peaks(a, peaks, error)) << error;
    write(a / "photos" / "18-05-09.jpg", "jpeg-1");
    write(a / "photos" / "18-06-09.jpg", "jpeg-2");
    set_mtime(a / "photos" / "18-05-09.jpg", 1741370709);
    set_mtime(a / "photos" / "18-06-09.jpg", 1741370769);
    fs::create_symlink(t.path / "secret.jpg", a / "photos" / "18-07-09.jpg");
    write(a / "photos" / "notes.txt", "not a photo");

    // Half-written: a crash left the header two seconds behind, no peaks file.
    fs::path b = root / "2025-03-07_19-00-00";
    write(b / "audio.wav", wav_bytes(0, 44100 * 3));
    fs::create_directories(b / "photos");

    // No audio at all (recording off): peaks only.
    fs::path c = root / "2025-03-08_08-00-00";
    fs::create_directories(c);
    peaks.history = {0.2, 0.2};
    ASSERT_TRUE(archive::write_peaks(c, peaks, error)) << error;
    write(c / "photos" / "08-00-00.jpg", "jpeg-3");

    // The same second, second run: two WAV parts.
    fs::path d = root / "2025-03-08_08-00-00-2";
    write(d / "audio.wav", wav_bytes(44100, 44100));
    write(d / "audio-2.wav", wav_bytes(22050, 22050));
    write(d / "audio-3.wav.tmp", "not a part");

    // One bark in a quiet run, for its episodes.
    fs::path e = root / "2025-03-06_00-00-00";
    fs::create_directories(e);
    peaks.history.assign(210, 0.001);
    std::fill(peaks.history.begin() + 100, peaks.history.begin() + 110, 0.5);
    ASSERT_TRUE(archive::write_peaks(e, peaks, error)) << error;

    // Not runs: links to outside, a file with a run's name, other folders.
    fs::create_symlink(t.path / "outside", root / "2025-03-09_00-00-00");
    fs::create_symlink(t.path / "outside" / "audio.wav", d / "audio-4.wav");
    write(root / "2025-03-10_00-00-00", "a file");
    write(root / "notes" / "audio.wav", wav_bytes(2, 2));
    write(root / "2025-3-10_00-00-00" / "audio.wav", wav_bytes(2, 2));

    archive::ArchiveOptions o;
    o.root = root;
    o.budget.compress_audio = false;
    o.free_bytes = [] { return std::uint64_t{1} << 50; };
    manager = std::make_unique<archive::ArchiveManager>(o, [](std::optional<std::string>) {});
    server = std::make_unique<http::HttpServer>("127.0.0.1", 0);
    http::add_runs_api(*server, {root, *manager});
    server->start_background();
    ASSERT_TRUE(eventually([&] { return server->bound_port() != 0; }));
    port = server->bound_port();
  }
  void TearDown() override {
    server.reset();
    manager.reset();
  }
};

TEST_F(RunsApi, ListingNewestFirstWithoutLinksOrStrangers) {
  auto r = get(port, "/api/runs");
  ASSERT_EQ(r.status, 200u);
  auto runs = json::parse(r.body)["runs"];
  std::vector<std::string> names;
  for (auto& run : runs) names.push_back(run["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"2025-03-08_08-00-00-2", "2025-03-08_08-00-00",
                                             "2025-03-07_19-00-00", "2025-03-07_18-05-09",
                                             "2025-03-06_00-00-00"}));
  std::map<std::string, json> by;
  for (auto& run : runs) by[run["name"]] = run;

  const auto& a = by["2025-03-07_18-05-09"];
  EXPECT_EQ(a["photos"], 2);  // the link and the text file are not photos
  EXPECT_EQ(a["audio"], true);
  EXPECT_DOUBLE_EQ(a["duration"].get<double>(), 4 * 0.2);
  std::tm tm{};
  tm.tm_year = 125, tm.tm_mon = 2, tm.tm_mday = 7, tm.tm_hour = 18, tm.tm_min = 5, tm.tm_sec = 9;
  tm.tm_isdst = -1;
  EXPECT_DOUBLE_EQ(a["startedAt"].get<double>(), static_cast<double>(std::mktime(&tm)));
  EXPECT_EQ(a["bytes"].get<std::uint64_t>(),
            fs::file_size(root / "2025-03-07_18-05-09" / "audio.ogg") +
                fs::file_size(root / "2025-03-07_18-05-09" / kPeaksFile) + 12 +
                11);  // two photos and the text file; the link adds nothing

  // Half-written: the duration is what the file holds, not what its header says.
  EXPECT_DOUBLE_EQ(by["2025-03-07_19-00-00"]["duration"].get<double>(), 3.0);
  EXPECT_EQ(by["2025-03-07_19-00-00"]["audio"], true);
  EXPECT_EQ(by["2025-03-08_08-00-00"]["audio"], false);
  EXPECT_EQ(by["2025-03-08_08-00-00"]["photos"], 1);
  EXPECT_DOUBLE_EQ(by["2025-03-08_08-00-00-2"]["duration"].get<double>(), 1.5);
  EXPECT_EQ(by["2025-03-08_08-00-00-2"]["current"], false);

  // A second listing sees what changed since: a run gone, a photo added.
  fs::remove_all(root / "2025-03-06_00-00-00");
  write(root / "2025-03-08_08-00-00" / "photos" / "08-01-00.jpg", "jpeg-4");
  runs = json::parse(get(port, "/api/runs").body)["runs"];
  EXPECT_EQ(runs.size(), 4u);
  for (auto& run : runs) {
    if (run["name"] == "2025-03-08_08-00-00") {
      EXPECT_EQ(run["photos"], 2);
    }
  }
}

TEST_F(RunsApi, LookupTable) {
  const std::string a = "/api/runs/2025-03-07_18-05-09";
  const std::string d = "/api/runs/2025-03-08_08-00-00-2";
  struct Case {
    std::string target;
    unsigned status;
    std::string type;  // expected Content-Type when 200/206
    std::string body;  // expected body, when given
  };
  const Case cases[] = {
      {a + "/audio", 200, "audio/ogg", "OggS-the-compressed-recording"},
      {a + "/photos/18-05-09.jpg", 200, "image/jpeg", "jpeg-1"},
      {"/api/runs/2025-03-07_19-00-00/audio", 200, "audio/wav", ""},
      {d + "/audio", 200, "audio/wav", wav_bytes(44100, 44100)},
      {d + "/audio/1", 200, "audio/wav", wav_bytes(44100, 44100)},
      {d + "/audio/2", 200, "audio/wav", wav_bytes(22050, 22050)},
      {d + "/audio?part=2", 200, "audio/wav", wav_bytes(22050, 22050)},
      {d + "/audio?part=02", 404, "", ""},
      {d + "/audio/3", 404, "", ""},
      {d + "/audio/4", 404, "", ""},  // a link, though named like a part
      {d + "/audio/0", 404, "", ""},
      {d + "/audio/01", 404, "", ""},
      {"/api/runs/2025-03-08_08-00-00/audio", 404, "", ""},  // no audio
      // Symbolic links and names that are not runs.
      {"/api/runs/2025-03-09_00-00-00/audio", 404, "", ""},
      {"/api/runs/2025-03-09_00-00-00/levels", 404, "", ""},
      {"/api/runs/2025-03-09_00-00-00/photos", 404, "", ""},
      {"/api/runs/2025-03-09_00-00-00/photos/10-00-00.jpg", 404, "", ""},
      {"/api/runs/2025-03-10_00-00-00/audio", 404, "", ""},
      {"/api/runs/notes/audio", 404, "", ""},
      {"/api/runs/2025-3-10_00-00-00/audio", 404, "", ""},
      // Escapes, plain and encoded.
      {"/api/runs/../outside/audio", 404, "", ""},
      {"/api/runs/%2e%2e/outside/audio", 404, "", ""},
      {"/api/runs/..%2Foutside/audio", 404, "", ""},
      {"/api/runs/2025-03-07_18-05-09%2F..%2F..%2Foutside/audio", 404, "", ""},
      {"/api/runs/2025-03-07_18-05-09%00/audio", 404, "", ""},
      {"/api/runs/2025-03-07_18-05-09/photos/18-07-09.jpg", 404, "", ""},  // a link
      {a + "/photos/..%2F..%2F..%2Fsecret.jpg", 404, "", ""},
      {a + "/photos/%2e%2e", 404, "", ""},
      {a + "/photos/notes.txt", 404, "", ""},
      {a + "/photos/../audio.ogg", 404, "", ""},
      {a + "/photos//18-05-09.jpg", 404, "", ""},
      {a, 404, "", ""},
      {a + "/", 404, "", ""},
      {a + "/nothing", 404, "", ""},
      {a + "/levels/more", 404, "", ""},
      {"/api/runs/", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(port, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
    if (c.status == 200) {
      EXPECT_EQ(r.header("content-type"), c.type);
      if (!c.body.empty()) {
        EXPECT_EQ(r.body, c.body);
      }
    }
  }
  // The half-written WAV is served whole, past its header's sizes.
  EXPECT_EQ(get(port, "/api/runs/2025-03-07_19-00-00/audio").body.size(), 44u + 44100 * 3);

  // Audio takes ranges; anything but GET/HEAD is refused.
  auto part = get(port, a + "/audio", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, "OggS");
  EXPECT_EQ(part.header("content-range"), "bytes 0-3/29");
  EXPECT_EQ(part.header("accept-ranges"), "bytes");
  EXPECT_EQ(post(port, a + "/audio", "{}").status, 405u);
}

// A run whose photos folder and peaks file are links to outside the archive:
// nothing through them is counted, listed or served, whatever the name.
TEST_F(RunsApi, LinksBelowARunLeadNowhere) {
  archive::Peaks outside_peaks;
  outside_peaks.history = {0.9, 0.9, 0.9};
  std::string error;
  ASSERT_TRUE(archive::write_peaks(t.path / "outside", outside_peaks, error)) << error;
  const std::string name = "2025-03-11_00-00-00";
  fs::path run = root / name;
  fs::create_directories(run);
  write(run / "audio.ogg", "OggS-linked-run");
  fs::create_symlink(t.path / "outside" / "photos", run / "photos");
  fs::create_symlink(t.path / "outside" / kPeaksFile, run / kPeaksFile);

  json listed, runs = json::parse(get(port, "/api/runs").body)["runs"];
  for (auto& r : runs)
    if (r["name"] == name) listed = r;
  ASSERT_FALSE(listed.is_null());
  EXPECT_EQ(listed["photos"], 0);
  EXPECT_EQ(listed["duration"], 0.0);

  const std::string base = "/api/runs/" + name;
  EXPECT_EQ(get(port, base + "/photos").body, R"({"photos":[]})");
  EXPECT_EQ(get(port, base + "/photos/10-00-00.jpg").status, 404u);
  EXPECT_EQ(json::parse(get(port, base + "/levels").body)["waveform"], json::array());
  EXPECT_EQ(get(port, base + "/audio").body, "OggS-linked-run");
}

TEST_F(RunsApi, LevelsAndPhotosOfAPastRun) {
  auto l = get(port, "/api/runs/2025-03-07_18-05-09/levels");
  ASSERT_EQ(l.status, 200u);
  EXPECT_EQ(l.body,
            R"({"waveform":[0.01,0.1235,0.0312,0.5],"level":0.25,"duration":0.8,)"
            R"("bucketSeconds":0.2,"recording":true,"cameraFps":2.0,"cameraTs":0.0,"parts":[]})");
  // A stretch, as the zoomed live waveform asks for one.
  EXPECT_EQ(
      json::parse(get(port, "/api/runs/2025-03-07_18-05-09/levels?from=0.2&to=0.6&points=1").body)
          .dump(),
      R"({"waveform":[0.1235],"level":0.25,"duration":0.8,"bucketSeconds":0.2,)"
      R"("recording":true,"cameraFps":2.0,"cameraTs":0.0,"from":0.2,"to":0.6000000000000001,)"
      R"("step":0.4,)"
      R"("parts":[]})");
  EXPECT_EQ(get(port, "/api/runs/2025-03-07_18-05-09/levels?from=x").status, 400u);
  EXPECT_EQ(get(port, "/api/runs/2025-03-06_00-00-00/events").body,
            R"({"events":[{"start":20.0,"end":22.0,"peak":0.5,"floor":0.0011}]})");
  auto none = json::parse(get(port, "/api/runs/2025-03-08_08-00-00/levels").body);
  EXPECT_EQ(none["recording"], false);
  EXPECT_EQ(none["waveform"], json::parse("[0.2,0.2]"));

  auto p = get(port, "/api/runs/2025-03-07_18-05-09/photos");
  ASSERT_EQ(p.status, 200u);
  EXPECT_EQ(p.body, R"({"photos":[{"file":"18-05-09.jpg","at":1741370709.0},)"
                    R"({"file":"18-06-09.jpg","at":1741370769.0}]})");
  EXPECT_EQ(get(port, "/api/runs/2025-03-07_19-00-00/photos").body, R"({"photos":[]})");

  // An older run without a peaks file: computed once from its WAV in the
  // background, then answered from the file.
  const std::string b = "/api/runs/2025-03-07_19-00-00/levels";
  EXPECT_EQ(get(port, b).status, 503u);
  manager->start();
  ASSERT_TRUE(eventually([&] { return get(port, b).status == 200; }, std::chrono::seconds(20)));
  auto computed = json::parse(get(port, b).body);
  EXPECT_EQ(computed["waveform"].size(), 15u);  // 3 s in 0.2 s buckets
  EXPECT_NEAR(computed["waveform"][0].get<double>(), 1000.0 / 32767, 1e-4);
  EXPECT_TRUE(fs::exists(root / "2025-03-07_19-00-00" / kPeaksFile));
  EXPECT_TRUE(fs::exists(root / "2025-03-07_19-00-00" / "audio.wav"));  // compression is off
  // Parts of an unconverted run, and where each begins.
  const std::string d = "/api/runs/2025-03-08_08-00-00-2/levels";
  ASSERT_TRUE(eventually([&] { return get(port, d).status == 200; }, std::chrono::seconds(20)));
  EXPECT_EQ(json::parse(get(port, d).body)["parts"].dump(),
            R"([{"name":"audio.wav","start":0.0},{"name":"audio-2.wav","start":1.0}])");
}

// A levels query is read one way for the live session and for a past run:
// what it asks for of a history of 100 values, or a 400 with the one message.
TEST_F(RunsApi, LevelsQueriesOfEveryForm) {
  struct Case {
    std::string query;
    bool ok;
    bool stretch = false;
    std::size_t first = 0, last = 0, factor = 1, points = MAX_POINTS;
  };
  const Case cases[] = {
      {"", true},
      {"?t=123", true},  // other parameters are not a stretch
      {"?from=0.2&to=0.6&points=1", true, true, 1, 3, 2, 1},
      {"?from=1", true, true, 5, 100, 1, MAX_POINTS},
      {"?points=10", true, true, 0, 100, 10, 10},
      {"?points=7.9", true, true, 0, 100, 15, 7},               // whole points
      {"?points=100000", true, true, 0, 100, 1, 8192},          // the one cap
      {"?from=30&to=10", true, true, 100, 100, 1, MAX_POINTS},  // past the end
      {"?from=10&to=5", true, true, 50, 50, 1, MAX_POINTS},     // backwards: empty
      {"?from=-0", true, true, 0, 100, 1, MAX_POINTS},
      {"?from=x", false},
      {"?from=", false},
      {"?from", false},
      {"?to=", false},
      {"?to=-1", false},
      {"?to=1s", false},
      {"?points=0", false},
      {"?points=0.5", false},
      {"?points=-3", false},
      {"?from=1&points=nan", false},
      {"?points=inf", false},
      {"?from=1e999", false},
      {"?from=%31", false},  // not decoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    http::Request req;
    req.target("/api/levels" + c.query);
    auto q = http::levels_query(req);
    ASSERT_EQ(q.has_value(), c.ok);
    auto r = get(port, "/api/runs/2025-03-07_18-05-09/levels" + c.query);
    if (!c.ok) {
      EXPECT_EQ(r.status, 400u);
      EXPECT_EQ(r.body,
                R"({"error":"from and to must be seconds, points a whole number of at least 1"})");
      EXPECT_FALSE(r.header("cache-control"));
      continue;
    }
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(q->stretch, c.stretch);
    EXPECT_EQ(json::parse(r.body).contains("step"), c.stretch);
    if (!c.stretch) continue;
    auto s = http::stretch_of(*q, 100);
    EXPECT_EQ(s.first, c.first);
    EXPECT_EQ(s.last, c.last);
    EXPECT_EQ(s.factor, c.factor);
    EXPECT_EQ(s.max_points, c.points);
  }
}

// Runs missing some of their files answer what is there: nothing of a run
// that has no files, an empty waveform beside a peaks file that is not
// ours, and 404 for a file removed after the run was found.
TEST_F(RunsApi, RunsWithMissingFiles) {
  const std::string empty = "2025-03-12_00-00-00";
  fs::create_directories(root / empty);
  const std::string base = "/api/runs/" + empty;
  auto l = get(port, base + "/levels");
  EXPECT_EQ(l.status, 200u);
  EXPECT_EQ(l.body,
            R"({"waveform":[],"level":0.0,"duration":0.0,"bucketSeconds":0.2,"recording":false,)"
            R"("cameraFps":1.0,"cameraTs":0.0,"parts":[]})");
  EXPECT_EQ(get(port, base + "/events").body, R"({"events":[]})");
  EXPECT_EQ(get(port, base + "/photos").body, R"({"photos":[]})");
  for (const char* what : {"/audio", "/audio/1", "/photos/00-00-00.jpg"}) {
    auto r = get(port, base + what);
    EXPECT_EQ(r.status, 404u) << what;
    EXPECT_EQ(r.body, R"({"detail":"Not Found"})") << what;
  }

  // Compressed, with a peaks file of something else: no waveform, and no
  // wait for one (there is no WAV to compute it from).
  const std::string broken = "2025-03-13_00-00-00";
  write(root / broken / "audio.flac", "fLaC-recording");
  write(root / broken / kPeaksFile, "not peaks");
  auto b = json::parse(get(port, "/api/runs/" + broken + "/levels").body);
  EXPECT_EQ(b["waveform"], json::array());
  EXPECT_EQ(b["recording"], true);
  EXPECT_EQ(get(port, "/api/runs/" + broken + "/audio").header("content-type"), "audio/flac");

  // WAV parts without peaks: the waveform is not there yet.
  auto waiting = get(port, "/api/runs/2025-03-08_08-00-00-2/levels");
  EXPECT_EQ(waiting.status, 503u);
  EXPECT_EQ(waiting.body, R"({"error":"waveform not ready"})");

  // The recording removed between finding the run and opening the file.
  auto run = archive::PastRun::find(root, "2025-03-08_08-00-00-2");
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->levels());
  auto second = run->audio_file(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->relative, "audio-2.wav");
  EXPECT_EQ(run->recording_parts().size(), 2u);
  fs::remove(root / "2025-03-08_08-00-00-2" / "audio-2.wav");
  EXPECT_EQ(run->open(second->relative), -1);
  EXPECT_EQ(get(port, "/api/runs/2025-03-08_08-00-00-2/audio/2").status, 404u);
  EXPECT_FALSE(archive::PastRun::find(root, "2025-03-09_00-00-00"));  // a link
}

// What GET /api/runs must say: the archive as it is on the disk now.
std::string disk_listing(const fs::path& root, const std::optional<std::string>& current) {
  json runs = json::array();
  for (const auto& r : archive::list_runs(root)) {
    runs.push_back({{"name", r.name},
                    {"startedAt", r.started_at},
                    {"duration", r.duration},
                    {"photos", r.photos},
                    {"bytes", r.bytes},
                    {"audio", r.audio},
                    {"current", current == r.name}});
  }
  return json{{"runs", runs}}.dump();
}

// The listing is kept, not read from the disk per request: right after each
// of the archive's moments (a run starts, ends, is compressed, is removed)
// and after changes made by hand it is what the disk holds, and the change
// hook hears of a change by hand without any request.
TEST(RunsListing, CurrentAfterEveryMomentAndEveryOutsideChange) {
  TempDir t;
  const fs::path root = t.path / "archive";
  const std::string old_run = "2015-01-01_00-00-00", by_hand = "2024-01-01_00-00-00";
  archive::Peaks peaks;
  peaks.history.assign(10, 0.1);
  std::string error;
  for (const auto& name : {old_run, by_hand}) {
    fs::create_directories(root / name);
    ASSERT_TRUE(archive::write_peaks(root / name, peaks, error)) << error;
    write(root / name / "photos" / "00-00-00.jpg", "jpeg");
  }

  std::atomic<std::uint64_t> free_space{std::uint64_t{1} << 50};
  archive::ArchiveOptions o;
  o.root = root;
  o.converter = FENROW_COMPRESS_PATH;
  o.free_bytes = [&] { return free_space.load(); };
  archive::ArchiveManager manager(o, [](std::optional<std::string>) {});
  std::atomic<int> changes{0};
  manager.runs().on_change([&] { ++changes; });
  http::HttpServer server("127.0.0.1", 0);
  http::add_runs_api(server, {root, manager});
  server.start_background();
  ASSERT_TRUE(eventually([&] { return server.bound_port() != 0; }));
  const int port = server.bound_port();
  auto listing = [&] {
    auto r = get(port, "/api/runs");
    EXPECT_EQ(r.status, 200u);
    return r.body;
  };
  EXPECT_EQ(listing(), disk_listing(root, std::nullopt));

  // A capture starts: its run is listed as the current one at once.
  RunFolders folders(root);
  const fs::path run = folders.new_run();
  const std::string name = run.filename().string();
  manager.run_started(run);
  EXPECT_EQ(listing(), disk_listing(root, name));
  EXPECT_EQ(json::parse(listing())["runs"][0]["current"], true);

  // It records (its entry is read afresh while it grows), then ends.
  write(run / "audio.wav", wav_bytes(88200, 88200));
  write(run / "photos" / "12-00-00.jpg", "jpeg-live");
  EXPECT_EQ(listing(), disk_listing(root, name));
  manager.run_ended(run, peaks);
  EXPECT_EQ(listing(), disk_listing(root, std::nullopt));
  EXPECT_EQ(json::parse(listing())["runs"][0]["duration"], 2.0);

  // The archive compresses it: listed with its new size as soon as it is done.
  manager.start();
  ASSERT_TRUE(eventually([&] { return fs::exists(run / "audio.ogg") && manager.idle(); },
                         std::chrono::seconds(60)));
  EXPECT_FALSE(fs::exists(run / "audio.wav"));
  EXPECT_EQ(listing(), disk_listing(root, std::nullopt));

  // The disk runs low: the oldest run is removed and gone from the listing.
  free_space = static_cast<std::uint64_t>(archive::kGB) - 1;
  manager.check_floor();
  ASSERT_FALSE(fs::exists(root / old_run));
  EXPECT_EQ(listing(), disk_listing(root, std::nullopt));
  free_space = std::uint64_t{1} << 50;

  // By hand: a run folder removed, one copied in, a photo taken out. The
  // hook hears of it with no request made.
  const int before = changes;
  fs::remove_all(root / by_hand);
  ASSERT_TRUE(eventually([&] { return changes > before; }));
  const std::string copied = "2024-02-02_00-00-00";
  write(root / (copied + ".tmp") / "photos" / "00-00-00.jpg", "jpeg");
  fs::rename(root / (copied + ".tmp"), root / copied);
  fs::remove(run / "photos" / "12-00-00.jpg");
  const std::string after = listing();
  EXPECT_EQ(after, disk_listing(root, std::nullopt));
  EXPECT_EQ(after.find(by_hand), std::string::npos);
  EXPECT_NE(after.find(copied), std::string::npos);
  manager.stop();
}

}  // namespace
