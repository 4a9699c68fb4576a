#include "audio/peaks.h"

#include <algorithm>
#include <cmath>

#include "audio/meter.h"

namespace barkline {

PeakIndex::PeakIndex(const std::vector<double>& history) {
  for (std::size_t n = 1; n <= history.size(); ++n) appended(history, n);
}

void PeakIndex::appended(const std::vector<double>& history, std::size_t n) {
  // A pair just completed at level k completes an entry of level k+1.
  if (n % 2 != 0) return;
  double pair_max = std::max(history[n - 2], history[n - 1]);
  for (std::size_t k = 0;; ++k) {
    if (levels_.size() == k) levels_.emplace_back();
    std::vector<double>& level = levels_[k];
    level.push_back(pair_max);
    const std::size_t m = level.size();
    if (m % 2 != 0) return;
    pair_max = std::max(level[m - 2], level[m - 1]);
  }
}

double PeakIndex::max(const std::vector<double>& history, std::size_t from, std::size_t to) const {
  // Bottom-up over the levels: take the odd ends at each level, then halve.
  double best = history[from];
  const std::vector<double>* level = &history;
  std::size_t k = 0;
  while (from < to) {
    if (from & 1) best = std::max(best, (*level)[from++]);
    if (to & 1) best = std::max(best, (*level)[--to]);
    from >>= 1;
    to >>= 1;
    if (from >= to) break;
    level = &levels_[k++];
  }
  return best;
}

std::vector<double> pool_range(const std::vector<double>& history, const PeakIndex& index,
                               std::size_t from, std::size_t to, std::size_t max_points) {
  std::vector<double> out;
  to = std::min(to, history.size());
  if (from >= to || max_points == 0) return out;
  const std::size_t n = to - from;
  if (n <= max_points) {
    out.reserve(n);
    for (std::size_t i = from; i < to; ++i) out.push_back(round4(history[i]));
    return out;
  }
  const std::size_t factor = (n + max_points - 1) / max_points;
  out.reserve((n + factor - 1) / factor);
  for (std::size_t i = from; i < to; i += factor) {
    out.push_back(round4(index.max(history, i, std::min(to, i + factor))));
  }
  return out;
}

void WholePool::appended(const std::vector<double>& history, std::size_t n,
                         const PeakIndex& index) {
  if (n == 0 || max_points_ == 0) return;
  const std::size_t factor = n <= max_points_ ? 1 : (n + max_points_ - 1) / max_points_;
  if (factor != factor_) {
    factor_ = factor;
    groups_.clear();
    for (std::size_t i = 0; i < n; i += factor)
      groups_.push_back(index.max(history, i, std::min(n, i + factor)));
    return;
  }
  const double v = history[n - 1];
  if ((n - 1) % factor == 0)
    groups_.push_back(v);
  else
    groups_.back() = std::max(groups_.back(), v);
}

std::vector<double> WholePool::values() const {
  std::vector<double> out;
  out.reserve(groups_.size());
  for (double v : groups_) out.push_back(round4(v));
  return out;
}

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

}  // namespace barkline
