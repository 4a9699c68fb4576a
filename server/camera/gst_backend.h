#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_backend.h"

typedef struct _GstDeviceMonitor GstDeviceMonitor;

namespace barkline::camera {

// Cameras through GStreamer. A device monitor started once lists them from
// every installed provider (v4l2, libcamera, PipeWire) and follows plugging
// through its bus messages; each device is opened through its provider's own
// element, in a pipeline through jpegenc into an appsink. GStreamer is
// initialised once, on a thread of its own started when the backend is
// made (loading the registry and starting the monitor take a good part of a
// start-up); every call that needs it waits for that, and ready() tells
// without waiting.
class GstCameraBackend : public CameraBackend {
 public:
  // `first_frame_bound`: how long an open waits for its first picture.
  explicit GstCameraBackend(std::chrono::milliseconds first_frame_bound = std::chrono::seconds(5));
  ~GstCameraBackend() override;
  GstCameraBackend(const GstCameraBackend&) = delete;
  GstCameraBackend& operator=(const GstCameraBackend&) = delete;

  bool ready() const override;
  bool asks_for_access() const override { return false; }
  bool camera_ok() const override {
    wait_ready();
    return ok_;
  }
  std::string import_error() const override {
    wait_ready();
    return import_error_;
  }
  // The monitor's current list; nothing is probed here.
  std::vector<CameraDescriptor> list_devices() override;
  int authorization_status(MediaType media) override;
  void request_access(MediaType) override {}  // nothing to ask for on Linux
  SessionOpen open_session(const std::string& uid, double hz, JpegHandler on_jpeg) override;

  struct Listed;

 private:
  std::vector<std::shared_ptr<const Listed>> listed();
  void initialise();
  void wait_ready() const;

  // The initialisation: the values below it are written by it only, and
  // read only once it is done.
  std::thread init_;
  mutable std::mutex init_mutex_;
  mutable std::condition_variable init_done_;
  bool initialised_ = false;  // under init_mutex_

  bool gst_ready_ = false;  // listing needs only this
  bool ok_ = false;
  std::string import_error_;
  std::string h264_decoder_;  // factory name; empty when none is installed
  std::chrono::milliseconds first_frame_bound_;

  GstDeviceMonitor* monitor_ = nullptr;
  bool monitoring_ = false;                // started: its list follows plugging
  std::atomic<std::uint64_t> changes_{0};  // device messages seen
  std::mutex list_mutex_;
  std::vector<std::shared_ptr<const Listed>> cache_;
  std::uint64_t cache_changes_ = ~std::uint64_t{0};
};

}  // namespace barkline::camera
