// Thirty-one minutes of bursts and pauses streamed through the diarization C
// functions in 4096-sample pushes, on the tiny v2 model (80 ms rows) whose
// rows are constant and quiet (every speaker below the quiet level), so that
// the stream compacts whenever it holds more than twenty minutes of rows:
// - BM_LongStream: open, push, finish and the segments, one thread.
// Counters: compactions (times the first held row moved) and the audio time
// of the first two, the rows held at 10, 20 and 30 minutes (flat once
// compaction starts), the first held row's time, and the real-time factor.
// The first compaction comes once more than 15001 rows are held (20:01), the
// second when the rows kept then (7501 and the cut's half run) have grown to
// that again: just after 30:00, hence the extra minute. The run fails
// (SkipWithError) unless the stream compacted twice and every segment lies at
// its absolute time: at or after the first held row, inside the recording.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "asr/diarization/testing/tiny_sortformer.h"
#include "vocet_speech.h"

namespace {

namespace rt = ggml_runtime::testing;

constexpr int32_t kRate = 16000;
constexpr std::size_t kBlock = 4096;
constexpr std::size_t kMinutes = 31;

struct Setup {
  rt::TempDir dir;
  std::string model;
  std::vector<float> audio;
  Setup() {
    // Every row (0.4, 0.3, 0.2): quiet, and above the low onset the segments are read with.
    const auto logit = [](float p) { return std::log(p / (1.0f - p)); };
    vocet_speech::asr::testing::TinySortformer tiny(false, 8, "", 600, {logit(0.4f), logit(0.3f), logit(0.2f)});
    model = (dir / "constant.gguf").string();
    tiny.file.write(model);
    // Three-second bursts of a tone with noise, two-second pauses.
    audio.resize(kMinutes * 60 * kRate);
    uint32_t x = 1;
    for (std::size_t i = 0; i < audio.size(); ++i) {
      x = x * 1664525u + 1013904223u;
      const bool burst = (i / kRate) % 5 < 3;
      const float noise = static_cast<float>(static_cast<int32_t>(x >> 9) % 1000) / 40000.0f;
      audio[i] = burst ? 0.3f * std::sin(0.05f * static_cast<float>(i)) + noise : noise * 0.1f;
    }
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_LongStream(benchmark::State& state) {
  Setup& s = setup();
  vocet_speech_diar_model_config config{};
  config.size = sizeof config;
  config.model_path = s.model.c_str();
  config.gpu_device = -1;
  config.chunk_len = config.chunk_right_context = config.chunk_left_context = -1;
  config.fifo_len = config.spkcache_len = config.spkcache_update_period = -1;
  config.threads = 1;
  vocet_speech_diar_model* model = nullptr;
  if (vocet_speech_diar_create(&config, &model) != 0) {
    state.SkipWithError(vocet_speech_asr_last_error());
    return;
  }
  const double d = vocet_speech_diar_seconds_per_frame(model);
  int compactions = 0;
  double compacted_at[2] = {0, 0};
  double held_at[3] = {0, 0, 0};
  double first_held_s = 0;
  std::string failure;
  double seconds = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    vocet_speech_diar_stream* stream = nullptr;
    vocet_speech_diar_stream_open(model, &stream);
    compactions = 0;
    std::size_t start = 0;
    for (std::size_t at = 0; at < s.audio.size(); at += kBlock) {
      const std::size_t n = std::min(kBlock, s.audio.size() - at);
      if (vocet_speech_diar_stream_push_f32(stream, s.audio.data() + at, n, kRate) != 0) {
        failure = vocet_speech_asr_last_error();
        break;
      }
      const std::size_t now = vocet_speech_diar_frame_probs_start(stream);
      if (now != start && compactions < 2) compacted_at[compactions] = static_cast<double>(at + n) / kRate;
      if (now != start) ++compactions;
      start = now;
      const std::size_t minute = (at + n) / (60 * kRate);
      if ((at + n) % (60 * kRate) < n && minute % 10 == 0 && minute >= 10 && minute <= 30) {
        held_at[minute / 10 - 1] = static_cast<double>(vocet_speech_diar_frame_count(stream) - now);
      }
    }
    vocet_speech_diar_stream_finish(stream);
    first_held_s = static_cast<double>(vocet_speech_diar_frame_probs_start(stream)) * d;
    vocet_speech_diar_segment_options low{sizeof low, 0.1f, 0.05f, 0.0, 0.0, 0.0, 0.0};
    size_t count = 0;
    vocet_speech_diar_segments(stream, &low, nullptr, 0, &count);
    std::vector<vocet_speech_diar_segment> segments(count);
    vocet_speech_diar_segments(stream, &low, segments.data(), count, &count);
    const double length = static_cast<double>(s.audio.size()) / kRate;
    if (failure.empty() && compactions != 2) failure = "compacted " + std::to_string(compactions) + " times";
    if (failure.empty() && segments.empty()) failure = "no segment";
    for (const vocet_speech_diar_segment& seg : segments) {
      if (failure.empty() && (seg.start_s + 1e-6 < first_held_s || seg.end_s > length + d)) {
        failure = "segment at " + std::to_string(seg.start_s) + " s outside the held rows";
      }
    }
    vocet_speech_diar_stream_close(stream);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  vocet_speech_diar_destroy(model);
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  state.counters["compactions"] = compactions;
  state.counters["compacted_1_s"] = compacted_at[0];
  state.counters["compacted_2_s"] = compacted_at[1];
  state.counters["rows_held_10min"] = held_at[0];
  state.counters["rows_held_20min"] = held_at[1];
  state.counters["rows_held_30min"] = held_at[2];
  state.counters["first_held_s"] = first_held_s;
  state.counters["rtf"] = seconds / (static_cast<double>(s.audio.size()) / kRate);
}
BENCHMARK(BM_LongStream)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
