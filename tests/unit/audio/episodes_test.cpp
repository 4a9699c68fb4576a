/*
 * Feeds made-up loudness histories to the episode finder and compares what it reports with index
 * ranges worked out by hand. A history is chained together from stretches at five values per
 * second, so second t lies at index 5t. The values go in one at a time, and the episodes closed by
 * the middle must reappear unchanged in the final result. A run of find_episodes over the whole
 * history must then give the same ranges.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "audio/episodes.h"

using namespace barkline;
using namespace barkline::audio;

namespace {

constexpr double kNoise = 0.003;  // about -50 dBFS, a quiet room

// Made-up histories, one value per 0.2 s, built from stretches.
struct History {
  std::vector<double> values;
  // The fixed seed makes the jitter repeatable, and each case starts it afresh with its own
  // History.
  std::mt19937 rng{7};
  History& quiet(double seconds, double level = kNoise) {
    // The values stay between 0.8 and 1.25 times `level`, by default about 0.0024 to 0.00375.
    std::uniform_real_distribution<double> jitter(0.8, 1.25);
    for (int i = 0; i < std::lround(seconds * 5); ++i) values.push_back(level * jitter(rng));
    return *this;
  }
  History& loud(double seconds, double level = 0.3) {
    // Without jitter the peak is known exactly, and a level of 0.0 gives true zeros.
    for (int i = 0; i < std::lround(seconds * 5); ++i) values.push_back(level);
    return *this;
  }
  // A floor that rises from `from` to `to` over `seconds`.
  History& rising(double seconds, double from, double to) {
    // The level grows by a constant ratio: halfway from 0.002 to 0.05 it is 0.01. Each step adds
    // one jittered value, and the last stays just short of `to`. `from` must not be zero, because
    // it is divided by.
    const long n = std::lround(seconds * 5);
    for (long i = 0; i < n; ++i) quiet(0.2, from * std::pow(to / from, double(i) / double(n)));
    return *this;
  }
};

// Peaks are left out, so the final text comparison in the test covers start and end alone.
std::string describe(const std::vector<Episode>& es) {
  std::string out;
  for (const auto& e : es)
    out += "[" + std::to_string(e.start) + "," + std::to_string(e.end) + ") ";
  return out.empty() ? "none" : out;
}

}  // namespace

TEST(EpisodeFinder, Table) {
  struct Case {
    const char* name;
    History history;
    std::vector<Episode> expected;  // value indices; peaks checked separately
  };
  std::vector<Case> cases;
  cases.push_back({"digital silence",
                   [] {
                     History h;
                     h.loud(600, 0.0);
                     return h;
                   }(),
                   {}});
  cases.push_back({"quiet room",
                   [] {
                     History h;
                     h.quiet(600);
                     return h;
                   }(),
                   {}});
  cases.push_back({"one bark",
                   [] {
                     History h;
                     // 60 s make 300 values and 0.6 s make 3, hence the range 300 to 303 with the
                     // end excluded.
                     h.quiet(60).loud(0.6).quiet(60);
                     return h;
                   }(),
                   {{300, 303, 0.3}}});
  cases.push_back({"barking with short gaps, then a pause, then more",
                   [] {
                     History h;
                     h.quiet(30);
                     // Each round adds 2 loud and 6 quiet values. The eighth bark starts at 150 +
                     // 56 = 206 and ends at 208, with a peak of 0.2 + 0.05 * 7 = 0.55.
                     for (int i = 0; i < 8; ++i) h.loud(0.4, 0.2 + 0.05 * i).quiet(1.2);
                     h.quiet(20).loud(1.0, 0.5).quiet(30);
                     return h;
                   }(),
                   // 8 barks 1.6 s apart: one episode; the last bark 21.2 s later: another.
                   {{150, 150 + 7 * 8 + 2, 0.55}, {150 + 8 * 8 + 100, 150 + 8 * 8 + 105, 0.5}}});
  cases.push_back({"slowly rising noise floor",
                   [] {
                     History h;
                     // Over 9000 values the floor grows 25-fold without counting as an episode,
                     // while the 0.5 after it still stands out.
                     h.rising(1800, 0.002, 0.05).loud(1.0, 0.5).quiet(5, 0.05);
                     return h;
                   }(),
                   {{9000, 9005, 0.5}}});
  cases.push_back({"a session shorter than the floor window",
                   [] {
                     History h;
                     h.quiet(10).loud(1.0).quiet(10);
                     return h;
                   }(),
                   {{50, 55, 0.3}}});
  cases.push_back({"an episode still under way",
                   [] {
                     History h;
                     // The values stop while it is loud, so the episode must be reported without
                     // any quiet to end it.
                     h.quiet(20).loud(0.8, 0.4);
                     return h;
                   }(),
                   {{100, 104, 0.4}}});
  // The first second only teaches the floor, but a bark in it keeps its start.
  cases.push_back({"a bark from 0.6 s into the session",
                   [] {
                     History h;
                     h.quiet(0.6).loud(1.2).quiet(20);
                     return h;
                   }(),
                   {{3, 9, 0.3}}});
  cases.push_back({"a bark within the first second",
                   [] {
                     History h;
                     h.quiet(0.2).loud(0.6).quiet(20);
                     return h;
                   }(),
                   {{1, 4, 0.3}}});
  cases.push_back({"a session that begins loud has no floor to stand above",
                   [] {
                     History h;
                     h.loud(1.0).quiet(20);
                     return h;
                   }(),
                   {}});
  cases.push_back({"a single loud value is no episode",
                   [] {
                     History h;
                     h.quiet(20).loud(0.2).quiet(20);
                     return h;
                   }(),
                   {}});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EpisodeFinder finder;
    std::vector<Episode> closed_midway;
    for (std::size_t i = 0; i < c.history.values.size(); ++i) {
      finder.add(c.history.values[i]);
      if (i == c.history.values.size() / 2) closed_midway = finder.closed();
    }
    const auto found = finder.episodes();
    // A wrong count ends the test here, since the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(found.size(), c.expected.size()) << describe(found);
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].start, c.expected[i].start) << describe(found);
      EXPECT_EQ(found[i].end, c.expected[i].end) << describe(found);
      EXPECT_DOUBLE_EQ(found[i].peak, c.expected[i].peak);
    }
    // Found one value at a time: what has ended never changes afterwards,
    // and the whole-history run agrees.
    ASSERT_LE(closed_midway.size(), found.size());
    for (std::size_t i = 0; i < closed_midway.size(); ++i) {
      EXPECT_EQ(closed_midway[i].start, found[i].start);
      EXPECT_EQ(closed_midway[i].end, found[i].end);
    }
    EXPECT_EQ(describe(find_episodes(c.history.values)), describe(found));
  }
}
