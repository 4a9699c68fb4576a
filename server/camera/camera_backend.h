#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace barkline::camera {

// One video device as the rest of the system sees it.
struct CameraDescriptor {
  std::string name;  // shown to users
  std::string type;  // "BuiltInWideAngleCamera" for a fixed camera, else "External"
  std::string uid;   // stable across plugs and launches; saved as camera_uid
  // Every format it offers has one channel (an infrared node, GREY/Y10/Y12):
  // listed and selectable, but chosen by default only when nothing else is.
  bool single_channel = false;
  bool operator==(const CameraDescriptor&) const = default;
};

// The camera in use, if any, and every video device, in the platform's order.
struct CameraListing {
  std::optional<std::string> current;  // the uid of the camera in use
  std::string current_name;
  std::vector<CameraDescriptor> cameras;
};

enum class MediaType { video, audio };

// "vide" / "soun", the names the log lines use.
const char* media_name(MediaType media);

// Called on the session's own thread with the JPEG of each kept frame.
using JpegHandler = std::function<void(std::span<const std::uint8_t> jpeg)>;

// A running capture session. Destroying it stops the frames and waits until
// a frame that is being handled has returned.
class CameraSession {
 public:
  virtual ~CameraSession() = default;
};

// How opening a device ended. A device counts as opened only once its first
// picture has arrived; every other outcome leaves no session behind.
struct SessionOpen {
  enum class Outcome {
    opened,     // `session` runs and delivered a picture; `device` names it
    not_found,  // no listed device has the uid
    refused,    // the device is there but we may not open it (access rights)
    busy,       // another program holds the device
    unusable,   // it offers no picture format that can be read here
    no_frames,  // it opened without error but sent no picture in time
  };
  Outcome outcome = Outcome::not_found;
  CameraDescriptor device;
  std::unique_ptr<CameraSession> session;
};

// The platform's cameras: listing, access status and capture sessions.
class CameraBackend {
 public:
  virtual ~CameraBackend() = default;

  // Whether the calls below answer without waiting for the platform's own
  // start (a backend may start it in the background).
  virtual bool ready() const { return true; }
  // Whether request_access can ask the user anything here; where it cannot,
  // a capture start does not look at the access status at all.
  virtual bool asks_for_access() const { return true; }

  // Whether sessions can be built at all, and why not; settled once when the
  // backend has started and never changed.
  virtual bool camera_ok() const = 0;
  virtual std::string import_error() const = 0;

  // Every video device, in the platform's order. Works without camera_ok()
  // when listing itself is possible; empty when it is not. Never throws.
  virtual std::vector<CameraDescriptor> list_devices() = 0;

  // 0 not determined, 1 restricted, 2 denied, 3 authorized. Throws when the
  // query fails.
  virtual int authorization_status(MediaType media) = 0;
  // Asks the user for access without waiting for the answer. Throws on failure.
  virtual void request_access(MediaType media) = 0;

  // Opens the device with `uid` at 640x480 where it allows it, keeping at
  // most `hz` frames a second (the first always) and dropping the rest
  // before any conversion. Throws for failures that are neither outcome.
  virtual SessionOpen open_session(const std::string& uid, double hz, JpegHandler on_jpeg) = 0;
};

// Keeps a frame when at least 1/hz seconds have passed since the last kept
// one; the first frame is always kept. Monotonic time, so a clock change
// cannot stall the camera.
class FrameThrottle {
 public:
  explicit FrameThrottle(double hz)
      : interval_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(hz > 0 ? 1.0 / hz : 1.0))) {}

  bool accept(std::chrono::steady_clock::time_point now) {
    if (last_ && now - *last_ < interval_) return false;
    last_ = now;
    return true;
  }

 private:
  std::chrono::steady_clock::duration interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace barkline::camera
