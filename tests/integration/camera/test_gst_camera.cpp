// The real GStreamer backend and the camera engine on the test-camera plugin:
// live test pictures that GstDeviceMonitor lists like real cameras.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "camera/camera_engine.h"
#include "camera/discovery.h"
#include "camera/gst_backend.h"
#include "core/paths.h"
#include "eventually.h"
#include "temp_dir.h"
#include "testcam.h"

using namespace barkline;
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

}  // namespace

TEST(GstCamera, ListsTestCamerasLikeRealOnes) {
  set_test_cameras(cameras_file(), kThree);
  GstCameraBackend backend;
  ASSERT_TRUE(backend.camera_ok()) << backend.import_error();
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
  EXPECT_EQ(backend.open_session("cam-3", 1, nop).outcome, SessionOpen::Outcome::refused);
  EXPECT_EQ(backend.open_session("cam-9", 1, nop).outcome, SessionOpen::Outcome::not_found);

  set_test_cameras(cameras_file(), "");
  EXPECT_TRUE(list_av_cameras(backend).empty());
  EXPECT_FALSE(choose_default_camera(backend));
}

TEST(GstCamera, SessionKeepsCameraHzPicturesAt640x480) {
  set_test_cameras(cameras_file(), kThree);
  GstCameraBackend backend;
  for (const char* uid : {"cam-1", "cam-2"}) {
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
    // A 30 fps source at 2 pictures a second: never closer than a frame
    // short of half a second.
    for (std::size_t i = 1; i < times.size(); ++i) {
      EXPECT_GE(times[i] - times[i - 1], 450ms) << uid << " picture " << i;
    }
  }
}

TEST(GstCamera, EngineKeepsPictureFreshAndSurvivesUnplugging) {
  set_test_cameras(cameras_file(), "cam-1 640x480@30 removable Test Camera\n");
  GstCameraBackend backend;
  TempDir t;
  Settings settings;
  settings.CAMERA_HZ = 2;
  settings.SUPPORT = t.path / "support";
  settings.OUTPUT = t.path / "support" / "live";
  ConfigStore config({t.path / "app" / "config.json"}, settings.SUPPORT, "");
  RunFolders runs(t.path / "archive");
  const fs::path run = runs.new_run();
  CameraEngine cam(settings, config, runs, backend, 300ms, 1500ms, 1s);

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

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  TempDir home;
  g_home = &home;
  use_test_cameras(home.path);  // before GStreamer starts
  return RUN_ALL_TESTS();
}
