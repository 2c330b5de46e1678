/*
 * Runs the mel extractor on seeded noise and compares it with a slow double-precision calculation,
 * with hand-derived frame counts and with its own alternative routes. The reference borrows the
 * window and filter bank from the extractor under test, so it judges framing, pre-emphasis,
 * spectrum and logarithm for those given tables. Streaming windows are held against the frames of
 * the whole buffer, the tensor graph against the CPU path, and batched runs against single ones.
 * The graph tests attach a CPU backend set after construction, so they need no GPU.
 */
#include "asr/features/fe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <numbers>
#include <random>
#include <stdexcept>
#include <thread>

namespace vocet_speech::asr {
namespace {

// The generator is local and seeded, so a test gets the same samples on each run and different
// seeds give different signals.
std::vector<float> noise(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.3f);
  std::vector<float> x(n);
  for (auto& v : x) v = d(rng);
  return x;
}

// Log-mel frames straight from the definition, in double precision: centred
// framing, pre-emphasis, the window at its offset, a naive DFT, the mel
// product and the logarithm. No normalisation.
std::vector<double> reference(const MelSpectrogramExtractor& fe, const std::vector<float>& x) {
  const auto& c = fe.config();
  const int n = c.n_fft;
  const int half = n / 2;
  std::vector<double> y(x.begin(), x.end());
  // The condition compares before it decrements, so i runs from size - 1 down to 1. The first
  // sample has no predecessor and stays as it is, and an input of zero or one sample skips the
  // body.
  for (std::size_t i = y.size(); i-- > 1;) y[i] = x[i] - static_cast<double>(c.preemph) * x[i - 1];
  // With half a frame of zeros on both sides, frame t starts at input index t x hop and its middle
  // falls on sample t x hop of x.
  std::vector<double> input(static_cast<std::size_t>(half), 0.0);
  input.insert(input.end(), y.begin(), y.end());
  input.resize(input.size() + static_cast<std::size_t>(half), 0.0);
  // The padding adds exactly n samples, so this equals x.size() / hop + 1: 3000 samples at hop 160
  // give 18 + 1 = 19 frames.
  const int frames = (static_cast<int>(input.size()) - n) / fe.hop() + 1;
  // For a 400-sample window in a 512-sample frame this is 56 when centred, else 0.
  const int offset = c.stft_center_window ? (n - fe.win_length()) / 2 : 0;
  std::vector<double> out;
  for (int t = 0; t < frames; ++t) {
    std::vector<double> frame(static_cast<std::size_t>(n), 0.0);
    // The offset applies to reading and writing alike: the window selects other samples of the
    // frame but does not move them within it. Positions outside the window stay zero.
    for (int j = 0; j < fe.win_length(); ++j) {
      frame[static_cast<std::size_t>(offset + j)] =
          input[static_cast<std::size_t>(t * fe.hop() + offset + j)] * fe.window()[static_cast<std::size_t>(j)];
    }
    std::vector<double> power(static_cast<std::size_t>(fe.n_bins()));
    for (int k = 0; k < fe.n_bins(); ++k) {
      double re = 0;
      double im = 0;
      for (int j = 0; j < n; ++j) {
        const double a = 2 * std::numbers::pi * k * j / n;
        re += frame[static_cast<std::size_t>(j)] * std::cos(a);
        im -= frame[static_cast<std::size_t>(j)] * std::sin(a);
      }
      power[static_cast<std::size_t>(k)] = re * re + im * im;
    }
    for (int m = 0; m < c.features; ++m) {
      double sum = 0;
      for (int k = 0; k < fe.n_bins(); ++k) {
        sum += fe.mel_basis()[static_cast<std::size_t>(m * fe.n_bins() + k)] * power[static_cast<std::size_t>(k)];
      }
      // The guard keeps the logarithm finite when a mel bin has no energy.
      out.push_back(std::log(sum + c.log_zero_guard_value));
    }
  }
  return out;
}

// Moves away from the defaults in frame size, window shape, band limits and bin count, and drops
// pre-emphasis. The window must stay within n_fft: 0.0125 s x 16000 = 200 samples, below 256. The
// stride is still the default, so the hop remains 160.
PreprocessorConfig small_config() {
  PreprocessorConfig c;
  c.n_fft = 256;
  c.window_size = 0.0125f;  // 200 samples
  c.features = 40;
  c.hann_periodic = false;
  c.preemph = 0.0f;
  c.fmin = 100.0f;
  c.fmax = 7000.0f;
  return c;
}

TEST(MelFrontEnd, CpuPathMatchesANaiveDoubleDft) {
  PreprocessorConfig centred_window;
  centred_window.stft_center_window = true;
  for (const PreprocessorConfig& c : {PreprocessorConfig{}, centred_window, small_config()}) {
    const MelSpectrogramExtractor fe(c, nullptr, {});
    const auto x = noise(3000, 7);
    std::vector<float> features;
    int32_t frames = 0;
    // Normalisation is off because the reference has none.
    fe.compute(x.data(), x.size(), features, frames, true, false);
    const auto expected = reference(fe, x);
    // A fatal check, since the loop below indexes both arrays by the size of the first.
    ASSERT_EQ(features.size(), expected.size());
    ASSERT_EQ(frames, 3000 / fe.hop() + 1);
    double worst = 0;
    for (std::size_t i = 0; i < features.size(); ++i) worst = std::max(worst, std::fabs(features[i] - expected[i]));
    EXPECT_LT(worst, 1e-3) << "n_fft " << c.n_fft << " centred window " << c.stft_center_window;
  }
}

TEST(MelFrontEnd, DefaultsAndDerivedSizes) {
  const MelSpectrogramExtractor fe({}, nullptr, {});
  EXPECT_EQ(fe.win_length(), 400);
  EXPECT_EQ(fe.hop(), 160);
  EXPECT_EQ(fe.n_bins(), 257);
  // The default fmax of 0 is resolved to half the sample rate, and config() returns the resolved
  // value.
  EXPECT_EQ(fe.config().fmax, 8000.0f);
  EXPECT_EQ((fe.config().n_fft - fe.win_length()) / 2, 56);  // where a centred window starts
  EXPECT_FALSE(fe.has_graph());
  const auto x = noise(16000, 1);
  std::vector<float> features;
  int32_t frames = 0;
  fe.compute(x.data(), 16000, features, frames, true, true);
  EXPECT_EQ(frames, 101);
  EXPECT_EQ(features.size(), 101u * 80u);
  // One sample less loses a frame: 15999 / 160 + 1 = 100, as the last centre, sample 16000, is no
  // longer reached.
  fe.compute(x.data(), 15999, features, frames, true, true);
  EXPECT_EQ(frames, 100);
}

TEST(MelFrontEnd, EmptyInputGivesOneFrame) {
  PreprocessorConfig masked;
  masked.mask_invalid_frames = true;
  masked.normalize = false;
  struct Case {
    PreprocessorConfig config;
    bool normalize;
    float expected;
  };
  // About -16.64, the value of a silent bin: only the guard is left under the logarithm.
  const float guard_log = std::log(PreprocessorConfig{}.log_zero_guard_value);
  for (const auto& c : {Case{{}, false, guard_log}, Case{{}, true, 0.0f}, Case{masked, true, 0.0f}}) {
    const MelSpectrogramExtractor fe(c.config, nullptr, {});
    std::vector<float> features;
    // Starts at an impossible count, so the check below proves that the call wrote it.
    int32_t frames = -1;
    fe.compute(nullptr, 0, features, frames, true, c.normalize);
    ASSERT_EQ(frames, 1);
    ASSERT_EQ(features.size(), 80u);
    for (float v : features) EXPECT_FLOAT_EQ(v, c.expected);
  }
}

TEST(MelFrontEnd, ValidFramesAreNormalisedAndTheRestZeroed) {
  const auto x = noise(16000, 3);
  std::vector<float> features;
  int32_t frames = 0;
  const MelSpectrogramExtractor fe({}, nullptr, {});
  // 32000 / 160 + 1 = 201 frames, of which 16000 / 160 = 100 count as valid. Frame 100, centred on
  // the first sample after the valid ones, is already outside.
  fe.compute_padded(x.data(), 32000, 16000, features, frames, true, true);
  ASSERT_EQ(frames, 201);
  // V = 100: over frames 0..99 every bin has mean 0 and deviation 1.
  for (int m = 0; m < 80; ++m) {
    double sum = 0;
    double squares = 0;
    for (int t = 0; t < 100; ++t) sum += features[static_cast<std::size_t>(t * 80 + m)];
    for (int t = 0; t < 100; ++t) squares += std::pow(features[static_cast<std::size_t>(t * 80 + m)] - sum / 100, 2);
    EXPECT_NEAR(sum / 100, 0.0, 1e-4);
    // Divides by 99, not 100: the front end scales by the sample deviation of the valid frames.
    EXPECT_NEAR(std::sqrt(squares / 99), 1.0, 1e-3);
  }
  for (std::size_t i = 100 * 80; i < features.size(); ++i) ASSERT_EQ(features[i], 0.0f) << i;

  PreprocessorConfig masked;
  masked.mask_invalid_frames = true;
  const MelSpectrogramExtractor masking(masked, nullptr, {});
  masking.compute_padded(x.data(), 32000, 16000, features, frames, true, false);
  // The last valid frame must survive, so masking that starts one frame early fails here.
  EXPECT_NE(features[99 * 80], 0.0f);
  for (std::size_t i = 100 * 80; i < features.size(); ++i) ASSERT_EQ(features[i], 0.0f) << i;
}

TEST(MelFrontEnd, BadSettingsAndCallsAreRefused) {
  // std::invalid_argument is not a std::runtime_error, so the handler lets it through and the test
  // fails if the wrong type is thrown.
  const auto runtime_text = [](const PreprocessorConfig& c) {
    try {
      MelSpectrogramExtractor fe(c, nullptr, {});
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // The default window is also 400 samples and fits, which leaves the power of two as the only
  // broken rule.
  PreprocessorConfig c;
  c.n_fft = 400;
  EXPECT_EQ(runtime_text(c), "n_fft must be power of 2 for this FE");
  // An n_fft of 256 is a valid power of two but shorter than the 400-sample window. An n_fft of 0
  // must give std::invalid_argument, not the power-of-two error.
  for (const auto& change : std::vector<void (*)(PreprocessorConfig&)>{
           [](PreprocessorConfig& p) { p.n_fft = 0; }, [](PreprocessorConfig& p) { p.features = 0; },
           [](PreprocessorConfig& p) { p.window_stride = 0.0f; }, [](PreprocessorConfig& p) { p.n_fft = 256; },
           [](PreprocessorConfig& p) { p.window_size = -1.0f; }}) {
    PreprocessorConfig bad;
    change(bad);
    EXPECT_THROW(MelSpectrogramExtractor(bad, nullptr, {}), std::invalid_argument);
  }

  MelSpectrogramExtractor fe({}, nullptr, {});
  const std::vector<float> wrong(80 * 256, 1.0f);
  // auto makes a copy here; a reference would compare the bank with itself later.
  const auto before = fe.mel_basis();
  try {
    fe.set_mel_basis(wrong.data(), 80, 256);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MelSpectrogramExtractor::set_mel_basis: shape mismatch - got (80, 256), expected (80, 257)");
  }
  EXPECT_EQ(fe.mel_basis(), before);

  std::vector<float> features;
  int32_t frames = 0;
  const auto x = noise(100, 1);
  try {
    fe.compute_padded(x.data(), 50, 100, features, frames, true, true);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "valid audio length exceeds padded length");
  }
}

TEST(MelFrontEnd, SetMelBasisChangesTheFeatures) {
  MelSpectrogramExtractor fe(small_config(), nullptr, {});
  std::vector<float> ones(40 * 129, 0.0f);
  // Each of the 40 rows gets a single weight, at column 3 of 129 (256 / 2 + 1).
  for (int m = 0; m < 40; ++m) ones[static_cast<std::size_t>(m * 129 + 3)] = 1.0f;
  fe.set_mel_basis(ones.data(), 40, 129);
  const auto x = noise(1000, 2);
  std::vector<float> features;
  int32_t frames = 0;
  fe.compute(x.data(), x.size(), features, frames, true, false);
  // Every mel bin now reads the same FFT bin.
  for (int t = 0; t < frames; ++t) {
    // Exact equality is fair: the first and last mel bin go through the same arithmetic on the
    // same power value.
    EXPECT_EQ(features[static_cast<std::size_t>(t * 40)], features[static_cast<std::size_t>(t * 40 + 39)]);
  }
}

TEST(MelFrontEnd, StreamingWindowsGiveTheWholeBuffersFrames) {
  const MelSpectrogramExtractor fe({}, nullptr, {});
  const auto x = noise(8000, 5);
  std::vector<float> whole;
  int32_t whole_frames = 0;
  fe.compute(x.data(), x.size(), whole, whole_frames, true, false);

  // From the stream's start: centred framing, only complete frames.
  std::vector<float> part;
  const int32_t n = fe.compute_window(x, 0, 0, part);
  // Frame t needs samples up to t x 160 + 256, so 8000 samples complete frames 0 to 48, which is
  // 49. The whole-buffer run has 51, its last two reaching into the padding.
  EXPECT_EQ(n, (8000 - 256) / 160 + 1);
  for (std::size_t i = 0; i < part.size(); ++i) ASSERT_NEAR(part[i], whole[i], 1e-4) << i;

  // Later frames from a buffer that starts inside the stream.
  const int64_t first = 10;
  // Frame 10 begins at sample 1600 - 256 = 1344, and the buffer starts 40 earlier, at 1304. The
  // spare samples also give pre-emphasis a predecessor for sample 1344.
  const int64_t start = first * 160 - 256 - 40;
  const std::span<const float> tail(x.data() + start, x.size() - static_cast<std::size_t>(start));
  const int32_t m = fe.compute_window(tail, start, first, part);
  EXPECT_EQ(m, n - first);
  for (std::size_t i = 0; i < part.size(); ++i) {
    ASSERT_NEAR(part[i], whole[static_cast<std::size_t>(first) * 80 + i], 1e-3) << i;
  }
  // Frame 1000 lies far beyond the buffer. That is no error: the count is 0 and the features left
  // from the previous call are cleared.
  EXPECT_EQ(fe.compute_window(tail, start, 1000, part), 0);
  EXPECT_TRUE(part.empty());
  // The buffer no longer holds the first frame's samples.
  EXPECT_THROW(fe.compute_window(tail, start, 1, part), std::invalid_argument);
}

// The tensor-graph path on a CPU Session: one frame more when the extra row
// sample completes it, the same features up to rounding otherwise.
TEST(MelFrontEndGraph, MatchesTheCpuPathWithOneFrameMore) {
  ggml_runtime::BackendSet cpu({});
  MelSpectrogramExtractor cpu_fe({}, nullptr, {});
  // A second extractor is needed because compute takes the graph path once a graph is attached.
  MelSpectrogramExtractor graph_fe({}, nullptr, {});
  graph_fe.attach_graph(&cpu);
  ASSERT_TRUE(graph_fe.has_graph());
  EXPECT_FALSE(graph_fe.has_batcher());
  const auto x = noise(15999, 9);
  for (const bool normalize : {false, true}) {
    std::vector<float> a;
    std::vector<float> b;
    int32_t fa = 0;
    int32_t fb = 0;
    cpu_fe.compute(x.data(), x.size(), a, fa, true, normalize);
    graph_fe.compute(x.data(), x.size(), b, fb, true, normalize);
    EXPECT_EQ(fa, 100);
    ASSERT_EQ(fb, 101);
    double worst = 0;
    // Runs over the CPU result only. Features are frame-major, so the shared frames line up and
    // the graph's additional last frame is left out.
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, static_cast<double>(std::fabs(a[i] - b[i])));
    // Normalising divides by each bin's deviation, which can enlarge a rounding difference, hence
    // the wider bound.
    EXPECT_LT(worst, normalize ? 2e-2 : 2e-3);
  }
  // Without centring too.
  std::vector<float> a;
  std::vector<float> b;
  int32_t fa = 0;
  int32_t fb = 0;
  cpu_fe.compute(x.data(), 4000, a, fa, false, false);
  graph_fe.compute(x.data(), 4000, b, fb, false, false);
  // More graph frames are acceptable, fewer are not, as the loop reads b at each index of a.
  ASSERT_GE(fb, fa);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 2e-3) << i;
}

