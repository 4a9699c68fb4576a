#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/settings.h"
#include "http/server.h"

namespace barkline {
class AudioEngine;
}

namespace barkline::http {

// What the camera routes read and do, taken from the camera engine.
struct CameraAccess {
  std::function<std::filesystem::path()> jpg_path;
  std::function<std::optional<std::string>()> error;
  std::function<double()> updated_at;
  std::function<bool()> available;
  std::function<std::string()> device_name;
  std::function<nlohmann::ordered_json()> list_cameras;
  std::function<void(const std::string&)> select;
};

// What the routes need from the rest of the service. The references must
// outlive the server.
struct ApiContext {
  AudioEngine& engine;
  CameraAccess camera;
  std::function<bool()> tunnel_enabled;
  std::function<bool()> tunnel_connected;
  std::function<bool()> is_capturing;
  std::function<void()> start_capture;
  std::function<void()> stop_capture;
  const Settings& settings;
  const Derived& derived;
  std::function<std::optional<std::string>()> share_code;
  std::function<std::string()> app_version;
};

// Mounts the static folder (when it exists now), registers the API routes
// and the request guard on `app`.
void add_api(HttpServer& app, ApiContext ctx);

}  // namespace barkline::http
