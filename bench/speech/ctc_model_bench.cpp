// Offline CTC recognition of 60 s on one thread (512 wide, 17 layers, F16
// matrices, 1024 classes): the model's greedy path from samples against the
// front end alone plus the bare encoder + head graph on the same frames; and
// 8 equal requests batched into one run against 8 single runs.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asr/encoder/testing/encoder_reference.h"
#include "asr/model/ctc_model.h"
#include "testing/gguf_writer.h"

namespace {

namespace rt = ggml_runtime::testing;
using vocet_speech::asr::AsrModel;
using vocet_speech::asr::BatchingOptions;
using vocet_speech::asr::CtcModel;
using vocet_speech::asr::FastConformerConfig;

// The blank takes the id after the last class, 1024, so the head has 1025 outputs.
constexpr int32_t kClasses = 1024;
constexpr double kSeconds = 60.0;

// Shapes the encoder weights written by model_file(). The 80 features must match the first extent
// of the input bound in BM_FrontEndPlusBareGraph.
FastConformerConfig bench_config() {
  FastConformerConfig c;
  c.d_model = 512;
  c.n_layers = 17;
  c.n_heads = 8;
  c.d_ff = 2048;
  c.subsampling_factor = 8;
  c.subsampling_conv_channels = 256;
  c.feat_in = 80;
  return c;
}

// Writes the model on the first call and returns the same path afterwards. The directory is static
// too, so the file outlasts every Fixture that loads it.
const std::string& model_file() {
  static rt::TempDir dir;
  static std::string path;
  if (path.empty()) {
    path = (dir / "ctc.gguf").string();
    const FastConformerConfig c = bench_config();
    rt::GgufWriter file;
    file.set_string("general.architecture", "asr");
    // These numbers repeat bench_config(), from which the weights are shaped; a change to one
    // needs the same change in the other, or the keys no longer describe the tensors.
    file.set_u32("asr.encoder.d_model", 512);
    file.set_u32("asr.encoder.n_layers", 17);
    file.set_u32("asr.encoder.n_heads", 8);
    file.set_u32("asr.encoder.d_ff", 2048);
    file.set_u32("asr.ctc.num_classes", kClasses);
    file.set_u32("asr.ctc.blank_id", kClasses);
    vocet_speech::asr::testing::EncoderWeights(c, GGML_TYPE_F16).add_to(file);
    // The head is a convolution of width 1: 512 channels in, 1025 out, which amounts to a matrix
    // product per frame.
    file.add_tensor("decoder.decoder_layers.0.weight", GGML_TYPE_F16, {1, 512, kClasses + 1},
                    rt::random_values(512 * (kClasses + 1), 3, 0.05f));
    file.add_tensor("decoder.decoder_layers.0.bias", GGML_TYPE_F32, {kClasses + 1},
                    rt::random_values(kClasses + 1, 4, 0.05f));
    file.write(path);
  }
  return path;
}

// Backends are declared before the model and so destroyed after it, since the model was loaded
// with a pointer to them.
struct Fixture {
  explicit Fixture(const BatchingOptions& batching) {
    ggml_runtime::BackendOptions options;
    options.n_threads = 1;
    backends = std::make_unique<ggml_runtime::BackendSet>(options);
    auto loaded = AsrModel::load(backends.get(), model_file(), batching);
    // The cast is unchecked and relies on the file describing a CTC model, which model_file()
    // ensures. release() passes ownership on, so the object keeps a single owner.
    model.reset(static_cast<CtcModel*>(loaded.release()));
  }
  std::unique_ptr<ggml_runtime::BackendSet> backends;
  std::unique_ptr<CtcModel> model;
};

// 16000 samples a second, so 60 s are 960000 values. The fixed seed gives both offline benchmarks
// identical input.
std::vector<float> audio(double seconds) {
  return rt::random_values(static_cast<std::size_t>(seconds * 16000), 7, 0.3f);
}

void BM_OfflineCtcFromSamples(benchmark::State& state) {
  Fixture f({});
  const std::vector<float> samples = audio(kSeconds);
  // Declared outside the loop so that later iterations can reuse the vectors' capacity.
  std::vector<int32_t> ids;
  std::vector<float> scores;
  int32_t frames = 0;
  for (auto _ : state) {
    f.model->infer_samples_full(samples.data(), samples.size(), ids, scores, frames);
    benchmark::DoNotOptimize(ids.data());
  }
  // The rate divides the total audio by the elapsed wall time: 10 iterations over 5 s would show
  // 600 / 5 = 120 seconds of audio per second.
  state.counters["audio_s_per_s"] = benchmark::Counter(kSeconds * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OfflineCtcFromSamples)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the front end, then the session's greedy graph on its frames.
void BM_FrontEndPlusBareGraph(benchmark::State& state) {
  Fixture f({});
  const std::vector<float> samples = audio(kSeconds);
  // Built from the loaded model's own front-end settings, so the graph gets features in the form
  // the model was configured for.
  vocet_speech::asr::MelSpectrogramExtractor frontend(f.model->frontend_config(), nullptr, {});
  std::vector<float> features;
  int32_t t = 0;
  std::vector<int32_t> ids(6001);
  std::vector<float> scores(6001);
  for (auto _ : state) {
    frontend.compute(samples.data(), samples.size(), features, t, true, true);
    // Built anew after each compute(), because the extractor sets the frame count and may
    // reallocate the features, which would leave an older pointer dangling.
    const ggml_runtime::Session::Input in{"input.features.greedy", GGML_TYPE_F32, features.data(), {80, t, 1, 1}};
    ggml_runtime::Session::Output out[2];
    out[0].index = 0;
    out[0].host = ids.data();
    out[0].host_size = ids.size() * sizeof(int32_t);
    out[1].index = 1;
    out[1].host = scores.data();
    out[1].host_size = scores.size() * sizeof(float);
    f.model->session().run({&in, 1}, out);
    benchmark::DoNotOptimize(ids.data());
  }
  state.counters["audio_s_per_s"] = benchmark::Counter(kSeconds * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrontEndPlusBareGraph)->Unit(benchmark::kMillisecond)->UseRealTime();

// Eight streams of the same 10 s of features: one batched run (arg 1) or
// eight single runs (arg 0).
void BM_EightRequests(benchmark::State& state) {
  const bool batched = state.range(0) == 1;
  BatchingOptions batching;
  // Both arms allow batches of 8 and a wait of one second; this switch is what sets them apart in
  // the options.
  batching.enabled = batched ? 1 : 0;
  batching.max_batch = 8;
  batching.max_wait_us = 1000000;
  Fixture f(batching);
  const std::vector<float> samples = audio(10.0);
  std::vector<float> features;
  int32_t t = 0;
  // The features are computed once, ahead of the loop, so the front end is not part of the
  // measured time.
  vocet_speech::asr::MelSpectrogramExtractor(f.model->frontend_config(), nullptr, {})
      .compute(samples.data(), samples.size(), features, t, true, true);
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // The threads share the features, the frame count and the flag by reference and only read
      // them, while results go to vectors of their own. All are joined within the iteration,
      // before anything they refer to goes away.
      threads.emplace_back([&] {
        vocet_speech::asr::batch_size_hint = batched ? 8 : 1;
        std::vector<int32_t> ids;
        std::vector<float> scores;
        int32_t frames = 0;
        f.model->infer_features_full(features.data(), t, ids, scores, frames);
      });
      // Joining straight away makes the single requests run one after another. In the batched arm
      // all eight must be in flight together, so their joins wait for the loop below.
      if (!batched) threads.back().join();
    }
    for (auto& t : threads) {
      // Threads already joined above are skipped, as joining twice throws; one left unjoined would
      // end the process when the vector is destroyed.
      if (t.joinable()) t.join();
    }
  }
  // Eight requests of 10 s each make 80 s of audio per iteration, in both arms.
  state.counters["audio_s_per_s"] =
      benchmark::Counter(80.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EightRequests)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
