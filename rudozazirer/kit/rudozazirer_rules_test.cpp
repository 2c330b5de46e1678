// The diarization's rules against naive references written from their
// definitions.
#include "kit/rudozazirer_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace rudozazirer::kit {
namespace {

// Stderr is captured around each call, so a row checks both the returned shift and the logging.
// Clamping is reported even with debug off, while a shift within bounds is logged when debug is on
// and otherwise leaves stderr empty.
TEST(WindowShift, IsTruncatedAndClampedToOneSampleAndOneWindowWithALogLine) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float ratio;
    int window;
    bool debug;
    int shift;
    std::string log;
  } cases[] = {
      {0.0029f, 1000, false, 2, ""},  // x = 2.9
      {0.1f, 160000, false, 16000, ""},
      {0.5f, 10, false, 5, ""},
      {0.5f, 11, true, 5, "Pyannote window shift: 5 samples"},
      {1.0f, 7, false, 7, ""},
      {0.0f, 1000, false, 1,
       "Computed Pyannote window shift 0.000000 is less than 1 sample or invalid. Clamping it to 1 sample."},
      {nan, 1000, false, 1,
       "Computed Pyannote window shift nan is less than 1 sample or invalid. Clamping it to 1 sample."},
      {-0.5f, 1000, false, 1,
       "Computed Pyannote window shift -500.000000 is less than 1 sample or invalid. Clamping it to 1 sample."},
      {1.5f, 1000, false, 1000,
       "Computed Pyannote window shift 1500.000000 exceeds window size 1000. Clamping it to 1000 samples."},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    // The product is cut, not rounded: 0.5 of 11 is 5.5 and gives 5. A NaN ratio takes the same
    // path as one below a single sample.
    EXPECT_EQ(window_shift_samples(c.ratio, c.window, c.debug), c.shift) << c.ratio << " of " << c.window;
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (c.log.empty()) {
      EXPECT_EQ(log, "") << c.ratio;
    } else {
      // The trailing newline is part of the search, so a message with extra text after it fails.
      EXPECT_NE(log.find(c.log + "\n"), std::string::npos) << log;
      // rfind with position 0 can match at the very start alone, which makes it a prefix test.
      EXPECT_EQ(log.rfind("rudozazirer-kit ", 0), 0u) << "behind the kit's location prefix: " << log;
    }
  }
}

// The expected kept count equals n / RFS in whole numbers plus one, for example 480000 / 270 =
// 1777, so 1778, whether or not the last chunk is padded.
TEST(ChunkGrid, ChunksFramesAndTheKeptGridFollowTheWindowShift) {
  // Naive: chunks start every S samples while a full window fits, plus a
  // padded one for any rest; frames of chunk i start at the rounded i·S/RFS.
  const auto naive_chunks = [](std::int64_t n, int w, int s) {
    if (n <= w) return 1;
    int full = 0;
    while (std::int64_t{full} * s + w <= n) ++full;
    // The last full chunk ends at (full - 1) · S + W, and samples beyond that need one more chunk.
    // For n = 2501, W = 1000 and S = 300, six windows fit and end at 2500, so the one sample left
    // makes a seventh chunk.
    return std::int64_t{full - 1} * s + w < n ? full + 1 : full;
  };
  struct Case {
    std::int64_t n;
    int window, shift, rfs;
    int chunks, kept;
  } cases[] = {
      {500, 1000, 300, 10, 1, 51},      // one padded window: frames up to n / RFS
      {1000, 1000, 300, 10, 1, 101},    // exactly one window
      {1300, 1000, 300, 10, 2, 131},    // W + S: two full chunks, no padding
      {1301, 1000, 300, 10, 3, 131},    // W + S + 1: a third, padded chunk
      {1001, 1000, 1, 10, 2, 101},      // S = 1: no rest, no padding
      {2501, 1000, 300, 10, 7, 251},    // seven chunks, the last padded
      {160000 * 3, 160000, 16000, 270, 21, 1778},
  };
  for (const Case& c : cases) {
    const ChunkGrid grid = ChunkGrid::make(c.n, c.window, c.shift, c.rfs);
    EXPECT_EQ(grid.chunks, c.chunks) << c.n;
    EXPECT_EQ(grid.chunks, naive_chunks(c.n, c.window, c.shift)) << c.n;
    EXPECT_EQ(grid.kept_frames(), c.kept) << c.n;
    for (int i = 0; i < grid.chunks; ++i) {
      // The product is formed in 64 bits and divided in single precision, then 0.5 is added before
      // truncation, which rounds halves up for these non-negative values.
      const float exact = static_cast<float>(std::int64_t{i} * c.shift) / static_cast<float>(c.rfs);
      EXPECT_EQ(grid.first_frame(i), static_cast<int>(exact + 0.5f)) << c.n << " chunk " << i;
    }
  }
  EXPECT_EQ(ChunkGrid::make(3000, 1000, 1000, 333).first_frame(2), 6);  // 6.006 rounds to 6
  EXPECT_EQ(ChunkGrid::make(3000, 1000, 500, 300).first_frame(1), 2);   // 1.667 rounds to 2
}

