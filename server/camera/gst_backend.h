#pragma once

#include <memory>
#include <string>

#include "camera/camera_backend.h"

namespace barkline {

// Cameras through GStreamer: GstDeviceMonitor ("Video/Source") lists them, a
// pipeline from the device's own source element through jpegenc into an
// appsink captures them. Initialises GStreamer once, when constructed, and
// settles there whether sessions can be built.
class GstCameraBackend : public CameraBackend {
 public:
  GstCameraBackend();

  bool camera_ok() const override { return ok_; }
  std::string import_error() const override { return import_error_; }
  std::vector<CameraDescriptor> list_devices() override;
  int authorization_status(MediaType media) override;
  void request_access(MediaType) override {}  // nothing to ask for on Linux
  SessionOpen open_session(const std::string& uid, double hz, JpegHandler on_jpeg) override;

 private:
  bool gst_ready_ = false;  // listing needs only this
  bool ok_ = false;
  std::string import_error_;
};

}  // namespace barkline
