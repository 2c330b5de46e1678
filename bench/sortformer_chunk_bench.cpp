// One diarization chunk of a full-size Sortformer (17 layers, 512 wide,
// 8 heads, 128 features, subsampling 8, 4 speakers; random single-precision
// weights; v2 with its 18-layer transformer of 192, v3 with rotary blocks and
// the sub-pixel upsampling) on a "v3-offline" window (264 frames and one of
// context each side: 2128 mel frames) after a 264-frame speaker cache, one
// thread, batching off:
// - BM_InferChunk: SortformerModel::infer_chunk;
// - BM_SessionRun: the model's session run on the same inputs.
// Arguments: v3 0 or 1.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "asr/diarization/sortformer_model.h"
#include "bench_sortformer_model.h"

namespace {

using namespace vocet_speech::asr;
using bench::FullSortformerFile;
namespace rt = ggml_runtime::testing;

// Counted in encoder frames, after subsampling: 266 of them times 8 give the 2128 mel frames of
// the input.
constexpr int32_t kChunkFrames = 264 + 2, kCacheFrames = 264;

// Everything one model variant needs, kept across runs. Members are destroyed in reverse order, so
// the model goes before the backends it was given a pointer to, and the directory goes last.
struct Loaded {
  rt::TempDir dir;
  std::unique_ptr<ggml_runtime::BackendSet> backends;
  std::unique_ptr<SortformerModel> model;
  std::vector<float> mel, cache;
  int32_t mel_frames = 0;
  explicit Loaded(bool v3) {
    const std::string path = (dir / "sortformer.gguf").string();
    {
      // The inner scope releases the generated weights before the model is loaded, so two full
      // copies are not held in memory at once.
      FullSortformerFile written(v3);
      written.file.write(path);
    }
    ggml_runtime::BackendOptions options;
    options.n_threads = 1;
    backends = std::make_unique<ggml_runtime::BackendSet>(options);
    model = std::make_unique<SortformerModel>(backends.get(), path, BatchingOptions{});
    const SortformerConfig& c = model->config();
    mel_frames = kChunkFrames * c.subsampling_factor;
    mel = rt::random_values(static_cast<std::size_t>(mel_frames * c.features), 11, 1.0f);
    // One row of d_model values per cached frame, with another seed and a smaller scale than the
    // mel input.
    cache = rt::random_values(static_cast<std::size_t>(kCacheFrames * c.d_model), 12, 0.5f);
  }
};

// Loads a variant on first use and keeps it, so both benchmarks measure the same model and inputs,
// and the large file is written once per variant. Callers fetch it before their timed loop.
Loaded& loaded(bool v3) {
  static std::unique_ptr<Loaded> models[2];
  if (!models[v3 ? 1 : 0]) models[v3 ? 1 : 0] = std::make_unique<Loaded>(v3);
  return *models[v3 ? 1 : 0];
}

void BM_InferChunk(benchmark::State& state) {
  Loaded& m = loaded(state.range(0) == 1);
  for (auto _ : state) {
    // The chunk follows the speaker cache directly; the last state argument is passed empty, as
    // null with length 0.
    const auto out = m.model->infer_chunk(m.mel.data(), m.mel_frames, m.cache.data(), kCacheFrames, nullptr, 0);
    benchmark::DoNotOptimize(out.probs.data());
  }
}

void BM_SessionRun(benchmark::State& state) {
  Loaded& m = loaded(state.range(0) == 1);
  const SortformerConfig& c = m.model->config();
  // The session sees cache and chunk as one sequence: with 266 chunk frames, t is 266 + 264 = 530.
  // For v3, g is 8, so the probabilities take 8 * 530 * 4 = 16960 floats; for v2 they take 2120.
  const int64_t d = c.d_model, f = m.mel_frames, tc = m.model->encoder_frames(m.mel_frames);
  const int64_t t = tc + kCacheFrames, g = c.is_v3 != 0 ? c.upsample_factor : 1;
  std::vector<int32_t> positions(static_cast<std::size_t>(t));
  for (int64_t i = 0; i < t; ++i) positions[static_cast<std::size_t>(i)] = static_cast<int32_t>(i);
  std::vector<ggml_runtime::Session::Input> inputs;
  // Extents are in ggml order, fastest-varying first: the features of one frame lie next to each
  // other, then come the frames.
  inputs.push_back({kSortformerMel, GGML_TYPE_F32, m.mel.data(), {c.features, f, 1, 1}});
  inputs.push_back({kSortformerState, GGML_TYPE_F32, m.cache.data(), {d, kCacheFrames, 1}});
  // Just v3 takes positions, numbered 0 to t - 1 across cache and chunk alike; v2 gets two inputs.
  if (c.is_v3 != 0) inputs.push_back({kSortformerPositions, GGML_TYPE_I32, positions.data(), {t}});
  std::vector<float> probs(static_cast<std::size_t>(g * t * c.num_speakers));
  // The second output covers the chunk's frames alone, without the cache. Both buffers are
  // allocated before the loop and overwritten by every run.
  std::vector<float> embs(static_cast<std::size_t>(tc * d));
  for (auto _ : state) {
    ggml_runtime::Session::Output outputs[2];
    outputs[0].index = 0;
    outputs[0].host = probs.data();
    // Host sizes are in bytes, not elements.
    outputs[0].host_size = probs.size() * sizeof(float);
    outputs[1].index = 1;
    outputs[1].host = embs.data();
    outputs[1].host_size = embs.size() * sizeof(float);
    m.model->session().run(inputs, outputs);
    benchmark::DoNotOptimize(probs.data());
  }
}

// Three iterations are fixed instead of being chosen by the framework. CPU time is taken for the
// whole process, so work on threads other than the caller's would count too.
BENCHMARK(BM_InferChunk)->ArgName("v3")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SessionRun)->ArgName("v3")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
