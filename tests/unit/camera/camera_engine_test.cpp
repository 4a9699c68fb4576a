// The camera engine's life cycle against a backend whose frames the test
// pushes, with short watchdog periods.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "camera/camera_engine.h"
#include "core/paths.h"
#include "core/run_layout.h"
#include "eventually.h"
#include "fake_backend.h"
#include "slurp.h"
#include "temp_dir.h"

using namespace barkline;
using namespace barkline::camera;
using camera_test::FakeBackend;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kStarting = "Starting camera\u2026";
const std::string kNoLonger = "Selected camera is no longer available";
const std::string kNotAvailable =
    "Camera not available \u2014 allow Camera access in System Settings \u2192 Privacy & "
    "Security \u2192 Camera";
const std::string kAccessOff =
    "Camera access is off \u2014 turn on Barkline in System Settings \u2192 Privacy & Security "
    "\u2192 Camera";

const CameraDescriptor kPhone{"Kitchen iPhone", "ContinuityCamera", "phone-1"};
const CameraDescriptor kBuiltIn{"Built-in Camera", "BuiltInWideAngleCamera", "cam-1"};
const CameraDescriptor kUsb{"USB Camera", "External", "usb-1"};

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (fs::exists(dir))
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The engine's periods; by default the watchdog stays out of the way.
struct Periods {
  CameraEngine::seconds watchdog = 60s, stall = 60s, fresh = 1s, snapshot = 60s;
};
// A watchdog that wakes every 40 ms and finds a camera stalled after 100 ms.
constexpr Periods kBusy{40ms, 100ms};

// Folders, configuration, run folders and a fake camera for one engine.
struct Rig {
  TempDir t;
  Settings settings;
  std::unique_ptr<ConfigStore> config;
  std::unique_ptr<RunFolders> runs;
  FakeBackend backend;
  fs::path run;

  explicit Rig(fs::path archive = {}) {
    settings.CAMERA_HZ = 1;
    settings.SUPPORT = t.path / "support";
    settings.OUTPUT = t.path / "support" / "live";
    fs::create_directories(settings.OUTPUT);
    config = std::make_unique<ConfigStore>(std::vector<fs::path>{t.path / "app" / "config.json"},
                                           settings.SUPPORT, "");
    runs = std::make_unique<RunFolders>(archive.empty() ? t.path / "archive" : archive);
    if (archive.empty()) run = runs->new_run();
    backend.set_devices({kPhone, kBuiltIn, kUsb});
  }

  // The macOS texts by default: the places of the texts are the same on
  // every platform, and these are the ones fixed word for word.
  std::unique_ptr<CameraEngine> engine(Periods p = {},
                                       const CameraTexts& texts = mac_camera_texts()) {
    return std::make_unique<CameraEngine>(
        settings, *config, *runs, backend,
        CameraEngine::Periods{p.watchdog, p.stall, p.fresh, p.snapshot}, texts);
  }
  fs::path photos() const { return run / "photos"; }
};

}  // namespace

