// A long recording through "v3-offline" streaming diarization on the
// full-size v3 model (random weights), one thread, batching off, pushed in
// 4096-sample blocks, against its bare parts on the same audio:
// - BM_Stream/minutes: DiarStream push and finish;
// - BM_Bare/minutes: the front end over the whole recording, then one
//   infer_chunk per chunk of the stream's shape (264 frames and one of
//   context each side: 2128 mel frames; no speaker cache for the first chunk,
//   264 cached frames after it).
// Counters: rtf (wall seconds per second of audio), rss_mb_10min and
// rss_mb_end (resident memory after 10 minutes and at the end: flat when the
// stream's memory is bounded), peak_mb_10min and peak_mb_end (the process's
// resident peak by then; run one length alone, with a filter, for the peak
// to be that length's). Arguments: minutes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "asr/diarization/diar_stream.h"
#include "asr/diarization/geometry.h"
#include "asr/diarization/sortformer_model.h"
#include "bench_sortformer_model.h"

namespace {

using namespace vocet_speech::asr;
namespace rt = ggml_runtime::testing;

constexpr int32_t kRate = 16000;
constexpr std::size_t kBlock = 4096;

// A line of /proc/self/status in MB: "VmRSS:" resident now, "VmHWM:" the
// resident peak so far.
double status_mb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0.0;
}
double resident_mb() { return status_mb("VmRSS:"); }
double peak_mb() { return status_mb("VmHWM:"); }

struct Loaded {
  rt::TempDir dir;
  std::unique_ptr<ggml_runtime::BackendSet> backends;
  std::unique_ptr<SortformerModel> model;
  Loaded() {
    const std::string path = (dir / "sortformer_v3.gguf").string();
    {
      bench::FullSortformerFile written(true);
      written.file.write(path);
    }
    ggml_runtime::BackendOptions options;
    options.n_threads = 1;
    backends = std::make_unique<ggml_runtime::BackendSet>(options);
    BatchingOptions batching;
    batching.enabled = 0;
    model = std::make_unique<SortformerModel>(backends.get(), path, batching);
  }
};

Loaded& loaded() {
  static Loaded instance;
  return instance;
}

// Two voices in turns with pauses: tones of two pitches and noise.
std::vector<float> recording(std::size_t minutes) {
  std::vector<float> audio(minutes * 60 * kRate);
  uint32_t x = 7;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    const std::size_t second = i / kRate;
    const float noise = static_cast<float>(static_cast<int32_t>(x >> 9) % 1000) / 40000.0f;
    const float pitch = (second / 20) % 2 == 0 ? 0.04f : 0.09f;
    audio[i] = second % 20 < 17 ? 0.3f * std::sin(pitch * static_cast<float>(i)) + noise : noise * 0.1f;
  }
  return audio;
}

void BM_Stream(benchmark::State& state) {
  Loaded& m = loaded();
  const auto minutes = static_cast<std::size_t>(state.range(0));
  const std::vector<float> audio = recording(minutes);
  double rss_10 = 0, peak_10 = 0, seconds = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    DiarStream stream(*m.model, geometry_from_preset("v3-offline"));
    for (std::size_t at = 0; at < audio.size(); at += kBlock) {
      const std::size_t n = std::min(kBlock, audio.size() - at);
      stream.push(audio.data() + at, n);
      if (at < 600 * kRate && at + n >= 600 * kRate) {
        rss_10 = resident_mb();
        peak_10 = peak_mb();
      }
    }
    stream.finish();
    benchmark::DoNotOptimize(stream.frame_count());
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  state.counters["rtf"] = seconds / (static_cast<double>(audio.size()) / kRate);
  state.counters["rss_mb_10min"] = rss_10;
  state.counters["rss_mb_end"] = resident_mb();
  state.counters["peak_mb_10min"] = peak_10;
  state.counters["peak_mb_end"] = peak_mb();
}

void BM_Bare(benchmark::State& state) {
  Loaded& m = loaded();
  const SortformerConfig& c = m.model->config();
  const auto minutes = static_cast<std::size_t>(state.range(0));
  const std::vector<float> audio = recording(minutes);
  constexpr int32_t kChunk = 264, kContext = 1, kCache = 264;
  const int32_t chunk_mel = kChunk * c.subsampling_factor;
  const int32_t window_mel = (kChunk + 2 * kContext) * c.subsampling_factor;
  const std::vector<float> cache = rt::random_values(static_cast<std::size_t>(kCache * c.d_model), 12, 0.5f);
  double seconds = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    std::vector<float> mel;
    const int32_t total = m.model->frontend().compute_window(audio, 0, 0, mel);
    for (int32_t start = 0, k = 0; start < total; start += chunk_mel, ++k) {
      const int32_t from = std::max(start - kContext * c.subsampling_factor, 0);
      const int32_t frames = std::min(window_mel, total - from);
      const auto out =
          m.model->infer_chunk(mel.data() + static_cast<std::size_t>(from) * static_cast<std::size_t>(c.features),
                               frames, k == 0 ? nullptr : cache.data(), k == 0 ? 0 : kCache, nullptr, 0);
      benchmark::DoNotOptimize(out.probs.data());
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  state.counters["rtf"] = seconds / (static_cast<double>(audio.size()) / kRate);
}

BENCHMARK(BM_Stream)->ArgName("minutes")->Arg(30)->Arg(60)->Unit(benchmark::kSecond)->Iterations(1)
    ->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Bare)->ArgName("minutes")->Arg(30)->Unit(benchmark::kSecond)->Iterations(1)
    ->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
