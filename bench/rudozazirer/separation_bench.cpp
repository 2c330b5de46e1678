// Voice separation of 10 minutes of speech through a random-weight masking
// model of realistic shape (window N = 32000: a strided convolution encoder
// to 256 channels, three 256 × 256 layers, a transposed-convolution decoder;
// the mask also follows the loudness so that the two voices stay apart),
// against its floor side by side: bare runs of the same session on the same
// windows plus the fingerprint computes of the same sources. The gains, the
// stitching and the writing are measured on their own for their shares.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kit/onnx_session.h"
#include "onnxruntime_cxx_api.h"
#include "separation/audio_files.h"
#include "separation/gains.h"
#include "separation/identity_tracker.h"
#include "separation/separation_jobs.h"
#include "separation/stitcher.h"
#include "testing/fixtures.h"
#include "testing/onnx_writer.h"
#include "voice_embedding/voice_embedding.h"

namespace {

namespace sep = rudozazirer::separation;
using zelvan::onnx_testing::Attribute;
using zelvan::onnx_testing::ElementType;
using zelvan::onnx_testing::Graph;

// Windows advance by half their length, 16000 samples or one second, so each sample of the audio
// lies in two windows.
constexpr std::int64_t kWindow = 32000, kHop = kWindow / 2;
constexpr std::size_t kTotal = 16000 * 600;  // 10 minutes
constexpr std::int64_t kChannels = 256;

using rudozazirer::testing::random_weights;

// The encoder turns 32000 samples into (32000 + 16 - 32) / 16 + 1 = 2000 steps, and the decoder
// returns to (2000 - 1) * 16 - 16 + 32 = 32000. The learned part can thus be added sample by
// sample to the loudness part. Changing kernel, stride or padding on one side only would break
// this.
std::string separation_model() {
  const auto c = static_cast<std::size_t>(kChannels);
  Graph g;
  g.input("mixture", ElementType::Float, {1, kWindow})
      .initializer("shape3", {3}, std::vector<std::int64_t>{1, 1, kWindow})
      .initializer("shape2", {2}, std::vector<std::int64_t>{1, kWindow})
      .initializer("axis", {1}, std::vector<std::int64_t>{2})
      .initializer("enc", {kChannels, 1, 32}, random_weights(c * 32, 0.2f, 1))
      .initializer("dec", {kChannels, 1, 32}, random_weights(c * 32, 0.01f, 2))
      .initializer("gate", {1}, std::vector<float>{0.15f})
      .initializer("sharp", {1}, std::vector<float>{2000.0f})
      .initializer("small", {1}, std::vector<float>{1e-3f})
      .node("Reshape", {"mixture", "shape3"}, {"x3"})
      .node("Conv", {"x3", "enc"}, {"e0"},
            {Attribute::integers("strides", {16}), Attribute::integers("pads", {8, 8})})
      .node("Relu", {"e0"}, {"h0"});
  // Name of the latest layer's output. The loop moves it on from h0 to h3, and the decoder reads
  // whatever it holds at the end.
  std::string h = "h0";
  for (int layer = 0; layer < 3; ++layer) {
    const std::string w = "w" + std::to_string(layer), out = "h" + std::to_string(layer + 1);
    // With a kernel of length 1, the convolution applies one 256 x 256 matrix to each of the 2000
    // steps. The names h1c and h1 hold layer 0 before and after the Relu.
    g.initializer(w, {kChannels, kChannels, 1}, random_weights(c * c, 0.06f, 10 + static_cast<std::uint32_t>(layer)))
        .node("Conv", {h, w}, {out + "c"})
        .node("Relu", {out + "c"}, {out});
    h = out;
  }
  // A sample of 0.2 gives 2000 * 0.05 = 100, so the mask is about 1 and the sample goes to the
  // first source. A sample of 0.1 gives -100 and goes to the second. The second is the mixture
  // minus the first, so the two add up to the input. The last axis holds the source, so their
  // samples alternate in memory.
  return g
      .node("ConvTranspose", {h, "dec"}, {"d3"},
            {Attribute::integers("strides", {16}), Attribute::integers("pads", {8, 8})})
      .node("Reshape", {"d3", "shape2"}, {"learned"})
      // mask = sigmoid(2000 (|x| - 0.15) + 0.001 × learned): loudness decides.
      .node("Abs", {"mixture"}, {"magnitude"})
      .node("Sub", {"magnitude", "gate"}, {"above"})
      .node("Mul", {"above", "sharp"}, {"steep"})
      .node("Mul", {"learned", "small"}, {"nudge"})
      .node("Add", {"steep", "nudge"}, {"logit"})
      .node("Sigmoid", {"logit"}, {"mask"})
      .node("Mul", {"mixture", "mask"}, {"first"})
      .node("Sub", {"mixture", "first"}, {"second"})
      .node("Unsqueeze", {"first", "axis"}, {"first3"})
      .node("Unsqueeze", {"second", "axis"}, {"second3"})
      .node("Concat", {"first3", "second3"}, {"sources"}, {Attribute::integer("axis", 2)})
      .output("sources", ElementType::Float, {1, kWindow, 2})
      .model();
}

// Two speakers taking turns every 0.125 s, one loud and one quiet.
std::vector<std::int16_t> speech() {
  std::mt19937 rng(11);
  // The ranges lie on either side of the model's gate of 0.15. Widening either one across it would
  // mix the two voices in the separated sources.
  std::uniform_real_distribution<double> loud(0.2, 0.6), quiet(0.01, 0.1);
  std::vector<std::int16_t> s(kTotal);
  for (std::size_t i = 0; i < kTotal; ++i) {
    // 2000 samples are 0.125 s: samples 0 to 1999 are loud, 2000 to 3999 quiet, and so on. The
    // peak, 0.6 * 32768 = 19660.8, fits 16 bits.
    const double v = ((i / 2000) % 2 == 0 ? loud(rng) : quiet(rng)) * 32768.0;
    s[i] = static_cast<std::int16_t>(rng() % 2 ? v : -v);
  }
  return s;
}

// Measures one of the two voices: it takes the first second, sets the other voice's turns to zero
// and runs a probe model on the rest. The samples must hold at least 16000 values.
float mean_log_energy(const rudozazirer::testing::ScratchDir& dir, const std::vector<std::int16_t>& s,
                      bool loud_turns) {
  std::vector<float> x(16000, 0.0f);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (((i / 2000) % 2 == 0) == loud_turns) x[i] = static_cast<float>(s[i]) / 32768.0f;
  }
  const std::string path = dir.write("probe.onnx", rudozazirer::testing::loudness_voice_model(0.0f, 1.0f));
  quadrel_voice_embedding* probe = rudozazirer::voice::create(path.c_str(), 1);
  float out[192];
  rudozazirer::voice::compute(probe, x.data(), 16000, out);
  rudozazirer::voice::destroy(probe);
  // Dividing the first two values cancels any factor that scales the whole fingerprint, so only
  // their ratio matters.
  return out[0] / out[1];
}

