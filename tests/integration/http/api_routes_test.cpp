// The API routes on a real server over loopback: status codes, media types,
// header sets and exact JSON bytes for known states, the byte ranges of the
// session audio, static files, and the refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "api_client.h"
#include "audio/audio_engine.h"
#include "audio/audio_engine_testing.h"
#include "camera/camera_engine.h"
#include "camera/gst_backend.h"
#include "core/paths.h"
#include "core/run_layout.h"
#include "eventually.h"
#include "http/api.h"
#include "relay/tunnel.h"
#include "service/capture.h"
#include "service/version_reader.h"
#include "temp_dir.h"
#include "testcam.h"

using namespace barkline;
using namespace barkline::audio;
using namespace barkline::camera;
using namespace barkline::relay;
using namespace barkline::service;
using http_test::get;
using http_test::Headers;
using http_test::post;
using Names = std::vector<std::string>;

namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the data is in the file before the
// next line runs. An existing file is replaced; the parent folder must exist, as a failed open
// goes unreported here.
void write(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// One folder for the process: GStreamer reads its variables once (main).
TempDir* g_home = nullptr;

// Valid once main has set g_home, so it must not be used while statics are being initialised.
fs::path cameras_file() {
  return g_home->path / "cameras";
}

void set_cameras(const std::string& lines) {
  set_test_cameras(cameras_file(), lines);
}

// One camera per line: uid, picture size and rate, kind, then the name up to the end of the line.
// In the JSON expected below, the fixed one appears as BuiltInWideAngleCamera and the removable
// one as External.
const std::string kTwoCameras =
    "TC0001 640x480@30 fixed Hall Camera\n"
    "TC0002 640x480@30 removable Garden Camera\n";

// STATIC is named but not created, so a server started by SetUp finds no static folder; tests that
// want one create it and call start_server again. One picture a second is the cameraFps of 1.0 in
// the expected JSON.
Settings settings_in(const fs::path& dir) {
  Settings s;
  s.CAMERA_HZ = 1.0;
  s.STATIC = dir / "static";
  s.OUTPUT = dir / "live";
  s.SUPPORT = dir;
  fs::create_directories(s.OUTPUT);
  return s;
}

TunnelOptions tunnel_options(const fs::path& dir) {
  TunnelOptions o;
  o.support = dir;
  return o;
}

// The routes over a real server with the real audio engine, camera engine
// (GStreamer on the test-camera plugin), tunnel manager (not configured) and
// capture controller.
class ApiTest : public ::testing::Test {
 protected:
  // The cameras are set before the server starts, so the first request of a test already finds
  // both listed.
  void SetUp() override {
    set_cameras(kTwoCameras);
    start_server();
  }
  // The backend's device monitor follows the file shortly after each rewrite.
  void set_cameras(const std::string& lines) {
    ::set_cameras(lines);
    // The number of newlines is the number of cameras to wait for: 2 for kTwoCameras, 0 for an
    // empty text. A last line without its newline would not be counted, and the wait would look
    // for the wrong number.
    const auto n = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
    ASSERT_TRUE(eventually([&] { return backend_.list_devices().size() == n; }));
  }
  // The server goes first, so no request is still using the engines while the capture is being
  // stopped.
  void TearDown() override {
    server_.reset();
    capture_.stop_capture();
  }

  // Also called in the middle of a test to build the routes anew after a change to the static
  // folder or the public address. The old server is destroyed before the new one is made, and port
  // 0 lets the system pick a free port, so port_ may differ after each call.
  void start_server() {
    server_.reset();
    server_ = std::make_unique<http::HttpServer>("127.0.0.1", 0);
    // The lambdas hold the fixture and read its members when a request comes in, so a test can set
    // share_code_ after the server has started and still see it in the next status.
    http::add_api(*server_, {engine_, camera_, tunnel_, [this] { return capture_.is_capturing(); },
                             [this] { capture_.start_capture(); },
                             [this] { capture_.stop_capture(); }, settings_, derived_,
                             [this] { return share_code_; }, [] { return std::string("1.2.3"); }});
    server_->start_background();
    // The server binds in the background and bound_port stays 0 until then. The wait is 500 rounds
    // of 2 ms, about a second, after which the assertion below reports the failure.
    for (int i = 0; i < 500 && server_->bound_port() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    port_ = server_->bound_port();
    ASSERT_NE(port_, 0);
  }

  // Feeds `blocks` blocks of a constant signal to the engine.
  void feed(float amplitude, int blocks) {
    // The blocks go straight to the engine's block handler through the testing hook, so no sound
    // device takes part and the amount of audio is exact.
    std::vector<float> b(CHUNK_SIZE, amplitude);
    for (int i = 0; i < blocks; ++i) AudioEngineTesting::on_block(engine_, b.data(), b.size());
  }

  // Text that is not JSON makes parse throw, which fails the test that asked.
  nlohmann::ordered_json status() {
    return nlohmann::ordered_json::parse(get(port_, "/api/status").body);
  }

  // The order of these members matters. They are built from top to bottom, and later ones take the
  // folder, settings, run folders and camera of earlier ones; they are destroyed from bottom to
  // top, so the server is gone before what its routes refer to, and the folder goes last.
  TempDir dir_;
  Settings settings_ = settings_in(dir_.path);
  // The literal is cut before "che" because a hex escape takes in every hex digit that follows:
  // the c would otherwise become part of \xBC.
  Derived derived_{
      "K\xC3\xBC"
      "che \xF0\x9F\x90\xBE",
      std::nullopt, std::nullopt, true};
  ConfigStore config_{{dir_.path / "config.json"}, dir_.path, ""};
  RunFolders runs_{dir_.path / "archive"};
  AudioEngine engine_{runs_, true};
  GstCameraBackend backend_;
  CameraEngine camera_{settings_, config_, runs_, backend_};
  TunnelManager tunnel_{nlohmann::ordered_json::object(), tunnel_options(dir_.path)};
  std::vector<std::string> calls_;
  // The probe writes down each start and stop it gets, which lets a test see what the controller
  // really did. The audio engine is not among the parts, so a start over HTTP does not touch it,
  // and the tests feed it by hand.
  CaptureController capture_{
      runs_,
      nullptr,
      {{"probe", [this] { calls_.push_back("start"); }, [this] { calls_.push_back("stop"); }},
       {"camera", [this] { camera_.start(); }, [this] { camera_.stop(); }}}};
  std::optional<std::string> share_code_;
  std::unique_ptr<http::HttpServer> server_;
  int port_ = 0;
};

// Lower case and sorted, to match what Reply::names returns. The whole list is compared, so an
// extra header fails a test just as a missing one does.
const Names kNoCacheJson = {"cache-control", "connection", "content-length", "content-type",
                            "pragma"};
// The set for refused requests, which carry no cache headers.
const Names kPlain = {"connection", "content-length", "content-type"};

void expect_no_cache(const http_test::Reply& r) {
  EXPECT_EQ(r.header("cache-control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(r.header("pragma"), "no-cache");
}

TEST_F(ApiTest, JsonAnswersBeforeTheFirstReading) {
  struct Case {
    std::string path;
    std::string body;
  };
  // Nothing has been fed or captured yet: the numbers are zero, the waveform is empty and
  // startedAt is null rather than 0.
  const std::string levels =
      R"({"waveform":[],"level":0.0,"duration":0.0,"bucketSeconds":0.2,"recording":true,)"
      R"("cameraFps":1.0,"cameraTs":0.0,"pointsLimit":1600.0,"startedAt":null})";
  const Case cases[] = {
      {"/api/levels", levels},
      {"/api/status",
       "{\"label\":\"K\xC3\xBC"
       "che \xF0\x9F\x90\xBE\",\"version\":\"1.2.3\",\"capturing\":false,"
       "\"publicUrl\":null,\"shareCode\":null,\"device\":\"\xE2\x80\x94\","
       "\"cameraAvailable\":false,\"cameraName\":\"camera\","
       "\"cameraError\":\"Starting camera\xE2\x80\xA6\",\"tunnelEnabled\":false,"
       "\"tunnelConnected\":false,\"duration\":0.0,\"recording\":true,\"cameraTs\":0.0,"
       "\"startError\":null,\"micSilent\":false,\"parts\":[],\"recordingPaused\":null}"},
      {"/api/cameras", R"({"current":null,"currentName":"camera","cameras":[)"
                       R"({"name":"Hall Camera","type":"BuiltInWideAngleCamera","uid":"TC0001"},)"
                       R"({"name":"Garden Camera","type":"External","uid":"TC0002"}]})"},
      // A query string does not change the route.
      {"/api/levels?t=123", levels},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get(port_, c.path);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    expect_no_cache(r);
    EXPECT_EQ(r.names(), kNoCacheJson);
    EXPECT_EQ(r.body, c.body);
  }
  // The picture: the camera's text until there is one, without type or cache headers.
  auto pic = get(port_, "/camera.jpg");
  // Having no picture yet is a 503 with a readable reason, so the page can show the body as it is.
  EXPECT_EQ(pic.status, 503u);
  EXPECT_EQ(pic.body, "Starting camera\xE2\x80\xA6");
  EXPECT_EQ(pic.names(), (Names{"connection", "content-length"}));
}

TEST_F(ApiTest, JsonAnswersWhileCapturingAndAfterAStop) {
  // One block is 1024 samples, and the nine together give the duration of 0.2 and the single
  // waveform value of 0.5 expected below.
  feed(0.5f, 9);  // 9216 samples: one value of the peak history
  share_code_ = "PAW-42";
  ASSERT_EQ(post(port_, "/api/capture", R"({"action":"start"})").body, R"({"capturing":true})");
  // The camera fields have to be settled before the exact comparison; until a picture is there,
  // cameraAvailable would still be false.
  ASSERT_TRUE(eventually([&] { return status()["cameraAvailable"] == true; }));

  // Exact bytes, with the picture time the camera reports.
  auto levels = get(port_, "/api/levels").body;
  // The picture time differs from run to run, so it is taken from the answer itself and written
  // out again by the same JSON library. That gives the same digits, and everything around it can
  // still be compared exactly.
  const double ts = nlohmann::ordered_json::parse(levels)["cameraTs"].get<double>();
  const std::string ts_text = nlohmann::ordered_json(ts).dump();
  // A Unix time in seconds lies above this bound, while an unset 0.0 or a clock counted from boot
  // does not.
  EXPECT_GT(ts, 1.7e9);
  // The session's first sample: when the first block came, less its length.
  const auto started = engine_.started_at();
  // Taken from the engine and not from the answer, so this checks the value the route reports as
  // well as its format.
  ASSERT_TRUE(started);
  EXPECT_GT(*started, 1.7e9);
  const std::string started_text = nlohmann::ordered_json(*started).dump();
  EXPECT_EQ(levels, R"({"waveform":[0.5],"level":0.5,"duration":0.2,"bucketSeconds":0.2,)"
                    R"("recording":true,"cameraFps":1.0,"cameraTs":)" +
                        ts_text + R"(,"pointsLimit":1600.0,"startedAt":)" + started_text + "}");
  auto st = get(port_, "/api/status").body;
  // cameraTs comes from this same answer, since a new picture may have arrived after the levels
  // were read.
  EXPECT_EQ(st,
            "{\"label\":\"K\xC3\xBC"
            "che \xF0\x9F\x90\xBE\",\"version\":\"1.2.3\","
            "\"capturing\":true,\"publicUrl\":null,\"shareCode\":\"PAW-42\","
            "\"device\":\"\xE2\x80\x94\",\"cameraAvailable\":true,\"cameraName\":\"Hall Camera\","
            "\"cameraError\":null,\"tunnelEnabled\":false,\"tunnelConnected\":false,"
            "\"duration\":0.2,\"recording\":true,\"cameraTs\":" +
                nlohmann::ordered_json::parse(st)["cameraTs"].dump() +
                ",\"startError\":null,\"micSilent\":false,\"parts\":[],\"recordingPaused\":null}");
  EXPECT_EQ(get(port_, "/api/cameras").body,
            R"({"current":"TC0001","currentName":"Hall Camera","cameras":[)"
            R"({"name":"Hall Camera","type":"BuiltInWideAngleCamera","uid":"TC0001"},)"
            R"({"name":"Garden Camera","type":"External","uid":"TC0002"}]})");
  auto pic = get(port_, "/camera.jpg?t=5");
  EXPECT_EQ(pic.status, 200u);
  EXPECT_EQ(pic.header("content-type"), "image/jpeg");
  // FF D8 are the two bytes that open a JPEG file.
  EXPECT_EQ(pic.body.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(pic.header("content-length"), std::to_string(pic.body.size()));
  expect_no_cache(pic);

  // After a stop: the last waveform and picture stay; the camera says so.
  ASSERT_EQ(post(port_, "/api/capture", R"({"action":"stop"})").body, R"({"capturing":false})");
  // The stop resets cameraTs to 0.0, but waveform, level, duration and startedAt keep their
  // values. The audio engine was never started by the controller, and the stop leaves what it has
  // gathered alone.
  EXPECT_EQ(get(port_, "/api/levels").body,
            R"({"waveform":[0.5],"level":0.5,"duration":0.2,"bucketSeconds":0.2,)"
            R"("recording":true,"cameraFps":1.0,"cameraTs":0.0,"pointsLimit":1600.0,)"
            R"("startedAt":)" +
                started_text + "}");
  auto after = status();
  EXPECT_EQ(after["capturing"], false);
  EXPECT_EQ(after["cameraAvailable"], false);
  EXPECT_EQ(after["cameraError"], "Stopped");
  EXPECT_EQ(after["cameraName"], "Hall Camera");
  // The last picture is still served although the status calls the camera unavailable: the route
  // goes by the file and not by that flag.
  EXPECT_EQ(get(port_, "/camera.jpg").status, 200u);
}

// The episodes are those of the capture under way, even when the previous
// capture's first episode began at the same moment.
TEST_F(ApiTest, EventsBelongToTheCaptureUnderWay) {
  // Runs one whole capture and returns its episodes: a closed one and one still going on. Both
  // calls feed the same 200 quiet blocks before the bark, so the first episode starts at the same
  // position in each capture.
  auto capture = [&](float bark, int bark_blocks) {
    engine_.stop();
    engine_.start();
    feed(0.01f, 200);  // a quiet room; the floor is learnt
    feed(bark, bark_blocks);
    feed(0.01f, 200);  // long enough to close the first episode
    feed(0.5f, 40);    // a second one, under way
    return nlohmann::json::parse(get(port_, "/api/events").body)["events"];
  };
  const auto first = capture(0.5f, 40);
  ASSERT_EQ(first.size(), 2u) << first;
  const auto second = capture(0.9f, 80);
  ASSERT_EQ(second.size(), 2u) << second;
  // With equal starts, an episode left over from the first capture could pass for the new one. The
  // peak (0.9 against 0.5) and the later end (80 loud blocks against 40) show that the answer
  // holds the second capture's own episode.
  EXPECT_EQ(second[0]["start"], first[0]["start"]);
  EXPECT_EQ(second[0]["peak"], 0.9) << second;
  EXPECT_GT(second[0]["end"].get<double>(), first[0]["end"].get<double>()) << second;
  engine_.stop();
}

TEST_F(ApiTest, CaptureControl) {
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
    // Cumulative because calls_ is not cleared between cases, so the cases depend on their order.
    std::vector<std::string> calls;  // what the controller did, all cases so far
  };
  const std::string bad = R"({"error":"action must be start|stop"})";
  // The action must be exactly the text start or stop: "Start" and the number 1 are refused and
  // leave calls_ empty. Repeating an action succeeds with the same answer but does not reach the
  // parts again, so the second start still expects a single "start".
  const Case cases[] = {
      {"", 400, bad, {}},
      {"not json", 400, bad, {}},
      {"[\"start\"]", 400, bad, {}},
      {"{}", 400, bad, {}},
      {R"({"action":"Start"})", 400, bad, {}},
      {R"({"action":1})", 400, bad, {}},
      {R"({"action":"start"})", 200, R"({"capturing":true})", {"start"}},
      {R"({"action":"start"})", 200, R"({"capturing":true})", {"start"}},
      {R"({"action":"stop"})", 200, R"({"capturing":false})", {"start", "stop"}},
      {R"({"action":"stop","extra":[1,2]})", 200, R"({"capturing":false})", {"start", "stop"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Parsed as JSON whatever the Content-Type says.
    auto r = post(port_, "/api/capture", c.body, {{"Content-Type", "text/plain"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.names(), c.status == 200 ? kNoCacheJson : kPlain);
    EXPECT_EQ(calls_, c.calls);
  }
}

TEST_F(ApiTest, CameraSelect) {
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
    // A null here means that nothing has been saved. The refused bodies therefore come first:
    // after an accepted one, the key would hold that value.
    nlohmann::ordered_json saved;  // camera_uid in config.json afterwards
  };
  const std::string bad = R"({"error":"uid required"})";
  // A uid that is not text is accepted and turned into its JSON text, both in the answer and in
  // the configuration: 42 becomes "42" and null becomes "null". What is refused is a body that is
  // not an object or has no uid key.
  const Case cases[] = {
      {"", 400, bad, nullptr},
      {"{oops", 400, bad, nullptr},
      {"\"uid\"", 400, bad, nullptr},
      {R"({"id":"TC0002"})", 400, bad, nullptr},
      {R"({"uid":42})", 200, R"({"ok":true,"uid":"42"})", "42"},
      {R"({"uid":null})", 200, R"({"ok":true,"uid":"null"})", "null"},
      {R"({"uid":[1,{"a":true}]})", 200, R"({"ok":true,"uid":"[1,{\"a\":true}]"})",
       R"([1,{"a":true}])"},
      {"{\"uid\":\"Kamera \xC3\xBC\"}", 200, "{\"ok\":true,\"uid\":\"Kamera \xC3\xBC\"}",
       "Kamera \xC3\xBC"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post(port_, "/api/camera", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.names(), c.status == 200 ? kNoCacheJson : kPlain);
    EXPECT_EQ(config_.get("camera_uid"), c.saved);
  }
  // No such device: accepted all the same; the status tells.
  EXPECT_EQ(status()["cameraError"], "Selected camera is no longer available");

  // Nesting deep enough to exhaust a stack, inside the size limit: refused, not a crash.
  const int depth = 30000;
  // The body is 7 + 30000 + 30000 + 1 = 60008 bytes, below the limit of 65536, so the refusal
  // comes from the nesting and not from the size. The error is the same as for a missing uid.
  auto deep = post(port_, "/api/camera",
                   "{\"uid\":" + std::string(depth, '[') + std::string(depth, ']') + "}");
  EXPECT_EQ(deep.status, 400u);
  EXPECT_EQ(deep.body, bad);
  // Brackets inside a text do not count.
  auto quoted = post(port_, "/api/camera", "{\"uid\":\"" + std::string(100, '[') + "\"}");
  // A check that merely counted brackets would take this uid for deep nesting and refuse it.
  EXPECT_EQ(quoted.status, 200u);

  // A camera chosen while capture is stopped starts at once.
  EXPECT_EQ(post(port_, "/api/camera", R"({"uid":"TC0002"})").body,
            R"({"ok":true,"uid":"TC0002"})");
  EXPECT_EQ(config_.get("camera_uid"), "TC0002");
  // Waits for the flag and the picture time together, as both are needed to show that pictures
  // really arrive from the new camera.
  ASSERT_TRUE(eventually([&] {
    auto s = status();
    return s["cameraAvailable"] == true && s["cameraTs"].get<double>() > 0;
  }));
  auto s = status();
  EXPECT_EQ(s["cameraName"], "Garden Camera");
  EXPECT_EQ(s["cameraError"], nullptr);
  // Choosing a camera runs the camera engine by itself; the controller was not started and goes on
  // saying so.
  EXPECT_EQ(s["capturing"], false);
  EXPECT_EQ(nlohmann::ordered_json::parse(get(port_, "/api/cameras").body)["current"], "TC0002");
}

TEST_F(ApiTest, CameraPictureTexts) {
  // No camera at all.
  set_cameras("");
  // The start succeeds without a camera. The lack of one shows in the picture route and not in the
  // answer to the start.
  ASSERT_EQ(post(port_, "/api/capture", R"({"action":"start"})").status, 200u);
  auto none = get(port_, "/camera.jpg");
  EXPECT_EQ(none.status, 503u);
  EXPECT_EQ(none.body, "No camera found");
  // Stopped before the cameras come back, so that the next start looks for a camera from the
  // beginning.
  ASSERT_EQ(post(port_, "/api/capture", R"({"action":"stop"})").status, 200u);

  // Pictures flow (no error text) but the file is gone for a moment.
  set_cameras(kTwoCameras);
  ASSERT_EQ(post(port_, "/api/capture", R"({"action":"start"})").status, 200u);
  const fs::path jpg = camera_.jpg_path();
  // Both conditions are needed: no error text, so that the answer below cannot be the camera's own
  // message, and a file that is there to be removed.
  ASSERT_TRUE(eventually([&] { return status()["cameraError"].is_null() && fs::exists(jpg); }));
  auto shown = get(port_, "/camera.jpg");
  ASSERT_EQ(shown.status, 200u);
  // Right after a new picture, so the next one is a second away.
  auto mtime = fs::last_write_time(jpg);
  // The time stamp is read first and then has to change. Removing the file without this wait could
  // fall just before the next picture, which would put the file back ahead of the request.
  ASSERT_TRUE(eventually([&] { return fs::last_write_time(jpg) != mtime; }));
  fs::remove(jpg);
  auto gap = get(port_, "/camera.jpg");
  EXPECT_EQ(gap.status, 503u);
  // The fallback text for when the file is missing and the camera has no error to report.
  EXPECT_EQ(gap.body, "warming up");

  // File answers and others, one after another on one kept-alive connection.
  ASSERT_TRUE(eventually([&] { return fs::exists(jpg); }));
  // One client for all six requests. If a picture's Content-Length did not match its body, the
  // following answer would be read from the wrong place and its status would fail.
  RawClient c(port_);
  for (int i = 0; i < 3; ++i) {
    auto a = c.get("/camera.jpg");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(c.get("/api/levels").status, 200);
  }
}

TEST_F(ApiTest, PageAndStaticFiles) {
  fs::create_directories(settings_.STATIC / "css");
  // The placeholder stands here twice to show that all occurrences are replaced, not just the
  // first.
  write(settings_.STATIC / "index.html", "<p>__VERSION__ and __VERSION__</p>");
  write(settings_.STATIC / "css" / "page.css", "body{}");
  write(settings_.STATIC / "icon.png", "\x89PNG");
  start_server();  // the folder is mounted when it exists at start-up

  auto page = get(port_, "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, "<p>1.2.3 and 1.2.3</p>");
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-cache");
  EXPECT_EQ(page.names(), (Names{"cache-control", "connection", "content-length", "content-type"}));

  // Edits show at the next request.
  write(settings_.STATIC / "index.html", "<p>v2</p>");
  EXPECT_EQ(get(port_, "/").body, "<p>v2</p>");

  struct Case {
    std::string path;
    unsigned status;
    std::string type;
  };
  // The path is decoded before the file is looked up: %73 is the letter s, so c%73s finds css. A
  // folder gives 404, and so does /static/ itself even though it holds an index.html. The errors
  // come as JSON whatever the extension asked for.
  const Case cases[] = {
      {"/static/css/page.css", 200, "text/css; charset=utf-8"},
      {"/static/icon.png", 200, "image/png"},
      {"/static/index.html", 200, "text/html; charset=utf-8"},
      {"/static/c%73s/page.css", 200, "text/css; charset=utf-8"},
      {"/static/missing.js", 404, "application/json"},
      {"/static/css", 404, "application/json"},
      {"/static/", 404, "application/json"},
      {"/static", 404, "application/json"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get(port_, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), c.type);
  }

  // Without index.html the page fails alone; the API goes on.
  fs::remove(settings_.STATIC / "index.html");
  auto broken = get(port_, "/");
  // The file is read at each request, so a missing page shows as an error at once without a
  // restart.
  EXPECT_EQ(broken.status, 500u);
  EXPECT_EQ(get(port_, "/api/levels").status, 200u);
}

TEST_F(ApiTest, StaticFilesNeverLeaveTheFolder) {
  fs::create_directories(settings_.STATIC / "sub");
  write(settings_.STATIC / "ok.txt", "fine");
  // Lies right beside the static folder, one step up, where a working ".." would find it.
  write(dir_.path / "secret.txt", "SECRET");
  // This link and the next one have names inside the folder but targets outside it, so looking at
  // the path text alone would let them through; the link has to be followed before deciding. The
  // third points back inside and must keep working.
  fs::create_symlink(dir_.path / "secret.txt", settings_.STATIC / "leak.txt");
  fs::create_symlink(dir_.path, settings_.STATIC / "up");
  fs::create_symlink(settings_.STATIC / "ok.txt", settings_.STATIC / "inside.txt");
  start_server();

  EXPECT_EQ(get(port_, "/static/inside.txt").body, "fine");  // a link that stays inside
  // Plain and encoded ways out: %2e is a dot and %2F a slash, in either letter case. A double
  // slash would make the rest an absolute path, %00 would end a C string after ok.txt, and %zz is
  // no valid escape. The last one names a file that exists, but a "." segment is refused too.
  const std::string attempts[] = {
      "/static/../secret.txt",
      "/static/sub/../../secret.txt",
      "/static/%2e%2e/secret.txt",
      "/static/%2E%2E%2Fsecret.txt",
      "/static/sub%2F..%2F..%2Fsecret.txt",
      "/static/.%2e/secret.txt",
      "/static//etc/passwd",
      "/static/%2Fetc%2Fpasswd",
      "/static/leak.txt",
      "/static/up/secret.txt",
      "/static/ok.txt%00.png",
      "/static/%zz",
      "/static/./ok.txt",
  };
  for (auto& path : attempts) {
    SCOPED_TRACE(path);
    auto r = get(port_, path);
    EXPECT_EQ(r.status, 404u);
    // The contents are checked besides the status, so an answer that carried the file under an
    // error code would fail as well. "root:" is text to expect in /etc/passwd.
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
  }
}

TEST_F(ApiTest, StaticFolderMissingAtStartUp) {
  // SetUp started the server without the folder, so nothing is mounted and the server's general
  // 404 answers.
  auto r = get(port_, "/static/index.html");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
  // Created later: still nothing until the next start.
  fs::create_directories(settings_.STATIC);
  write(settings_.STATIC / "index.html", "x");
  EXPECT_EQ(get(port_, "/static/index.html").status, 404u);
}

TEST_F(ApiTest, SessionAudioRanges) {
  // Opening and finishing a recording through the hooks gives the engine a wav_path without a
  // sound device. The file's contents are then replaced by known bytes.
  AudioEngineTesting::open_recording(engine_);
  AudioEngineTesting::finish_recording(engine_);
  auto wav = engine_.wav_path();
  ASSERT_TRUE(wav);
  std::string file(500, '\0');
  // Neighbouring bytes differ, and the pattern repeats after 251 bytes and not at a round number.
  // Byte 100 is 100 and byte 400 is 149, so a slice taken from the wrong offset does not match.
  for (int i = 0; i < 500; ++i) file[i] = static_cast<char>(i % 251);
  write(*wav, file);

  struct Case {
    std::optional<std::string> range;
    unsigned status;
    std::optional<std::string> content_range;
    // The expected body is file.substr(from, length), and length is also the expected
    // Content-Length.
    std::size_t from, length;
  };
  // An end past the file is cut to 499, so 400-900 gives 100 bytes, and a number too large for an
  // integer is cut the same way. A suffix counts from the end: -100 starts at 500 - 100 = 400, and
  // -900 covers the whole file. A start beyond the end, or after the given end, is still a 206
  // with an empty body, not a 416. The unit must be "bytes" in lower case; otherwise the header is
  // ignored.
  const Case cases[] = {
      {std::nullopt, 200, std::nullopt, 0, 500},
      {"bytes=0-", 206, "bytes 0-499/500", 0, 500},
      {"bytes=100-199", 206, "bytes 100-199/500", 100, 100},
      {"bytes=400-900", 206, "bytes 400-499/500", 400, 100},
      {"bytes=-100", 206, "bytes 400-499/500", 400, 100},
      {"bytes=-900", 206, "bytes 0-499/500", 0, 500},
      {"bytes=-0", 206, "bytes 500-499/500", 0, 0},
      {"bytes=600-", 206, "bytes 600-499/500", 0, 0},
      {"bytes=300-100", 206, "bytes 300-100/500", 0, 0},
      {"bytes=", 206, "bytes 0-499/500", 0, 500},
      {"bytes=100", 206, "bytes 100-499/500", 100, 400},
      {"Bytes=0-10", 200, std::nullopt, 0, 500},
      {"items=0-10", 200, std::nullopt, 0, 500},
      {"", 200, std::nullopt, 0, 500},
      {"bytes=0-99999999999999999999999", 206, "bytes 0-499/500", 0, 500},
      // Forms left open: ignored, the whole file.
      {"bytes=0-1,5-6", 200, std::nullopt, 0, 500},
      {"bytes=a-b", 200, std::nullopt, 0, 500},
      {"bytes= 1-2", 200, std::nullopt, 0, 500},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.range.value_or("(none)"));
    Headers h;
    // No value sends no header at all, while the empty text sends a Range header with nothing in
    // it. Both must give the whole file.
    if (c.range) h.push_back({"Range", *c.range});
    auto r = get(port_, "/session.wav?t=1", h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-range"), c.content_range);
    EXPECT_EQ(r.header("content-type"), "audio/wav");
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("content-length"), std::to_string(c.length));
    EXPECT_EQ(r.body, file.substr(c.from, c.length));
  }
  // The header's name in any letter case.
  EXPECT_EQ(get(port_, "/session.wav", {{"rAnGe", "bytes=1-2"}}).body, file.substr(1, 2));

  // The file gone: no recording.
  fs::remove(*wav);
  auto gone = get(port_, "/session.wav");
  EXPECT_EQ(gone.status, 503u);
  EXPECT_EQ(gone.body, "no recording");
  EXPECT_EQ(gone.names(), (Names{"connection", "content-length"}));
}

TEST_F(ApiTest, SessionAudioWithoutRecording) {
  // No recording opened yet.
  EXPECT_EQ(get(port_, "/session.wav").status, 503u);
  // Recording switched off in the configuration, even with a file present.
  AudioEngineTesting::open_recording(engine_);
  AudioEngineTesting::finish_recording(engine_);
  // Changed without a restart: the running route reads this setting at request time.
  derived_.RECORD_AUDIO = false;
  auto r = get(port_, "/session.wav", {{"Range", "bytes=0-"}});
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "no recording");
}

TEST_F(ApiTest, ServerAnswersForUnknownAndBadRequests) {
  using http_test::send_raw;
  struct Case {
    std::string name;
    std::string raw;
    unsigned status;
  };
  // 0x10000 is 65536 bytes, exactly 64 KiB, so it takes the second chunk of 16 to go over the
  // limit; with chunks there is no Content-Length to refuse beforehand. A known path with the
  // wrong method is 405, but PUT under /static is 404, because no static folder is mounted in this
  // test.
  const Case cases[] = {
      {"unknown path", http_test::request_text("GET", "/nope", {}), 404},
      {"POST on a GET route", http_test::request_text("POST", "/api/status", {}, "{}"), 405},
      {"GET on a POST route", http_test::request_text("GET", "/api/capture", {}), 405},
      {"DELETE on the page", http_test::request_text("DELETE", "/", {}), 405},
      {"PUT under /static", http_test::request_text("PUT", "/static/x", {}, "x"), 404},
      {"chunked body over 64 KiB",
       "POST /api/capture HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string("10000\r\n") + std::string(0x10000, ' ') + "\r\n10\r\n" +
           std::string(16, ' ') + "\r\n0\r\n\r\n",
       413},
      {"bad header line", "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400},
      {"bad chunk",
       "POST /api/capture HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
      {"headers over 16 KiB",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send_raw(port_, c.raw);
    EXPECT_EQ(r.status, c.status);
    // Errors found while reading the request have the same media type as those from the routes.
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  // 405 names what is allowed.
  EXPECT_EQ(post(port_, "/api/status", "{}").header("allow"), "GET");
  // Still serving.
  EXPECT_EQ(get(port_, "/api/levels").status, 200u);
}

TEST_F(ApiTest, HeadAnswersHeadersOnly) {
  AudioEngineTesting::open_recording(engine_);
  AudioEngineTesting::finish_recording(engine_);
  // On one connection: any body bytes after the HEAD answer would be read
  // as the start of the next answer.
  RawClient c(port_);
  c.send("HEAD /session.wav HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-9\r\n\r\n");
  // The argument tells the client not to wait for the 10 bytes that Content-Length announces.
  auto head = c.read(true);
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("content-length"), "10");
  auto next = c.get("/api/levels");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body.front(), '{');
}

TEST_F(ApiTest, RefusesForeignHostsAndOrigins) {
  // Mixed case and a trailing slash on purpose: the cases below expect the bare lower-case host to
  // match. The restart builds the routes with this address.
  derived_.PUBLIC_URL = "https://Rex.Relay.example/";
  start_server();
  struct Case {
    std::string method;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    unsigned status;
  };
  const std::string start = R"({"action":"start"})";
  // A loopback name passes with any numeric port, or none, but 80x is not a port. The public host
  // must match as a whole, so a longer name that contains it and its parent domain are both
  // refused. Origin counts for POST: loopback origins pass on a different port too, the public one
  // just with https, and the text "null" is refused.
  const Case cases[] = {
      {"GET", "127.0.0.1:8765", std::nullopt, 200},
      {"GET", "localhost", std::nullopt, 200},
      {"GET", "LOCALHOST:40123", std::nullopt, 200},  // the relay's own port
      {"GET", "[::1]:8765", std::nullopt, 200},
      {"GET", "rex.relay.example", std::nullopt, 200},
      {"GET", "rex.relay.example:443", std::nullopt, 200},
      {"GET", "evil.example", std::nullopt, 403},
      {"GET", "127.0.0.1.evil.example", std::nullopt, 403},
      {"GET", "relay.example", std::nullopt, 403},
      {"GET", "127.0.0.1:80x", std::nullopt, 403},
      {"GET", "", std::nullopt, 403},
      {"GET", std::nullopt, std::nullopt, 403},
      // A GET from another site's page may not read it either, but Host guards that.
      {"GET", "127.0.0.1:8765", "https://evil.example", 200},
      {"POST", "127.0.0.1:8765", std::nullopt, 200},
      {"POST", "127.0.0.1:8765", "http://127.0.0.1:8765", 200},
      {"POST", "localhost:9", "http://localhost:3000", 200},
      {"POST", "[::1]:8765", "http://[::1]:8765", 200},
      {"POST", "rex.relay.example", "https://rex.relay.example", 200},
      {"POST", "rex.relay.example", "https://REX.relay.example:443", 200},
      {"POST", "127.0.0.1:8765", "https://evil.example", 403},
      {"POST", "127.0.0.1:8765", "null", 403},
      {"POST", "127.0.0.1:8765", "http://rex.relay.example", 403},  // not the public origin
      {"POST", "127.0.0.1:8765", "https://rex.relay.example.evil.example", 403},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.host.value_or("(no host)") + " " + c.origin.value_or("-"));
    Headers h;
    if (c.host) h.push_back({"Host", *c.host});
    if (c.origin) h.push_back({"Origin", *c.origin});
    std::string target = c.method == "GET" ? "/api/status" : "/api/capture";
    // The last argument keeps request_text from adding its own Host line, which the cases with
    // another host or none depend on.
    auto raw = http_test::request_text(c.method, target, h, c.method == "GET" ? "" : start, false);
    auto r = http_test::send_raw(port_, raw);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.header("content-type"), "application/json");
      EXPECT_NE(r.body.find("\"error\""), std::string::npos);
    }
  }
  // Refused posts never reached the controller; the accepted ones did once.
  EXPECT_EQ(calls_, std::vector<std::string>{"start"});
}

}  // namespace

namespace {

// The status and the page read the version at each request through this
// reader: a changed VERSION shows at the next call.
TEST(VersionReader, FollowsTheVersionFile) {
  TempDir t;
  fs::create_directories(t.path / "bin");
  // The reader is given the program's path and looks for VERSION in the same folder; an empty file
  // is enough to stand for the program.
  write(t.path / "bin" / "fenrow", "");
  VersionReader reader(t.path / "bin" / "fenrow");
  // Without a VERSION file the answer is 0.0.0 and not an error.
  EXPECT_EQ(reader.get(), "0.0.0");
  write(t.path / "bin" / "VERSION", "1.4.0\n");
  EXPECT_EQ(reader.get(), "1.4.0");
  // Asked again with nothing changed, which must give the same text.
  EXPECT_EQ(reader.get(), "1.4.0");
  write(t.path / "bin" / "VERSION", "1.4.10\n");
  EXPECT_EQ(reader.get(), "1.4.10");
  // Replaced whole, as an update does, keeping the size.
  write(t.path / "bin" / "VERSION.new", "1.4.11\n");
  // Both texts are 7 bytes long with the newline, so a reader that noticed changes by size alone
  // would go on saying 1.4.10.
  fs::rename(t.path / "bin" / "VERSION.new", t.path / "bin" / "VERSION");
  EXPECT_EQ(reader.get(), "1.4.11");
  fs::remove(t.path / "bin" / "VERSION");
  // The last known version is not kept once the file is gone.
  EXPECT_EQ(reader.get(), "0.0.0");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Lives until all tests have run, so g_home stays valid for them; the folder is shared, which is
  // why SetUp writes the camera list afresh for each ApiTest.
  TempDir home;
  g_home = &home;
  use_test_cameras(home.path);  // before GStreamer starts
  return RUN_ALL_TESTS();
}