// A run starts at its first active frame's sample and ends at the sample of the first inactive
// frame after it. Frames 4 to 6 here give 4 / 10 × 1000 + 500 = 900 up to 7 / 10 × 1000 + 500 =
// 1200.
TEST(EntryRanges, RunsOfFramesBecomeSampleRangesOfTheChunk) {
  // F = 10 frames over 1000 samples of a chunk starting at 500: frame k
  // stands for sample k / 10 × 1000 + 500.
  const std::vector<bool> active = {true, true, false, false, true, true, true, false, true, true};
  EXPECT_EQ(frame_runs_to_ranges(active, 1000, 500),
            (std::vector<SampleRange>{{500, 700}, {900, 1200}, {1300, 1400}}))
      << "a run to the chunk's end ends at the last frame's sample";
  EXPECT_EQ(frame_runs_to_ranges(std::vector<bool>(10, false), 1000, 0), std::vector<SampleRange>{});
  // With three active frames the end is that of frame 2, 2 / 3 × 1000 cut to 666, and not the
  // chunk's end at 1000.
  EXPECT_EQ(frame_runs_to_ranges(std::vector<bool>(3, true), 1000, 0), (std::vector<SampleRange>{{0, 666}}));
  // Single precision: 589 frames of 160000 samples at chunk 16000 × 100.
  std::vector<bool> one(589, false);
  one[7] = true;
  // The order of the float operations matters, since floats near 1.6 million are 0.125 apart and
  // the sum is then truncated. Frame 7 is about 1901.5 samples into the chunk, so it gives
  // 1601901.
  const auto sample = [](int k) { return static_cast<std::int32_t>(k / 589.0f * 160000.0f + 1.6e6f); };
  EXPECT_EQ(frame_runs_to_ranges(one, 160000, 1600000), (std::vector<SampleRange>{{sample(7), sample(8)}}));
}

// The generator is seeded by the caller, so a failing case can be repeated from the seed printed
// with it.
std::vector<std::vector<float>> random_embeddings(std::size_t m, std::size_t dim, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<std::vector<float>> out(m, std::vector<float>(dim));
  for (auto& e : out) {
    for (float& v : e) v = d(rng);
  }
  return out;
}