TEST(MelFrontEndGraph, BatchRunChecksItsRequests) {
  ggml_runtime::BackendSet cpu({});
  MelSpectrogramExtractor fe({}, nullptr, {});
  fe.attach_graph(&cpu);
  EXPECT_TRUE(fe.run_batch({}).empty());
  std::vector<MelSpectrogramExtractor::BatchRequest> mixed(2);
  mixed[0].samples.assign(1000, 0.1f);
  mixed[0].valid = 1000;
  // Each request is valid by itself; only the lengths differ, and the rows of one batch share a
  // single length.
  mixed[1].samples.assign(999, 0.1f);
  mixed[1].valid = 999;
  try {
    fe.run_batch(std::move(mixed));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "GPU frontend batch contains incompatible inputs");
  }
}

TEST(MelFrontEndGraph, StreamsShareOneBatchedRun) {
  ggml_runtime::BackendSet cpu({});
  BatchingOptions batching;
  batching.enabled = 1;
  batching.max_batch = 4;
  // Ten seconds, so slow thread starts do not split the batch; max_batch of 4 leaves room for all
  // three streams.
  batching.max_wait_us = 10'000'000;
  MelSpectrogramExtractor fe({}, nullptr, batching);
  fe.attach_graph(&cpu);
  ASSERT_TRUE(fe.has_batcher());
  constexpr int kStreams = 3;
  std::vector<std::vector<float>> inputs;
  // Each stream has its own seed, so results handed to the wrong stream would fail the comparison.
  for (int i = 0; i < kStreams; ++i) inputs.push_back(noise(4000, static_cast<uint32_t>(20 + i)));
  // Sized before the threads start: each writes only its own element and the outer vector never
  // reallocates.
  std::vector<std::vector<float>> outputs(kStreams);
  std::latch ready(kStreams);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      batch_size_hint = kStreams;
      int32_t frames = 0;
      // Holds the threads until all three are ready, so their requests arrive close together.
      ready.arrive_and_wait();
      fe.compute(inputs[static_cast<std::size_t>(i)].data(), 4000, outputs[static_cast<std::size_t>(i)], frames, true,
                 true);
    });
  }
  // The outputs may be read only after the joins.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kStreams; ++i) {
    batch_size_hint = 1;  // alone: runs on this thread
    std::vector<float> single;
    int32_t frames = 0;
    fe.compute(inputs[static_cast<std::size_t>(i)].data(), 4000, single, frames, true, true);
    // Puts the hint back to 0, so that it does not carry over into later work.
    batch_size_hint = 0;
    ASSERT_EQ(single.size(), outputs[static_cast<std::size_t>(i)].size());
    for (std::size_t j = 0; j < single.size(); ++j) ASSERT_NEAR(single[j], outputs[static_cast<std::size_t>(i)][j], 1e-4);
  }
}

}  // namespace
}  // namespace vocet_speech::asr
