/*
 * Builds the camera answers as JSON, filling each object in the order its keys are to appear; the
 * listing makes its array entries with the single-camera builder.
 */
#include "http/camera_json.h"

namespace barkline::http {

json camera_json(const camera::CameraDescriptor& camera) {
  json j = json::object();
  j["name"] = camera.name;
  j["type"] = camera.type;
  j["uid"] = camera.uid;
  return j;
}

json camera_listing_json(const camera::CameraListing& listing) {
  json out = json::object();
  // Without a current camera the key stays, holding null.
  out["current"] = listing.current ? json(*listing.current) : json(nullptr);
  out["currentName"] = listing.current_name;
  json cameras = json::array();
  for (const auto& c : listing.cameras) cameras.push_back(camera_json(c));
  out["cameras"] = std::move(cameras);
  return out;
}

}  // namespace barkline::http
