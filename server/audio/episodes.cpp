#include "audio/episodes.h"

#include <algorithm>
#include <cmath>

namespace barkline::audio {

EpisodeFinder::EpisodeFinder() : EpisodeFinder(Rule{}) {}

EpisodeFinder::EpisodeFinder(Rule rule) : rule_(rule) {
  if (rule_.floor_window == 0) rule_.floor_window = 1;
  clear();
}

void EpisodeFinder::clear() {
  window_.assign(rule_.floor_window, 0);
  hist_.assign(kBins, 0);
  count_ = 0;
  first_.clear();
  in_episode_ = false;
  current_ = {};
  closed_.clear();
  loud_count_ = 0;
}

int EpisodeFinder::bin_of(double value) {
  double db = 20.0 * std::log10(std::max(value, 1e-7));
  if (!std::isfinite(db)) db = -140.0;  // NaN
  return std::clamp(static_cast<int>(std::floor(db + 140.0)), 0, kBins - 1);
}

double EpisodeFinder::floor_db() const {
  const std::size_t have = std::min(count_, rule_.floor_window);
  if (have == 0) return rule_.min_floor_db;
  const auto rank =
      static_cast<std::size_t>(rule_.floor_percentile * static_cast<double>(have - 1));
  std::size_t seen = 0;
  int bin = 0;
  for (; bin < kBins; ++bin) {
    seen += hist_[bin];
    if (seen > rank) break;
  }
  return std::max(rule_.min_floor_db, bin - 140.0 + 0.5);
}

void EpisodeFinder::add(double value) {
  const std::size_t i = count_;
  if (!std::isfinite(value)) value = 0.0;
  const double floor = floor_db();
  if (i == rule_.warmup) {
    // The first values had no floor to be judged against; now that they have
    // taught one, judge them by it, so a bark at the very start of a session
    // is listed from where it began rather than from the end of the warmup.
    for (std::size_t j = 0; j < first_.size(); ++j)
      step(j, first_[j], is_loud(first_[j], floor), floor);
    first_.clear();
  }
  if (i < rule_.warmup) first_.push_back(value);
  // Loud against the floor of the values before this one.
  step(i, value, i >= rule_.warmup && is_loud(value, floor), floor);

  // Then the value joins the floor window.
  std::uint8_t& slot = window_[i % rule_.floor_window];
  if (count_ >= rule_.floor_window) --hist_[slot];
  slot = static_cast<std::uint8_t>(bin_of(value));
  ++hist_[slot];
  ++count_;
}

bool EpisodeFinder::is_loud(double value, double floor_db) const {
  return 20.0 * std::log10(std::max(value, 1e-7)) >= floor_db + rule_.margin_db;
}

void EpisodeFinder::step(std::size_t i, double value, bool loud, double floor_db) {
  if (loud) {
    ++loud_count_;
    if (in_episode_ && i - current_.end > rule_.merge_gap) close_open();
    if (!in_episode_) {
      in_episode_ = true;
      // The floor is the low percentile of the values before the episode
      // (up to the floor window), the middle of its 1 dB bin, as a level.
      current_ = {i, i + 1, value, std::pow(10.0, floor_db / 20.0)};
    } else {
      current_.end = i + 1;
      current_.peak = std::max(current_.peak, value);
    }
  } else if (in_episode_ && i + 1 - current_.end > rule_.merge_gap) {
    close_open();
  }
}

void EpisodeFinder::close_open() {
  if (in_episode_ && current_.end - current_.start >= rule_.min_length) closed_.push_back(current_);
  in_episode_ = false;
}

bool EpisodeFinder::open(Episode& out) const {
  if (!in_episode_ || current_.end - current_.start < rule_.min_length) return false;
  out = current_;
  return true;
}

std::vector<Episode> EpisodeFinder::episodes() const {
  std::vector<Episode> out = closed_;
  Episode e;
  if (open(e)) out.push_back(e);
  return out;
}

std::vector<Episode> find_episodes(const std::vector<double>& history, EpisodeFinder::Rule rule) {
  EpisodeFinder finder(rule);
  for (double v : history) finder.add(v);
  return finder.episodes();
}

}  // namespace barkline::audio
