// The speech-engine diarization path against the engine's own stream calls,
// on 10 minutes of two voices taking 30-second turns (a quiet and a loud
// tone) and the speech engine's tiny Sortformer model (v3, 8 wide, random
// weights), one thread:
// - BM_SpeechEnginePath: begin, process_speech_engine (the WAV read in
//   8192-byte blocks, the engine's create, stream, segments, the result
//   text), end;
// - BM_EngineStreamCalls: the same calls of the engine on the same blocks
//   (4096 samples each, already in memory), with the same model made and
//   destroyed each time; cancel:1 with a cancel callback like the path's,
//   cancel:2 without one but on a thread of its own, as the path runs;
// - BM_EngineCreate: the model's create and destroy alone, the share of
//   both sides that does not depend on the recording's length; thread:2 on
//   a thread of its own each time, as the path runs (glibc gives such a
//   thread another arena, which returns large freed blocks at once).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "asr/diarization/testing/tiny_sortformer.h"
#include "jobs/diarization_jobs.h"
#include "kit/testing/two_voices.h"
#include "testing/fixtures.h"
#include "vocet_speech.h"

namespace {

namespace two = rudozazirer::kit::testing;

constexpr std::size_t kBlockSamples = 4096;  // the path's 8192-byte blocks
constexpr std::int32_t kThreads = 1;

struct Setup {
  rudozazirer::testing::ScratchDir dir;
  std::string model;
  std::string wav;
  std::vector<float> samples;
  Setup() {
    vocet_speech::asr::testing::TinySortformer tiny(true, 8, "", 4096);
    model = dir.write("sortformer.gguf", "");
    tiny.file.write(model);
    std::vector<float> s(16000 * 600);
    for (std::size_t turn = 0; turn < 20; ++turn) {
      two::tone(s, turn * 480000, (turn + 1) * 480000, turn % 2 == 0 ? two::kQuiet : two::kLoud);
    }
    std::vector<std::int16_t> pcm(s.size());
    samples.resize(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      pcm[i] = static_cast<std::int16_t>(std::lround(s[i] * 32768));
      samples[i] = static_cast<float>(pcm[i]) * (1.0f / 32768.0f);  // what the path reads back
    }
    wav = dir.write("ten_minutes.wav", rudozazirer::testing::wav_bytes(pcm));
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

vocet_speech_diar_model_config engine_config(const Setup& s) {
  vocet_speech_diar_model_config c{};
  c.size = sizeof c;
  c.model_path = s.model.c_str();
  c.gpu_device = -1;
  c.preset = "v3-offline";
  c.chunk_len = 0;
  c.chunk_right_context = 0;
  c.chunk_left_context = -1;
  c.fifo_len = 0;
  c.spkcache_len = 0;
  c.spkcache_update_period = 0;
  c.threads = kThreads;
  return c;
}

void BM_SpeechEnginePath(benchmark::State& state) {
  Setup& s = setup();
  namespace d = rudozazirer::diarization;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::uint64_t job = d::begin();
    char* text = d::process_speech_engine(job, {s.model.c_str(), s.wav.c_str(), kThreads});
    if (text == nullptr || std::string(text).rfind("{\"segments\":[", 0) != 0) {
      state.SkipWithError(text != nullptr ? text : "no text");
    } else {
      bytes = std::string(text).size();
    }
    std::free(text);
    d::end(job);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

// With cancel: the engine asked, like the path's model, whether the job is
// cancelled.
bool job_cancelled(void* user) { return static_cast<const std::atomic<bool>*>(user)->load(); }

void BM_EngineStreamCalls(benchmark::State& state) {
  Setup& s = setup();
  std::atomic<bool> cancelled{false};
  vocet_speech_diar_model_config config = engine_config(s);
  if (state.range(0) == 1) {
    config.cancel_callback = &job_cancelled;
    config.cancel_user = &cancelled;
  }
  std::size_t segments = 0;
  const auto calls = [&] {
    vocet_speech_diar_model* model = nullptr;
    vocet_speech_diar_stream* stream = nullptr;
    if (vocet_speech_diar_create(&config, &model) != 0 || vocet_speech_diar_stream_open(model, &stream) != 0) {
      state.SkipWithError("create or open failed");
      vocet_speech_diar_destroy(model);
      return;
    }
    for (std::size_t at = 0; at < s.samples.size(); at += kBlockSamples) {
      const std::size_t n = std::min(kBlockSamples, s.samples.size() - at);
      if (vocet_speech_diar_stream_push_f32(stream, s.samples.data() + at, n, 16000) != 0) {
        state.SkipWithError("push failed");
      }
    }
    std::size_t count = 0;
    vocet_speech_diar_stream_finish(stream);
    vocet_speech_diar_segments(stream, nullptr, nullptr, 0, &count);
    std::vector<vocet_speech_diar_segment> found(count);
    vocet_speech_diar_segments(stream, nullptr, found.data(), found.size(), &count);
    segments = count;
    benchmark::DoNotOptimize(found.data());
    vocet_speech_diar_stream_close(stream);
    vocet_speech_diar_destroy(model);
  };
  for (auto _ : state) {
    if (state.range(0) == 2) {
      std::thread(calls).join();
    } else {
      calls();
    }
  }
  state.counters["segments"] = static_cast<double>(segments);
}

void BM_EngineCreate(benchmark::State& state) {
  Setup& s = setup();
  const vocet_speech_diar_model_config config = engine_config(s);
  const auto create = [&] {
    vocet_speech_diar_model* model = nullptr;
    if (vocet_speech_diar_create(&config, &model) != 0) state.SkipWithError("create failed");
    vocet_speech_diar_destroy(model);
  };
  for (auto _ : state) {
    if (state.range(0) == 2) {
      std::thread(create).join();
    } else {
      create();
    }
  }
}

BENCHMARK(BM_SpeechEnginePath)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_EngineStreamCalls)->ArgName("cancel")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_EngineCreate)->ArgName("thread")->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
