#pragma once

// What the routes answer about a session's sound, the one under way (the
// audio engine's) and a past run (the archive's) alike: a levels request is
// parsed here, its stretch worked out here, and levels, episodes and
// recording parts are written here.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_engine.h"
#include "audio/episodes.h"
#include "core/settings.h"
#include "http/answers.h"

namespace barkline::http {

// A levels request: without query parameters the whole session pooled to
// MAX_POINTS; with `from` and `to` (seconds) and `points`, the stretch shown
// by a zoomed waveform, pooled the same way to at most `points` values.
struct LevelsQuery {
  bool stretch = false;
  double from = 0;
  std::optional<double> to;  // the end of the session when absent
  std::size_t points = MAX_POINTS;
};

// Most points one zoomed waveform request may ask for (a wide, dense screen).
inline constexpr std::size_t kMaxStretchPoints = 8192;
inline constexpr const char* kLevelsQueryError =
    "from and to must be seconds, points a whole number of at least 1";

// The request's levels query; nothing when a value is malformed.
std::optional<LevelsQuery> levels_query(const Request& req);

// The history values [first, last) that a stretch covers in a history of
// `n` values, pooled by `factor` values a point, at most `max_points` points.
struct Stretch {
  std::size_t first = 0, last = 0, factor = 1, max_points = MAX_POINTS;
};
Stretch stretch_of(const LevelsQuery& q, std::size_t n);

// What a levels answer says.
struct Levels {
  std::vector<double> waveform;  // values rounded to 4 places
  double level = 0;
  double duration = 0;
  bool recording = false;
  double camera_fps = 1;
  double camera_ts = 0;
  // The session under way also says the most points of its whole waveform
  // and when its first sample was taken.
  bool live = false;
  std::optional<double> started_at;
  std::optional<Stretch> stretch;  // when the query asked for one
  // A past run lists its recording's parts (the live session's are in the status).
  std::optional<std::vector<RecordingPart>> parts;
};

// The waveform that `q` asks of a session (the audio engine, or a past
// run's levels), with the stretch it covers in `levels`.
template <class Session>
void read_waveform(const Session& session, const LevelsQuery& q, Levels& levels) {
  if (!q.stretch) {
    levels.waveform = session.waveform();
    return;
  }
  const Stretch s = stretch_of(q, session.history_size());
  levels.waveform = session.waveform(s.first, s.last, s.max_points);
  levels.stretch = s;
}

std::string levels_json(const Levels& levels);
// ,"pointsLimit":…,"startedAt":… — what the session under way adds to its levels.
void put_started_at(std::string& out, const std::optional<double>& t);

// One episode in seconds on the waveform's axis: {"start","end","peak","floor"}.
void put_episode(std::string& out, const audio::Episode& e);
// {"events":[…]} in time order.
std::string episodes_json(const std::vector<audio::Episode>& episodes);

// Each part's file name and where it begins: [{"name","start"}, …].
ojson parts_json(const std::vector<RecordingPart>& parts);

}  // namespace barkline::http
