/*
 * Holds two fixed sets of camera messages and picks one when the program is built. Both sets are
 * compiled on every platform, and the preprocessor decides only which one platform_camera_texts
 * hands out. Each set is built at its first call and lives until the program ends, so callers may
 * keep the reference.
 */
#include "camera/texts.h"

namespace barkline::camera {

namespace {

// UTF-8 bytes, kept in literals of their own: a hex escape takes in every hex digit after it, so a
// letter such as "a" directly behind would change the character.
#define ELLIPSIS "\xE2\x80\xA6"
#define DASH "\xE2\x80\x94"
#define ARROW "\xE2\x86\x92"

// Copied into three fields below, which therefore read the same.
const std::string kMacNotAvailable =
    "Camera not available " DASH " allow Camera access in System Settings " ARROW
    " Privacy & Security " ARROW " Camera";

}  // namespace

const CameraTexts& mac_camera_texts() {
  static const CameraTexts texts{
      .starting = "Starting camera" ELLIPSIS,
      .no_camera = "No camera found",
      .no_longer = "Selected camera is no longer available",
      .not_available = kMacNotAvailable,
      .access_off = "Camera access is off " DASH " turn on Barkline in System Settings " ARROW
                    " Privacy & Security " ARROW " Camera",
      // The session there never tells these apart from a refused input.
      .busy = kMacNotAvailable,
      .unusable = kMacNotAvailable,
      .no_frames = "",
      .stopped = "Stopped",
  };
  return texts;
}

const CameraTexts& linux_camera_texts() {
  static const CameraTexts texts{
      .starting = "Starting camera" ELLIPSIS,
      .no_camera = "No camera found",
      .no_longer = "Selected camera is no longer available",
      .not_available = "Camera not available " DASH
                       " add your user to the video group, then log out and back in",
      .access_off = "Camera access is off " DASH
                    " add your user to the video group, then log out and back in",
      .busy = "Camera is busy " DASH " another program is using it",
      .unusable = "Camera offers no picture format Barkline can read",
      .no_frames = "Camera sends no pictures " DASH " unplug it and plug it in again",
      .stopped = "Stopped",
  };
  return texts;
}

const CameraTexts& platform_camera_texts() {
#ifdef __APPLE__
  return mac_camera_texts();
#else
  return linux_camera_texts();
#endif
}

}  // namespace barkline::camera
