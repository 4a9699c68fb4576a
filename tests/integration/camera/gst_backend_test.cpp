// The real GStreamer backend and the camera engine on the test-camera plugin:
// live test pictures that GstDeviceMonitor lists like real cameras.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "camera/camera_engine.h"
#include "camera/discovery.h"
#include "camera/gst_backend.h"
#include "core/paths.h"
#include "core/run_layout.h"
#include "eventually.h"
#include "temp_dir.h"
#include "testcam.h"

using namespace barkline;
using namespace barkline::camera;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// One folder for the whole process: GStreamer reads its variables once.
TempDir* g_home = nullptr;

fs::path cameras_file() {
  return g_home->path / "cameras";
}

const std::string kThree =
    "cam-1 640x480@30 fixed Built-in Test Camera\n"
    "cam-2 1280x720@30 removable USB Test Camera\n"
    "cam-3 640x480@30 broken Broken Test Camera\n";

// The backend follows the device file through its monitor, shortly after
// each rewrite.
bool lists(GstCameraBackend& backend, std::size_t n) {
  return eventually([&] { return list_av_cameras(backend).size() == n; });
}

std::size_t lines_in(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST(GstCamera, ListsTestCamerasLikeRealOnes) {
  set_test_cameras(cameras_file(), kThree);
  GstCameraBackend backend;
  ASSERT_TRUE(backend.camera_ok()) << backend.import_error();
  ASSERT_TRUE(lists(backend, 3));
  const std::vector<CameraDescriptor> expected = {
      {"Built-in Test Camera", "BuiltInWideAngleCamera", "cam-1"},
      {"USB Test Camera", "External", "cam-2"},
      {"Broken Test Camera", "External", "cam-3"}};
  ASSERT_EQ(list_av_cameras(backend), expected);
  auto chosen = choose_default_camera(backend);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->uid, "cam-1");
  EXPECT_EQ(camera_authorized(backend), 3);

  auto nop = [](std::span<const std::uint8_t>) {};
  // Its node is gone: as good as unplugged.
  EXPECT_EQ(backend.open_session("cam-3", 1, nop).outcome, SessionOpen::Outcome::not_found);
  EXPECT_EQ(backend.open_session("cam-9", 1, nop).outcome, SessionOpen::Outcome::not_found);

  // Unplugged and plugged in while the backend runs: its monitor follows.
  set_test_cameras(cameras_file(), "");
  EXPECT_TRUE(lists(backend, 0));
  EXPECT_FALSE(choose_default_camera(backend));
  set_test_cameras(cameras_file(), "cam-2 1280x720@30 removable USB Test Camera\n");
  EXPECT_TRUE(lists(backend, 1));
}

TEST(GstCamera, SessionKeepsCameraHzPicturesAt640x480) {
  set_test_cameras(cameras_file(), kThree +
                                       "cam-4 1280x720@30 mjpeg USB MJPEG Camera\n"
                                       "cam-5 640x360@30 fixed,grey Integrated IR Camera\n");
  GstCameraBackend backend;
  ASSERT_TRUE(lists(backend, 5));
  for (const char* uid : {"cam-1", "cam-2", "cam-4", "cam-5"}) {
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::vector<std::string> pictures;
    auto opened = backend.open_session(uid, 2, [&](std::span<const std::uint8_t> jpeg) {
      std::lock_guard lk(m);
      times.push_back(std::chrono::steady_clock::now());
      pictures.emplace_back(jpeg.begin(), jpeg.end());
    });
    ASSERT_EQ(opened.outcome, SessionOpen::Outcome::opened) << uid;
    EXPECT_EQ(opened.device.uid, uid);
    {
      std::lock_guard lk(m);
      EXPECT_GE(pictures.size(), 1u) << uid << ": opened before its first picture";
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(m);
      return pictures.size() >= 4;
    })) << uid;
    opened.session.reset();

    // Torn down: no more pictures, so no lock is needed from here on.
    const auto count = pictures.size();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(pictures.size(), count) << uid;
    for (const auto& p : pictures) {
      EXPECT_EQ(jpeg_size(p), (std::pair{640, 480})) << uid;
    }
    // A 30 fps source at 2 pictures a second: frames are kept half a second
    // apart before they are converted, so on average the pictures come no
    // closer than a frame short of that. Each one reaches us after its
    // conversion and encoding, which a busy machine (the sanitizer build
    // beside other tests) stretches by tens of milliseconds for one picture
    // and not the next: a single gap may look shorter, but never by half an
    // interval. The first picture also carries the pipeline's start-up
    // (negotiation, the encoder's set-up), so the gaps are measured from the
    // second picture on.
    ASSERT_GE(times.size(), 4u) << uid;
    const auto n = times.size() - 2;
    EXPECT_GE((times.back() - times[1]) / n, 450ms) << uid << " over " << n << " gaps";
    for (std::size_t i = 2; i < times.size(); ++i) {
      EXPECT_GE(times[i] - times[i - 1], 250ms) << uid << " picture " << i;
    }
  }
}