// The order of the members matters, since each initializer uses earlier ones: the directory first,
// then the samples, then the files made from them.
struct Setup {
  rudozazirer::testing::ScratchDir dir;
  std::vector<std::int16_t> samples = speech();
  std::string input = dir.write("in.wav", rudozazirer::testing::wav_bytes(samples));
  std::string model = dir.write("model.onnx", separation_model());
  // The voice model is given the midpoint between the measured values of the loud and the quiet
  // voice, so the two fall on different sides of it. If the ranges in speech change, the midpoint
  // follows.
  std::string voice = dir.write(
      "voice.onnx",
      rudozazirer::testing::loudness_voice_model((mean_log_energy(dir, samples, true) + mean_log_energy(dir, samples, false)) / 2));
  // Only the paths are made here. The files are outputs of a separation run, and BM_Separation
  // removes them after each iteration.
  std::string first = (dir.path() / "first.wav").string(), second = (dir.path() / "second.wav").string();
};

Setup& setup() {
  // Created on the first call and shared by both benchmarks, which fetch it before their loops.
  // Writing the audio and the models is therefore not timed.
  static Setup s;
  return s;
}

void report_realtime(benchmark::State& state) {
  // Elapsed time per second of audio, where 600 is the length of the recording: one iteration that
  // takes 30 s gives 30 / 600 = 0.05.
  state.counters["realtime_factor"] = benchmark::Counter(600.0 * static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Separation(benchmark::State& state) {
  Setup& s = setup();
  const auto threads = static_cast<std::int32_t>(state.range(0));
  for (auto _ : state) {
    const std::uint64_t job = sep::begin();
    char* text = sep::process(job, {s.input.c_str(), s.model.c_str(), s.voice.c_str(), s.first.c_str(),
                                    s.second.c_str(), threads});
    // Success is recognized by a key in the answer. Any other text is passed on as the error
    // message, so it must not be freed before this check.
    if (text == nullptr || std::string(text).find("sample_count") == std::string::npos) {
      state.SkipWithError(text == nullptr ? "no text" : text);
    }
    std::free(text);
    sep::end(job);
    // Deleting the outputs is kept off the clock, and the next iteration starts without the files
    // of this one.
    state.PauseTiming();
    std::filesystem::remove(s.first);
    std::filesystem::remove(s.second);
    state.ResumeTiming();
  }
  report_realtime(state);
}

// The floor: the same session options and windows, one bare run per window
// and the fingerprints of its two sources.
void BM_BareRunsAndFingerprints(benchmark::State& state) {
  Setup& s = setup();
  const auto threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const Ort::Env env = rudozazirer::kit::runtime_environment(ORT_LOGGING_LEVEL_FATAL, "bench");
    Ort::SessionOptions options = rudozazirer::kit::quiet_session_options(threads);
    options.DisableCpuMemArena();
    options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    Ort::Session session(env, s.model.c_str(), options);
    // The voice handle and the session are created anew on each iteration, so loading both models
    // is part of this floor.
    quadrel_voice_embedding* voice = rudozazirer::voice::create(s.voice.c_str(), static_cast<std::uint32_t>(threads));
    // The lambda keeps only the raw handle, so it must not be called after destroy at the end of
    // the iteration.
    const sep::FingerprintCompute fingerprint = [voice](const float* x, std::int32_t n, float* out) {
      return rudozazirer::voice::compute(voice, x, n, out);
    };
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const char* in_names[] = {"mixture"};
    const char* out_names[] = {"sources"};
    const std::atomic<bool> running{false};
    Ort::RunOptions run_options;
    std::vector<float> window(kWindow), s0(kWindow), s1(kWindow);
    // Starts one hop before the audio, so the first second is covered by two windows like the
    // rest. From -16000 to 9584000 in steps of 16000 there are 601 windows, the number in kWindows
    // below.
    for (std::int64_t offset = -kHop; offset < static_cast<std::int64_t>(kTotal); offset += kHop) {
      for (std::int64_t i = 0; i < kWindow; ++i) {
        const std::int64_t at = offset + i;
        // Positions outside the recording are silent. This concerns the first half of the first
        // window and the second half of the last one.
        window[static_cast<std::size_t>(i)] =
            at < 0 || at >= static_cast<std::int64_t>(kTotal) ? 0.0f : static_cast<float>(s.samples[static_cast<std::size_t>(at)]) / 32768.0f;
      }
      const std::int64_t shape[] = {1, kWindow};
      Ort::Value in = Ort::Value::CreateTensor<float>(memory, window.data(), window.size(), shape, 2);
      auto out = session.Run(run_options, in_names, &in, 1, out_names, 1);
      const float* data = out[0].GetTensorData<float>();
      // Splits the alternating output into one array per source: values 0 and 1 are the first
      // sample of each source, values 2 and 3 the second.
      for (std::size_t i = 0; i < s0.size(); ++i) {
        s0[i] = data[2 * i];
        s1[i] = data[2 * i + 1];
      }
      benchmark::DoNotOptimize(sep::extract_fingerprints(s0, s1, fingerprint, running));
    }
    rudozazirer::voice::destroy(voice);
  }
  report_realtime(state);
}

// The argument is the number of threads. Wall-clock time is used because CPU time would not show
// the gain from a second thread, and the realtime counter is based on it too.
BENCHMARK(BM_Separation)->Arg(1)->Arg(2)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BareRunsAndFingerprints)->Arg(1)->Arg(2)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The parts of a run that are the library's own, over the 601 windows of
// 10 minutes.
constexpr int kWindows = 601;

