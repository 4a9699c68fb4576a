#include "http/runs_api.h"

#include <boost/beast/core/file_posix.hpp>
#include <charconv>
#include <cmath>

#include "archive/archive.h"
#include "archive/encode.h"
#include "archive/peaks.h"
#include "archive/run_index.h"
#include "archive/runs.h"
#include "audio/episodes.h"
#include "audio/meter.h"
#include "audio/waveform.h"
#include "core/settings.h"
#include "http/byte_range.h"
#include "http/query.h"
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

// A file below a run, opened without following links (a link put in its
// place since the listing leads nowhere); nothing when it is gone.
std::optional<beast::file_posix> open_run_file(const fs::path& run, const fs::path& relative) {
  int fd = archive::open_in_run(run, relative);
  if (fd < 0) return std::nullopt;
  std::optional<beast::file_posix> f(std::in_place);
  f->native_handle(fd);
  return f;
}

// A file with one byte range, as the session audio is served.
Response ranged_file(const Request& req, const fs::path& run, const fs::path& path,
                     const char* type) {
  auto opened = open_run_file(run, path.filename());
  if (!opened) return not_found(req);  // removed since it was found
  beast::file_posix& f = *opened;
  beast::error_code ec;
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
  if (span.length > 0)
    res.body().set_file(std::move(f), static_cast<std::uint64_t>(span.start), span.length);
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

// A part number: 1, 2, … without leading zeros.
std::optional<std::size_t> part_number(std::string_view n) {
  if (n.empty() || n.size() > 6 || n[0] == '0' ||
      n.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return static_cast<std::size_t>(std::stoul(std::string(n)));
}

constexpr std::size_t kMaxStretchPoints = 8192;

// The levels of a finished run from its peaks: the whole run pooled to
// MAX_POINTS, or the stretch that from/to/points ask for.
Response run_levels(const Request& req, const archive::Peaks& peaks, bool recording,
                    const ojson& parts) {
  auto from_q = query_value(req, "from");
  auto to_q = query_value(req, "to");
  auto points_q = query_value(req, "points");
  const bool stretch = from_q || to_q || points_q;
  std::optional<double> from_s = 0.0, to_s, points = static_cast<double>(MAX_POINTS);
  if (from_q) from_s = number_of(*from_q);
  if (to_q) to_s = number_of(*to_q);
  if (points_q) points = number_of(*points_q);
  if (!from_s || (to_q && !to_s) || !points || *points < 1) {
    return json(
        req, bhttp::status::bad_request,
        ojson{{"error", "from and to must be seconds, points a whole number of at least 1"}});
  }
  const auto& h = peaks.history;
  const std::size_t n = h.size();
  std::size_t first = 0, last = n, factor = 1, max_points = MAX_POINTS;
  if (stretch) {
    auto index_at = [n](double seconds, bool up) {
      double i = seconds / BUCKET_SECONDS;
      i = up ? std::ceil(i - 1e-9) : std::floor(i + 1e-9);
      return static_cast<std::size_t>(std::min(i, static_cast<double>(n)));
    };
    first = index_at(*from_s, false);
    last = to_s ? std::max(first, index_at(*to_s, true)) : n;
    max_points =
        static_cast<std::size_t>(std::min(*points, static_cast<double>(kMaxStretchPoints)));
    if (last - first > max_points) factor = (last - first + max_points - 1) / max_points;
  }
  PeakIndex index(h);
  ojson out = ojson::object();
  out["waveform"] = pool_range(h, index, first, last, max_points);
  out["level"] = peaks.level;
  out["duration"] = static_cast<double>(n) * BUCKET_SECONDS;
  out["bucketSeconds"] = BUCKET_SECONDS;
  out["recording"] = recording;
  out["cameraFps"] = peaks.camera_fps;
  out["cameraTs"] = 0.0;
  if (stretch) {
    out["from"] = static_cast<double>(first) * BUCKET_SECONDS;
    out["to"] = static_cast<double>(last) * BUCKET_SECONDS;
    out["step"] = static_cast<double>(factor) * BUCKET_SECONDS;
  }
  out["parts"] = parts;
  return json(req, bhttp::status::ok, out);
}

// The WAV parts of an unconverted run and where each begins; a compressed
// recording is one file and lists none.
ojson parts_of(const archive::RunAudio& audio) {
  ojson parts = ojson::array();
  if (audio.compressed) return parts;
  double start = 0;
  for (const auto& p : audio.wav_parts) {
    parts.push_back({{"name", p.filename().string()}, {"start", start}});
    start += archive::wav_part_seconds(p);
  }
  return parts;
}

// One listing entry as the answer carries it.
std::string entry_json(const archive::RunInfo& r, bool current) {
  return ojson{{"name", r.name},     {"startedAt", r.started_at}, {"duration", r.duration},
               {"photos", r.photos}, {"bytes", r.bytes},          {"audio", r.audio},
               {"current", current}}
      .dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// The listing's answer, made once per version of the kept listing: the
// entries joined, with where each begins, so that the run under way (read
// afresh at each request) is put in its place without making the rest again.
class Listing {
 public:
  struct Text {
    std::uint64_t version = 0;
    std::string joined;               // every entry, comma-separated
    std::vector<std::size_t> starts;  // where entry i begins in joined
    // The whole answer while no run of the listing is under way: sent as it
    // is, shared by every request.
    std::shared_ptr<const std::string> whole;

    static constexpr std::string_view head = "{\"runs\":[", tail = "]}";

    std::shared_ptr<const std::string> with_live(const archive::RunIndex::Snapshot& s,
                                                 const std::optional<std::string>& live,
                                                 const fs::path& root) const {
      std::size_t at = s.runs.size();
      if (live) {
        for (std::size_t i = 0; i < s.runs.size(); ++i)
          if (s.runs[i].name == *live) at = i;
      }
      if (at == s.runs.size()) return whole;
      std::string out;
      // The live run's folder went: it is listed no more.
      std::optional<std::string> fresh;
      std::error_code ec;
      if (fs::symlink_status(root / *live, ec).type() == fs::file_type::directory)
        fresh = entry_json(archive::describe_run(root / *live), true);
      std::string_view all(joined);
      std::string_view before = all.substr(0, at == 0 ? 0 : starts[at] - 1);
      std::string_view after =
          at + 1 < s.runs.size() ? all.substr(starts[at + 1]) : std::string_view();
      out.reserve(head.size() + joined.size() + tail.size() + 64);
      out.append(head).append(before);
      if (fresh) {
        if (!before.empty()) out.push_back(',');
        out.append(*fresh);
      }
      if (!after.empty()) {
        if (!before.empty() || fresh) out.push_back(',');
        out.append(after);
      }
      out.append(tail);
      return std::make_shared<const std::string>(std::move(out));
    }
  };

  std::shared_ptr<const Text> of(const archive::RunIndex::Snapshot& s) {
    std::lock_guard lk(m_);
    if (text_ && text_->version == s.version) return text_;
    auto t = std::make_shared<Text>();
    t->version = s.version;
    for (const auto& r : s.runs) {
      if (!t->joined.empty()) t->joined.push_back(',');
      t->starts.push_back(t->joined.size());
      t->joined += entry_json(r, false);
    }
    std::string whole;
    whole.reserve(Text::head.size() + t->joined.size() + Text::tail.size());
    whole.append(Text::head).append(t->joined).append(Text::tail);
    t->whole = std::make_shared<const std::string>(std::move(whole));
    text_ = std::move(t);
    return text_;
  }

 private:
  std::mutex m_;
  std::shared_ptr<const Text> text_;
};

}  // namespace

void add_runs_api(HttpServer& app, RunsContext ctx) {
  auto c = std::make_shared<const RunsContext>(std::move(ctx));
  auto listing = std::make_shared<Listing>();

  app.route(bhttp::verb::get, "/api/runs", [c, listing](const Request& req) {
    auto current = c->archive.current_run();
    auto snapshot = c->archive.runs().snapshot();
    auto kept = listing->of(*snapshot);
    auto res =
        json_answer(req.version(), bhttp::status::ok, kept->with_live(*snapshot, current, c->root));
    res.set(bhttp::field::cache_control, "no-store, no-cache, must-revalidate");
    res.set(bhttp::field::pragma, "no-cache");
    return res;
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

    if ((what == "levels" || what == "events") && parts->size() == 2) {
      if (current) {
        // The capture under way answers as the live routes do.
        Request live = req;
        std::string_view target(req.target().data(), req.target().size());
        auto q = target.find('?');
        live.target("/api/" + what +
                    std::string(q == std::string_view::npos ? "" : target.substr(q)));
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
      if (what == "levels") return run_levels(req, *peaks, audio.has_audio(), parts_of(audio));
      ojson events = ojson::array();
      for (const auto& e : find_episodes(peaks->history)) {
        events.push_back({{"start", static_cast<double>(e.start) * BUCKET_SECONDS},
                          {"end", static_cast<double>(e.end) * BUCKET_SECONDS},
                          {"peak", round4(e.peak)},
                          {"floor", round4(e.floor)}});
      }
      return json(req, bhttp::status::ok, ojson{{"events", std::move(events)}});
    }

    if (what == "audio") {
      auto audio = archive::run_audio(*run);
      std::optional<std::size_t> part = 1;
      if (parts->size() == 3) {
        part = part_number((*parts)[2]);
      } else if (auto q = query_value(req, "part")) {
        part = part_number(*q);
      }
      if (!part) return not_found(req);
      if (audio.compressed && *part == 1) {
        bool ogg = audio.compressed->extension() == ".ogg";
        return ranged_file(
            req, *run, *audio.compressed,
            archive::media_type(ogg ? archive::Format::Opus : archive::Format::Flac));
      }
      if (*part > audio.wav_parts.size()) return not_found(req);
      return ranged_file(req, *run, audio.wav_parts[*part - 1], "audio/wav");
    }

    if (what == "photos" && parts->size() == 2) {
      ojson list = ojson::array();
      for (const auto& p : archive::list_photos(*run))
        list.push_back({{"file", p.file}, {"at", p.at}});
      return json(req, bhttp::status::ok, ojson{{"photos", std::move(list)}});
    }

    if (what == "photos" && parts->size() == 3) {
      auto photo = archive::find_photo(*run, (*parts)[2]);
      auto opened = photo ? open_run_file(*run, *photo) : std::nullopt;
      if (!opened) return not_found(req);
      beast::file_posix& f = *opened;
      beast::error_code ec;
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
