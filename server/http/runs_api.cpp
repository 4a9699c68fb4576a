#include "http/runs_api.h"

#include <boost/beast/core/file_posix.hpp>

#include "archive/archive.h"
#include "archive/encode.h"
#include "archive/peaks.h"
#include "archive/runs.h"
#include "core/settings.h"
#include "http/byte_range.h"
#include "http/static_files.h"

namespace barkline::http {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

Response json(const Request& req, bhttp::status status, const ojson& body) {
  auto res = json_answer(req.version(), status,
                         body.dump(-1, ' ', false, ojson::error_handler_t::replace));
  if (status == bhttp::status::ok) {
    res.set(bhttp::field::cache_control, "no-store, no-cache, must-revalidate");
    res.set(bhttp::field::pragma, "no-cache");
  }
  return res;
}

Response not_found(const Request& req) {
  return json_answer(req.version(), bhttp::status::not_found, "{\"detail\":\"Not Found\"}");
}

// A file with one byte range, as the session audio is served.
Response ranged_file(const Request& req, const fs::path& path, const char* type) {
  beast::file_posix f;
  beast::error_code ec;
  f.open(path.c_str(), beast::file_mode::scan, ec);
  if (ec) return not_found(req);  // removed since it was found
  const std::uint64_t total = f.size(ec);
  if (ec) throw std::runtime_error("size: " + ec.message());
  std::optional<std::string_view> range;
  if (auto it = req.find(bhttp::field::range); it != req.end() && !it->value().empty())
    range = std::string_view(it->value().data(), it->value().size());
  const ByteSpan span = select_span(range, total);
  Response res{span.partial ? bhttp::status::partial_content : bhttp::status::ok, req.version()};
  res.set(bhttp::field::content_type, type);
  res.set(bhttp::field::accept_ranges, "bytes");
  res.set(bhttp::field::cache_control, "no-store");
  if (span.partial) {
    res.set(bhttp::field::content_range, "bytes " + std::to_string(span.start) + "-" +
                                             std::to_string(span.end) + "/" +
                                             std::to_string(total));
  }
  if (span.length > 0) res.body().set_file(std::move(f), static_cast<std::uint64_t>(span.start), span.length);
  return res;
}

// The path after "/api/runs/" in decoded segments; nothing when malformed.
std::optional<std::vector<std::string>> segments(std::string_view rest) {
  std::vector<std::string> out;
  while (true) {
    auto slash = rest.find('/');
    auto seg = percent_decode(rest.substr(0, slash));
    if (!seg || seg->empty()) return std::nullopt;
    out.push_back(*seg);
    if (slash == std::string_view::npos) return out;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

void add_runs_api(HttpServer& app, RunsContext ctx) {
  auto c = std::make_shared<const RunsContext>(std::move(ctx));

  app.route(bhttp::verb::get, "/api/runs", [c](const Request& req) {
    auto current = c->archive.current_run();
    ojson runs = ojson::array();
    for (const auto& r : archive::list_runs(c->root)) {
      runs.push_back({{"name", r.name},
                      {"startedAt", r.started_at},
                      {"duration", r.duration},
                      {"photos", r.photos},
                      {"bytes", r.bytes},
                      {"audio", r.audio},
                      {"current", current == r.name}});
    }
    return json(req, bhttp::status::ok, ojson{{"runs", std::move(runs)}});
  });

  // The server outlives its handlers.
  app.mount("/api/runs/", [c, &app](const Request& req) {
    auto parts = segments(path_of(req).substr(std::string_view("/api/runs/").size()));
    if (!parts || parts->size() < 2 || parts->size() > 3) return not_found(req);
    const std::string& name = (*parts)[0];
    const std::string& what = (*parts)[1];
    auto run = archive::find_run(c->root, name);
    if (!run) return not_found(req);
    const bool current = c->archive.current_run() == name;

    if (what == "levels" && parts->size() == 2) {
      if (current) {
        Request live = req;
        live.target("/api/levels");
        return app.dispatch(live);
      }
      auto audio = archive::run_audio(*run);
      auto peaks = archive::read_peaks(*run);
      if (!peaks && !audio.wav_parts.empty()) {
        // An older run: its peaks are computed once, in the background.
        c->archive.want_peaks(name);
        return json(req, bhttp::status::service_unavailable,
                    ojson{{"error", "waveform not ready"}});
      }
      if (!peaks) peaks.emplace();
      ojson out = ojson::object();
      out["waveform"] = c->pool(peaks->history);
      out["level"] = peaks->level;
      out["duration"] = static_cast<double>(peaks->history.size()) * BUCKET_SECONDS;
      out["bucketSeconds"] = BUCKET_SECONDS;
      out["recording"] = audio.has_audio();
      out["cameraFps"] = peaks->camera_fps;
      out["cameraTs"] = 0.0;
      return json(req, bhttp::status::ok, out);
    }

    if (what == "audio") {
      auto audio = archive::run_audio(*run);
      std::size_t part = 1;
      if (parts->size() == 3) {
        const std::string& n = (*parts)[2];
        if (n.empty() || n.size() > 6 || n[0] == '0' ||
            n.find_first_not_of("0123456789") != std::string::npos)
          return not_found(req);
        part = std::stoul(n);
      }
      if (audio.compressed && part == 1) {
        bool ogg = audio.compressed->extension() == ".ogg";
        return ranged_file(req, *audio.compressed,
                           archive::media_type(ogg ? archive::Format::Opus : archive::Format::Flac));
      }
      if (part < 1 || part > audio.wav_parts.size()) return not_found(req);
      return ranged_file(req, audio.wav_parts[part - 1], "audio/wav");
    }

    if (what == "photos" && parts->size() == 2) {
      ojson list = ojson::array();
      for (const auto& p : archive::list_photos(*run)) list.push_back({{"file", p.file}, {"at", p.at}});
      return json(req, bhttp::status::ok, ojson{{"photos", std::move(list)}});
    }

    if (what == "photos" && parts->size() == 3) {
      auto photo = archive::find_photo(*run, (*parts)[2]);
      if (!photo) return not_found(req);
      beast::file_posix f;
      beast::error_code ec;
      f.open(photo->c_str(), beast::file_mode::scan, ec);
      if (ec) return not_found(req);
      Response res{bhttp::status::ok, req.version()};
      res.set(bhttp::field::content_type, "image/jpeg");
      res.set(bhttp::field::cache_control, "max-age=86400");  // a photo never changes
      auto size = f.size(ec);
      if (ec) throw std::runtime_error("size: " + ec.message());
      res.body().set_file(std::move(f), 0, size);
      return res;
    }
    return not_found(req);
  });
}

}  // namespace barkline::http
