/*
 * Checks the denoiser's length accounting, its independence from slicing, its handling of silence
 * and steady noise, and its refusal of odd byte counts. The tests generate seeded noise or zeros,
 * push them through create, process and finish, mostly by way of run, and compare the bytes that
 * come back. Sizes are given in bytes, while noise and energy count in samples of two bytes.
 */
#include "audio_processing/denoiser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace zelvan::denoiser {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Uniform noise in [-amplitude, amplitude], stored low byte first. The same seed repeats the same
// bytes, so runs can be compared exactly; amplitude must fit in 16 bits.
Bytes noise(std::size_t samples, int amplitude, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> draw(-amplitude, amplitude);
  Bytes out;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(draw(random)));
    out.push_back(static_cast<std::uint8_t>(bits));
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return out;
}

// Sum of squared samples over the half-open range [from_sample, to_sample); pcm must hold at least
// 2 * to_sample bytes.
double energy(const Bytes& pcm, std::size_t from_sample, std::size_t to_sample) {
  double sum = 0;
  for (std::size_t i = from_sample; i < to_sample; ++i) {
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
    sum += double(s) * s;
  }
  return sum;
}

// Feeds `input` in slices of the given sizes (the rest in one last slice)
// and answers what each call returned, `finish` last.
std::vector<Bytes> run(const Bytes& input, const std::vector<std::size_t>& slices) {
  auto made = Denoiser::create();
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void.
  EXPECT_TRUE(made);
  Denoiser denoiser = std::move(made).value();
  std::vector<Bytes> returned;
  std::size_t at = 0;
  auto feed = [&](std::size_t size) {
    // The slice sizes must not add up to more than the input, or subspan would reach past its end.
    auto out = denoiser.process(std::span(input).subspan(at, size));
    EXPECT_TRUE(out);
    returned.emplace_back(out->begin(), out->end());
    at += size;
  };
  for (std::size_t size : slices) feed(size);
  if (at < input.size()) feed(input.size() - at);
  auto tail = std::move(denoiser).finish();
  returned.emplace_back(tail.begin(), tail.end());
  return returned;
}

Bytes joined(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(Denoiser, ReturnsExactlyAsManyBytesAsItWasGiven) {
  struct Case {
    const char* name;
    std::vector<std::size_t> slices;         // bytes per process call
    std::vector<std::size_t> returned;       // bytes per call, finish last
  };
  // In the last case 500 samples complete one frame, which is dropped, and leave 180; 1000 more
  // complete three frames (1920 bytes) and leave 220; 1501 more complete five (3200 bytes). Of
  // 3001 samples 2560 are then out, so finish returns 441, or 882 bytes.
  const Case cases[] = {
      {"one frame is all skipped", {640}, {0, 640}},
      {"one second", {32000}, {31360, 640}},
      {"less than a frame", {100}, {0, 100}},
      {"nothing", {0}, {0, 0}},
      {"two frames in uneven slices", {2, 638, 0, 640}, {0, 0, 0, 640, 640}},
      {"frames and a partial tail", {1000, 2000, 3002}, {0, 1920, 3200, 882}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The slices cover the whole input, so run adds no extra call and the sizes line up one to one
    // with c.returned.
    const std::size_t total = std::accumulate(c.slices.begin(), c.slices.end(), std::size_t{0});
    const auto parts = run(noise(total / 2, 3000, 7), c.slices);
    std::vector<std::size_t> sizes;
    for (const Bytes& part : parts) sizes.push_back(part.size());
    EXPECT_EQ(sizes, c.returned);
    EXPECT_EQ(joined(parts).size(), total);
  }
}

TEST(Denoiser, OutputDoesNotDependOnHowTheInputIsSliced) {
  // The extra 123 samples leave a partial frame after 150 full ones, so the padding in finish is
  // compared too.
  const Bytes input = noise(16000 * 3 + 123, 4000, 11);
  const Bytes whole = joined(run(input, {}));
  ASSERT_EQ(whole.size(), input.size());
  EXPECT_EQ(joined(run(input, {2, 638, 640, 18, 2, 32000, 1000})), whole);
  EXPECT_EQ(joined(run(input, std::vector<std::size_t>(input.size() / 640, 640))), whole);
}

TEST(Denoiser, SilenceStaysSilentAndKeepsItsLength) {
  // 32003 samples: 100 full frames and 3 samples that finish has to pad.
  const Bytes silence(2 * 16000 * 2 + 6, 0);
  const Bytes out = joined(run(silence, {10000}));
  EXPECT_EQ(out, silence);
}

TEST(Denoiser, SteadyNoiseIsSuppressed) {
  // Three seconds of steady hiss: once the estimator has settled, the last
  // second comes out far quieter than it went in.
  const Bytes input = noise(16000 * 3, 1000, 3);
  const Bytes out = joined(run(input, {}));
  ASSERT_EQ(out.size(), input.size());
  // A quarter of the energy corresponds to half the amplitude, about 6 dB down.
  EXPECT_LT(energy(out, 32000, 48000), 0.25 * energy(input, 32000, 48000));
}

TEST(Denoiser, OddByteCountIsRefusedAndChangesNothing) {
  const Bytes input = noise(1000, 3000, 5);
  auto made = Denoiser::create();
  ASSERT_TRUE(made);
  Denoiser denoiser = std::move(made).value();
  // 641 bytes would complete a frame if the parity check came after the buffering, using up the
  // skip and shifting the later output.
  for (std::size_t odd : {1u, 641u}) {
    auto refused = denoiser.process(std::span(input).first(odd));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EngineError::InvalidAudio);
  }
  Bytes out;
  auto part = denoiser.process(input);
  ASSERT_TRUE(part);
  out.insert(out.end(), part->begin(), part->end());
  auto tail = std::move(denoiser).finish();
  out.insert(out.end(), tail.begin(), tail.end());
  EXPECT_EQ(out, joined(run(input, {})));
}

}  // namespace
}  // namespace zelvan::denoiser