TEST(CameraEngine, PicturesPhotosAndTheValuesThatReportThem) {
  Rig rig;
  auto cam = rig.engine();
  EXPECT_EQ(cam->error(), kStarting);
  EXPECT_EQ(cam->updated_at(), 0.0);
  EXPECT_FALSE(cam->available());
  EXPECT_EQ(cam->device_name(), "camera");
  EXPECT_EQ(cam->device_uid(), std::nullopt);
  EXPECT_EQ(cam->jpg_path(), rig.settings.OUTPUT / "camera.jpg");
  {
    const CameraListing listing = cam->list_cameras();
    EXPECT_EQ(listing.current, std::nullopt);
    EXPECT_EQ(listing.current_name, "camera");
    EXPECT_EQ(listing.cameras, (std::vector<CameraDescriptor>{kPhone, kBuiltIn, kUsb}));
  }

  testing::internal::CaptureStdout();
  cam->start();
  // The default choice opens; a successful build leaves the text as it was.
  EXPECT_EQ(rig.backend.live_uid(), "cam-1");
  EXPECT_EQ(cam->device_name(), "Built-in Camera");
  EXPECT_EQ(cam->device_uid(), "cam-1");
  EXPECT_EQ(cam->error(), kStarting);

  double before = epoch_now();
  ASSERT_TRUE(rig.backend.push("jpeg-1"));
  double after = epoch_now();
  EXPECT_TRUE(cam->available());
  EXPECT_EQ(cam->error(), std::nullopt);
  EXPECT_GE(cam->updated_at(), before);
  EXPECT_LE(cam->updated_at(), after);
  EXPECT_EQ(slurp(cam->jpg_path()), "jpeg-1");
  EXPECT_FALSE(fs::exists(rig.settings.OUTPUT / "camera.tmp.jpg"));

  // The first picture of the capture is also a photo, the next one is not.
  ASSERT_TRUE(rig.backend.push("jpeg-2"));
  EXPECT_EQ(slurp(cam->jpg_path()), "jpeg-2");
  auto photos = files_in(rig.photos());
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_TRUE(std::regex_match(photos[0].filename().string(), std::regex(R"(\d\d-\d\d-\d\d\.jpg)")))
      << photos[0];
  EXPECT_EQ(slurp(photos[0]), "jpeg-1");

  // No picture for longer than the freshness period: not available any more.
  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(cam->available());
  EXPECT_EQ(cam->list_cameras().current, "cam-1");
  EXPECT_EQ(cam->list_cameras().current_name, "Built-in Camera");
  cam->stop();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[camera] using Built-in Camera (cam-1)\n"), std::string::npos) << out;
}

TEST(CameraEngine, PhotosNeverOverwriteEarlierOnes) {
  Rig rig;
  auto cam = rig.engine({.snapshot = 0s});  // every picture is offered as a photo
  // The names of this second and the next two are taken (as by the day
  // before); whichever second the photo falls in, it must not replace one.
  std::time_t now = std::time(nullptr);
  for (std::time_t s = now; s <= now + 2; ++s) {
    std::tm tm{};
    localtime_r(&s, &tm);
    char name[16];
    std::strftime(name, sizeof name, "%H-%M-%S.jpg", &tm);
    std::ofstream(rig.photos() / name) << "yesterday";
  }
  cam->start();
  ASSERT_TRUE(rig.backend.push("today"));
  auto photos = files_in(rig.photos());
  ASSERT_EQ(photos.size(), 4u);
  int today = 0;
  for (const auto& p : photos) {
    if (slurp(p) == "today") {
      ++today;
      EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex(R"(\d\d-\d\d-\d\d-2\.jpg)")))
          << p;
    } else {
      EXPECT_EQ(slurp(p), "yesterday");
    }
  }
  EXPECT_EQ(today, 1);
}

TEST(CameraEngine, StopHoldsAgainstLateFramesUntilTheNextPicture) {
  Rig rig;
  auto cam = rig.engine();
  cam->start();
  ASSERT_TRUE(rig.backend.push("first"));
  JpegHandler late = rig.backend.live_handler();

  cam->stop();
  EXPECT_EQ(rig.backend.live_uid(), "");  // the session is gone
  EXPECT_EQ(cam->error(), "Stopped");
  EXPECT_EQ(cam->updated_at(), 0.0);
  EXPECT_FALSE(cam->available());
  EXPECT_EQ(slurp(cam->jpg_path()), "first");
  EXPECT_EQ(cam->list_cameras().current, "cam-1");
  EXPECT_EQ(cam->device_name(), "Built-in Camera");

  // A frame of the stopped session that arrives now changes nothing.
  std::string bytes = "late";
  late(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     bytes.size()));
  EXPECT_EQ(cam->error(), "Stopped");
  EXPECT_EQ(cam->updated_at(), 0.0);

  // A new start keeps "Stopped" until its own first picture.
  rig.run = rig.runs->new_run();
  cam->start();
  EXPECT_EQ(cam->error(), "Stopped");
  EXPECT_FALSE(cam->available());
  ASSERT_TRUE(rig.backend.push("second"));
  EXPECT_EQ(cam->error(), std::nullopt);
  EXPECT_TRUE(cam->available());
  EXPECT_EQ(files_in(rig.photos()).size(), 1u);  // a new capture's first photo
  cam->stop();
}

