/*
 * Checks which camera is chosen by default, when media access is asked for, and how device
 * properties yield a uid, a fixed-or-not verdict and an access status. The choice and access tests
 * run against the fake backend. The property tests build small directory trees and symlinks in a
 * temporary directory and pass these paths in place of the system's.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "camera/device_props.h"
#include "camera/discovery.h"
#include "fake_backend.h"
#include "temp_dir.h"

using namespace barkline;
using barkline::test::FakeBackend;
namespace fs = std::filesystem;

namespace {

// The names matter as much as the types: kWidePhone has the type of a built-in camera but a
// phone's name, and kIpad is in capitals to test matching without regard to case.
const CameraDescriptor kBuiltIn{"Built-in Camera", "BuiltInWideAngleCamera", "b"};
const CameraDescriptor kPhone{"Kitchen iPhone", "ContinuityCamera", "p"};
const CameraDescriptor kUsb{"USB Camera", "External", "u"};
const CameraDescriptor kWidePhone{"My iPhone Camera", "BuiltInWideAngleCamera", "wp"};
const CameraDescriptor kDeskView{"Desk View Camera", "DeskViewCamera", "dv"};
const CameraDescriptor kIpad{"IPAD PRO", "ContinuityCamera", "ip"};
const CameraDescriptor kScreen{"Capture screen 0", "External", "s"};

}  // namespace

TEST(CameraDiscovery, DefaultChoice) {
  struct Case {
    const char* what;
    std::vector<CameraDescriptor> cameras;
    std::optional<std::string> uid;
  };
  // With {kDeskView, kIpad} both devices are ones to avoid, so the first listed, "dv", is still
  // returned; only the empty list gives no camera.
  const Case cases[] = {
      {"wide angle before a phone", {kBuiltIn, kPhone}, "b"},
      {"wide angle after a phone", {kPhone, kBuiltIn}, "b"},
      {"any type once phones are set aside", {kPhone, kUsb}, "u"},
      {"a wide-angle phone is avoided by both rules", {kWidePhone, kPhone, kUsb}, "u"},
      {"only avoided devices: the first listed", {kDeskView, kIpad}, "dv"},
      {"upper-case fragments match too", {kIpad, kScreen, kUsb}, "u"},
      {"external only", {kUsb}, "u"},
      {"no devices", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = choose_default_camera(c.cameras);
    EXPECT_EQ(chosen ? std::optional(chosen->uid) : std::nullopt, c.uid) << c.what;
  }

  FakeBackend backend;
  backend.set_devices({kPhone, kUsb});
  auto chosen = choose_default_camera(backend);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->uid, "u");
  EXPECT_EQ(descriptor_json(kUsb).dump(), R"({"name":"USB Camera","type":"External","uid":"u"})");
}

TEST(CameraDiscovery, MediaAccessRequests) {
  struct Case {
    const char* what;
    bool ok;
    int video, audio;
    std::vector<MediaType> asked;
  };
  // Status 0 is undecided and the only one here that leads to a request. In the last row both are
  // 0, yet nothing is asked because ok is false. The expected vectors also fix the order, video
  // before audio.
  const Case cases[] = {
      {"both undecided", true, 0, 0, {MediaType::video, MediaType::audio}},
      {"camera denied, microphone undecided", true, 2, 0, {MediaType::audio}},
      {"restricted and authorized ask nothing", true, 1, 3, {}},
      {"frameworks unavailable ask nothing", false, 0, 0, {}},
  };
  for (const auto& c : cases) {
    FakeBackend b;
    b.ok = c.ok;
    b.set_status(MediaType::video, c.video);
    b.set_status(MediaType::audio, c.audio);
    request_media_access(b);
    EXPECT_EQ(b.requested(), c.asked) << c.what;
  }

  // A failed query is logged for its media type and the next one is still asked.
  FakeBackend b;
  b.fail_status(MediaType::video);
  b.set_status(MediaType::audio, 0);
  testing::internal::CaptureStdout();
  request_media_access(b);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[tcc] vide request failed: query refused\n");
  EXPECT_EQ(b.requested(), std::vector<MediaType>{MediaType::audio});
}

TEST(CameraDiscovery, CameraAuthorized) {
  FakeBackend b;
  b.set_status(MediaType::video, 2);
  EXPECT_EQ(camera_authorized(b), 2);
  b.ok = false;
  EXPECT_EQ(camera_authorized(b), -1);
  // Here ok stays true, so the -1 comes from the failed query and not from unavailable frameworks.
  FakeBackend failing;
  failing.fail_status(MediaType::video);
  EXPECT_EQ(camera_authorized(failing), -1);
}

TEST(CameraDeviceProperties, UidPrefersWhatSurvivesReplugging) {
  TempDir t;
  fs::create_directories(t.path / "by-id");
  std::ofstream(t.path / "video7") << "";
  fs::create_symlink(t.path / "video7", t.path / "by-id" / "usb-Acme_Cam-video-index0");
  const std::string node = (t.path / "video7").string();
  struct Case {
    DeviceProperties props;
    std::string uid;
  };
  // The rows go down the order of preference: serial, the by-id link that resolves to the node,
  // bus path, sysfs path, bare node. /dev/video99 has no link in the temporary by-id directory, so
  // its bus path wins. With none of these the uid is empty.
  const Case cases[] = {
      {{{"device.serial", "Acme_Cam_42"}, {"device.path", node}}, "Acme_Cam_42"},
      {{{"device.path", node}, {"device.bus_path", "pci-0000:00:14.0-usb-0:1:1.0"}},
       (t.path / "by-id" / "usb-Acme_Cam-video-index0").string()},
      {{{"device.path", "/dev/video99"}, {"device.bus_path", "pci-0000:00:14.0-usb-0:1:1.0"}},
       "pci-0000:00:14.0-usb-0:1:1.0"},
      {{{"device.path", "/dev/video99"}, {"sysfs.path", "/sys/devices/x/video99"}},
       "/sys/devices/x/video99"},
      {{{"device.path", "/dev/video99"}}, "/dev/video99"},
      {{{"device.api", "v4l2"}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uid_from_properties(c.props, t.path / "by-id"), c.uid);
  }
}

TEST(CameraDeviceProperties, FixedCameraAndAccessStatus) {
  TempDir t;
  // A camera's node sits below its USB device, which carries "removable".
  auto make = [&](const std::string& usb, const char* word) {
    fs::path video = t.path / usb / "1-5:1.0" / "video4linux" / "video0";
    fs::create_directories(video);
    // The file lies in the directory three levels above video0, so the lookup must climb from the
    // node to find it.
    std::ofstream(t.path / usb / "removable") << word << "\n";
    return video.string();
  };
  EXPECT_TRUE(fixed_device({{"sysfs.path", make("internal", "fixed")}}));
  EXPECT_FALSE(fixed_device({{"sysfs.path", make("external", "removable")}}));
  // An unknown state counts as not fixed.
  EXPECT_FALSE(fixed_device({{"sysfs.path", make("unknown", "unknown")}}));
  // Without sysfs.path the node's class entry leads there.
  fs::create_directories(t.path / "class");
  // The link is named video3 but leads to video0 in the "internal" tree made above, so the lookup
  // has to follow it. video4 has no entry and is not fixed.
  fs::create_symlink(t.path / "internal" / "1-5:1.0" / "video4linux" / "video0",
                     t.path / "class" / "video3");
  EXPECT_TRUE(fixed_device({{"device.path", "/dev/video3"}}, t.path / "class"));
  EXPECT_FALSE(fixed_device({{"device.path", "/dev/video4"}}, t.path / "class"));

  // No error maps to 3, the status called authorized in the request table above. The two
  // permission errors stay distinct as 2 and 1, and ENOENT gives -1.
  EXPECT_EQ(access_status_for_errno(0), 3);
  EXPECT_EQ(access_status_for_errno(EACCES), 2);
  EXPECT_EQ(access_status_for_errno(EPERM), 1);
  EXPECT_EQ(access_status_for_errno(ENOENT), -1);
}
