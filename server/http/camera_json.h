#pragma once

#include "camera/camera_backend.h"
#include "core/config.h"

namespace barkline::http {

// {"name", "type", "uid"}, in that key order.
json camera_json(const camera::CameraDescriptor& camera);

// {"current": uid or null, "currentName": name, "cameras": [...]}, the
// answer of GET /api/cameras and the `cameras` event.
json camera_listing_json(const camera::CameraListing& listing);

}  // namespace barkline::http