// Naive single linkage: merge the two closest clusters (the smallest
// distance between their members) while the rule allows.
std::vector<int> naive_single_linkage(const std::vector<double>& d, std::size_t m, int num_clusters, float threshold) {
  // Every embedding starts as a cluster of its own, named by its index.
  std::vector<int> cluster(m);
  for (std::size_t i = 0; i < m; ++i) cluster[i] = static_cast<int>(i);
  std::size_t count = m;
  // A target of 0 means that the threshold decides. Asking for more clusters than there are
  // embeddings turns into a target of one cluster.
  const std::size_t target = num_clusters >= 1 ? (static_cast<std::size_t>(num_clusters) > m ? 1 : num_clusters) : 0;
  while (count > 1) {
    double best = std::numeric_limits<double>::infinity();
    int a = -1, b = -1;
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = i + 1; j < m; ++j) {
        // Pairs already in one cluster are skipped. The strict comparison keeps the first pair
        // found when distances tie.
        if (cluster[i] != cluster[j] && d[condensed_index(i, j, m)] < best) {
          best = d[condensed_index(i, j, m)];
          a = cluster[i];
          b = cluster[j];
        }
      }
    }
    // With a target the threshold is ignored and merging goes on until the count is reached.
    // Without one, merging stops as soon as the closest pair is not strictly below the threshold,
    // so a distance equal to it does not merge.
    if (target > 0 ? count <= target : !(best < threshold)) break;
    for (int& c : cluster) c = c == b ? a : c;
    --count;
  }
  // Cluster names depend on the merge order, so they are renumbered by first appearance to make
  // two equal partitions compare equal. Names 4, 4, 2, 4 become labels 0, 0, 1, 0.
  std::vector<int> labels(m), seen;
  for (std::size_t i = 0; i < m; ++i) {
    const auto at = std::find(seen.begin(), seen.end(), cluster[i]);
    // For a name not seen yet, the position equals the size of seen, which is the next free label.
    // It has to be read before push_back, which can invalidate the iterator.
    labels[i] = static_cast<int>(at - seen.begin());
    if (at == seen.end()) seen.push_back(cluster[i]);
  }
  return labels;
}

TEST(Clustering, CosineDistancesOfUnitEmbeddings) {
  const std::vector<std::vector<float>> e = {{3, 0}, {0, 2}, {-1, 0}, {0, 0}, {1, 1}};
  const std::vector<double> d = cosine_distances(e);
  // Five embeddings have 5 · 4 / 2 = 10 pairs, each stored once.
  ASSERT_EQ(d.size(), 10u);
  // Lengths do not count: (3, 0) and (0, 2) are orthogonal and so at 1, and opposite directions
  // are at 2.
  EXPECT_DOUBLE_EQ(d[condensed_index(0, 1, 5)], 1.0);
  EXPECT_DOUBLE_EQ(d[condensed_index(0, 2, 5)], 2.0);
  EXPECT_DOUBLE_EQ(d[condensed_index(0, 3, 5)], 1.0) << "an all-zero embedding stays zero";
  EXPECT_NEAR(d[condensed_index(0, 4, 5)], 1.0 - std::sqrt(0.5), 1e-7);
  // Rounding can push the dot product of two equal unit vectors slightly above 1, which would make
  // 1 minus it negative.
  EXPECT_GE(cosine_distances({{1, 2, 3}, {1, 2, 3}})[0], 0.0) << "never below 0";
}

TEST(Clustering, SingleLinkageMatchesTheNaiveMerging) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    const std::size_t m = 3 + seed * 4;
    const std::vector<double> d = cosine_distances(random_embeddings(m, 6, seed));
    // The thresholds run past the largest cosine distance of 2, so 2.5 covers the case where
    // everything merges into one cluster.
    for (float threshold : {0.2f, 0.5f, 0.9f, 1.2f, 2.5f}) {
      EXPECT_EQ(single_linkage(d, m, -1, threshold), naive_single_linkage(d, m, -1, threshold)) << seed << " " << threshold;
      EXPECT_EQ(single_linkage(d, m, 0, threshold), single_linkage(d, m, -1, threshold)) << "0 cuts by threshold";
    }
    // Asking for m clusters covers the other end, where no merge happens at all.
    for (int k : {1, 2, 3, static_cast<int>(m)}) {
      EXPECT_EQ(single_linkage(d, m, k, 0.5f), naive_single_linkage(d, m, k, 0.5f)) << seed << " k " << k;
    }
    EXPECT_EQ(single_linkage(d, m, static_cast<int>(m) + 1, 0.5f), std::vector<int>(m, 0))
        << "more clusters than embeddings: one";
  }
  EXPECT_EQ(single_linkage({}, 0, -1, 0.5f), std::vector<int>{});
  EXPECT_EQ(single_linkage({}, 1, 3, 0.5f), std::vector<int>{0});
}

