/*
 * Serves the archive's runs over HTTP: one route lists them, and a mount answers for everything
 * below a run's name. The mount's handler splits the path, finds the run and chooses the answer by
 * the second segment, passing levels and events of the run under way to the live feed. The listing
 * is kept as joined text, rebuilt when the snapshot's version changes, and each request puts the
 * run under way into it. That kept text is the state requests share, behind a mutex.
 */
#include "http/runs_api.h"

#include "archive/archive.h"
#include "archive/past_run.h"
#include "archive/run_index.h"
#include "archive/runs.h"
#include "http/answers.h"
#include "http/query.h"
#include "http/session_answers.h"
#include "http/static_files.h"

namespace barkline::http {

namespace {

namespace fs = std::filesystem;

// The path after "/api/runs/" in decoded segments; nothing when malformed.
std::optional<std::vector<std::string>> segments(std::string_view rest) {
  std::vector<std::string> out;
  while (true) {
    auto slash = rest.find('/');
    // Splitting comes before decoding, so an encoded slash stays inside its segment and cannot add
    // another.
    auto seg = percent_decode(rest.substr(0, slash));
    // An empty segment makes the whole path malformed: "run//levels" and "run/levels/" both end as
    // 404.
    if (!seg || seg->empty()) return std::nullopt;
    out.push_back(*seg);
    if (slash == std::string_view::npos) return out;
    rest.remove_prefix(slash + 1);
  }
}

// A part number: 1, 2, … without leading zeros.
std::optional<std::size_t> part_number(std::string_view n) {
  // Six digits at most keep stoul from overflowing, and the digit test keeps it from throwing; "0"
  // and "01" are refused.
  if (n.empty() || n.size() > 6 || n[0] == '0' ||
      n.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return static_cast<std::size_t>(std::stoul(std::string(n)));
}

Response levels_answer(const Request& req, const archive::PastRun& run,
                       const archive::RunLevels& levels) {
  auto q = levels_query(req);
  if (!q) return bad_request(req, kLevelsQueryError);
  Levels l;
  read_waveform(levels, *q, l);
  l.level = levels.level();
  l.duration = levels.duration_seconds();
  l.recording = run.has_audio();
  l.camera_fps = levels.camera_fps();
  l.parts = run.recording_parts();
  return json_ok(req, levels_json(l));
}

Response audio_answer(const Request& req, const archive::PastRun& run, std::size_t part) {
  auto file = run.audio_file(part);
  const int fd = file ? run.open(file->relative) : -1;
  if (fd < 0) return not_found(req);  // none, or removed since it was listed
  auto f = file_of(fd);
  // The size comes from the opened file, so the range is worked out against the file that is sent.
  const auto total = size_of(f);
  return ranged_file(req, std::move(f), total, file->media_type);
}

Response photo_answer(const Request& req, const archive::PastRun& run, std::string_view name) {
  auto photo = run.photo(name);
  // What is opened is the path that photo() returned, not the text from the request.
  const int fd = photo ? run.open(*photo) : -1;
  if (fd < 0) return not_found(req);
  auto res = whole_file(req, file_of(fd), "image/jpeg");
  res.set(bhttp::field::cache_control, "max-age=86400");  // a photo never changes
  return res;
}

// One listing entry as the answer carries it.
std::string entry_json(const archive::RunInfo& r, bool current) {
  return compact(ojson{{"name", r.name},
                       {"startedAt", r.started_at},
                       {"duration", r.duration},
                       {"photos", r.photos},
                       {"bytes", r.bytes},
                       {"audio", r.audio},
                       {"current", current}});
}

// The listing's answer, made once per version of the kept listing: the
// entries joined, with where each begins, so that the run under way (read
// afresh at each request) is put in its place without making the rest again.
class Listing {
 public:
  // Not changed once of() has handed it out, so requests can read it without the lock, even after
  // a newer version has replaced it.
  struct Text {
    std::uint64_t version = 0;
    std::string joined;               // every entry, comma-separated
    std::vector<std::size_t> starts;  // where entry i begins in joined
    // The whole answer while no run of the listing is under way: sent as it
    // is, shared by every request.
    std::shared_ptr<const std::string> whole;

    static constexpr std::string_view head = "{\"runs\":[", tail = "]}";

    // `s` must be the snapshot this text was made from, because an index into s.runs is also used
    // as an index into `starts`.
    std::shared_ptr<const std::string> with_live(const archive::RunIndex::Snapshot& s,
                                                 const std::optional<std::string>& live,
                                                 const fs::path& root) const {
      // One past the last entry stands for "not found": no run is under way, or the snapshot does
      // not list it.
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
      // symlink_status does not follow links, so a link in the folder's place does not count; an
      // error gives another type and drops the entry as well.
      if (fs::symlink_status(root / *live, ec).type() == fs::file_type::directory)
        fresh = entry_json(archive::describe_run(root / *live), true);
      std::string_view all(joined);
      // The -1 leaves out the comma before the live entry. With "{A},{B},{C}" the starts are 0, 4
      // and 8; for B, `before` is the first 3 characters, "{A}", and `after` begins at 8 with
      // "{C}".
      std::string_view before = all.substr(0, at == 0 ? 0 : starts[at] - 1);
      std::string_view after =
          at + 1 < s.runs.size() ? all.substr(starts[at + 1]) : std::string_view();
      out.reserve(head.size() + joined.size() + tail.size() + 64);
      out.append(head).append(before);
      // Commas go only between pieces that are there: if B is gone the result is "{A},{C}", and if
      // the first entry is gone nothing precedes the second.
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
    // Held while the text is built, so requests that arrive together after a change build it once
    // and the rest wait for it.
    std::lock_guard lk(m_);
    if (text_ && text_->version == s.version) return text_;
    auto t = std::make_shared<Text>();
    t->version = s.version;
    for (const auto& r : s.runs) {
      if (!t->joined.empty()) t->joined.push_back(',');
      // Recorded after the comma is added, so each start points at the entry's opening brace;
      // with_live relies on this when it cuts.
      t->starts.push_back(t->joined.size());
      // Every kept entry says it is not current; with_live writes the live one anew with true.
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
  // Shared by pointer, so copies of the handler use one kept text rather than one each.
  auto listing = std::make_shared<Listing>();

  app.route(bhttp::verb::get, "/api/runs", [c, listing](const Request& req) {
    auto current = c->archive.current_run();
    auto snapshot = c->archive.runs().snapshot();
    // The same snapshot goes to of() and with_live, which keeps indexes and text in step even if
    // the archive changes meanwhile.
    auto kept = listing->of(*snapshot);
    return json_ok(req, kept->with_live(*snapshot, current, c->root));
  });

  app.mount("/api/runs/", [c](const Request& req) {
    // The mount has already matched the prefix, so the substr stays in range; path_of has cut the
    // query off.
    auto parts = segments(path_of(req).substr(std::string_view("/api/runs/").size()));
    // The segments are the run's name, what is wanted of it and, for audio and photos, which one.
    if (!parts || parts->size() < 2 || parts->size() > 3) return not_found(req);
    const std::string& name = (*parts)[0];
    const std::string& what = (*parts)[1];
    auto run = archive::PastRun::find(c->root, name);
    if (!run) return not_found(req);

    if ((what == "levels" || what == "events") && parts->size() == 2) {
      // The run under way answers as the live routes do.
      if (c->archive.current_run() == name) {
        if (!c->live) return not_found(req);
        return what == "levels" ? c->live->levels(req) : c->live->events(req);
      }
      auto levels = run->levels();
      if (!levels) {
        // An older run: its peaks are computed once, in the background.
        c->archive.want_peaks(name);
        // 503 rather than 404: the run exists, and the same request can succeed once its peaks are
        // there.
        return error_answer(req, bhttp::status::service_unavailable, "waveform not ready");
      }
      if (what == "levels") return levels_answer(req, *run, *levels);
      return json_ok(req, episodes_json(levels->episodes()));
    }

    if (what == "audio") {
      // Part 1 is the default when none is named. A number in the path wins over ?part=, and a
      // malformed one gives 404 instead of falling back to part 1.
      std::optional<std::size_t> part = 1;
      if (parts->size() == 3) {
        part = part_number((*parts)[2]);
      } else if (auto q = query_value(req, "part")) {
        part = part_number(*q);
      }
      if (!part) return not_found(req);
      return audio_answer(req, *run, *part);
    }

    if (what == "photos" && parts->size() == 2) {
      ojson list = ojson::array();
      for (const auto& p : run->photos()) list.push_back({{"file", p.file}, {"at", p.at}});
      return json_ok(req, ojson{{"photos", std::move(list)}});
    }
    if (what == "photos" && parts->size() == 3) return photo_answer(req, *run, (*parts)[2]);
    // Unknown names end here, and so do levels or events followed by a third segment.
    return not_found(req);
  });
}

}  // namespace barkline::http
