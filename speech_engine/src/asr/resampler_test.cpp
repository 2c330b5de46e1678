/*
 * Checks the resampler against a slow, direct evaluation of its filter and pins down its behaviour
 * at the edges. Seeded noise goes through append() in blocks and then finish(), and the collected
 * output is compared with reference_sample(), which works out one output sample at a time and
 * keeps no history. The remaining tests cover phase counts, accepted rates, the moment output
 * first appears, the rounded output length, bounded history and the exceptions for bad calls.
 */
#include "asr/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>

namespace vocet_speech::asr {
namespace {

// Seeding makes the signal repeatable, so a failing comparison can be run again on the same
// samples.
std::vector<float> noise(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (auto& v : x) v = d(rng);
  return x;
}

// Output sample n straight from the filter's definition: the input time
// n x in / out, its phase, the normalised windowed-sinc taps around it and
// the first and last input samples repeated beyond the edges.
double reference_sample(const std::vector<float>& x, int64_t n, int64_t in, int64_t out) {
  const int64_t g = std::gcd(in, out);
  const int64_t reduced = out / g;
  // One phase per distinct fractional position, up to 2048. For 44100 to 16000 the gcd is 100,
  // which gives 160 exact phases; for 8001 the gcd is 1, so 16000 positions share 2048 phases and
  // the fraction is rounded down to one of them.
  const int64_t phases = std::min<int64_t>(reduced, 2048);
  const int64_t position = n * in / out;
  const int64_t fraction = n * in % out;
  const int64_t phase = reduced <= 2048 ? fraction / g : fraction * phases / out;
  double r = static_cast<double>(out) / static_cast<double>(in);
  // When the rate goes down, the cutoff follows the output rate with a 0.94 margin; otherwise the
  // full band is kept.
  r = r < 1 ? r * 0.94 : 1.0;
  double taps[32];
  double sum = 0;
  for (int j = 0; j < 32; ++j) {
    // Taps cover input offsets -15 to +16 around the position. At phase 0 the last tap has t =
    // -16, where the window ends, so it is set to zero.
    const double t = static_cast<double>(phase) / static_cast<double>(phases) - (j - 15);
    const double u = r * t;
    const double s = std::fabs(u) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
    taps[j] = std::fabs(t) >= 16 ? 0.0 : s * r * (0.5 + 0.5 * std::cos(std::numbers::pi * t / 16));
    sum += taps[j];
  }
  double y = 0;
  for (int j = 0; j < 32; ++j) {
    const int64_t k = std::clamp<int64_t>(position + j - 15, 0, static_cast<int64_t>(x.size()) - 1);
    // Dividing by the sum gives the taps unit gain at every phase. Each tap is rounded to float,
    // but the sum itself runs in double.
    y += static_cast<double>(x[static_cast<std::size_t>(k)]) * static_cast<double>(static_cast<float>(taps[j] / sum));
  }
  return y;
}

TEST(Resampler, MatchesTheFilterDefinitionWhateverTheBlockSizes) {
  for (const int32_t in : {44100, 48000, 8000, 8001, 96000}) {
    SCOPED_TRACE(in);
    const auto x = noise(static_cast<std::size_t>(in) / 5 + 7, static_cast<uint32_t>(in));
    Resampler resampler(in, 16000);
    std::vector<float> out;
    std::mt19937 rng(1);
    std::size_t at = 0;
    while (at < x.size()) {
      // The draw can be 0, so empty appends in mid-stream are covered as well.
      const std::size_t n = std::min<std::size_t>(x.size() - at, rng() % 700);
      resampler.append(x.data() + at, n, &out);
      at += n;
    }
    resampler.finish(&out);
    // At 44100 Hz there are 8827 input samples: 8827 x 16000 / 44100 = 3202.54, so 3203 are
    // expected.
    const auto expected_len = static_cast<std::size_t>(std::llround(static_cast<double>(x.size()) * 16000 / in));
    ASSERT_EQ(out.size(), expected_len);
    double worst = 0;
    for (std::size_t n = 0; n < out.size(); ++n) {
      worst = std::max(worst, std::fabs(out[n] - reference_sample(x, static_cast<int64_t>(n), in, 16000)));
    }
    EXPECT_LT(worst, 1e-5);
    // Exact equality: cutting the input into blocks may not change even the last bit.
    EXPECT_EQ(resample(x.data(), x.size(), in, 16000), out);
  }
}

TEST(Resampler, PhasesFollowTheReducedRate) {
  EXPECT_EQ(Resampler(48000, 16000).phases(), 1u);
  EXPECT_EQ(Resampler(44100, 16000).phases(), 160u);
  EXPECT_EQ(Resampler(8001, 16000).phases(), 2048u);
  EXPECT_EQ(Resampler(8000, 16000).phases(), 2u);
}

// Both limits are themselves accepted, so the values just outside them are tested too.
TEST(Resampler, RatesAreChecked) {
  EXPECT_TRUE(is_supported_input_rate(8000));
  EXPECT_TRUE(is_supported_input_rate(96000));
  EXPECT_FALSE(is_supported_input_rate(7999));
  EXPECT_FALSE(is_supported_input_rate(96001));
  for (const int32_t bad : {7999, 96001, 0, -16000}) {
    try {
      Resampler r(bad, 16000);
      ADD_FAILURE() << bad << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "input sample rate must be between 8000 and 96000 Hz");
    }
  }
  try {
    Resampler r(16000, 0);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "output sample rate must be positive");
  }
}

