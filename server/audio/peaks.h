#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace barkline {

// The exact maximum of any stretch of a growing peak history in O(log n):
// level 0 is the history itself (held by the caller), level k+1 holds the
// maxima of pairs of level k. Appending costs O(1) amortised and the levels
// add about one value per history value.
class PeakIndex {
 public:
  PeakIndex() = default;
  // Builds the index over a whole history (a past run's, say).
  explicit PeakIndex(const std::vector<double>& history);

  // Call once for each value appended: history[0, n) now exists, and
  // history[n - 1] is the new one.
  void appended(const std::vector<double>& history, std::size_t n);
  void clear() { levels_.clear(); }

  // Maximum of history[from, to); requires from < to <= history.size().
  double max(const std::vector<double>& history, std::size_t from, std::size_t to) const;

 private:
  std::vector<std::vector<double>> levels_;  // levels 1, 2, …
};

// Peak-pools history[from, to) to at most `max_points` values, each rounded
// to 4 places: every value when they fit, else groups of ceil(count /
// max_points) values starting at `from`, the last group shorter. Equal, value
// for value, to the plain pooling of that stretch.
std::vector<double> pool_range(const std::vector<double>& history, const PeakIndex& index,
                               std::size_t from, std::size_t to, std::size_t max_points);

// The whole-history pooling to `max_points`, kept current as the history
// grows: the group maxima for the present group size, updated with each
// value and rebuilt from the index only when the group size grows (every
// `max_points` values at most). Its answer costs the point count.
class WholePool {
 public:
  explicit WholePool(std::size_t max_points) : max_points_(max_points) {}
  // Call once for each value appended, after the index saw it: history[0, n)
  // now exists.
  void appended(const std::vector<double>& history, std::size_t n, const PeakIndex& index);
  void clear() {
    factor_ = 1;
    groups_.clear();
  }
  // Equal to pool_waveform(history, max_points).
  std::vector<double> values() const;

 private:
  std::size_t max_points_;
  std::size_t factor_ = 1;
  std::vector<double> groups_;  // not rounded
};

// One loud episode: [start, end) in history values, and its highest value.
struct Episode {
  std::size_t start = 0;
  std::size_t end = 0;
  double peak = 0.0;
  // The room's own quiet level when the episode began, in the units of
  // `peak`: the floor it was judged loud against (see EpisodeFinder).
  double floor = 0.0;
};

// Finds loud episodes in a peak history one value at a time. A value is loud
// when it stands `margin_db` above the noise floor, the `floor_percentile`
// of the last `floor_window` values in decibels (never taken below
// `min_floor_db`, so digital silence does not make every whisper loud).
// Loud runs closer than `merge_gap` values join; an episode lasting fewer
// than `min_length` values is dropped. The first `warmup` values only teach
// the floor: nothing is known of the room before them. Once they have, they
// are judged against the floor they taught, so an episode can start among them.
class EpisodeFinder {
 public:
  struct Rule {
    std::size_t floor_window = 1500;  // 5 minutes of 0.2 s values
    double floor_percentile = 0.2;
    double margin_db = 10.0;
    double min_floor_db = -60.0;
    std::size_t merge_gap = 10;  // 2 s
    std::size_t min_length = 2;  // 0.4 s
    std::size_t warmup = 5;      // 1 s
  };

  EpisodeFinder();
  explicit EpisodeFinder(Rule rule);

  // Feeds the next history value.
  void add(double value);
  void clear();

  // Episodes that have ended, in time order.
  const std::vector<Episode>& closed() const { return closed_; }
  // The episode still under way, if it already counts.
  bool open(Episode& out) const;
  // Every episode found so far, the one under way last.
  std::vector<Episode> episodes() const;
  // How many values have been judged loud so far: it moves as soon as a
  // bark begins, before the episode counts.
  std::uint64_t loud_count() const { return loud_count_; }

 private:
  static constexpr int kBins = 160;  // 1 dB each, from -140 dB up
  static int bin_of(double value);
  double floor_db() const;
  bool is_loud(double value, double floor_db) const;
  // The episode rule for value i, judged loud or not.
  void step(std::size_t i, double value, bool loud, double floor_db);
  void close_open();

  Rule rule_;
  std::vector<std::uint8_t> window_;  // ring: the bins of the last floor_window values
  std::vector<std::uint32_t> hist_;
  std::size_t count_ = 0;      // values fed so far
  std::vector<double> first_;  // the warmup values, until they are judged
  bool in_episode_ = false;
  Episode current_;
  std::size_t loud_values_ = 0;  // loud values in the current episode
  std::uint64_t loud_count_ = 0;
  std::vector<Episode> closed_;
};

// Runs the finder over a whole history.
std::vector<Episode> find_episodes(const std::vector<double>& history,
                                   EpisodeFinder::Rule rule = {});

}  // namespace barkline
