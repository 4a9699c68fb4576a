/*
 * Turns a levels request into a range of history buckets and writes a session's sound data as JSON
 * text. A request goes through levels_query, then stretch_of; the values read for it come back in
 * a Levels, which levels_json writes. Text is appended piece by piece to one string, so the order
 * of the statements fixes the member order and the commas. Bucket indexes become seconds by
 * multiplying with BUCKET_SECONDS.
 */
#include "http/session_answers.h"

#include <algorithm>
#include <cmath>

#include "audio/meter.h"
#include "http/query.h"

namespace barkline::http {

// Any one of the three parameters makes this a stretch, even `points` alone. Points are capped
// while still a double, so a huge value cannot overflow the cast, and then cut: 10.7 gives 10.
std::optional<LevelsQuery> levels_query(const Request& req) {
  auto from_q = query_value(req, "from");
  auto to_q = query_value(req, "to");
  auto points_q = query_value(req, "points");
  LevelsQuery q;
  q.stretch = from_q || to_q || points_q;
  std::optional<double> from = 0.0, points = static_cast<double>(MAX_POINTS);
  if (from_q) from = number_of(*from_q);
  if (to_q) q.to = number_of(*to_q);
  if (points_q) points = number_of(*points_q);
  if (!from || (to_q && !q.to) || !points || *points < 1) return std::nullopt;
  q.from = *from;
  // Whole points; only a stretch takes more than MAX_POINTS.
  q.points = static_cast<std::size_t>(std::min(*points, static_cast<double>(kMaxStretchPoints)));
  return q;
}

Stretch stretch_of(const LevelsQuery& q, std::size_t n) {
  auto index_at = [n](double seconds, bool up) {
    double i = seconds / BUCKET_SECONDS;
    // The tolerance absorbs division error: a quotient of 2.9999999999 still floors to 3, and
    // 3.0000000001 still ceils to 3.
    i = up ? std::ceil(i - 1e-9) : std::floor(i + 1e-9);
    return static_cast<std::size_t>(std::min(i, static_cast<double>(n)));
  };
  Stretch s;
  s.first = index_at(q.from, false);
  // Keeps last at or above first, so the unsigned subtractions below cannot wrap when `to` lies
  // before `from`.
  s.last = q.to ? std::max(s.first, index_at(*q.to, true)) : n;
  s.max_points = q.points;
  // Rounds the division up so the limit holds: 1000 values at 300 points give 1299 / 300 = 4,
  // hence 250 points.
  if (s.last - s.first > s.max_points)
    s.factor = (s.last - s.first + s.max_points - 1) / s.max_points;
  return s;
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

std::string levels_json(const Levels& l) {
  std::string out = "{\"waveform\":";
  out.reserve(16 * l.waveform.size() + 256);
  put_numbers(out, l.waveform);
  out += ",\"level\":";
  put_number(out, l.level);
  out += ",\"duration\":";
  put_number(out, l.duration);
  out += ",\"bucketSeconds\":";
  put_number(out, BUCKET_SECONDS);
  out += l.recording ? ",\"recording\":true" : ",\"recording\":false";
  out += ",\"cameraFps\":";
  put_number(out, l.camera_fps);
  out += ",\"cameraTs\":";
  put_number(out, l.camera_ts);
  if (l.live) put_started_at(out, l.started_at);
  if (l.stretch) {
    out += ",\"from\":";
    // These are the bucket edges actually covered, which can lie slightly outside the seconds
    // asked for.
    put_number(out, static_cast<double>(l.stretch->first) * BUCKET_SECONDS);
    out += ",\"to\":";
    put_number(out, static_cast<double>(l.stretch->last) * BUCKET_SECONDS);
    out += ",\"step\":";
    put_number(out, static_cast<double>(l.stretch->factor) * BUCKET_SECONDS);
  }
  if (l.parts) {
    out += ",\"parts\":";
    out += compact(parts_json(*l.parts));
  }
  out += '}';
  return out;
}

void put_episode(std::string& out, const audio::Episode& e) {
  out += "{\"start\":";
  put_number(out, static_cast<double>(e.start) * BUCKET_SECONDS);
  out += ",\"end\":";
  put_number(out, static_cast<double>(e.end) * BUCKET_SECONDS);
  out += ",\"peak\":";
  put_round4(out, audio::round4(e.peak));
  out += ",\"floor\":";
  put_round4(out, audio::round4(e.floor));
  out += '}';
}

std::string episodes_json(const std::vector<audio::Episode>& episodes) {
  std::string out = "{\"events\":[";
  for (std::size_t i = 0; i < episodes.size(); ++i) {
    if (i) out += ',';
    put_episode(out, episodes[i]);
  }
  out += "]}";
  return out;
}

ojson parts_json(const std::vector<RecordingPart>& parts) {
  ojson out = ojson::array();
  for (const auto& part : parts)
    out.push_back({{"name", part.path.filename().string()}, {"start", part.start}});
  return out;
}

}  // namespace barkline::http
