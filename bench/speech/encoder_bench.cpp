// The speech encoder through the Session against the same ggml operations in
// one bare graph computed directly on the CPU backend:
// - the full-context encoder (512 wide, 17 layers, F16 matrices, 60 s of
//   features, one thread), with its matrix products alone as the floor;
// - the streaming step of 16 streams in one batch, and of one stream, whose
//   time per stream the batch is compared with.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asr/encoder/fastconformer.h"
#include "asr/encoder/testing/encoder_reference.h"
#include "bench_bare_graph.h"
#include "runtime/ggml/backend.h"
#include "runtime/ggml/loader.h"
#include "runtime/ggml/session.h"
#include "testing/gguf_writer.h"

namespace {

using namespace ggml_runtime;
namespace rt = ggml_runtime::testing;
using vocet_speech::asr::CacheMode;
using vocet_speech::asr::FastConformerConfig;
using vocet_speech::asr::FastConformerEncoder;

constexpr int64_t kMelFrames = 6000;    // 60 s at a 10 ms hop
constexpr int64_t kChunkFeatures = 114;  // 14 + 2 encoder frames after the causal subsampling

FastConformerConfig bench_config(bool streaming, int32_t slots) {
  FastConformerConfig c;
  c.d_model = 512;
  c.n_layers = 17;
  c.n_heads = 8;
  c.d_ff = 2048;
  c.conv_kernel_size = 9;
  c.subsampling_factor = 8;
  c.subsampling_conv_channels = 256;
  c.feat_in = 80;
  c.pos_emb_max_len = 5000;
  if (streaming) {
    c.conv_context = 1;
    c.conv_norm = 1;
    c.cache_mode = CacheMode::Streaming;
    c.train_left_ctx = 70;
    c.train_right_ctx = 13;
    c.chunk_frames = 14;
    c.state_slots = slots;
  }
  return c;
}

// One model file per geometry, written once.
const std::string& model_file(bool streaming) {
  static rt::TempDir dir;
  static std::string paths[2];
  std::string& path = paths[streaming ? 1 : 0];
  if (path.empty()) {
    path = (dir / (streaming ? "streaming.gguf" : "full.gguf")).string();
    rt::GgufWriter file;
    vocet_speech::asr::testing::EncoderWeights(bench_config(streaming, 1), GGML_TYPE_F16).add_to(file);
    file.write(path);
  }
  return path;
}

struct Input {
  std::string name;
  ggml_type type;
  std::vector<int64_t> shape;
  std::vector<uint8_t> data;
};

// Features of n streams, and for the streaming step its mask, slot ids and ring heads.
std::vector<Input> inputs_for(const FastConformerConfig& c, int64_t n) {
  auto floats = [](std::size_t count) {
    const std::vector<float> v = rt::random_values(count, 7);
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(v.data()),
                                reinterpret_cast<const uint8_t*>(v.data() + v.size()));
  };
  if (c.cache_mode == CacheMode::Disabled) {
    return {{"input.features", GGML_TYPE_F32, {c.feat_in, kMelFrames, 1, n},
             floats(static_cast<std::size_t>(c.feat_in * kMelFrames * n))}};
  }
  const int64_t keys = c.train_left_ctx + c.chunk_frames;
  std::vector<int32_t> ids(static_cast<std::size_t>(2 * n));
  for (int64_t i = 0; i < n; ++i) ids[i] = ids[n + i] = static_cast<int32_t>(i);
  auto ints = [](const std::vector<int32_t>& v) {
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(v.data()),
                                reinterpret_cast<const uint8_t*>(v.data() + v.size()));
  };
  return {{"input.features", GGML_TYPE_F32, {c.feat_in, kChunkFeatures, 1, n},
           floats(static_cast<std::size_t>(c.feat_in * kChunkFeatures * n))},
          {"encoder.cache.attn_mask", GGML_TYPE_F32, {keys, n}, std::vector<uint8_t>(keys * n * 4, 0)},
          {"encoder.slot_ids", GGML_TYPE_I32, {n, 2}, ints(ids)},
          {"encoder.cache.ring_heads", GGML_TYPE_I32, {n}, ints(std::vector<int32_t>(n, 0))}};
}

struct Bench {
  Bench(bool streaming, int64_t streams)
      : config(bench_config(streaming, static_cast<int32_t>(streams))),
        backends([] {
          BackendOptions o;
          o.n_threads = 1;
          return o;
        }()),
        loader(model_file(streaming)),
        encoder("encoder", config),
        session(&backends, &encoder, &loader),
        inputs(inputs_for(config, streams)) {
    session.init();
  }

  std::vector<Session::Input> session_inputs() const {
    std::vector<Session::Input> in;
    for (const Input& i : inputs) in.push_back({i.name, i.type, i.data.data(), i.shape});
    return in;
  }

  void run_session() {
    const std::vector<Session::Input> in = session_inputs();
    Session::Output out;
    out.index = 0;
    out.host = output.data();
    out.host_size = output.size() * sizeof(float);
    session.run(in, {&out, 1});
  }

  // The encoder's graph, or (matmuls_only) just its matrix products over
  // inputs of the same shapes, computed directly on the CPU backend.
  void build_bare(bool matmuls_only) {
    bare = std::make_unique<bench::BareGraph>(backends, encoder, session, session_inputs(), matmuls_only);
  }

  void run_bare() { bare->run(); }

  FastConformerConfig config;
  BackendSet backends;
  GGUFLoader loader;
  FastConformerEncoder encoder;
  Session session;
  std::vector<Input> inputs;
  std::vector<float> output = std::vector<float>(64u << 20);
  std::unique_ptr<bench::BareGraph> bare;
};

void BM_FullEncoderSession(benchmark::State& state) {
  Bench b(false, 1);
  b.run_session();  // builds and caches the graph
  for (auto _ : state) b.run_session();
}

void BM_FullEncoderBare(benchmark::State& state) {
  Bench b(false, 1);
  b.build_bare(false);
  for (auto _ : state) b.run_bare();
}

void BM_FullEncoderMatMulsOnly(benchmark::State& state) {
  Bench b(false, 1);
  b.build_bare(true);
  for (auto _ : state) b.run_bare();
}

// Times the step and reports it per stream.
template <typename Step>
void per_stream(benchmark::State& state, int64_t streams, Step step) {
  double total_ms = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    step();
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ms_per_stream"] = total_ms / static_cast<double>(state.iterations() * streams);
}

void BM_CacheStepSession(benchmark::State& state) {
  const int64_t streams = state.range(0);
  Bench b(true, streams);
  b.run_session();
  per_stream(state, streams, [&] { b.run_session(); });
}

void BM_CacheStepBare(benchmark::State& state) {
  const int64_t streams = state.range(0);
  Bench b(true, streams);
  b.build_bare(false);
  per_stream(state, streams, [&] { b.run_bare(); });
}

BENCHMARK(BM_FullEncoderSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FullEncoderBare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FullEncoderMatMulsOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CacheStepSession)->Arg(16)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CacheStepBare)->Arg(16)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