// A picture that reaches the engine while the watchdog swaps the session
// belongs to the old one and is ignored, so push until one counts.
bool picture_counts(Rig& rig, CameraEngine& cam, const std::string& bytes) {
  return eventually([&] { return rig.backend.push(bytes) && cam.error() == std::nullopt; });
}

TEST(CameraEngine, WatchdogRebuildsAndShowsEachFailure) {
  Rig rig;
  auto cam = rig.engine(kBusy);
  testing::internal::CaptureStdout();
  cam->start();
  ASSERT_EQ(rig.backend.opens(), 1);

  // No pictures: the watchdog rebuilds the session again and again.
  EXPECT_TRUE(eventually([&] { return rig.backend.opens() >= 3; }));

  // Access turned off: its text, and the rebuild that follows keeps it.
  rig.backend.set_status(MediaType::video, 2);
  EXPECT_TRUE(eventually([&] { return cam->error() == kAccessOff; }));
  rig.backend.set_status(MediaType::video, 3);
  ASSERT_TRUE(picture_counts(rig, *cam, "back"));

  // The device refuses to open.
  rig.backend.refuse("cam-1");
  EXPECT_TRUE(eventually([&] { return cam->error() == kNotAvailable; }));

  // The device goes away; the target stays the same camera.
  rig.backend.set_devices({kPhone, kUsb});
  EXPECT_TRUE(eventually([&] { return cam->error() == kNoLonger; }));

  // A build that fails without a text of its own is logged and retried.
  rig.backend.set_devices({kPhone, kBuiltIn, kUsb});
  rig.backend.refuse("cam-1", false);
  rig.backend.throw_on("cam-1");
  int opens = rig.backend.opens();
  EXPECT_TRUE(eventually([&] { return rig.backend.opens() > opens + 2; }));

  // It comes back: the next rebuild opens it and its picture clears the text.
  rig.backend.throw_on("cam-1", false);
  ASSERT_TRUE(picture_counts(rig, *cam, "again"));
  EXPECT_EQ(slurp(cam->jpg_path()), "again");
  cam->stop();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[camera] watchdog reconfigure failed: boom\n"), std::string::npos) << out;
}

TEST(CameraEngine, FreshPicturesKeepTheWatchdogIdle) {
  Rig rig;
  auto cam = rig.engine({.watchdog = 20ms, .stall = 1s});
  cam->start();
  for (int i = 0; i < 25; ++i) {
    rig.backend.push("steady");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(rig.backend.opens(), 1);
  cam->stop();
}

TEST(CameraEngine, StopThenStartLeavesOneActingWatchdog) {
  Rig rig;
  auto cam = rig.engine(kBusy);
  cam->start();
  cam->stop();
  // Stopped: nothing rebuilds.
  int opens = rig.backend.opens();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.backend.opens(), opens);

  cam->start();
  cam->stop();
  cam->start();
  rig.backend.forget_openers();
  EXPECT_TRUE(eventually([&] { return rig.backend.opens() >= opens + 12; }));
  cam->stop();
  // Every rebuild came from one thread besides this one.
  auto openers = rig.backend.openers();
  openers.erase(std::this_thread::get_id());
  EXPECT_EQ(openers.size(), 1u);
}

TEST(CameraEngine, SelectSavesTheChoiceEvenForAnUnknownCamera) {
  Rig rig;
  auto cam = rig.engine(kBusy);
  cam->start();

  cam->select("usb-1");
  EXPECT_EQ(rig.backend.live_uid(), "usb-1");
  EXPECT_EQ(cam->device_name(), "USB Camera");

  cam->select("ghost");
  EXPECT_EQ(rig.backend.live_uid(), "");  // torn down
  EXPECT_EQ(cam->error(), kNoLonger);
  EXPECT_EQ(rig.config->get("camera_uid"), "ghost");
  EXPECT_NE(slurp(rig.settings.SUPPORT / "config.json").find("\"camera_uid\": \"ghost\""),
            std::string::npos);
  // The watchdog keeps trying the selected camera.
  rig.backend.set_devices({kBuiltIn, {"Ghost", "External", "ghost"}});
  EXPECT_TRUE(eventually([&] { return rig.backend.live_uid() == "ghost"; }));
  cam->stop();
}

