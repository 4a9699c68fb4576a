#include "http/api.h"

#include <atomic>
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
#include "core/run_layout.h"
#include "http/answers.h"
#include "http/camera_json.h"
#include "http/guard.h"
#include "http/query.h"
#include "http/session_answers.h"
#include "http/static_files.h"
#include "relay/tunnel.h"

namespace barkline::http {

namespace {

namespace fs = std::filesystem;

ojson nullable(const std::optional<std::string>& text) {
  return text ? ojson(*text) : ojson(nullptr);
}

// A request the service can no longer answer because it is stopping.
Response stopping_answer(unsigned version) {
  return error_answer(version, bhttp::status::service_unavailable, "the service is stopping");
}

Response cameras_answer(unsigned version, std::shared_ptr<const std::string> cameras) {
  auto res = json_answer(version, bhttp::status::ok, std::move(cameras));
  no_cache(res);
  return res;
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

void replace_all(std::string& text, std::string_view what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// A running microphone that has delivered nothing for this long is reported.
constexpr double kSilentMicSeconds = 3.0;

// Loud episodes of the session, in time order, in seconds on the waveform's
// axis; one still under way comes last. Episodes that have ended never
// change, so their text is kept between builds and only the last one is
// written afresh. The text belongs to one capture: the next one starts it
// over, whatever its episodes.
class EventsText {
 public:
  std::string build(const audio::AudioEngine& engine) {
    std::lock_guard lock(m_);
    std::uint64_t capture = 0;
    auto episodes = engine.episodes(capture);
    const std::size_t settled = episodes.empty() ? 0 : episodes.size() - 1;
    if (count_ > settled || capture_ != capture) {
      count_ = 0;
      capture_ = capture;
      text_.clear();
    }
    for (std::size_t i = count_; i < settled; ++i) {
      if (i) text_ += ',';
      put_episode(text_, episodes[i]);
    }
    count_ = settled;
    std::string out;
    out.reserve(text_.size() + 96);
    out += "{\"events\":[";
    out += text_;
    if (!episodes.empty()) {
      if (settled) out += ',';
      put_episode(out, episodes.back());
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

// The episodes the streams were told of. A stream's first `episodes` event
// lists them all ("from": 0); each later one lists them from the first that
// changed, to take the place of the page's own from there on: mostly the one
// under way, instead of the whole session's list at every tick.
class EpisodesTold {
 public:
  // The event for the list as it is now, or nothing when it is as told.
  std::optional<std::string> update(std::vector<audio::Episode> now, std::uint64_t capture) {
    std::size_t from = 0;
    if (known_ && capture == capture_) {
      const std::size_t n = std::min(told_.size(), now.size());
      while (from < n && same(told_[from], now[from])) ++from;
      if (from == told_.size() && from == now.size()) return std::nullopt;
    } else if (known_ && told_.empty() && now.empty()) {
      capture_ = capture;  // a new capture with nothing found yet changes nothing
      return std::nullopt;
    }
    known_ = true;
    capture_ = capture;
    told_ = std::move(now);
    return text(from);
  }
  std::string whole() const { return text(0); }

 private:
  // Equal as the event writes them.
  static bool same(const audio::Episode& a, const audio::Episode& b) {
    return a.start == b.start && a.end == b.end && audio::round4(a.peak) == audio::round4(b.peak) &&
           audio::round4(a.floor) == audio::round4(b.floor);
  }
  std::string text(std::size_t from) const {
    std::string out = "{\"from\":";
    out.reserve(64 + 72 * (told_.size() - from));
    out += std::to_string(from);
    out += ",\"events\":[";
    for (std::size_t i = from; i < told_.size(); ++i) {
      if (i > from) out += ',';
      put_episode(out, told_[i]);
    }
    out += "]}";
    return out;
  }

  bool known_ = false;
  std::uint64_t capture_ = 0;
  std::vector<audio::Episode> told_;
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
  out["parts"] = parts_json(c.engine.recording_parts());
  out["recordingPaused"] = nullable(c.engine.recording_paused());
  return out;
}

// GET /api/levels: the session under way's levels.
Response live_levels(const Request& req, const ApiContext& c) {
  auto q = levels_query(req);
  if (!q) return bad_request(req, kLevelsQueryError);
  Levels l;
  read_waveform(c.engine, *q, l);
  l.level = c.engine.level();
  l.duration = c.engine.duration_seconds();
  l.recording = c.derived.RECORD_AUDIO;
  l.camera_fps = c.settings.CAMERA_HZ;
  l.camera_ts = c.camera.updated_at();
  l.live = true;
  l.started_at = c.engine.started_at();
  return json_ok(req, levels_json(l));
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

// GET /camera.mjpg: every new picture as one part of a multipart answer,
// which an <img> shows as it comes. Each part is followed at once by the
// next one's boundary and header, so the browser knows the part has ended
// and shows it now rather than when the next picture comes.
constexpr std::string_view kPictureBoundary = "barkline-picture-7f3a91";

std::string picture_part_head() {
  std::string out = "--";
  out += kPictureBoundary;
  out += "\r\nContent-Type: image/jpeg\r\n\r\n";
  return out;
}

std::string picture_part(const std::string& jpeg) {
  std::string out;
  out.reserve(jpeg.size() + 64);
  out += jpeg;
  out += "\r\n";
  out += picture_part_head();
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
    for (auto& r : pictures_) r.close();
    pictures_.clear();
    picture_streams_ = 0;
    for (auto& [version, r] : awaiting_cameras_) r.send(stopping_answer(version));
    awaiting_cameras_.clear();
  }

  std::shared_ptr<const std::string> status() const {
    std::lock_guard lock(m_);
    return status_;
  }
  std::string events_text() { return events_.build(c_->engine); }

  Response levels(const Request& req) const override { return live_levels(req, *c_); }
  Response events(const Request& req) override { return json_ok(req, events_text()); }

  // GET /api/cameras: the published list, or, in the moment after start-up
  // before the cameras were first listed, the list as soon as it is.
  void answer_cameras(const Request& req, Reply reply) {
    std::lock_guard lock(m_);
    if (cameras_) return reply.send(cameras_answer(req.version(), cameras_));
    if (stopping_now_) return reply.send(stopping_answer(req.version()));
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
    first += sse("episodes", episodes_.whole());
    first += sse("picture", picture_event(picture_ts_));
    // Until the cameras are first listed, they come as an event of their own.
    if (cameras_) first += sse("cameras", *cameras_);
    if (reply.push(std::move(first))) streams_.push_back(std::move(reply));
  }

  // GET /camera.mjpg: the picture there is now, then each new one. A client
  // still taking the last picture skips the next: it gets the newest, never
  // a queue of old ones.
  void connect_pictures(const Request& req, Reply reply) {
    Response head{bhttp::status::ok, req.version()};
    head.set(bhttp::field::content_type,
             "multipart/x-mixed-replace; boundary=" + std::string(kPictureBoundary));
    head.set(bhttp::field::cache_control, "no-store");
    head.set("X-Accel-Buffering", "no");
    reply.open(std::move(head));
    if (req.method() == bhttp::verb::head) return;
    std::string error;
    auto jpeg = read_file(c_->camera.jpg_path(), error);
    std::lock_guard lock(m_);
    if (stopping_now_) return reply.close();
    std::string first = picture_part_head();
    if (jpeg && !jpeg->empty()) first += picture_part(*jpeg);
    if (reply.push(std::move(first))) {
      pictures_.push_back(std::move(reply));
      picture_streams_ = pictures_.size();
    }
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
      put_round4(out, audio::round4(values[i]));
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
    std::uint64_t episodes_capture = 0;
    auto episodes = c.engine.episodes(episodes_capture);
    const double ts = c.camera.updated_at();
    // The picture itself is read only when it is new and a stream shows it.
    std::shared_ptr<const std::string> part;
    if (ts != part_ts_ && ts > 0.0 && picture_streams_.load() > 0) {
      std::string error;
      if (auto jpeg = read_file(c.camera.jpg_path(), error); jpeg && !jpeg->empty())
        part = std::make_shared<const std::string>(picture_part(*jpeg));
    }
    part_ts_ = ts;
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
    auto episodes_event = episodes_.update(std::move(episodes), episodes_capture);
    const bool episodes_changed = episodes_event.has_value();
    if (episodes_changed || ts != picture_ts_ || !out.empty() || now - last_levels_ >= o_.levels)
      levels_now = levels_now || !pending_.empty();
    if (levels_now && !first_tick_) {
      out += sse("levels", levels_event(sent_len_, pending_));
      sent_len_ += pending_.size();
      pending_.clear();
      last_levels_ = now;
    }
    if (episodes_event) out += sse("episodes", *episodes_event);
    if (ts != picture_ts_) {
      picture_ts_ = ts;
      out += sse("picture", picture_event(ts));
    }
    if (part) push_picture_locked(part);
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

  void push_picture_locked(const std::shared_ptr<const std::string>& part) {
    std::erase_if(pictures_, [&](const Reply& r) {
      if (r.ended()) return true;
      return r.queued() == 0 && !r.push(part);
    });
    picture_streams_ = pictures_.size();
  }

  std::shared_ptr<const ApiContext> c_;
  const LiveOptions o_;
  EventsText events_;

  static constexpr std::chrono::milliseconds kFirstListingPoll{20};

  std::mutex tick_m_;  // one tick at a time; owns what only ticks touch
  bool first_tick_ = true;
  std::atomic<bool> listed_{false};  // the cameras were listed once
  Clock::time_point next_cameras_{};
  double part_ts_ = 0.0;  // the picture time last looked at for the picture streams

  mutable std::mutex m_;  // the published values and the streams
  std::shared_ptr<const std::string> status_, cameras_;
  std::string status_key_;
  EpisodesTold episodes_;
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
  std::vector<Reply> pictures_;                  // GET /camera.mjpg
  std::atomic<std::size_t> picture_streams_{0};  // pictures_.size(), read without the lock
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
        if (!file || !open_existing(*file, f)) return not_found(req);
        return whole_file(req, std::move(f), media_type_for(*file));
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
    auto res = whole_file(req, std::move(f), "image/jpeg");
    no_cache(res);
    return res;
  });

  app.route(bhttp::verb::get, "/api/levels",
            [feed](const Request& req) { return feed->levels(req); });

  app.route(bhttp::verb::get, "/api/events",
            [feed](const Request& req) { return feed->events(req); });

  app.route(bhttp::verb::get, "/api/status",
            [feed](const Request& req) { return json_ok(req, feed->status()); });

  app.route_async(bhttp::verb::get, "/api/live",
                  [feed](const Request& req, Reply reply) { feed->connect(req, reply); });

  // A foreign page could keep this open to pull a picture a second: its
  // Origin is checked even though it is a GET.
  app.route_async(bhttp::verb::get, "/camera.mjpg", [feed, guard](const Request& req, Reply reply) {
    if (auto refused = guard->check_origin(req)) return reply.send(std::move(*refused));
    feed->connect_pictures(req, reply);
  });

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
        return not_found(req);
      path = parts[k - 1].path;
    } else {
      path = c->engine.wav_path();
    }
    // A file of the run folder: taken as a run's files are, never through a link.
    const int fd = path ? archive::open_in_run(path->parent_path(), path->filename()) : -1;
    if (fd < 0) return none();
    auto f = file_of(fd);
    const bool growing = c->engine.is_being_written(*path);
    // The size of the file we opened: it keeps growing while we answer.
    const std::uint64_t total = size_of(f);
    std::string head;
    if (growing && total >= static_cast<std::uint64_t>(kWavHeaderBytes)) {
      // The header on disk lags the data by up to two seconds: this answer
      // declares every whole sample present when it started instead, so a
      // player reaches the newest second. The file itself is not touched.
      auto h = audio::wav_header(
          static_cast<std::uint32_t>(std::min<std::uint64_t>(
              (total - static_cast<std::uint64_t>(kWavHeaderBytes)) & ~std::uint64_t{1},
              audio::kMaxWavData)),
          RECORD_RATE);
      head.assign(reinterpret_cast<const char*>(h.data()), h.size());
    }
    return ranged_file(req, std::move(f), total, "audio/wav", head);
  });
  return feed;
}

}  // namespace barkline::http
