// A 30 s window through the speech-to-text library's JSON request (WAV
// read, pieces of at most 10 s, answer) beside the bare engine call on the
// same samples with a model loaded once from the same file: one whole
// buffer, and the same pieces the library cuts.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/bench_speech_model.h"
#include "json/write.h"
#include "stt_bridge.h"
#include "vocet_speech.h"

namespace {

namespace rt = ggml_runtime::testing;

// 30 s at 16 kHz, 480,000 samples; at two bytes each the WAV's data chunk holds 960,000 bytes.
constexpr std::size_t kSamples = 30 * 16000;

// Lowest byte first, as RIFF fields are stored: le(16000, 4) gives 80 3E 00 00.
std::string le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

// `dir` must stay declared before `wav`, whose initialiser uses it.
struct Window {
  rt::TempDir dir;
  std::string wav = (dir / "window.wav").string();
  std::vector<float> samples;

  Window() {
    const std::vector<float> noise = rt::random_values(kSamples, 7, 0.3f);
    // The 36 counts what follows the RIFF size field besides the samples: 4 bytes of "WAVE", 24 of
    // the fmt chunk and 8 of the data header, so the field holds 960,036.
    std::string bytes = "RIFF" + le(kSamples * 2 + 36, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
                        le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(kSamples * 2, 4);
    for (float s : noise) {
      // `samples` keeps the value after its cut to 16 bits, so that the bare calls get what the
      // file stores and not the finer noise: 0.25 becomes 8191, then about 0.24997.
      const auto sample = static_cast<std::int16_t>(s * 32767.0f);
      bytes += le(static_cast<std::uint16_t>(sample), 2);
      samples.push_back(static_cast<float>(sample) / 32768.0f);
    }
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is used.
    std::ofstream(wav, std::ios::binary) << bytes;
  }
};

Window& window() {
  static Window w;
  return w;
}

std::string requestText() {
  core::json::Value r = core::json::Value::object();
  r.append("@type", "getTextFromWavFile");
  r.append("audio", window().wav);
  r.append("model", bench::small_ctc_model_file());
  r.append("is_translate", false);
  r.append("threads", 1);
  r.append("language", "auto");
  r.append("is_no_timestamps", false);
  r.append("diarize", false);
  r.append("vad_mode", "disabled");
  r.append("vad_model_path", "");
  return *core::json::write(r);
}

// Created on the first call and kept until the process ends, so later calls and repetitions pay no
// loading.
vocet_speech_asr_model* bareModel() {
  static vocet_speech_asr_model* model = [] {
    vocet_speech_asr_backend_config backend{sizeof backend, -1, 1};
    // `config` keeps only a pointer into this string, which therefore has to live until the create
    // call returns.
    const std::string& path = bench::small_ctc_model_file();
    vocet_speech_asr_model_config config{sizeof config, path.c_str(), nullptr};
    vocet_speech_asr_config all{};
    all.size = sizeof all;
    all.backend = &backend;
    all.model = &config;
    vocet_speech_asr_model* made = nullptr;
    if (vocet_speech_asr_create(&all, &made) != 0) std::abort();
    return made;
  }();
  return model;
}

// `count` is in samples, not bytes. The transcript is read before its result is destroyed, and
// each call frees its own result.
void recogniseBare(const float* samples, std::size_t count) {
  vocet_speech_asr_recognition_options options{};
  vocet_speech_asr_recognition_options_default(&options);
  options.word_details = true;
  vocet_speech_asr_result* result = nullptr;
  if (vocet_speech_asr_recognize_f32(bareModel(), &options, samples, count, 16000, &result) != 0) std::abort();
  benchmark::DoNotOptimize(vocet_speech_asr_result_transcript(result, 0));
  vocet_speech_asr_result_destroy(result);
}

void BM_LibraryRequest(benchmark::State& state) {
  const std::string text = requestText();
  char* warm = zelvan_stt_request(text.c_str());  // loads the model
  // The null test comes first because strstr needs a real string.
  if (warm == nullptr || std::strstr(warm, "\"@type\":\"text\"") == nullptr) std::abort();
  zelvan_stt_free(warm);
  for (auto _ : state) {
    char* answer = zelvan_stt_request(text.c_str());
    benchmark::DoNotOptimize(answer);
    zelvan_stt_free(answer);
  }
}

void BM_BareWholeBuffer(benchmark::State& state) {
  const std::vector<float>& samples = window().samples;
  // An untimed run first, so that loading the model and building the window stay out of the loop.
  recogniseBare(samples.data(), samples.size());
  for (auto _ : state) recogniseBare(samples.data(), samples.size());
}

void BM_BarePieces(benchmark::State& state) {
  const std::vector<float>& samples = window().samples;
  std::vector<std::pair<std::int64_t, std::int64_t>> pieces;
  // Each end is the next start, so the half-open pieces cover the window without gap or overlap:
  // cuts at 150,000 and 310,000 would give [0, 150000), [150000, 310000) and so on. The loop ends
  // only if pieceEnd returns more than `start`. Cutting is done before the timing.
  for (std::int64_t start = 0; start < static_cast<std::int64_t>(samples.size());) {
    const std::int64_t end = zelvan::stt::pieceEnd(samples, start);
    pieces.emplace_back(start, end);
    start = end;
  }
  for (auto _ : state) {
    for (const auto& [start, end] : pieces) recogniseBare(samples.data() + start, static_cast<std::size_t>(end - start));
  }
  state.counters["pieces"] = static_cast<double>(pieces.size());
}

// Interleaved so that both sides see the same machine state.
BENCHMARK(BM_BareWholeBuffer)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BarePieces)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LibraryRequest)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
