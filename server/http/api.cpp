#include "http/api.h"

#include <boost/beast/core/file_posix.hpp>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "archive/runs.h"
#include "audio/audio_engine.h"
#include "audio/wav.h"
#include "camera/camera_engine.h"
#include "core/fileio.h"
#include "core/log.h"
#include "http/byte_range.h"
#include "http/camera_json.h"
#include "http/guard.h"
#include "http/query.h"
#include "http/static_files.h"
#include "relay/tunnel.h"

namespace barkline::http {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

void no_cache(Response& res) {
  res.set(bhttp::field::cache_control, "no-store, no-cache, must-revalidate");
  res.set(bhttp::field::pragma, "no-cache");
}

void revalidate(Response& res) {
  res.set(bhttp::field::cache_control, "no-cache");
}

// Compact UTF-8 with non-ASCII characters as they are; a name with broken
// UTF-8 (a device's, say) must not fail the whole answer.
std::string compact(const ojson& value) {
  return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

ojson nullable(const std::optional<std::string>& text) {
  return text ? ojson(*text) : ojson(nullptr);
}

Response json_ok(const Request& req, const ojson& body) {
  auto res = json_answer(req.version(), bhttp::status::ok, compact(body));
  no_cache(res);
  return res;
}

Response cameras_answer(unsigned version, std::shared_ptr<const std::string> cameras) {
  auto res = json_answer(version, bhttp::status::ok, std::move(cameras));
  no_cache(res);
  return res;
}

Response bad_request(const Request& req, const char* message) {
  return json_answer(req.version(), bhttp::status::bad_request, compact(ojson{{"error", message}}));
}

// Nesting deeper than any request of this API needs. The JSON library
// recurses when it writes or frees a value, so a body of nothing but
// brackets could otherwise exhaust the stack.
constexpr int kMaxDepth = 64;

bool too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char ch : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return false;
}

// The request body as a JSON object, whatever its Content-Type says.
std::optional<ojson> body_object(const Request& req) {
  if (too_deep(req.body())) return std::nullopt;
  ojson value = ojson::parse(req.body(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Opens `path` for reading; false when there is no such file. Other
// failures (a folder in its place, no permission) are the handler's error.
bool open_existing(const fs::path& path, beast::file_posix& file) {
  beast::error_code ec;
  file.open(path.c_str(), beast::file_mode::scan, ec);
  if (ec == beast::errc::no_such_file_or_directory) return false;
  if (ec) throw std::runtime_error("open " + path.string() + ": " + ec.message());
  return true;
}

std::uint64_t size_of(beast::file_posix& file) {
  beast::error_code ec;
  auto size = file.size(ec);
  if (ec) throw std::runtime_error("size: " + ec.message());
  return size;
}

void replace_all(std::string& text, std::string_view what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// A JSON number written by the JSON library's own number writer (the same
// bytes as a dump), without building a JSON value for each of thousands.
void put_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

// A value already rounded to 4 places, as the number writer would put it
// (its shortest form is the decimal itself), several times faster; anything
// else goes to the number writer.
void put_round4(std::string& out, double v) {
  if (!(v >= 0.0 && v < 1e9)) return put_number(out, v);
  const auto k = static_cast<std::uint64_t>(std::llround(v * 10000.0));
  if (static_cast<double>(k) / 10000.0 != v) return put_number(out, v);
  out += std::to_string(k / 10000);
  out += '.';
  std::uint64_t frac = k % 10000;
  if (frac == 0) {
    out += '0';
    return;
  }
  char digits[4];
  for (int i = 3; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
  int n = 4;
  while (digits[n - 1] == '0') --n;
  out.append(digits, static_cast<std::size_t>(n));
}

void put_numbers(std::string& out, const std::vector<double>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    put_round4(out, values[i]);
  }
  out += ']';
}

// A running microphone that has delivered nothing for this long is reported.
constexpr double kSilentMicSeconds = 3.0;

// Most points one zoomed waveform request may ask for (a wide, dense screen).
constexpr std::size_t kMaxStretchPoints = 8192;

// Loud episodes of the session, in time order, in seconds on the waveform's
// axis; one still under way comes last. Episodes that have ended never
// change, so their text is kept between builds and only the last one is
// written afresh. The text belongs to one capture: the next one starts it
// over, whatever its episodes.
class EventsText {
 public:
  std::string build(const AudioEngine& engine) {
    std::lock_guard lock(m_);
    std::uint64_t capture = 0;
    auto episodes = engine.episodes(capture);
    auto put = [](std::string& out, const Episode& e) {
      out += "{\"start\":";
      put_number(out, static_cast<double>(e.start) * BUCKET_SECONDS);
      out += ",\"end\":";
      put_number(out, static_cast<double>(e.end) * BUCKET_SECONDS);
      out += ",\"peak\":";
      put_round4(out, round4(e.peak));
      out += ",\"floor\":";
      put_round4(out, round4(e.floor));
      out += '}';
    };
    const std::size_t settled = episodes.empty() ? 0 : episodes.size() - 1;
    if (count_ > settled || capture_ != capture) {
      count_ = 0;
      capture_ = capture;
      text_.clear();
    }
    for (std::size_t i = count_; i < settled; ++i) {
      if (i) text_ += ',';
      put(text_, episodes[i]);
    }
    count_ = settled;
    std::string out;
    out.reserve(text_.size() + 96);
    out += "{\"events\":[";
    out += text_;
    if (!episodes.empty()) {
      if (settled) out += ',';
      put(out, episodes.back());
    }
    out += "]}";
    return out;
  }

 private:
  std::mutex m_;
  std::size_t count_ = 0;      // episodes in `text_`
  std::uint64_t capture_ = 0;  // the capture they come from
  std::string text_;
};

ojson status_json(const ApiContext& c) {
  ojson out = ojson::object();
  out["label"] = c.derived.LABEL;
  out["version"] = c.app_version();
  out["capturing"] = c.is_capturing();
  out["publicUrl"] = nullable(c.derived.PUBLIC_URL);
  out["shareCode"] = nullable(c.share_code());
  out["device"] = c.engine.device_name();
  out["cameraAvailable"] = c.camera.available();
  out["cameraName"] = c.camera.device_name();
  out["cameraError"] = nullable(c.camera.error());
  out["tunnelEnabled"] = c.tunnel.enabled();
  out["tunnelConnected"] = c.tunnel.connected();
  out["duration"] = c.engine.duration_seconds();
  out["recording"] = c.derived.RECORD_AUDIO;
  out["cameraTs"] = c.camera.updated_at();
  // What the page needs to show every state and play every part.
  std::string why = c.last_start_error ? c.last_start_error() : std::string();
  if (why.empty()) why = c.engine.start_error();
  out["startError"] = why.empty() ? ojson(nullptr) : ojson(why);
  out["micSilent"] = c.is_capturing() && c.engine.running() &&
                     c.engine.seconds_without_sound() >= kSilentMicSeconds;
  ojson parts = ojson::array();
  for (const auto& part : c.engine.recording_parts()) {
    parts.push_back({{"name", part.path.filename().string()}, {"start", part.start}});
  }
  out["parts"] = std::move(parts);
  out["recordingPaused"] = nullable(c.engine.recording_paused());
  return out;
}

void put_started_at(std::string& out, const std::optional<double>& t) {
  out += ",\"pointsLimit\":";
  put_number(out, static_cast<double>(MAX_POINTS));
  out += ",\"startedAt\":";
  if (t) {
    put_number(out, *t);
  } else {
    out += "null";
  }
}

std::string sse(const char* name, const std::string& data) {
  std::string out;
  out.reserve(data.size() + 32);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

// The live feed: the ticker gathers the readings every bucket period,
// publishes the small answers' texts, and tells each open stream what
// changed since the last tick.
class Feed final : public LiveFeed {
 public:
  Feed(std::shared_ptr<const ApiContext> c, LiveOptions o) : c_(std::move(c)), o_(o) {
    tick(true);
    ticker_ = std::thread([this] { run(); });
  }
  ~Feed() override { stop(); }

  void publish() override { tick(true); }

  void stop() override {
    {
      std::lock_guard lock(wake_m_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable() && ticker_.get_id() != std::this_thread::get_id()) ticker_.join();
    std::lock_guard lock(m_);
    stopping_now_ = true;
    for (auto& r : streams_) r.close();
    streams_.clear();
    for (auto& [version, r] : awaiting_cameras_) {
      r.send(json_answer(version, bhttp::status::service_unavailable,
                         "{\"detail\":\"Service Unavailable\"}"));
    }
    awaiting_cameras_.clear();
  }

  std::shared_ptr<const std::string> status() const {
    std::lock_guard lock(m_);
    return status_;
  }
  std::string events_text() { return events_.build(c_->engine); }

  // GET /api/cameras: the published list, or, in the moment after start-up
  // before the cameras were first listed, the list as soon as it is.
  void answer_cameras(const Request& req, Reply reply) {
    std::lock_guard lock(m_);
    if (cameras_) return reply.send(cameras_answer(req.version(), cameras_));
    if (stopping_now_) {
      return reply.send(json_answer(req.version(), bhttp::status::service_unavailable,
                                    "{\"detail\":\"Service Unavailable\"}"));
    }
    awaiting_cameras_.emplace_back(req.version(), std::move(reply));
  }

  void connect(const Request& req, Reply reply) {
    Response head{bhttp::status::ok, req.version()};
    head.set(bhttp::field::content_type, "text/event-stream; charset=utf-8");
    head.set(bhttp::field::cache_control, "no-store");
    head.set("X-Accel-Buffering", "no");
    reply.open(std::move(head));
    if (req.method() == bhttp::verb::head) return;
    std::lock_guard lock(m_);
    if (stopping_now_) return reply.close();
    // What the page needs first, in this order; the history itself it reads
    // once from GET /api/levels, and gets what follows from `from` on.
    std::string first = sse("status", *status_);
    first += sse("levels", levels_event(sent_len_, {}));
    first += sse("episodes", events_text_);
    first += sse("picture", picture_event(picture_ts_));
    // Until the cameras are first listed, they come as an event of their own.
    if (cameras_) first += sse("cameras", *cameras_);
    if (reply.push(std::move(first))) streams_.push_back(std::move(reply));
  }

 private:
  using Clock = std::chrono::steady_clock;

  void run() {
    auto next_beat = Clock::now() + o_.heartbeat;
    std::unique_lock lock(wake_m_);
    while (!stopping_) {
      // Right after start-up, the cameras' first listing is looked for more
      // often than the tick: a GET /api/cameras may be waiting for it.
      wake_.wait_for(lock, listed_ ? o_.tick : std::min(o_.tick, kFirstListingPoll));
      if (stopping_) break;
      lock.unlock();
      tick(false);
      if (Clock::now() >= next_beat) {
        next_beat = Clock::now() + o_.heartbeat;
        std::lock_guard g(m_);
        broadcast_locked(std::make_shared<const std::string>(": ping\n\n"));
      }
      lock.lock();
    }
    std::lock_guard g(m_);
    stopping_now_ = true;
  }

  std::string levels_event(std::size_t from, const std::vector<double>& values) const {
    std::string out = "{\"capture\":";
    put_number(out, static_cast<double>(levels_capture_));
    out += ",\"from\":";
    put_number(out, static_cast<double>(from));
    out += ",\"values\":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out += ',';
      put_round4(out, round4(values[i]));
    }
    out += "],\"level\":";
    put_number(out, level_);
    out += ",\"duration\":";
    put_number(out, static_cast<double>(from + values.size()) * BUCKET_SECONDS);
    out += ",\"bucketSeconds\":";
    put_number(out, BUCKET_SECONDS);
    put_started_at(out, started_at_);
    out += '}';
    return out;
  }

  static std::string picture_event(double ts) {
    std::string out = "{\"cameraTs\":";
    put_number(out, ts);
    out += '}';
    return out;
  }

  // Gathers every reading, then publishes under the lock the streams share,
  // so a stream that connects sees each change exactly once. `full` also
  // lists the cameras again.
  void tick(bool full) {
    std::lock_guard serial(tick_m_);
    const ApiContext& c = *c_;
    ojson st = status_json(c);
    auto status_text = std::make_shared<const std::string>(compact(st));
    // The duration and the picture time change all the time and have their
    // own events: a status event is for the rest.
    st.erase("duration");
    st.erase("cameraTs");
    std::string status_key = compact(st);

    auto read = c.engine.live_read(first_tick_ ? 0 : levels_len_);
    const bool new_capture = !first_tick_ && read.capture != levels_capture_;
    if (new_capture && levels_len_ > 0) read = c.engine.live_read(0);
    const double level = c.engine.level();
    std::string events = events_.build(c.engine);
    const double ts = c.camera.updated_at();
    std::shared_ptr<const std::string> cameras;
    const auto now = Clock::now();
    // Never waits for the camera platform's start: the status goes out
    // without it, and the cameras are listed at the first tick after it.
    const bool due = full || now >= next_cameras_;
    if (due) next_cameras_ = now + o_.cameras;
    if ((due || !listed_) && c.camera.can_list()) {
      cameras = std::make_shared<const std::string>(
          compact(camera_listing_json(c.camera.list_cameras())));
      listed_ = true;
    }
    const bool capturing = c.is_capturing();
    const std::uint64_t archive = c.archive_changes ? c.archive_changes() : 0;

    std::lock_guard lock(m_);
    std::string out;
    if (status_key != status_key_) out += sse("status", *status_text);
    status_ = std::move(status_text);
    status_key_ = std::move(status_key);

    level_ = level;
    started_at_ = read.started_at;
    // New values wait in `pending_` (from `sent_len_` on) until they are
    // worth a write of their own (see LiveOptions::levels) or go along with
    // another event.
    bool levels_now = false;
    if (first_tick_ || new_capture) {
      levels_capture_ = read.capture;
      levels_len_ = sent_len_ = new_capture ? 0 : read.size;
      pending_.clear();
      last_levels_ = now;
      levels_now = new_capture;
    }
    if (read.size > levels_len_) {
      pending_.insert(pending_.end(), read.values.begin(), read.values.end());
      levels_len_ = read.size;
    }
    if (read.loud_count != loud_count_) {
      loud_count_ = read.loud_count;
      levels_now = levels_now || !pending_.empty();
    }
    const bool episodes_changed = events != events_text_;
    if (episodes_changed || ts != picture_ts_ || !out.empty() || now - last_levels_ >= o_.levels)
      levels_now = levels_now || !pending_.empty();
    if (levels_now && !first_tick_) {
      out += sse("levels", levels_event(sent_len_, pending_));
      sent_len_ += pending_.size();
      pending_.clear();
      last_levels_ = now;
    }
    if (episodes_changed) {
      events_text_ = std::move(events);
      out += sse("episodes", events_text_);
    }
    if (ts != picture_ts_) {
      picture_ts_ = ts;
      out += sse("picture", picture_event(ts));
    }
    if (cameras && (!cameras_ || *cameras != *cameras_)) {
      cameras_ = std::move(cameras);
      out += sse("cameras", *cameras_);
      for (auto& [version, r] : awaiting_cameras_) r.send(cameras_answer(version, cameras_));
      awaiting_cameras_.clear();
    }
    // A capture that starts or ends adds a run or finishes one; the archive
    // compresses and removes runs.
    if (!first_tick_ && (capturing != capturing_ || new_capture || archive != archive_))
      out += sse("runs", "{}");
    capturing_ = capturing;
    archive_ = archive;
    if (first_tick_) out.clear();
    first_tick_ = false;
    if (!out.empty()) broadcast_locked(std::make_shared<const std::string>(std::move(out)));
  }

  // One text for every stream, encoded once and written from the same buffer.
  void broadcast_locked(const std::shared_ptr<const std::string>& text) {
    Reply::push_all(streams_, text);
  }

  std::shared_ptr<const ApiContext> c_;
  const LiveOptions o_;
  EventsText events_;

  static constexpr std::chrono::milliseconds kFirstListingPoll{20};

  std::mutex tick_m_;  // one tick at a time; owns what only ticks touch
  bool first_tick_ = true;
  std::atomic<bool> listed_{false};  // the cameras were listed once
  Clock::time_point next_cameras_{};

  mutable std::mutex m_;  // the published values and the streams
  std::shared_ptr<const std::string> status_, cameras_;
  std::string status_key_;
  std::string events_text_;
  std::uint64_t levels_capture_ = 0;
  std::size_t levels_len_ = 0;   // history values read
  std::size_t sent_len_ = 0;     // history values told to the streams
  std::vector<double> pending_;  // values read and not yet told
  std::uint64_t loud_count_ = 0;
  Clock::time_point last_levels_{};
  double level_ = 0.0;
  std::optional<double> started_at_;
  double picture_ts_ = 0.0;
  bool capturing_ = false;
  std::uint64_t archive_ = 0;
  std::vector<Reply> streams_;
  std::vector<std::pair<unsigned, Reply>> awaiting_cameras_;  // HTTP version, answer
  bool stopping_now_ = false;

  std::mutex wake_m_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread ticker_;
};

}  // namespace

std::shared_ptr<LiveFeed> add_api(HttpServer& app, ApiContext ctx, LiveOptions options) {
  auto c = std::make_shared<const ApiContext>(std::move(ctx));
  auto feed = std::make_shared<Feed>(c, options);
  auto guard = std::make_shared<const RequestGuard>(c->derived.PUBLIC_URL);
  app.set_guard([guard](const Request& req) { return guard->check(req); });

  std::error_code ec;
  if (fs::is_directory(c->settings.STATIC, ec)) {
    fs::path root = fs::canonical(c->settings.STATIC, ec);
    if (!ec) {
      app.mount("/static/", [root](const Request& req) {
        auto file = resolve_static(root, path_of(req).substr(std::string_view("/static/").size()));
        beast::file_posix f;
        if (!file || !open_existing(*file, f)) {
          return json_answer(req.version(), bhttp::status::not_found, "{\"detail\":\"Not Found\"}");
        }
        Response res{bhttp::status::ok, req.version()};
        res.set(bhttp::field::content_type, media_type_for(*file));
        auto size = size_of(f);
        res.body().set_file(std::move(f), 0, size);
        return res;
      });
    }
  }

  app.route(bhttp::verb::get, "/", [c](const Request& req) {
    std::string error;
    auto text = read_file(c->settings.STATIC / "index.html", error);
    if (!text) throw std::runtime_error("index.html: " + error);
    replace_all(*text, "__VERSION__", c->app_version());
    auto res =
        text_answer(req.version(), bhttp::status::ok, std::move(*text), "text/html; charset=utf-8");
    revalidate(res);
    return res;
  });

  app.route(bhttp::verb::get, "/camera.jpg", [c](const Request& req) {
    beast::file_posix f;
    if (!open_existing(c->camera.jpg_path(), f)) {
      auto error = c->camera.error();
      return text_answer(req.version(), bhttp::status::service_unavailable,
                         error && !error->empty() ? *error : "warming up");
    }
    Response res{bhttp::status::ok, req.version()};
    res.set(bhttp::field::content_type, "image/jpeg");
    no_cache(res);
    auto size = size_of(f);
    res.body().set_file(std::move(f), 0, size);
    return res;
  });

  // Without query parameters the whole session pooled to MAX_POINTS. With
  // `from` and `to` (seconds) and `points`, the stretch shown by a zoomed
  // waveform, pooled the same way to at most `points` values; the answer then
  // also says the stretch it covers and the seconds per point.
  app.route(bhttp::verb::get, "/api/levels", [c](const Request& req) {
    auto from_q = query_value(req, "from");
    auto to_q = query_value(req, "to");
    auto points_q = query_value(req, "points");
    const bool stretch = from_q || to_q || points_q;
    std::optional<double> from_s = 0.0, to_s, points = static_cast<double>(MAX_POINTS);
    if (from_q) from_s = number_of(*from_q);
    if (to_q) to_s = number_of(*to_q);
    if (points_q) points = number_of(*points_q);
    if (!from_s || (to_q && !to_s) || !points || *points < 1) {
      return bad_request(req, "from and to must be seconds, points a whole number of at least 1");
    }

    std::vector<double> wave;
    std::size_t first = 0, last = 0, factor = 1;
    if (stretch) {
      const std::size_t n = c->engine.history_size();
      auto index_at = [n](double seconds, bool up) {
        double i = seconds / BUCKET_SECONDS;
        i = up ? std::ceil(i - 1e-9) : std::floor(i + 1e-9);
        return static_cast<std::size_t>(std::min(i, static_cast<double>(n)));
      };
      first = index_at(*from_s, false);
      last = to_s ? std::max(first, index_at(*to_s, true)) : n;
      const auto max_points =
          static_cast<std::size_t>(std::min(*points, static_cast<double>(kMaxStretchPoints)));
      if (last - first > max_points) factor = (last - first + max_points - 1) / max_points;
      wave = c->engine.waveform(first, last, max_points);
    } else {
      wave = c->engine.waveform();
    }

    std::string out = "{\"waveform\":";
    out.reserve(16 * wave.size() + 256);
    put_numbers(out, wave);
    out += ",\"level\":";
    put_number(out, c->engine.level());
    out += ",\"duration\":";
    put_number(out, c->engine.duration_seconds());
    out += ",\"bucketSeconds\":";
    put_number(out, BUCKET_SECONDS);
    out += c->derived.RECORD_AUDIO ? ",\"recording\":true" : ",\"recording\":false";
    out += ",\"cameraFps\":";
    put_number(out, c->settings.CAMERA_HZ);
    out += ",\"cameraTs\":";
    put_number(out, c->camera.updated_at());
    put_started_at(out, c->engine.started_at());
    if (stretch) {
      out += ",\"from\":";
      put_number(out, static_cast<double>(first) * BUCKET_SECONDS);
      out += ",\"to\":";
      put_number(out, static_cast<double>(last) * BUCKET_SECONDS);
      out += ",\"step\":";
      put_number(out, static_cast<double>(factor) * BUCKET_SECONDS);
    }
    out += '}';
    auto res = json_answer(req.version(), bhttp::status::ok, std::move(out));
    no_cache(res);
    return res;
  });

  app.route(bhttp::verb::get, "/api/events", [feed](const Request& req) {
    auto res = json_answer(req.version(), bhttp::status::ok, feed->events_text());
    no_cache(res);
    return res;
  });

  app.route(bhttp::verb::get, "/api/status", [feed](const Request& req) {
    auto res = json_answer(req.version(), bhttp::status::ok, feed->status());
    no_cache(res);
    return res;
  });

  app.route_async(bhttp::verb::get, "/api/live",
                  [feed](const Request& req, Reply reply) { feed->connect(req, reply); });

  // Controls run in order off the event loop; the state they leave is
  // published before their answer goes out.
  app.route_control(bhttp::verb::post, "/api/capture", [c, feed](const Request& req) {
    auto body = body_object(req);
    std::string a;
    if (body) {
      if (auto it = body->find("action"); it != body->end() && it->is_string()) a = *it;
    }
    if (a == "stop") {
      c->stop_capture();
    } else if (a == "start") {
      c->start_capture();
    } else {
      return bad_request(req, "action must be start|stop");
    }
    feed->publish();
    return json_ok(req, ojson{{"capturing", c->is_capturing()}});
  });

  app.route_async(bhttp::verb::get, "/api/cameras",
                  [feed](const Request& req, Reply reply) { feed->answer_cameras(req, reply); });

  app.route_control(bhttp::verb::post, "/api/camera", [c, feed](const Request& req) {
    auto body = body_object(req);
    if (!body || !body->contains("uid")) return bad_request(req, "uid required");
    const ojson& value = (*body)["uid"];
    // Other JSON values are used in their JSON text form.
    std::string uid = value.is_string() ? value.get<std::string>() : compact(value);
    c->camera.select(uid);
    feed->publish();
    return json_ok(req, ojson{{"ok", true}, {"uid", uid}});
  });

  app.route(bhttp::verb::get, "/session.wav", [c](const Request& req) {
    auto none = [&] {
      return text_answer(req.version(), bhttp::status::service_unavailable, "no recording");
    };
    if (!c->derived.RECORD_AUDIO) return none();
    // `part` picks one file of a recording that went on past the size limit
    // (1 is audio.wav); without it, the file being recorded, as always.
    std::optional<fs::path> path;
    if (auto part = query_value(req, "part")) {
      auto parts = c->engine.recording_parts();
      std::size_t k = 0;
      auto [end, ec] = std::from_chars(part->data(), part->data() + part->size(), k);
      if (ec != std::errc() || end != part->data() + part->size() || k < 1 || k > parts.size())
        return text_answer(req.version(), bhttp::status::not_found, "no such part");
      path = parts[k - 1].path;
    } else {
      path = c->engine.wav_path();
    }
    // A file of the run folder: taken as a run's files are, never through a link.
    const int fd = path ? archive::open_in_run(path->parent_path(), path->filename()) : -1;
    if (fd < 0) return none();
    beast::file_posix f;
    f.native_handle(fd);
    const bool growing = c->engine.is_being_written(*path);

    // The size of the file we opened: it keeps growing while we answer.
    const std::uint64_t total = size_of(f);
    std::optional<std::string_view> range;
    if (auto it = req.find(bhttp::field::range); it != req.end() && !it->value().empty())
      range = std::string_view(it->value().data(), it->value().size());
    const ByteSpan span = select_span(range, total);

    Response res{span.partial ? bhttp::status::partial_content : bhttp::status::ok, req.version()};
    res.set(bhttp::field::content_type, "audio/wav");
    res.set(bhttp::field::accept_ranges, "bytes");
    res.set(bhttp::field::cache_control, "no-store");
    if (span.partial) {
      res.set(bhttp::field::content_range, "bytes " + std::to_string(span.start) + "-" +
                                               std::to_string(span.end) + "/" +
                                               std::to_string(total));
    }
    if (span.length > 0) {
      auto start = static_cast<std::uint64_t>(span.start);
      std::uint64_t length = span.length;
      std::string head;
      if (growing && start < 44 && total >= 44) {
        // The header on disk lags the data by up to two seconds: this answer
        // declares every whole sample present when it started instead, so a
        // player reaches the newest second. The file itself is not touched.
        auto h = wav_header(static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                (total - 44) & ~std::uint64_t{1}, kMaxWavData)),
                            RECORD_RATE);
        auto upto = std::min<std::uint64_t>(44, start + length);
        head.assign(reinterpret_cast<const char*>(h.data()) + start, upto - start);
        length -= upto - start;
        start = upto;
      }
      res.body().set_file(std::move(f), start, length);
      res.body().head = std::move(head);
    }
    return res;
  });
  return feed;
}

}  // namespace barkline::http
