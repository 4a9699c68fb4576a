#pragma once

#include <string>

namespace barkline::camera {

// The camera's texts for the owner. Each has its place in the engine; what
// they tell the owner to do depends on the platform.
struct CameraTexts {
  std::string starting;       // before the first picture
  std::string no_camera;      // no camera at all at start
  std::string no_longer;      // the wanted camera is not listed
  std::string not_available;  // the camera may not be opened (access rights)
  std::string access_off;     // no pictures and camera access is off
  std::string busy;           // another program holds the camera
  std::string unusable;       // no picture format that can be read
  std::string no_frames;      // opened, but no picture came; empty: keep the text
  std::string stopped;
};

// macOS: the privacy settings decide access.
const CameraTexts& mac_camera_texts();
// Linux: device nodes and the video group decide access.
const CameraTexts& linux_camera_texts();
// The texts of the platform this is built for.
const CameraTexts& platform_camera_texts();

}  // namespace barkline::camera