// The silhouette coefficient as defined: mean distance to the own cluster
// against the nearest other cluster's mean.
std::vector<float> naive_silhouette(const std::vector<double>& d, const std::vector<int>& labels) {
  const std::size_t m = labels.size();
  if (m == 1) return {0.0f};
  // Labels are expected to count from 0, so the largest one plus one sizes the per-cluster arrays.
  // The list must not be empty here.
  const int k = *std::max_element(labels.begin(), labels.end()) + 1;
  std::vector<float> out;
  for (std::size_t i = 0; i < m; ++i) {
    std::vector<double> mean(k, 0.0);
    std::vector<int> count(k, 0);
    for (std::size_t j = 0; j < m; ++j) {
      if (i == j) continue;
      // The condensed layout holds a pair under its smaller index first, hence the min and max.
      mean[labels[j]] += d[condensed_index(std::min(i, j), std::max(i, j), m)];
      ++count[labels[j]];
    }
    // An embedding with no other member in its cluster has no own mean to divide, and scores 0
    // before other clusters are looked at.
    if (count[labels[i]] == 0) {
      out.push_back(0.0f);
      continue;
    }
    const double a = mean[labels[i]] / count[labels[i]];
    // Distances are not negative, so -1 can mark that no other cluster has been found yet.
    double b = -1;
    for (int c = 0; c < k; ++c) {
      if (c != labels[i] && count[c] > 0 && (b < 0 || mean[c] / count[c] < b)) b = mean[c] / count[c];
    }
    if (b < 0) {
      // A silhouette lies between -1 and 1, so -2 cannot be confused with a computed value.
      out.push_back(-2.0f);
      continue;
    }
    // With a = 0.2 and b = 0.8 the value is 0.6 / 0.8 = 0.75. The test for a positive maximum
    // avoids 0 / 0 when both means are zero.
    out.push_back(std::max(a, b) > 0 ? static_cast<float>((b - a) / std::max(a, b)) : 0.0f);
  }
  return out;
}

TEST(Confidence, SilhouetteOfEachEmbeddingMatchesTheDefinition) {
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    const std::size_t m = 5 + seed * 3;
    const std::vector<double> d = cosine_distances(random_embeddings(m, 8, seed + 100));
    // With m - 1 clusters just one pair shares a cluster and the rest are alone, which exercises
    // the zero score next to a computed one.
    for (int k : {2, 3, static_cast<int>(m) - 1}) {
      const std::vector<int> labels = single_linkage(d, m, k, 0.5f);
      // The vectors are compared exactly, without a tolerance, so a change in summation order or
      // precision in the rule can show up here.
      EXPECT_EQ(silhouette_confidences(d, labels), naive_silhouette(d, labels)) << seed << " " << k;
    }
  }
  // Two tight groups far apart: near 1; an embedding alone in its cluster: 0;
  // everything in one cluster: -2; one embedding: 0; none: none.
  const std::vector<double> d = cosine_distances({{1, 0}, {1, 0.01f}, {-1, 0}, {-1, 0.01f}, {0, 1}});
  // The lone fifth embedding is the nearest other cluster for the first four, at a distance of
  // about 1, while their own partners are almost at 0.
  const std::vector<float> c = silhouette_confidences(d, {0, 0, 1, 1, 2});
  for (int i = 0; i < 4; ++i) EXPECT_GT(c[i], 0.3f) << i;
  EXPECT_EQ(c[4], 0.0f);
  EXPECT_EQ(silhouette_confidences(d, {0, 0, 0, 0, 0}), std::vector<float>(5, -2.0f));
  EXPECT_EQ(silhouette_confidences({}, {0}), std::vector<float>{0.0f});
  EXPECT_EQ(silhouette_confidences({}, {}), std::vector<float>{});
  // Identical embeddings in two clusters: a = b = 0 gives 0.
  EXPECT_EQ(silhouette_confidences(cosine_distances({{1, 0}, {1, 0}, {1, 0}}), {0, 0, 1})[0], 0.0f);
}