TEST(GstCamera, EngineKeepsPictureFreshAndSurvivesUnplugging) {
  set_test_cameras(cameras_file(), "cam-1 640x480@30 removable Test Camera\n");
  GstCameraBackend backend;
  ASSERT_TRUE(lists(backend, 1));
  TempDir t;
  Settings settings;
  settings.CAMERA_HZ = 2;
  settings.SUPPORT = t.path / "support";
  settings.OUTPUT = t.path / "support" / "live";
  ConfigStore config({t.path / "app" / "config.json"}, settings.SUPPORT, "");
  RunFolders runs(t.path / "archive");
  const fs::path run = runs.new_run();
  CameraEngine cam(settings, config, runs, backend,
                   {.watchdog = 300ms, .stall_after = 1500ms, .fresh_for = 1s});

  cam.start();
  EXPECT_EQ(cam.device_name(), "Test Camera");
  ASSERT_TRUE(eventually([&] { return cam.error() == std::nullopt; })) << *cam.error();
  EXPECT_TRUE(cam.available());
  EXPECT_EQ(jpeg_size(read_all(cam.jpg_path())), (std::pair{640, 480}));
  // The picture keeps being replaced.
  for (int i = 0; i < 2; ++i) {
    const double seen = cam.updated_at();
    EXPECT_TRUE(eventually([&] { return cam.updated_at() > seen; }, 3s));
  }
  // The first picture is also the capture's first photo.
  std::vector<fs::path> photos;
  for (auto& e : fs::directory_iterator(run / "photos")) photos.push_back(e.path());
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(jpeg_size(read_all(photos[0])), (std::pair{640, 480}));

  // Unplugged: the stream fails, the watchdog finds no such camera any more.
  set_test_cameras(cameras_file(), "");
  EXPECT_TRUE(eventually(
      [&] { return cam.error() == "Selected camera is no longer available" && !cam.available(); }));

  // Plugged in again: the watchdog brings it back.
  set_test_cameras(cameras_file(), "cam-1 640x480@30 removable Test Camera\n");
  EXPECT_TRUE(eventually([&] { return cam.error() == std::nullopt && cam.available(); }));

  cam.stop();
  EXPECT_EQ(cam.error(), "Stopped");
  EXPECT_EQ(cam.updated_at(), 0.0);
  EXPECT_EQ(jpeg_size(read_all(cam.jpg_path())), (std::pair{640, 480}));
}

