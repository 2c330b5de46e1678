/*
 * Exercises the stitcher's refusals, its overlap verdicts and its crossfade on short synthetic
 * windows. The verdict cases stitch one window and then ask about the next, each on a fresh
 * stitcher so that no state carries over. The crossfade test recomputes the weights with the same
 * formula, which lets it demand exact float equality.
 */
#include "separation/stitcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "testing/failure_of.h"

namespace rudozazirer::separation {
namespace {

std::string failure_of(auto&& step) { return rudozazirer::testing::failure_of<std::invalid_argument>(step); }

std::vector<float> tone(std::size_t n, double period, double phase, float amplitude) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * static_cast<double>(i) / period + phase));
  }
  return x;
}

TEST(WindowStitcher, RefusesBadWindowsAndShapes) {
  // Zero is refused as empty, the other two as odd.
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{31999}}) {
    EXPECT_EQ(failure_of([&] { WindowStitcher s(n); }), "window") << n;
  }
  WindowStitcher s(8);
  const std::vector<float> ok(8, 0.1f), shorter(7, 0.1f);
  // bad keeps the right length, so it passes the shape check and reaches the check of its values.
  std::vector<float> bad = ok;
  bad[5] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(failure_of([&] { s.compare_overlap(shorter, ok); }), "shape");
  EXPECT_EQ(failure_of([&] { s.stitch(ok, shorter); }), "shape");
  EXPECT_EQ(failure_of([&] { s.compare_overlap(ok, bad); }), "non_finite");
  bad[5] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(failure_of([&] { s.stitch(bad, ok); }), "non_finite");
}

TEST(WindowStitcher, VerdictsOverTheOverlap) {
  const std::size_t n = 64, h = 32;
  // Different periods keep the two tones nearly uncorrelated over the overlap, so the matching
  // order scores far above the other one.
  const std::vector<float> a = tone(n, 16, 0.0, 0.5f), b = tone(n, 5, 1.0, 0.3f), silent(n, 0.0f);
  // The same halves: a window of `x` as previous, then one whose first half
  // continues x's second half.
  const auto shifted = [&](const std::vector<float>& x) {
    std::vector<float> y(n, 0.0f);
    for (std::size_t i = 0; i < h; ++i) y[i] = x[h + i];
    return y;
  };
  struct Case {
    const char* what;
    std::vector<float> previous0, previous1, current0, current1;
    OverlapVerdict expected;
  };
  // The unconfident cases end in a tie of the two sums, which leaves swap false. Silence gives 0
  // and 0, and so does a constant once its mean is removed. With both sources alike the sums hold
  // the same products, however loud the tones are.
  const Case cases[] = {
      {"same order", a, b, shifted(a), shifted(b), {true, true, false}},
      {"exchanged", a, b, shifted(b), shifted(a), {true, true, true}},
      {"silent previous", silent, silent, shifted(b), shifted(a), {true, false, false}},
      {"silent current", a, b, silent, silent, {true, false, false}},
      {"a constant offset is no evidence", a, b, std::vector<float>(n, 0.4f), std::vector<float>(n, -0.2f),
       {true, false, false}},
      {"both sources alike", a, a, shifted(a), shifted(a), {true, false, false}},
  };
  for (const Case& c : cases) {
    WindowStitcher s(n);
    // Asking does not store the window; the stitch below does that, so has_previous turns true
    // only for the second question.
    EXPECT_EQ(s.compare_overlap(c.previous0, c.previous1).has_previous, false) << "first window";
    s.stitch(c.previous0, c.previous1);
    const OverlapVerdict v = s.compare_overlap(c.current0, c.current1);
    EXPECT_EQ(v.has_previous, c.expected.has_previous) << c.what;
    EXPECT_EQ(v.confident, c.expected.confident) << c.what;
    EXPECT_EQ(v.swap, c.expected.swap) << c.what;
  }
}

TEST(WindowStitcher, CrossfadesWithWeightsThatSumToOne) {
  const std::size_t n = 16, h = 8;
  WindowStitcher s(n);
  std::vector<float> p0(n), p1(n), c0(n), c1(n);
  for (std::size_t i = 0; i < n; ++i) {
    p0[i] = 0.01f * static_cast<float>(i);
    // Opposite constants in the second voice cancel where both weights are 0.5.
    p1[i] = -0.5f;
    c0[i] = 0.3f - 0.02f * static_cast<float>(i);
    c1[i] = 0.5f;
  }
  EXPECT_TRUE(s.stitch(p0, p1)[0].empty()) << "the first window yields nothing";
  const auto out = s.stitch(c0, c1);
  ASSERT_EQ(out[0].size(), h);
  ASSERT_EQ(out[1].size(), h);
  // At i = 0 the later weight is exactly 0 and the earlier one exactly 1, so the old sample passes
  // through unchanged.
  EXPECT_EQ(out[0][0], p0[h]) << "weights 1 and 0 at the start";
  EXPECT_EQ(out[1][0], p1[h]);
  EXPECT_FLOAT_EQ(out[0][h / 2], 0.5f * (p0[h + h / 2] + c0[h / 2])) << "both weigh 0.5 in the middle";
  EXPECT_NEAR(out[1][h / 2], 0.0f, 1e-7);
  for (std::size_t i = 0; i < h; ++i) {
    const double w_later = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / n);
    const double w_earlier = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(h + i) / n);
    const double expected = (p0[h + i] * w_earlier + c0[i] * w_later) / (w_earlier + w_later);
    EXPECT_EQ(out[0][i], static_cast<float>(expected)) << i;
  }
  // The sources just stitched are the previous window now.
  const auto next = s.stitch(p0, p1);
  // The first sample out is the stored window's sample at h, so it shows that c0 replaced p0.
  EXPECT_EQ(next[0][0], c0[h]);
  EXPECT_EQ(s.uncertain_transitions(), 0u);
}

}  // namespace
}  // namespace rudozazirer::separation