// A window of 32000 noise samples that depends only on the seed. Different seeds stand for the two
// sources, and the same seed gives the same window in each benchmark.
std::vector<float> window_of(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> w(kWindow);
  for (float& x : w) x = d(rng);
  return w;
}

void BM_Gains(benchmark::State& state) {
  const std::vector<float> a = window_of(1), b = window_of(2);
  std::vector<float> mixture(kWindow);
  // The mixture is the exact sum of the two sources, the relation that the model's own outputs
  // have to their input.
  for (std::size_t i = 0; i < mixture.size(); ++i) mixture[i] = a[i] + b[i];
  for (auto _ : state) {
    for (int w = 0; w < kWindows; ++w) {
      // Fresh copies give each call the same input, even if it writes to its arguments. The
      // copying is part of the measured time.
      std::vector<float> s0 = a, s1 = b;
      benchmark::DoNotOptimize(sep::mixture_consistent_gains(s0, s1, mixture));
    }
  }
}

void BM_Stitching(benchmark::State& state) {
  const std::vector<float> a = window_of(1), b = window_of(2);
  for (auto _ : state) {
    // A new stitcher for each iteration, so that no state is carried over from the previous 10
    // minutes. Within an iteration it is kept across all windows.
    sep::WindowStitcher stitcher(kWindow);
    for (int w = 0; w < kWindows; ++w) {
      // Each window is first compared with what the stitcher holds and then stitched in. Swapping
      // the two would compare a window after it has been added.
      benchmark::DoNotOptimize(stitcher.compare_overlap(a, b));
      benchmark::DoNotOptimize(stitcher.stitch(a, b));
    }
  }
}

void BM_Writing(benchmark::State& state) {
  rudozazirer::testing::ScratchDir dir;
  const std::vector<float> half = window_of(3);
  // One hop of 16000 samples, the amount written per step.
  const std::vector<float> block(half.begin(), half.begin() + kHop);
  const std::atomic<bool> running{false};
  for (auto _ : state) {
    const std::string path = (dir.path() / "out.wav").string();
    {
      // The inner scope destroys both writers before the iteration ends, so whatever they do on
      // closing is measured, and the next iteration can open the same paths again.
      sep::SeparationWavWriter first(path.c_str(), kTotal);
      sep::SeparationWavWriter second((path + "2").c_str(), kTotal);
      // 9600000 / 16000 = 600 blocks, so the samples written match the total given to the
      // constructors exactly. With a total that is not a multiple of the hop, the last block would
      // exceed it.
      for (std::size_t done = 0; done < kTotal; done += kHop) {
        first.write(block, kHop, running);
        second.write(block, kHop, running);
      }
      benchmark::DoNotOptimize(first.complete_on_disk() && second.complete_on_disk());
    }
  }
}

BENCHMARK(BM_Gains)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stitching)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Writing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