// Real set-ups, each through the real backend and engine: which camera the
// default is, what the owner reads right after start (the open has waited
// for its outcome, so there is no "Starting camera…" left), and how soon the
// camera is back once the fault is gone.
TEST(GstCamera, RealSetUpsGetTheRightCameraAndAnHonestText) {
  const auto& texts = linux_camera_texts();
  struct Case {
    const char* what;
    std::string cameras;
    std::optional<std::string> chosen;
    std::optional<std::string> text;  // nothing: pictures flow
    std::string fixed;                // the device file once the fault is gone
  };
  const Case cases[] = {
      {"laptop whose infrared node comes first",
       "ir-1 640x360@30 fixed,grey Integrated IR Camera\n"
       "cam-1 640x480@30 fixed Integrated Camera\n",
       "cam-1", std::nullopt, ""},
      {"USB webcam that sends MJPEG only", "usb-1 1280x720@15 mjpeg USB MJPEG Camera\n", "usb-1",
       std::nullopt, ""},
      {"an infrared node alone is used", "ir-1 640x360@30 fixed,grey Integrated IR Camera\n",
       "ir-1", std::nullopt, ""},
      {"camera streamed by another program", "cam-1 640x480@30 fixed,busy Integrated Camera\n",
       "cam-1", texts.busy, "cam-1 640x480@30 fixed Integrated Camera\n"},
      {"driver refuses the open with EBUSY", "cam-1 640x480@30 fixed,inuse Integrated Camera\n",
       "cam-1", texts.busy, "cam-1 640x480@30 fixed Integrated Camera\n"},
      {"not in the video group", "cam-1 640x480@30 denied USB Camera\n", "cam-1",
       texts.not_available, "cam-1 640x480@30 removable USB Camera\n"},
      {"camera whose format cannot be agreed", "cam-1 640x480@30 unnegotiable USB Camera\n",
       "cam-1", texts.unusable, "cam-1 640x480@30 mjpeg USB Camera\n"},
      {"camera that sends nothing", "cam-1 640x480@30 silent USB Camera\n", "cam-1",
       texts.no_frames, "cam-1 640x480@30 removable USB Camera\n"},
      {"node gone from under its listing", "cam-1 640x480@30 broken USB Camera\n", "cam-1",
       texts.no_longer, "cam-1 640x480@30 removable USB Camera\n"},
      {"no camera until one is plugged in", "", std::nullopt, texts.no_camera,
       "usb-1 640x480@30 removable USB Camera\n"},
  };
  const auto watchdog = 300ms;
  const auto bound = 1500ms;
  for (const auto& c : cases) {
    set_test_cameras(cameras_file(), c.cameras);
    GstCameraBackend backend(bound);
    ASSERT_TRUE(lists(backend, lines_in(c.cameras))) << c.what;
    auto chosen = choose_default_camera(backend);
    EXPECT_EQ(chosen ? std::optional(chosen->uid) : std::nullopt, c.chosen) << c.what;

    TempDir t;
    Settings settings;
    settings.CAMERA_HZ = 2;
    settings.SUPPORT = t.path / "support";
    settings.OUTPUT = t.path / "support" / "live";
    ConfigStore config({t.path / "app" / "config.json"}, settings.SUPPORT, "");
    RunFolders runs(t.path / "archive");
    runs.new_run();
    CameraEngine cam(settings, config, runs, backend,
                     {.watchdog = watchdog, .stall_after = 1500ms, .fresh_for = 1s}, texts);
    testing::internal::CaptureStdout();
    cam.start();
    // Decided by the time start returns; a session counts as opened (and is
    // logged) only once a picture has arrived.
    EXPECT_EQ(cam.error(), c.text) << c.what;
    if (!c.text) {
      EXPECT_GT(cam.updated_at(), 0.0) << c.what;
      EXPECT_EQ(cam.device_uid(), c.chosen) << c.what;
      EXPECT_EQ(jpeg_size(read_all(cam.jpg_path())), (std::pair{640, 480})) << c.what;
    } else {
      EXPECT_EQ(cam.device_uid(), std::nullopt) << c.what;
      EXPECT_EQ(cam.updated_at(), 0.0) << c.what;
    }
    if (!c.fixed.empty()) {
      const auto fixed_at = std::chrono::steady_clock::now();
      set_test_cameras(cameras_file(), c.fixed);
      EXPECT_TRUE(eventually([&] { return cam.error() == std::nullopt && cam.available(); }, 20s))
          << c.what << ": " << cam.error().value_or("");
      // One watchdog period to notice, one open, and room for a loaded machine.
      const auto took = std::chrono::steady_clock::now() - fixed_at;
      EXPECT_LT(took, watchdog + bound + 3s) << c.what;
    }
    cam.stop();
    std::string out = testing::internal::GetCapturedStdout();
    const auto using_lines = out.find("[camera] using");
    EXPECT_EQ(using_lines == std::string::npos, c.text.has_value() && c.fixed.empty())
        << c.what << out;
  }
}

// The start-up outcome comes from waiting for it, so it is the same every
// time, with the CPU busy elsewhere as well.
TEST(GstCamera, StartupErrorsAreTheSameEveryTimeUnderLoad) {
  set_test_cameras(cameras_file(),
                   "busy 640x480@30 busy Busy Camera\n"
                   "inuse 640x480@30 inuse Held Camera\n"
                   "denied 640x480@30 denied Locked Camera\n"
                   "odd 640x480@30 unnegotiable Odd Camera\n"
                   "good 640x480@30 removable Good Camera\n");
  GstCameraBackend backend;
  ASSERT_TRUE(lists(backend, 5));
  std::atomic<bool> spin{true};
  std::vector<std::thread> load;
  for (int i = 0; i < 2; ++i) {
    load.emplace_back([&] {
      volatile unsigned long x = 0;
      while (spin) x = x + 1;
    });
  }
  using O = SessionOpen::Outcome;
  const std::pair<const char*, O> cases[] = {{"busy", O::busy},
                                             {"inuse", O::busy},
                                             {"denied", O::refused},
                                             {"odd", O::unusable},
                                             {"good", O::opened}};
  std::map<std::string, int> wrong;
  for (int round = 0; round < 15; ++round) {
    for (const auto& [uid, outcome] : cases) {
      std::atomic<int> pictures{0};
      auto opened =
          backend.open_session(uid, 1, [&](std::span<const std::uint8_t>) { ++pictures; });
      if (opened.outcome != outcome) ++wrong[uid];
      if (outcome == O::opened && pictures == 0) ++wrong["good opened without a picture"];
    }
  }
  spin = false;
  for (auto& t : load) t.join();
  EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  TempDir home;
  g_home = &home;
  use_test_cameras(home.path);  // before GStreamer starts
  return RUN_ALL_TESTS();
}
