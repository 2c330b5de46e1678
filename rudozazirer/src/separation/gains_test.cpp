/*
 * Compares the gains with an independent long double solution and checks the edges: one sample,
 * the longest length, copied sources, silence and refused input. Random inputs come from a
 * generator with a fixed seed. As the function rescales its arguments in place, the tests keep
 * copies where they need the earlier samples.
 */
#include "separation/gains.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "testing/failure_of.h"

namespace rudozazirer::separation {
namespace {

std::string failure_of(auto&& step) { return rudozazirer::testing::failure_of<std::invalid_argument>(step); }

// The naive reference: the pseudo-inverse of the 2 × 2 normal equations
// (AᵀA) g = Aᵀb in long double, through the eigen-decomposition of AᵀA; an
// eigenvalue under 1e-8 × the largest (the squared singular-value threshold)
// counts as zero.
std::pair<long double, long double> reference_gains(const std::vector<float>& s0, const std::vector<float>& s1,
                                                    const std::vector<float>& b) {
  // The sums form the symmetric matrix [a00 a01; a01 a11] and the right side (r0, r1), so five
  // numbers remain whatever the length.
  long double a00 = 0, a01 = 0, a11 = 0, r0 = 0, r1 = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    a00 += static_cast<long double>(s0[i]) * s0[i];
    a01 += static_cast<long double>(s0[i]) * s1[i];
    a11 += static_cast<long double>(s1[i]) * s1[i];
    r0 += static_cast<long double>(s0[i]) * b[i];
    r1 += static_cast<long double>(s1[i]) * b[i];
  }
  // The eigenvalues are mean ± d, so l[0] is the larger one, which the cut-off below relies on.
  // For a00 = 3, a01 = 1 and a11 = 3 they are 4 and 2.
  const long double mean = (a00 + a11) / 2, d = std::sqrt((a00 - a11) * (a00 - a11) / 4 + a01 * a01);
  const long double l[2] = {mean + d, mean - d};
  // Unit eigenvectors of the symmetric matrix.
  long double v[2][2];
  if (a01 != 0) {
    for (int k = 0; k < 2; ++k) {
      // The vector (a01, l - a00) solves the first row: (a00 - l) a01 + a01 (l - a00) = 0. With
      // a01 zero it can vanish, which is why the diagonal case is separate.
      const long double x = a01, y = l[k] - a00, n = std::sqrt(x * x + y * y);
      v[k][0] = x / n;
      v[k][1] = y / n;
    }
  } else {
    // On a diagonal matrix the eigenvectors are the axes; the one with the larger entry goes first
    // to match l[0].
    const bool first_larger = a00 >= a11;
    v[0][0] = first_larger ? 1 : 0;
    v[0][1] = first_larger ? 0 : 1;
    v[1][0] = v[0][1];
    v[1][1] = v[0][0];
  }
  long double g0 = 0, g1 = 0;
  for (int k = 0; k < 2; ++k) {
    // Silence has l[0] = 0 and must skip both terms, as the division would be 0 / 0.
    if (l[0] <= 0 || l[k] < 1e-8L * l[0]) continue;
    const long double c = (v[k][0] * r0 + v[k][1] * r1) / l[k];
    g0 += c * v[k][0];
    g1 += c * v[k][1];
  }
  return {g0, g1};
}

TEST(MixtureConsistentGains, MatchTheNaiveReference) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  struct Case {
    const char* what;
    std::size_t length;
    float scale0, scale1, leak;  // sources are scaled voices, the mixture their sum plus `leak` noise
    bool same;                   // the second source is a copy of the first
  };
  const Case cases[] = {
      {"well conditioned", 32000, 0.7f, 1.3f, 0.05f, false}, {"one sample", 1, 0.5f, 2.0f, 0.0f, false},
      {"longest", 128000, 1.0f, 1.0f, 0.1f, false},          {"very uneven", 4000, 1e-3f, 10.0f, 0.01f, false},
      {"identical sources", 5000, 1.0f, 1.0f, 0.02f, true},
  };
  for (const Case& c : cases) {
    std::vector<float> voice0(c.length), voice1(c.length), mixture(c.length);
    for (std::size_t i = 0; i < c.length; ++i) {
      voice0[i] = noise(rng);
      voice1[i] = c.same ? voice0[i] : noise(rng);
      mixture[i] = voice0[i] + voice1[i] + c.leak * noise(rng);
    }
    // The sources are scaled voices, so the gains come out near 1 / scale where the voices differ
    // and there are many samples: about 1.43 and 0.77 for scales 0.7 and 1.3.
    std::vector<float> s0(c.length), s1(c.length);
    for (std::size_t i = 0; i < c.length; ++i) {
      s0[i] = voice0[i] * c.scale0;
      s1[i] = voice1[i] * c.scale1;
    }
    const auto [r0, r1] = reference_gains(s0, s1, mixture);
    const std::vector<float> before0 = s0, before1 = s1;
    const Gains g = mixture_consistent_gains(s0, s1, mixture);
    // Within 1e-9, relative to gains above 1.
    EXPECT_NEAR(g.g0, static_cast<double>(r0), 1e-9 * std::max(1.0L, std::abs(r0))) << c.what;
    EXPECT_NEAR(g.g1, static_cast<double>(r1), 1e-9 * std::max(1.0L, std::abs(r1))) << c.what;
    // One sample gives a single row and a copied source gives two equal columns, so either way the
    // rank is 1.
    EXPECT_EQ(g.rank, c.same || c.length == 1 ? 1 : 2) << c.what;
    if (c.same) {
      EXPECT_NEAR(g.g0, g.g1, 1e-12) << "minimum norm: equal gains";
    }
    for (std::size_t i = 0; i < c.length; ++i) {
      // Exact equality can be asked for because the expected value repeats the same steps: widen,
      // multiply in double, narrow once.
      ASSERT_EQ(s0[i], static_cast<float>(static_cast<double>(before0[i]) * g.g0)) << c.what;
      ASSERT_EQ(s1[i], static_cast<float>(static_cast<double>(before1[i]) * g.g1)) << c.what;
    }
  }
}

