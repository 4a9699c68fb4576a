#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/settings.h"
#include "http/server.h"

namespace barkline {
class AudioEngine;
class CameraEngine;
class TunnelManager;
}  // namespace barkline

namespace barkline::http {

// What the routes need from the rest of the service. The references must
// outlive the server.
struct ApiContext {
  AudioEngine& engine;
  CameraEngine& camera;
  TunnelManager& tunnel;
  std::function<bool()> is_capturing;
  std::function<void()> start_capture;
  std::function<void()> stop_capture;
  const Settings& settings;
  const Derived& derived;
  std::function<std::optional<std::string>()> share_code;
  std::function<std::string()> app_version;
  // Why the last capture start failed (empty after a good one); may be unset.
  std::function<std::string()> last_start_error = {};
};

// Mounts the static folder (when it exists now), registers the API routes
// and the request guard on `app`.
void add_api(HttpServer& app, ApiContext ctx);

}  // namespace barkline::http