TEST(CameraEngine, SelectWhileStoppedRunsTheCameraWithoutWatchdog) {
  Rig rig;
  auto cam = rig.engine({.watchdog = 40ms, .stall = 100ms, .snapshot = 0s});
  cam->start();
  ASSERT_TRUE(picture_counts(rig, *cam, "during"));
  cam->stop();
  auto photos_before = files_in(rig.photos()).size();

  cam->select("usb-1");
  EXPECT_EQ(rig.backend.live_uid(), "usb-1");
  ASSERT_TRUE(rig.backend.push("after"));
  EXPECT_EQ(slurp(cam->jpg_path()), "after");
  EXPECT_EQ(cam->error(), std::nullopt);
  EXPECT_EQ(files_in(rig.photos()).size(), photos_before + 1);  // the last run folder

  // Pictures stop: nobody rebuilds.
  int opens = rig.backend.opens();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rig.backend.opens(), opens);
  cam->stop();
}

TEST(CameraEngine, StartChoosesTheSavedCameraWhenItIsThere) {
  Rig rig;
  auto cam = rig.engine();
  rig.config->save_config_value("camera_uid", "usb-1");
  cam->start();
  EXPECT_EQ(rig.backend.live_uid(), "usb-1");
  cam->stop();

  rig.config->save_config_value("camera_uid", "unplugged");
  cam->start();
  EXPECT_EQ(rig.backend.live_uid(), "cam-1");
  EXPECT_EQ(rig.config->get("camera_uid"), "unplugged");
  cam->stop();
}

TEST(CameraEngine, StartWithoutUsableCamera) {
  {
    Rig rig;
    rig.backend.set_devices({});
    auto cam = rig.engine(kBusy);
    cam->start();
    EXPECT_EQ(cam->error(), "No camera found");
    EXPECT_FALSE(cam->available());
    EXPECT_EQ(rig.backend.opens(), 0);
    cam->stop();
    EXPECT_EQ(cam->error(), "Stopped");
  }
  {
    Rig rig;
    rig.backend.ok = false;
    auto cam = rig.engine();
    cam->start();
    EXPECT_EQ(cam->error(), "camera frameworks unavailable: no GStreamer");
    EXPECT_EQ(rig.backend.opens(), 0);
    cam->stop();
  }
  {
    // A build that fails without a text: start returns, logs, and the text stays.
    Rig rig;
    rig.backend.throw_on("cam-1");
    auto cam = rig.engine();
    testing::internal::CaptureStdout();
    cam->start();
    cam->stop();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[camera] could not open cam-1: boom\n"), std::string::npos) << out;
  }
}

