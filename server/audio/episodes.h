#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace barkline::audio {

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

}  // namespace barkline::audio
