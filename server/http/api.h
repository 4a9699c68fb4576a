#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/settings.h"
#include "http/server.h"

namespace barkline::audio {
class AudioEngine;
}  // namespace barkline::audio
namespace barkline::camera {
class CameraEngine;
}  // namespace barkline::camera
namespace barkline::relay {
class TunnelManager;
}  // namespace barkline::relay

namespace barkline::http {

// What the routes need from the rest of the service. The references must
// outlive the server.
struct ApiContext {
  audio::AudioEngine& engine;
  camera::CameraEngine& camera;
  relay::TunnelManager& tunnel;
  std::function<bool()> is_capturing;
  std::function<void()> start_capture;
  std::function<void()> stop_capture;
  const Settings& settings;
  const Derived& derived;
  std::function<std::optional<std::string>()> share_code;
  std::function<std::string()> app_version;
  // Why the last capture start failed (empty after a good one); may be unset.
  std::function<std::string()> last_start_error = {};
  // A number that moves whenever the archive finishes off or removes a run;
  // may be unset.
  std::function<std::uint64_t()> archive_changes = {};
};

// The values the small answers and the live stream are made of, published
// when they change: by one ticker (every bucket period) and at once after a
// control. GET answers serve what was published last; GET /api/live is
// told each change as it is published.
class LiveFeed {
 public:
  virtual ~LiveFeed() = default;
  // Gathers and publishes now (after a control, a capture start), telling
  // the streams what changed.
  virtual void publish() = 0;
  // Ends every stream in order and the ticker; the answers keep the last
  // published values.
  virtual void stop() = 0;
  // GET /api/levels and /api/events: the session under way's levels (the
  // whole session, or the stretch the query asks for) and episodes.
  virtual Response levels(const Request& req) const = 0;
  virtual Response events(const Request& req) = 0;
};

struct LiveOptions {
  std::chrono::milliseconds tick{200};  // one bucket period
  // New waveform values are told at least this often, and at once when one
  // of them is loud or anything else is told anyway: a quiet stretch needs
  // no more (the page redraws it about once a second), a bark shows at once.
  std::chrono::milliseconds levels{1000};
  std::chrono::milliseconds heartbeat{15000};  // the stream's keep-alive comment
  std::chrono::milliseconds cameras{5000};     // how often the device list is read again
};

// Mounts the static folder (when it exists now), registers the API routes
// and the request guard on `app`. The feed runs until stop() or until the
// server's routes are destroyed.
std::shared_ptr<LiveFeed> add_api(HttpServer& app, ApiContext ctx, LiveOptions options = {});

}  // namespace barkline::http