TEST(Resampler, NoOutputUntilTheFilterIsCoveredThenTheRoundedLength) {
  const auto x = noise(17, 2);
  Resampler r(44100, 16000);
  std::vector<float> out;
  // The first output sits at input position 0 and its taps reach sample 16, so it takes 17
  // samples. The second sits at position 2 and needs sample 18.
  r.append(x.data(), 16, &out);
  EXPECT_TRUE(out.empty());
  r.append(x.data() + 16, 1, &out);
  EXPECT_EQ(out.size(), 1u);
  r.finish(&out);
  EXPECT_EQ(out.size(), 6u);  // 17 x 16000 / 44100 = 6.17
  r.finish(&out);
  EXPECT_EQ(out.size(), 6u);

  // Halves round up: 3 samples at 32 kHz are 1.5 at 16 kHz.
  Resampler half(32000, 16000);
  half.append(x.data(), 3, &out);
  // Drops the six samples of the first resampler, so that the size below counts this stream alone.
  out.clear();
  half.finish(&out);
  EXPECT_EQ(out.size(), 2u);
}

TEST(Resampler, EqualRatesPassThrough) {
  const auto x = noise(1000, 3);
  EXPECT_EQ(resample(x.data(), x.size(), 16000, 16000), x);
}

TEST(Resampler, HistoryStaysBoundedOnALongStream) {
  Resampler r(44100, 16000);
  const auto x = noise(4410, 4);
  std::vector<float> out;
  for (int i = 0; i < 200; ++i) {
    r.append(x.data(), x.size(), &out);
    // The bound is one block plus the 32 taps, however much audio went before.
    ASSERT_LE(r.history_size(), 4410u + 32u);
  }
  EXPECT_EQ(r.input_total(), 200u * 4410u);
}

TEST(Resampler, BadCallsFailWithTheirKind) {
  Resampler r(48000, 16000);
  std::vector<float> out;
  // A null pointer is accepted when the count is zero; the same pointer with a count of 5 is
  // refused.
  r.append(nullptr, 0, &out);
  EXPECT_TRUE(out.empty());
  try {
    r.append(nullptr, 5, &out);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "resampler input must not be null");
  }
  const float one = 0.5f;
  try {
    r.append(&one, 1, nullptr);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "resampler output must not be null");
  }
  EXPECT_THROW(r.finish(nullptr), std::invalid_argument);
  r.finish(&out);
  try {
    r.append(&one, 1, &out);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    // std::invalid_argument derives from std::logic_error and would be caught here too, so the
    // text is what tells the two apart.
    EXPECT_STREQ(e.what(), "cannot append audio after resampler finish");
  }
}

}  // namespace
}  // namespace vocet_speech::asr