TEST(Segments, RunsAreMergedAcrossShortGapsAndShortOnesDropped) {
  // Frames of 0.1 s; min_duration_on 0.3, min_duration_off 0.5.
  const auto frames = [](const std::string& pattern) {
    std::vector<bool> active;
    for (char c : pattern) active.push_back(c == '#');
    return active;
  };
  const auto spans = [](const std::vector<OfflineSpeakerRudozazirerSegment>& segments) {
    std::string out;
    for (const auto& s : segments) {
      // Times are rounded back to whole frames because multiples of 0.1f are not exact.
      out += std::to_string(static_cast<int>(std::lround(s.start * 10))) + "-" +
             std::to_string(static_cast<int>(std::lround(s.end * 10))) + " ";
      // The segments come out with the -2 confidence and the speaker number passed in, here 4.
      EXPECT_EQ(s.confidence, -2.0f);
      EXPECT_EQ(s.speaker, 4);
    }
    return out;
  };
  struct Case {
    std::string pattern, expected;
  } cases[] = {
      {"#####.....", "0-5 "},
      {"####....####", "0-12 "},      // a gap of 0.4 s is closed
      {"####......####", "0-4 10-14 "},
      {"..##......", ""},             // 0.2 s: dropped
      {"...###....", ""},             // 0.3 s: not longer than min_duration_on
      {"#.#.#.....", "0-5 "},         // short runs merged into one long enough
      {"", ""},
  };
  for (const Case& c : cases) {
    // Gaps are closed before short runs are dropped: "#.#.#" survives as 0-5 although each run
    // lasts 0.1 s. A run reaching the end of the pattern ends at the frame count, so twelve frames
    // end at 12.
    EXPECT_EQ(spans(activity_to_segments(frames(c.pattern), 4, 0.1f, 0.3f, 0.5f)), c.expected) << c.pattern;
  }
}

TEST(Confidence, ASegmentAveragesTheRangesItOverlaps) {
  // Range bounds are samples and segment bounds are seconds. At 16 kHz, 0.5 to 1.5 s is samples
  // 8000 to 24000, which overlaps the first two ranges and gives (0.5 + 0.25) / 2 = 0.375.
  const std::vector<RangeConfidence> group = {{0, 16000, 0.5f}, {16000, 32000, 0.25f}, {48000, 64000, -0.5f}};
  EXPECT_FLOAT_EQ(segment_confidence(group, 0.5f, 1.5f, 16000), 0.375f);
  EXPECT_FLOAT_EQ(segment_confidence(group, 1.0f, 2.0f, 16000), 0.25f) << "[0, 16000) ends where the segment starts";
  EXPECT_FLOAT_EQ(segment_confidence(group, 0.0f, 4.0f, 16000), 0.25f / 3.0f);
  // Samples 32000 to 48000 touch a range on either side without overlapping it, and touching does
  // not count.
  EXPECT_EQ(segment_confidence(group, 2.0f, 3.0f, 16000), -2.0f) << "no range overlaps";
  EXPECT_EQ(segment_confidence({}, 0.0f, 1.0f, 16000), -2.0f);
  // Each range counts once: an entry with two ranges weighs twice.
  EXPECT_FLOAT_EQ(segment_confidence({{0, 10, 1.0f}, {20, 30, 1.0f}, {5, 25, 0.0f}}, 0.0f, 1.0f, 16000), 2.0f / 3.0f);
}

}  // namespace
}  // namespace rudozazirer::kit
