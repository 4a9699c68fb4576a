/*
 * Checks the arithmetic that turns input blocks into loudness values and 16-bit samples, against
 * numbers worked out by hand. The pooling test runs the plain reference version, so the yardstick
 * for the indexed pooling is itself checked. The bucket test carries one PeakBuckets through a row
 * of blocks, so each of its steps depends on the fill and peak left by the one before.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/meter.h"
#include "core/settings.h"
#include "reference_pooling.h"

using namespace barkline;
using namespace barkline::audio;

TEST(Meter, BlockRms) {
  std::vector<float> silence(1024, 0.0f), half(1024, 0.5f), alt(1024), loud(1024, 1.5f);
  // Alternating signs average to 0 but have an RMS of 1, so a plain mean would fail.
  for (size_t i = 0; i < alt.size(); ++i) alt[i] = i % 2 ? -1.0f : 1.0f;
  EXPECT_EQ(block_rms(silence.data(), 1024), 0.0);
  EXPECT_EQ(block_rms(half.data(), 1024), 0.5);
  EXPECT_EQ(block_rms(alt.data(), 1024), 1.0);
  EXPECT_EQ(block_rms(loud.data(), 1024), 1.5);  // beyond ±1 counts as it is
}

TEST(Meter, RoundHalfEvenOnTheExactDouble) {
  struct Case {
    double in, out;
  };
  const Case cases[] = {
      {0.03125, 0.0312},   // exact tie: to even
      {0.123456, 0.1235},  //
      {0.00005, 0.0001},   // 0.00005 is slightly above the tie as a double
      {0.00015, 0.0001},   // and this one slightly below
      {0.0, 0.0},         {1.0, 1.0}, {0.99995, 1.0}, {0.46875, 0.4688}, {2.34375, 2.3438},
  };
  for (const auto& c : cases) EXPECT_EQ(round4(c.in), c.out) << c.in;
}

TEST(Meter, WaveformPooling) {
  struct Case {
    size_t n, points;
  };
  // 1601 values are one too many for 1600 points and are grouped in twos: 800 pairs and a single
  // value make 801. 4000 values need groups of three, 1333 of them and one value over.
  const Case cases[] = {{0, 0},      {1000, 1000}, {1600, 1600},
                        {1601, 801}, {3200, 1600}, {4000, 1334}};
  for (const auto& c : cases) {
    std::vector<double> h(c.n);
    for (size_t i = 0; i < c.n; ++i) h[i] = static_cast<double>(i % 97) / 97.0;
    auto w = pool_waveform(h, MAX_POINTS);
    ASSERT_EQ(w.size(), c.points) << c.n;
    if (c.n == 4000) {
      EXPECT_EQ(w.back(), round4(h[3999]));  // the last group holds one value
      EXPECT_EQ(w[0], round4(std::max({h[0], h[1], h[2]})));
    }
    if (c.n == 1601) {
      EXPECT_EQ(w[800], round4(h[1600]));
    }
  }
  // A spike survives pooling whatever group it lands in.
  std::vector<double> quiet(432000, 0.01);
  quiet[123457] = 0.9;
  auto w = pool_waveform(quiet, MAX_POINTS);
  EXPECT_EQ(*std::max_element(w.begin(), w.end()), 0.9);
  EXPECT_LE(w.size(), 1600u);
}

TEST(Meter, BucketsWorkedExample) {
  std::vector<double> history;
  PeakBuckets b;
  const double first[] = {0.01, 0.02, 0.30, 0.02, 0.01, 0.01, 0.015, 0.01};
  for (double r : first) b.add(r, 1024, BUCKET_SAMPLES, history);
  EXPECT_TRUE(history.empty());
  // 8 * 1024 = 8192 falls short of 8820. The ninth block passes it by 396, which carry over into
  // the next bucket.
  EXPECT_EQ(b.fill, 8192u);
  b.add(0.05, 1024, BUCKET_SAMPLES, history);  // block 9
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], 0.30);
  EXPECT_EQ(b.fill, 396u);
  EXPECT_EQ(b.peak, 0.05);
  for (int i = 10; i <= 18; ++i) b.add(0.02, 1024, BUCKET_SAMPLES, history);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1], 0.05);  // the seed from block 9
  EXPECT_EQ(b.fill, 792u);
  for (int i = 19; i <= 26; ++i) b.add(0.02, 1024, BUCKET_SAMPLES, history);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(b.fill, 164u);
  // A block longer than a bucket appends several values, the later ones its RMS.
  b.add(0.7, 3 * 8820, BUCKET_SAMPLES, history);
  EXPECT_EQ(history.size(), 6u);
  EXPECT_EQ(history[4], 0.7);
  EXPECT_EQ(history[5], 0.7);
}

TEST(Meter, SampleConversion) {
  struct Case {
    float in;
    int16_t out;
  };
  // Input is clamped to ±1, scaled by 32767 and cut toward zero: 0.5 gives 16383.5, stored as
  // 16383. NaN becomes silence.
  const Case cases[] = {{1.5f, 32767},  {1.0f, 32767},   {-1.5f, -32767}, {-1.0f, -32767},
                        {0.5f, 16383},  {-0.5f, -16383}, {0.25f, 8191},   {0.00001f, 0},
                        {-0.00001f, 0}, {0.0f, 0},       {NAN, 0}};
  for (const auto& c : cases) {
    float block[2] = {c.in, 0.9f};
    // The preset shows that a result of 0 was really written.
    int16_t out[1] = {123};
    ASSERT_EQ(decimate_to_pcm16(block, 2, out), 1u);
    EXPECT_EQ(out[0], c.out) << c.in;
  }
}

TEST(Meter, OddSamplesNeverReachTheRecording) {
  std::vector<float> block(1024);
  // Averaging neighbours would give 0.5 here, so zeros prove that samples at odd positions are
  // dropped.
  for (size_t i = 0; i < block.size(); ++i) block[i] = i % 2 ? 1.0f : 0.0f;
  std::vector<int16_t> out(512, 7);
  ASSERT_EQ(decimate_to_pcm16(block.data(), block.size(), out.data()), 512u);
  for (auto s : out) ASSERT_EQ(s, 0);
}
