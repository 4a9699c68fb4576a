#include "camera/discovery.h"

#include <algorithm>
#include <cctype>

#include "core/log.h"

namespace barkline::camera {

const char* media_name(MediaType media) {
  return media == MediaType::video ? "vide" : "soun";
}

std::vector<CameraDescriptor> list_av_cameras(CameraBackend& backend) {
  try {
    return backend.list_devices();
  } catch (const std::exception& e) {
    return {};
  }
}

namespace {

bool avoided(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(AVOID_CAMERA.begin(), AVOID_CAMERA.end(), [&](std::string_view fragment) {
    return lower.find(fragment) != std::string::npos;
  });
}

}  // namespace

namespace {

std::optional<CameraDescriptor> choose_among(const std::vector<CameraDescriptor>& cameras) {
  if (cameras.empty()) return std::nullopt;
  for (const auto& c : cameras) {
    if (c.type.find("WideAngle") != std::string::npos && !avoided(c.name)) return c;
  }
  for (const auto& c : cameras) {
    if (!avoided(c.name)) return c;
  }
  return cameras.front();
}

}  // namespace

std::optional<CameraDescriptor> choose_default_camera(
    const std::vector<CameraDescriptor>& cameras) {
  // An infrared node of a laptop camera may come first and gives grey or
  // black pictures: the rules pick among the colour cameras, and among all
  // only when there is none.
  std::vector<CameraDescriptor> colour;
  for (const auto& c : cameras) {
    if (!c.single_channel) colour.push_back(c);
  }
  return choose_among(colour.empty() ? cameras : colour);
}

std::optional<CameraDescriptor> choose_default_camera(CameraBackend& backend) {
  return choose_default_camera(list_av_cameras(backend));
}

void request_media_access(CameraBackend& backend) {
  // Nothing to ask for: the status need not be read (nor the cameras
  // listed for it) on the way to a capture start.
  if (!backend.asks_for_access()) return;
  if (!backend.camera_ok()) return;
  for (MediaType media : {MediaType::video, MediaType::audio}) {
    try {
      if (backend.authorization_status(media) == 0) backend.request_access(media);
    } catch (const std::exception& e) {
      tcc_log(std::string(media_name(media)) + " request failed: " + e.what());
    }
  }
}

int camera_authorized(CameraBackend& backend) {
  if (!backend.camera_ok()) return -1;
  try {
    return backend.authorization_status(MediaType::video);
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace barkline::camera
