#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "camera/camera_backend.h"

namespace barkline::camera {

// Name fragments (lower case) of cameras that are never chosen by default:
// phones, tablets, desk views and screen capture.
inline constexpr std::array<std::string_view, 6> AVOID_CAMERA = {
    "iphone", "ipad", "continuity", "desk view", "deskview", "capture screen"};

// Every video device, asked afresh at each call.
std::vector<CameraDescriptor> list_av_cameras(CameraBackend& backend);

// The first wide-angle camera whose name avoids AVOID_CAMERA, else the first
// camera whose name avoids it, else the first camera; nothing when empty.
// Single-channel cameras are passed over unless there are no others.
std::optional<CameraDescriptor> choose_default_camera(const std::vector<CameraDescriptor>& cameras);
std::optional<CameraDescriptor> choose_default_camera(CameraBackend& backend);

// Asks for camera and microphone access where the user has not been asked.
// Failures are logged per media type and never reach the caller.
void request_media_access(CameraBackend& backend);

// The camera's access status, or -1 when sessions cannot be built or the
// query fails.
int camera_authorized(CameraBackend& backend);

}  // namespace barkline::camera