TEST(MixtureConsistentGains, SilenceAndExactSums) {
  std::vector<float> s0(1000, 0.0f), s1(1000, 0.0f);
  const Gains silent = mixture_consistent_gains(s0, s1, std::vector<float>(1000, 0.0f));
  EXPECT_EQ(silent.rank, 0);
  EXPECT_EQ(silent.g0, 0.0);
  EXPECT_EQ(silent.g1, 0.0);
  // Sources that sum exactly to the mixture keep gains of 1.
  std::vector<float> a(3000), b(3000), m(3000);
  for (std::size_t i = 0; i < a.size(); ++i) {
    // At each index at most one source is non-zero, so m is exact, and gains within 1e-12 of 1
    // narrow back to the very same floats.
    a[i] = i % 3 == 0 ? 0.25f + static_cast<float>(i) / 16384.0f : 0.0f;
    b[i] = i % 3 == 0 ? 0.0f : -0.125f + static_cast<float>(i % 7) / 64.0f;
    m[i] = a[i] + b[i];
  }
  const Gains exact = mixture_consistent_gains(a, b, m);
  EXPECT_NEAR(exact.g0, 1.0, 1e-12);
  EXPECT_NEAR(exact.g1, 1.0, 1e-12);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i] + b[i], m[i]);
}

TEST(MixtureConsistentGains, RefusesShapesAndNonFiniteSamplesInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<float> a(10, 0.5f), b(10, 0.25f), shorter(9, 0.5f), none;
  const std::vector<float> m(10, 0.75f);
  EXPECT_EQ(failure_of([&] { mixture_consistent_gains(shorter, b, m); }), "shape");
  EXPECT_EQ(failure_of([&] { mixture_consistent_gains(a, shorter, m); }), "shape");
  EXPECT_EQ(failure_of([&] { mixture_consistent_gains(none, none, none); }), "shape");
  std::vector<float> big(128001, 0.0f), big1(128001, 0.0f);
  EXPECT_EQ(failure_of([&] { mixture_consistent_gains(big, big1, std::vector<float>(128001, 0.0f)); }), "shape");
  // A shape fault is found before any sample is looked at.
  std::vector<float> bad_short(9, nan);
  EXPECT_EQ(failure_of([&] { mixture_consistent_gains(bad_short, b, m); }), "shape");
  // The bad sample sits at index 3 of source 0, then at index 5 of the mixture. Both are found
  // before any scaling, so a and b can serve every round unchanged.
  for (float v : {nan, inf, -inf}) {
    std::vector<float> s = a, t = b, mix = m;
    s[3] = v;
    EXPECT_EQ(failure_of([&] { mixture_consistent_gains(s, t, mix); }), "non_finite");
    EXPECT_EQ(t, b) << "sources untouched";
    mix[5] = v;
    EXPECT_EQ(failure_of([&] { mixture_consistent_gains(a, b, mix); }), "non_finite");
  }
}

}  // namespace
}  // namespace rudozazirer::separation
