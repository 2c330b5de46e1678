/*
 * Checks the in-place FFT against a slow double-precision sum on seeded random input, and against
 * a cosine whose spectrum is known exactly. The transform overwrites its input, so the reference
 * must be computed before the call. The helpers that test for and find powers of two are checked
 * at 0, at exact powers and between them.
 */
#include "dsp/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace {

using zelvan::dsp::fft_in_place;

std::vector<std::complex<double>> direct_dft(const std::vector<float>& re, const std::vector<float>& im) {
  const std::size_t n = re.size();
  std::vector<std::complex<double>> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> sum;
    for (std::size_t j = 0; j < n; ++j) {
      // Taking k * j modulo n leaves the factor unchanged, since it repeats every n steps, and
      // keeps the angle within one turn, where cos and sin stay accurate. For n = 1024 and k = j =
      // 1023 the product 1046529 becomes 1.
      const double a = -2.0 * std::numbers::pi * static_cast<double>((k * j) % n) / static_cast<double>(n);
      sum += std::complex<double>(re[j], im[j]) * std::complex<double>(std::cos(a), std::sin(a));
    }
    out[k] = sum;
  }
  return out;
}

TEST(Fft, MatchesTheDirectTransformAtEverySize) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (std::size_t n : {1u, 2u, 4u, 8u, 64u, 512u, 1024u}) {
    std::vector<float> re(n), im(n);
    for (std::size_t i = 0; i < n; ++i) {
      re[i] = u(rng);
      im[i] = u(rng);
    }
    const auto expected = direct_dft(re, im);
    fft_in_place(re.data(), im.data(), n);
    // Single precision with twiddles advanced by multiplication: the error
    // grows with the number of butterfly stages.
    double scale = 1.0;
    for (const auto& x : expected) scale = std::max(scale, std::abs(x));
    // The bound follows the largest expected bin: 1e-5 * scale for n = 1024. The inner max keeps
    // it above zero at n = 1, where log2 is 0.
    const double tolerance = 1e-6 * std::max(1.0, std::log2(static_cast<double>(n))) * scale;
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_NEAR(re[k], expected[k].real(), tolerance) << "n=" << n << " k=" << k;
      EXPECT_NEAR(im[k], expected[k].imag(), tolerance) << "n=" << n << " k=" << k;
    }
  }
}

TEST(Fft, PutsAPureToneInItsBin) {
  constexpr std::size_t n = 512;
  std::vector<float> re(n), im(n, 0.0f);
  // A real cosine is half the sum of two opposite complex tones, so bins 37 and 512 - 37 = 475
  // each reach 512 / 2 = 256.
  for (std::size_t j = 0; j < n; ++j) re[j] = static_cast<float>(std::cos(2.0 * std::numbers::pi * 37.0 * j / n));
  fft_in_place(re.data(), im.data(), n);
  for (std::size_t k = 0; k < n; ++k) {
    const float magnitude = std::hypot(re[k], im[k]);
    if (k == 37 || k == n - 37) {
      EXPECT_NEAR(magnitude, n / 2.0, 1e-3);
    } else {
      EXPECT_LT(magnitude, 1e-3) << k;
    }
  }
}

TEST(Fft, SizesArePowersOfTwo) {
  EXPECT_TRUE(zelvan::dsp::is_power_of_two(1));
  EXPECT_TRUE(zelvan::dsp::is_power_of_two(512));
  EXPECT_FALSE(zelvan::dsp::is_power_of_two(0));
  EXPECT_FALSE(zelvan::dsp::is_power_of_two(400));
  EXPECT_EQ(zelvan::dsp::next_power_of_two(400), 512u);
  EXPECT_EQ(zelvan::dsp::next_power_of_two(512), 512u);
  EXPECT_EQ(zelvan::dsp::next_power_of_two(0), 1u);
}

}  // namespace
