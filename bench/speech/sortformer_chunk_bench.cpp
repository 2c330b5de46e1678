// One diarization chunk of a full-size Sortformer (17 layers, 512 wide,
// 8 heads, 128 features, subsampling 8, 4 speakers; random single-precision
// weights; v2 with its 18-layer transformer of 192, v3 with rotary blocks and
// the sub-pixel upsampling) on a "v3-offline" window (264 frames and one of
// context each side: 2128 mel frames) after a 264-frame speaker cache, one
// thread, batching off:
// - BM_InferChunk: SortformerModel::infer_chunk;
// - BM_SessionRun: the model's session run on the same inputs;
// - BM_BareGraph: the same network's graph computed directly on the CPU
//   backend, without the Session;
// - BM_BareProducts: only that graph's matrix products, over the same
//   operands: the floor the graph is measured against.
// Arguments: v3 0 or 1.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "asr/diarization/sortformer_graph.h"
#include "asr/diarization/sortformer_model.h"
#include "bench_bare_graph.h"
#include "bench_sortformer_model.h"
#include "runtime/ggml/loader.h"

namespace {

using namespace vocet_speech::asr;
using bench::FullSortformerFile;
namespace rt = ggml_runtime::testing;

constexpr int32_t kChunkFrames = 264 + 2, kCacheFrames = 264;

struct Loaded {
  rt::TempDir dir;
  std::string path = (dir / "sortformer.gguf").string();
  std::unique_ptr<ggml_runtime::BackendSet> backends;
  std::unique_ptr<SortformerModel> model;
  std::vector<float> mel, cache;
  std::vector<int32_t> positions;
  int32_t mel_frames = 0;
  int64_t chunk_frames = 0;  // encoder frames of the window
  explicit Loaded(bool v3) {
    {
      FullSortformerFile written(v3);
      written.file.write(path);
    }
    ggml_runtime::BackendOptions options;
    options.n_threads = 1;
    backends = std::make_unique<ggml_runtime::BackendSet>(options);
    model = std::make_unique<SortformerModel>(backends.get(), path, BatchingOptions{});
    const SortformerConfig& c = model->config();
    mel_frames = kChunkFrames * c.subsampling_factor;
    chunk_frames = model->encoder_frames(mel_frames);
    mel = rt::random_values(static_cast<std::size_t>(mel_frames * c.features), 11, 1.0f);
    cache = rt::random_values(static_cast<std::size_t>(kCacheFrames * c.d_model), 12, 0.5f);
    positions.resize(static_cast<std::size_t>(chunk_frames + kCacheFrames));
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int32_t>(i);
  }

  // What infer_chunk gives the network for this window after the cache.
  std::vector<ggml_runtime::Session::Input> inputs() const {
    const SortformerConfig& c = model->config();
    std::vector<ggml_runtime::Session::Input> in;
    in.push_back({kSortformerMel, GGML_TYPE_F32, mel.data(), {c.features, mel_frames, 1, 1}});
    in.push_back({kSortformerState, GGML_TYPE_F32, cache.data(), {c.d_model, kCacheFrames, 1}});
    if (c.is_v3 != 0) {
      in.push_back({kSortformerPositions, GGML_TYPE_I32, positions.data(), {static_cast<int64_t>(positions.size())}});
    }
    return in;
  }
};

Loaded& loaded(bool v3) {
  static std::unique_ptr<Loaded> models[2];
  if (!models[v3 ? 1 : 0]) models[v3 ? 1 : 0] = std::make_unique<Loaded>(v3);
  return *models[v3 ? 1 : 0];
}

// The network's own graph outside the model, on the same file and inputs.
struct Bare {
  Bare(Loaded& m, bool products_only)
      : graph(m.model->config()), loader(m.path), session(m.backends.get(), &graph, &loader) {
    session.init();
    bare = std::make_unique<bench::BareGraph>(*m.backends, graph, session, m.inputs(), products_only);
  }
  SortformerGraph graph;
  ggml_runtime::GGUFLoader loader;
  ggml_runtime::Session session;
  std::unique_ptr<bench::BareGraph> bare;
};

void BM_InferChunk(benchmark::State& state) {
  Loaded& m = loaded(state.range(0) == 1);
  const auto run = [&] {
    const auto out = m.model->infer_chunk(m.mel.data(), m.mel_frames, m.cache.data(), kCacheFrames, nullptr, 0);
    benchmark::DoNotOptimize(out.probs.data());
  };
  run();  // builds and caches the graph
  for (auto _ : state) run();
}

void BM_SessionRun(benchmark::State& state) {
  Loaded& m = loaded(state.range(0) == 1);
  const SortformerConfig& c = m.model->config();
  const int64_t t = m.chunk_frames + kCacheFrames, g = c.is_v3 != 0 ? c.upsample_factor : 1;
  const std::vector<ggml_runtime::Session::Input> inputs = m.inputs();
  std::vector<float> probs(static_cast<std::size_t>(g * t * c.num_speakers));
  std::vector<float> embs(static_cast<std::size_t>(m.chunk_frames * c.d_model));
  const auto run = [&] {
    ggml_runtime::Session::Output outputs[2];
    outputs[0].index = 0;
    outputs[0].host = probs.data();
    outputs[0].host_size = probs.size() * sizeof(float);
    outputs[1].index = 1;
    outputs[1].host = embs.data();
    outputs[1].host_size = embs.size() * sizeof(float);
    m.model->session().run(inputs, outputs);
    benchmark::DoNotOptimize(probs.data());
  };
  run();  // builds and caches the graph when run alone
  for (auto _ : state) run();
}

void BM_BareGraph(benchmark::State& state) {
  Bare b(loaded(state.range(0) == 1), false);
  for (auto _ : state) b.bare->run();
}

void BM_BareProducts(benchmark::State& state) {
  Bare b(loaded(state.range(0) == 1), true);
  for (auto _ : state) b.bare->run();
}

BENCHMARK(BM_InferChunk)->ArgName("v3")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SessionRun)->ArgName("v3")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_BareGraph)->ArgName("v3")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_BareProducts)->ArgName("v3")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)
    ->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
