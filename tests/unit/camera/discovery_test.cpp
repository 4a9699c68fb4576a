/*
 * Checks the steps that come before a camera is opened: picking the default one, asking for media
 * access, deriving a uid, choosing the stream format and reading the access status. Most tests run
 * a table of cases through one function and print the case's text on failure. Choice and access
 * tests take their answers from a FakeBackend. The device tests instead build a small folder tree
 * in a temporary directory and pass its paths in, so the result doesn't depend on the cameras of
 * the machine. The format test needs only caps strings and an initialised GStreamer.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gst/gst.h>

#include "camera/device_props.h"
#include "camera/discovery.h"
#include "camera/source_format.h"
#include "fake_backend.h"
#include "temp_dir.h"

using namespace barkline;
using namespace barkline::camera;
using camera_test::FakeBackend;
namespace fs = std::filesystem;

namespace {

// The third value is the uid the expectations name; a fourth value of true marks an infrared node.
const CameraDescriptor kBuiltIn{"Built-in Camera", "BuiltInWideAngleCamera", "b"};
const CameraDescriptor kPhone{"Kitchen iPhone", "ContinuityCamera", "p"};
const CameraDescriptor kUsb{"USB Camera", "External", "u"};
// Its type alone would make it the first choice, so only the name can show that it is a phone.
const CameraDescriptor kWidePhone{"My iPhone Camera", "BuiltInWideAngleCamera", "wp"};
const CameraDescriptor kDeskView{"Desk View Camera", "DeskViewCamera", "dv"};
const CameraDescriptor kIpad{"IPAD PRO", "ContinuityCamera", "ip"};
// Shares the type External with kUsb, so the choice between the two has to rest on the name.
const CameraDescriptor kScreen{"Capture screen 0", "External", "s"};
const CameraDescriptor kIr{"Integrated Camera", "BuiltInWideAngleCamera", "ir", true};
const CameraDescriptor kIrUsb{"USB IR Camera", "External", "ir2", true};

}  // namespace

// The rows fix the order of the rules. Infrared nodes go first, even if only an avoided camera is
// left: {kIr, kPhone} gives "p". Among the rest a wide-angle camera that isn't avoided wins, then
// any that isn't avoided, then the first listed. If every node is infrared the same rules run
// among them, so {kIrUsb, kIr} gives "ir" although it is listed second.
TEST(CameraDiscovery, DefaultChoice) {
  struct Case {
    const char* what;
    std::vector<CameraDescriptor> cameras;
    std::optional<std::string> uid;
  };
  const Case cases[] = {
      {"wide angle before a phone", {kBuiltIn, kPhone}, "b"},
      {"wide angle after a phone", {kPhone, kBuiltIn}, "b"},
      {"any type once phones are set aside", {kPhone, kUsb}, "u"},
      {"a wide-angle phone is avoided by both rules", {kWidePhone, kPhone, kUsb}, "u"},
      {"only avoided devices: the first listed", {kDeskView, kIpad}, "dv"},
      {"upper-case fragments match too", {kIpad, kScreen, kUsb}, "u"},
      {"external only", {kUsb}, "u"},
      {"an infrared node listed first is passed over", {kIr, kBuiltIn}, "b"},
      {"even for an external camera", {kIr, kUsb}, "u"},
      {"even for an avoided one", {kIr, kPhone}, "p"},
      {"an infrared node when it is the only camera", {kIr}, "ir"},
      {"the rules among infrared nodes when there is nothing else", {kIrUsb, kIr}, "ir"},
      {"no devices", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = choose_default_camera(c.cameras);
    // Maps an empty choice to nullopt before comparing, so the row without devices never
    // dereferences it.
    EXPECT_EQ(chosen ? std::optional(chosen->uid) : std::nullopt, c.uid) << c.what;
  }

  // The overload that takes a backend must list the devices itself and reach the same answer as
  // the phone and USB row above.
  FakeBackend backend;
  backend.set_devices({kPhone, kUsb});
  auto chosen = choose_default_camera(backend);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->uid, "u");
}

// Only status 0, undecided, leads to a request. The rows also fix the other codes: 1 is
// restricted, 2 denied and 3 authorized.
TEST(CameraDiscovery, MediaAccessRequests) {
  struct Case {
    const char* what;
    bool ok;
    int video, audio;
    // Compared as a whole vector, so the order counts too: video is asked before audio.
    std::vector<MediaType> asked;
  };
  const Case cases[] = {
      {"both undecided", true, 0, 0, {MediaType::video, MediaType::audio}},
      {"camera denied, microphone undecided", true, 2, 0, {MediaType::audio}},
      {"restricted and authorized ask nothing", true, 1, 3, {}},
      {"frameworks unavailable ask nothing", false, 0, 0, {}},
  };
  for (const auto& c : cases) {
    FakeBackend b;
    // With ok false both statuses are still 0, so the empty result of that row comes from the
    // unavailable frameworks and not from the codes.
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
  // The whole output is compared, so the audio request that follows the failed query must print
  // nothing.
  EXPECT_EQ(out, "[tcc] vide request failed: query refused\n");
  EXPECT_EQ(b.requested(), std::vector<MediaType>{MediaType::audio});
}

TEST(CameraDiscovery, CameraAuthorized) {
  FakeBackend b;
  b.set_status(MediaType::video, 2);
  EXPECT_EQ(camera_authorized(b), 2);
  // The status is still 2 here, so unavailable frameworks take precedence over it. A failed query
  // gives the same -1, and a caller can't tell the two apart.
  b.ok = false;
  EXPECT_EQ(camera_authorized(b), -1);
  FakeBackend failing;
  failing.fail_status(MediaType::video);
  EXPECT_EQ(camera_authorized(failing), -1);
}

TEST(CameraDeviceProperties, UidsSurviveReplugAndTellFunctionsApart) {
  TempDir t;
  // A sysfs-like tree: two USB cameras, each with a colour and an infrared
  // function (interfaces 0 and 2); one has a serial number, one has none.
  auto usb_camera = [&](const std::string& path, const char* serial) {
    fs::path dev = t.path / "devices" / path;
    fs::create_directories(dev);
    std::ofstream(dev / "idVendor") << "046d\n";
    std::ofstream(dev / "idProduct") << "0825\n";
    // Without a serial the file is left out altogether, which is what sends the uid to the port
    // form.
    if (serial) std::ofstream(dev / "serial") << serial << "\n";
    return dev;
  };
  auto function = [&](const fs::path& dev, const std::string& iface, const char* number,
                      const std::string& node) {
    // The interface folder repeats the device's name: for 1-1 and "1.0" the node becomes
    // 1-1/1-1:1.0/video4linux/video0.
    fs::path video = dev / (dev.filename().string() + ":" + iface) / "video4linux" / node;
    fs::create_directories(video);
    // Two steps up from the node is the interface folder, whose number becomes the "-if00" or
    // "-if02" ending that keeps colour and infrared apart.
    std::ofstream(video.parent_path().parent_path() / "bInterfaceNumber") << number << "\n";
    std::ofstream(video / "index") << "0\n";
    fs::create_directories(t.path / "class");
    // This link is how a bare node name finds its device: /dev/video2 leads to class/video2 and
    // from there to the infrared function's folder.
    fs::create_symlink(video, t.path / "class" / node);
    return video.string();
  };
  const auto with_serial = usb_camera("pci0000:00/0000:00:14.0/usb1/1-1", "A1B2C3");
  // Sits behind a hub on bus 3. The uid keeps the controller and the port, 0000:00:14.0-2.4, and
  // drops the 3, so another bus number would not change it.
  const auto no_serial = usb_camera("pci0000:00/0000:00:14.0/usb3/3-2/3-2.4", nullptr);
  const auto colour = function(with_serial, "1.0", "00", "video0");
  const auto infrared = function(with_serial, "1.2", "02", "video2");
  const auto plain = function(no_serial, "1.0", "00", "video4");
  const auto plain_ir = function(no_serial, "1.2", "02", "video6");
  const fs::path cls = t.path / "class";

  struct Case {
    const char* what;
    DeviceProperties props;
    std::string uid;
  };
  // In the first row the serial file's A1B2C3 wins over the longer device.serial property.
  // /dev/video99 has no entry in the class folder, so those rows show the fallbacks: a serial or a
  // bus path is preferred to the node path, which is used when nothing better is given.
  const Case cases[] = {
      {"serial and interface, from sysfs.path",
       {{"sysfs.path", colour}, {"device.serial", "Logitech_Webcam_A1B2C3"}},
       "usb-046d:0825-A1B2C3-if00"},
      {"the other function of the same camera",
       {{"sysfs.path", infrared}},
       "usb-046d:0825-A1B2C3-if02"},
      {"found from the node when sysfs.path is missing",
       {{"device.path", "/dev/video2"}},
       "usb-046d:0825-A1B2C3-if02"},
      {"a PipeWire node of the same function",
       {{"api.v4l2.path", "/dev/video0"}},
       "usb-046d:0825-A1B2C3-if00"},
      {"no serial: the port, without the bus number",
       {{"sysfs.path", plain}},
       "usb-046d:0825@0000:00:14.0-2.4-if00"},
      {"no serial, second function",
       {{"device.path", "/dev/video6"}},
       "usb-046d:0825@0000:00:14.0-2.4-if02"},
      {"not USB: the serial",
       {{"device.path", "/dev/video99"}, {"device.serial", "cam-1"}},
       "cam-1"},
      {"not USB: the bus path",
       {{"device.path", "/dev/video99"}, {"device.bus_path", "platform-fe801000.csi"}},
       "platform-fe801000.csi"},
      {"a PipeWire node of a libcamera camera",
       {{"object.path", "libcamera:/base/soc/i2c0mux/i2c@1/ov5647@36"}},
       "libcamera:/base/soc/i2c0mux/i2c@1/ov5647@36"},
      {"only a node", {{"device.path", "/dev/video99"}}, "/dev/video99"},
      {"only a PipeWire node name",
       {{"node.name", "v4l2_input.platform-x"}},
       "pipewire:v4l2_input.platform-x"},
      {"nothing to go by", {{"device.api", "v4l2"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(uid_from_properties(c.props, cls), c.uid) << c.what;
}

TEST(CameraSourceFormat, CheapestFormatForAFewPicturesASecond) {
  // GStreamer must be initialised before caps strings can be parsed; null arguments mean there is
  // no command line to read.
  gst_init(nullptr, nullptr);
  using D = SourceFormat::Decode;
  struct Case {
    const char* what;
    std::string caps;
    // Whether an H.264 decoder may be counted on; without one, a camera that offers only H.264 is
    // unusable.
    bool h264;
    bool usable;
    // Empty has two meanings, told apart by usable: nothing fits, or the camera said nothing and
    // no format is imposed.
    std::string ask;
    D decode;
  };
  // The camera should give at least two frames for each picture. At 1 picture a second the 640x480
  // JPEG rates 30, 15, 5 and 1 leave 5/1 as the lowest that reaches 2. At 5 pictures a second the
  // bar is 10, so the last check on these caps expects 15/1. Raw video also offers 640x480 at 5/1,
  // yet MJPEG is taken.
  const std::string raw_and_mjpeg =
      "video/x-raw, format=YUY2, width=1280, height=720, framerate={ 10/1, 5/1 }; "
      "video/x-raw, format=YUY2, width=640, height=480, framerate={ 30/1, 15/1, 5/1 }; "
      "image/jpeg, width=1920, height=1080, framerate={ 30/1, 15/1 }; "
      "image/jpeg, width=640, height=480, framerate={ 30/1, 15/1, 5/1, 1/1 }";
  const Case cases[] = {
      {"MJPEG at 640x480 and the lowest rate that still gives two frames a second", raw_and_mjpeg,
       true, true, "image/jpeg, width=(int)640, height=(int)480, framerate=(fraction)5/1", D::jpeg},
      {"raw at 640x480 and its lowest rate",
       "video/x-raw, format=YUY2, width=640, height=480, framerate={ 30/1, 15/1, 5/1 }; "
       "video/x-raw, format=YUY2, width=320, height=240, framerate=30/1",
       false, true,
       "video/x-raw, format=(string)YUY2, width=(int)640, height=(int)480, framerate=(fraction)5/1",
       D::none},
      {"MJPEG only in large sizes: the smallest that covers 640x480",
       "image/jpeg, width=1920, height=1080, framerate=30/1; "
       "image/jpeg, width=1280, height=720, framerate=30/1",
       false, true, "image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction)30/1",
       D::jpeg},
      {"raw in a range of sizes and rates",
       "video/x-raw, format=NV12, width=[ 16, 4096 ], height=[ 16, 2160 ], "
       "framerate=[ 1/1, 60/1 ]",
       false, true,
       "video/x-raw, format=(string)NV12, width=(int)640, height=(int)480, framerate=(fraction)2/1",
       D::none},
      {"only too slow rates: the fastest",
       "video/x-raw, format=YUY2, width=640, height=480, "
       "framerate={ 1/1, 1/2 }",
       false, true,
       "video/x-raw, format=(string)YUY2, width=(int)640, height=(int)480, framerate=(fraction)1/1",
       D::none},
      {"grey only is still readable",
       "video/x-raw, format=GRAY8, width=640, height=360, "
       "framerate=30/1",
       false, true,
       "video/x-raw, format=(string)GRAY8, width=(int)640, height=(int)360, "
       "framerate=(fraction)30/1",
       D::none},
      {"H.264 only, with a decoder", "video/x-h264, width=640, height=480, framerate=30/1", true,
       true, "video/x-h264, width=(int)640, height=(int)480, framerate=(fraction)30/1", D::h264},
      {"H.264 only, without one", "video/x-h264, width=640, height=480, framerate=30/1", false,
       false, "", D::none},
      {"nothing readable", "video/x-bayer, format=rggb, width=640, height=480", true, false, "",
       D::none},
      {"nothing said: take what comes", "", false, true, "", D::none},
  };
  for (const auto& c : cases) {
    auto f = choose_source_format(c.caps, 1.0, c.h264);
    EXPECT_EQ(f.usable, c.usable) << c.what;
    // Compares text, so the order of the fields and the type marks such as (int) have to match as
    // well.
    EXPECT_EQ(f.caps, c.ask) << c.what;
    EXPECT_EQ(f.decode, c.decode) << c.what;
  }
  // A faster picture rate asks for a faster camera.
  EXPECT_EQ(choose_source_format(raw_and_mjpeg, 5.0, false).caps,
            "image/jpeg, width=(int)640, height=(int)480, framerate=(fraction)15/1");

  EXPECT_TRUE(
      single_channel_only("video/x-raw, format=GRAY8, width=640, height=360; "
                          "video/x-raw, format={ GRAY16_LE, GRAY8 }, width=340, height=340"));
  EXPECT_FALSE(
      single_channel_only("video/x-raw, format=GRAY8, width=640, height=360; "
                          "video/x-raw, format=YUY2, width=640, height=360"));
  // One colour format in a list is enough to say no, just as one colour entry among several is.
  EXPECT_FALSE(single_channel_only("video/x-raw, format={ GRAY8, NV12 }"));
  EXPECT_FALSE(single_channel_only("image/jpeg, width=640, height=480"));
  // Caps that say nothing do not count as grey, so such a camera isn't taken for an infrared one
  // on that ground.
  EXPECT_FALSE(single_channel_only(""));
}

TEST(CameraDeviceProperties, FixedCameraAndAccessStatus) {
  TempDir t;
  // A camera's node sits below its USB device, which carries "removable".
  auto make = [&](const std::string& usb, const char* word) {
    // The node lies three levels below the folder that holds "removable", so the lookup has to
    // climb to find it.
    fs::path video = t.path / usb / "1-5:1.0" / "video4linux" / "video0";
    fs::create_directories(video);
    std::ofstream(t.path / usb / "removable") << word << "\n";
    return video.string();
  };
  EXPECT_TRUE(fixed_device({{"sysfs.path", make("internal", "fixed")}}));
  EXPECT_FALSE(fixed_device({{"sysfs.path", make("external", "removable")}}));
  // Only the word "fixed" counts; a device that reports "unknown" is treated like a removable one.
  EXPECT_FALSE(fixed_device({{"sysfs.path", make("unknown", "unknown")}}));
  // Without sysfs.path the node's class entry leads there.
  fs::create_directories(t.path / "class");
  // Relies on the "internal" tree made by the first check above. The link is called video3 but
  // leads to video0, so the answer must come from where the link points.
  fs::create_symlink(t.path / "internal" / "1-5:1.0" / "video4linux" / "video0",
                     t.path / "class" / "video3");
  EXPECT_TRUE(fixed_device({{"device.path", "/dev/video3"}}, t.path / "class"));
  // No class entry exists for video4, and a device that can't be found is not fixed.
  EXPECT_FALSE(fixed_device({{"device.path", "/dev/video4"}}, t.path / "class"));

  // Turns the errno of an attempt into the codes used for media access: 0 gives 3, authorized, and
  // EACCES gives 2, denied. ENOENT says nothing about permission and gives -1, as a failed query
  // does.
  EXPECT_EQ(access_status_for_errno(0), 3);
  EXPECT_EQ(access_status_for_errno(EACCES), 2);
  EXPECT_EQ(access_status_for_errno(EPERM), 1);
  EXPECT_EQ(access_status_for_errno(ENOENT), -1);
}