TEST(CameraEngine, WriteFailuresAreLoggedAndChangeNothing) {
  {
    // The live folder cannot be made: a frame error, no picture time.
    Rig rig;
    std::ofstream(rig.t.path / "blocker") << "a file";
    rig.settings.OUTPUT = rig.t.path / "blocker" / "live";
    auto cam = rig.engine();
    testing::internal::CaptureStdout();
    cam->start();
    ASSERT_TRUE(rig.backend.push("x"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[camera] frame error: "), std::string::npos) << out;
    EXPECT_EQ(cam->updated_at(), 0.0);
    EXPECT_EQ(cam->error(), kStarting);
    cam->stop();
  }
  {
    // The run folder cannot be made: the picture is written, the photo is not.
    TempDir t;
    std::ofstream(t.path / "blocker") << "a file";
    Rig rig(t.path / "blocker" / "archive");
    auto cam = rig.engine();
    testing::internal::CaptureStdout();
    cam->start();
    ASSERT_TRUE(rig.backend.push("x"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[camera] snapshot failed: "), std::string::npos) << out;
    EXPECT_EQ(slurp(cam->jpg_path()), "x");
    EXPECT_EQ(cam->error(), std::nullopt);
    cam->stop();
  }
}

TEST(CameraEngine, EachFailedOpenShowsItsTextAndOpensNothing) {
  const auto& linux_texts = linux_camera_texts();
  EXPECT_EQ(linux_texts.busy, "Camera is busy \u2014 another program is using it");
  struct Case {
    const char* what;
    std::optional<SessionOpen::Outcome> outcome;  // nothing: the uid is not listed
    const CameraTexts& texts;
    std::string text;
  };
  const Case cases[] = {
      {"gone (macOS)", std::nullopt, mac_camera_texts(), kNoLonger},
      {"refused (macOS)", SessionOpen::Outcome::refused, mac_camera_texts(), kNotAvailable},
      {"gone", std::nullopt, linux_texts, kNoLonger},
      {"refused", SessionOpen::Outcome::refused, linux_texts,
       "Camera not available \u2014 add your user to the video group, then log out and back in"},
      {"busy", SessionOpen::Outcome::busy, linux_texts, linux_texts.busy},
      {"unusable", SessionOpen::Outcome::unusable, linux_texts,
       "Camera offers no picture format Barkline can read"},
      {"no frames", SessionOpen::Outcome::no_frames, linux_texts,
       "Camera sends no pictures \u2014 unplug it and plug it in again"},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (c.outcome)
      rig.backend.fail("cam-1", *c.outcome);
    else
      rig.backend.set_devices({kPhone, kUsb});
    auto cam = rig.engine({}, c.texts);
    testing::internal::CaptureStdout();
    cam->select("cam-1");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(cam->error(), c.text) << c.what;
    EXPECT_EQ(cam->device_uid(), std::nullopt) << c.what;  // never counted as opened
    EXPECT_EQ(rig.backend.live_uid(), "") << c.what;
    EXPECT_EQ(out.find("[camera] using"), std::string::npos) << c.what << out;
    cam->stop();
  }
  // Access found off while stalled: the text of its place on each platform,
  // even when the camera we may not open is not listed at all.
  const std::string access_off =
      "Camera access is off \u2014 add your user to the video group, then log out and back in";
  for (bool listed : {true, false}) {
    Rig rig;
    rig.backend.set_status(MediaType::video, 2);
    rig.backend.throw_on("cam-1");
    if (!listed) rig.backend.set_devices({});
    auto cam = rig.engine(kBusy, linux_texts);
    cam->start();
    EXPECT_TRUE(eventually([&] { return cam->error() == access_off; })) << listed;
    if (!listed) rig.backend.set_devices({kBuiltIn});
    std::this_thread::sleep_for(200ms);  // rebuilds meanwhile keep it
    EXPECT_EQ(cam->error(), access_off) << listed;
    cam->stop();
  }
}

TEST(CameraEngine, WatchdogNeverUndoesASelect) {
  // The camera sends nothing, so every wake rebuilds; a slow access query
  // sits between the watchdog's look at its target and its rebuild. A
  // select in that gap must win: every open after it is of its camera.
  Rig rig;
  rig.backend.delay_status(60ms);
  auto cam = rig.engine({.watchdog = 10ms, .stall = 100ms});
  cam->start();
  EXPECT_TRUE(eventually([&] { return rig.backend.opens() >= 2; }));
  for (int round = 0; round < 4; ++round) {
    for (const std::string uid : {"usb-1", "cam-1"}) {
      cam->select(uid);
      const auto after = rig.backend.opened_uids().size();
      std::this_thread::sleep_for(150ms);
      const auto opened = rig.backend.opened_uids();
      for (std::size_t i = after; i < opened.size(); ++i)
        EXPECT_EQ(opened[i], uid) << "round " << round;
    }
  }
  cam->stop();
}

TEST(CameraEngine, CamerasPluggedInWhileCapturingAreUsed) {
  const CameraDescriptor ir{"Integrated IR Camera", "BuiltInWideAngleCamera", "ir-1", true};
  {
    // No camera at start: the first one plugged in is opened.
    Rig rig;
    rig.backend.set_devices({});
    auto cam = rig.engine(kBusy);
    cam->start();
    EXPECT_EQ(cam->error(), "No camera found");
    rig.backend.set_devices({kPhone, kUsb});
    EXPECT_TRUE(eventually([&] { return rig.backend.live_uid() == "usb-1"; }));
    ASSERT_TRUE(picture_counts(rig, *cam, "plugged"));
    cam->stop();
  }
  {
    // The saved camera was missing at start: it is used once it comes.
    Rig rig;
    rig.config->save_config_value("camera_uid", "usb-1");
    rig.backend.set_devices({kBuiltIn});
    auto cam = rig.engine({.watchdog = 40ms, .stall = 10s});
    cam->start();
    EXPECT_EQ(rig.backend.live_uid(), "cam-1");
    ASSERT_TRUE(rig.backend.push("built-in"));
    rig.backend.set_devices({kBuiltIn, kUsb});
    EXPECT_TRUE(eventually([&] { return rig.backend.live_uid() == "usb-1"; }));
    // Another camera appearing changes nothing while the saved one runs.
    ASSERT_TRUE(rig.backend.push("usb"));
    const int opens = rig.backend.opens();
    rig.backend.set_devices({kBuiltIn, kUsb, kPhone});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rig.backend.opens(), opens);
    cam->stop();
  }
  {
    // The running camera was unplugged: it keeps its text until another
    // camera appears, which is then used.
    Rig rig;
    rig.backend.set_devices({kUsb});
    auto cam = rig.engine(kBusy);
    cam->start();
    rig.backend.set_devices({});
    EXPECT_TRUE(eventually([&] { return cam->error() == kNoLonger; }));
    rig.backend.set_devices({kBuiltIn});
    EXPECT_TRUE(eventually([&] { return rig.backend.live_uid() == "cam-1"; }));
    cam->stop();
  }
  {
    // Only an infrared node at start: a colour camera plugged in takes over.
    Rig rig;
    rig.backend.set_devices({ir});
    auto cam = rig.engine({.watchdog = 40ms, .stall = 10s});
    cam->start();
    EXPECT_EQ(rig.backend.live_uid(), "ir-1");
    ASSERT_TRUE(rig.backend.push("grey"));
    rig.backend.set_devices({ir, kUsb});
    EXPECT_TRUE(eventually([&] { return rig.backend.live_uid() == "usb-1"; }));
    cam->stop();
  }
}

TEST(CameraEngine, SlowPictureRatesStretchFreshnessAndStall) {
  struct Case {
    double hz;
    double stall, fresh;
  };
  const Case cases[] = {{1, 6, 5}, {30, 6, 5}, {0.2, 10, 10}, {0.1, 20, 20}, {0.01, 200, 200}};
  for (const auto& c : cases) {
    auto p = CameraEngine::periods_for(c.hz);
    EXPECT_DOUBLE_EQ(p.stall_after.count(), c.stall) << c.hz;
    EXPECT_DOUBLE_EQ(p.fresh_for.count(), c.fresh) << c.hz;
    EXPECT_DOUBLE_EQ(p.watchdog.count(), 5) << c.hz;
    EXPECT_DOUBLE_EQ(p.snapshot_every.count(), 60) << c.hz;
  }
}

TEST(CameraEngine, BackgroundStartOpensLaterAndGivesWayToStopAndSelect) {
  Rig rig;
  rig.backend.delay("cam-1", 300ms);  // slow to its first picture
  auto cam = rig.engine();

  // Returns while the camera opens; the status says so until it has.
  cam->start_in_background();
  EXPECT_EQ(cam->error(), kStarting);
  EXPECT_TRUE(eventually([&] { return rig.backend.live_uid() == "cam-1"; }));
  EXPECT_TRUE(rig.backend.push("jpeg"));
  EXPECT_TRUE(eventually([&] { return !cam->error(); }));

  // A stop during the open wins: nothing stays open, the text is "Stopped".
  cam->stop();
  cam->start_in_background();
  std::this_thread::sleep_for(50ms);
  cam->stop();
  EXPECT_EQ(rig.backend.live_uid(), "");
  EXPECT_EQ(cam->error(), "Stopped");
  EXPECT_EQ(cam->updated_at(), 0.0);

  // A select during the open wins as well: its camera is the one that runs.
  cam->start_in_background();
  std::this_thread::sleep_for(50ms);
  cam->select("usb-1");
  EXPECT_EQ(rig.backend.live_uid(), "usb-1");
  EXPECT_EQ(cam->device_uid(), "usb-1");
  cam->stop();
}
