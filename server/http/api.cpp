#include "http/api.h"

#include <boost/beast/core/file_posix.hpp>
#include <stdexcept>

#include "audio/audio_engine.h"
#include "camera/camera_engine.h"
#include "core/log.h"
#include "http/byte_range.h"
#include "http/guard.h"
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

}  // namespace

void add_api(HttpServer& app, ApiContext ctx) {
  auto c = std::make_shared<const ApiContext>(std::move(ctx));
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

  app.route(bhttp::verb::get, "/api/levels", [c](const Request& req) {
    ojson out = ojson::object();
    out["waveform"] = c->engine.waveform();
    out["level"] = c->engine.level();
    out["duration"] = c->engine.duration_seconds();
    out["bucketSeconds"] = BUCKET_SECONDS;
    out["recording"] = c->derived.RECORD_AUDIO;
    out["cameraFps"] = c->settings.CAMERA_HZ;
    out["cameraTs"] = c->camera.updated_at();
    return json_ok(req, out);
  });

  app.route(bhttp::verb::get, "/api/status", [c](const Request& req) {
    ojson out = ojson::object();
    out["label"] = c->derived.LABEL;
    out["version"] = c->app_version();
    out["capturing"] = c->is_capturing();
    out["publicUrl"] = nullable(c->derived.PUBLIC_URL);
    out["shareCode"] = nullable(c->share_code());
    out["device"] = c->engine.device_name();
    out["cameraAvailable"] = c->camera.available();
    out["cameraName"] = c->camera.device_name();
    out["cameraError"] = nullable(c->camera.error());
    out["tunnelEnabled"] = c->tunnel.enabled();
    out["tunnelConnected"] = c->tunnel.connected();
    out["duration"] = c->engine.duration_seconds();
    out["recording"] = c->derived.RECORD_AUDIO;
    out["cameraTs"] = c->camera.updated_at();
    out["recordingPaused"] = nullable(c->recording_paused ? c->recording_paused() : std::nullopt);
    return json_ok(req, out);
  });

  app.route(bhttp::verb::post, "/api/capture", [c](const Request& req) {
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
    return json_ok(req, ojson{{"capturing", c->is_capturing()}});
  });

  app.route(bhttp::verb::get, "/api/cameras",
            [c](const Request& req) { return json_ok(req, c->camera.list_cameras()); });

  app.route(bhttp::verb::post, "/api/camera", [c](const Request& req) {
    auto body = body_object(req);
    if (!body || !body->contains("uid")) return bad_request(req, "uid required");
    const ojson& value = (*body)["uid"];
    // Other JSON values are used in their JSON text form.
    std::string uid = value.is_string() ? value.get<std::string>() : compact(value);
    c->camera.select(uid);
    return json_ok(req, ojson{{"ok", true}, {"uid", uid}});
  });

  app.route(bhttp::verb::get, "/session.wav", [c](const Request& req) {
    auto none = [&] {
      return text_answer(req.version(), bhttp::status::service_unavailable, "no recording");
    };
    if (!c->derived.RECORD_AUDIO) return none();
    auto path = c->engine.wav_path();
    beast::file_posix f;
    if (!path || !open_existing(*path, f)) return none();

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
      res.body().set_file(std::move(f), static_cast<std::uint64_t>(span.start), span.length);
    }
    return res;
  });
}

}  // namespace barkline::http
