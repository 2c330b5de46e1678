// The recognizer's own cost around the models, on one thread:
// - recognize of 60 s with a small CTC model against the front end plus the
//   encoder and head graph run bare on the same audio (real-time factor
//   reported);
// - punctuation of 1000 tokens against the bare session runs of its windows;
// - with the default compute threads: 60 s streamed through one recognizer
//   against the same on one thread (the process's CPU time beside the wall
//   time), and three recognizers streaming at once against one alone (run
//   the process on a few cores, e.g. taskset -c 2-5, to see threads of
//   several streams compete for them).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asr/model/ctc_model.h"
#include "asr/pnc/pnc_model.h"
#include "asr/pnc/testing/tiny_pnc_model.h"
#include "asr/recognizer.h"
#include "common/bench_speech_model.h"
#include "testing/gguf_writer.h"

namespace {

namespace rt = ggml_runtime::testing;
using namespace vocet_speech::asr;

constexpr double kSeconds = 60.0;

std::vector<float> audio() { return rt::random_values(static_cast<std::size_t>(kSeconds * 16000), 7, 0.3f); }

void BM_Recognize60s(benchmark::State& state) {
  RecognizerConfig config;
  config.gpu_device = -1;
  config.n_threads = 1;
  config.verbose = false;
  config.model_path = bench::small_ctc_model_file();
  Recognizer recognizer(config);
  const std::vector<float> samples = audio();
  RecognitionOptions options;
  options.word_time_offsets = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(recognizer.recognize(samples.data(), samples.size(), options, "", 16000));
  }
  state.counters["real_time_factor"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Recognize60s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The floor: the model's front end and encoder+head graph on the same 60 s.
void BM_BareFrontEndAndEncoder60s(benchmark::State& state) {
  ggml_runtime::BackendOptions options;
  options.n_threads = 1;
  ggml_runtime::BackendSet backends(options);
  std::unique_ptr<AsrModel> model = AsrModel::load(&backends, bench::small_ctc_model_file(), BatchingOptions{});
  auto& ctc = dynamic_cast<CtcModel&>(*model);
  const std::vector<float> samples = audio();
  std::vector<int32_t> ids;
  std::vector<float> scores;
  int32_t frames = 0;
  for (auto _ : state) {
    ctc.infer_samples_full(samples.data(), samples.size(), ids, scores, frames);
    benchmark::DoNotOptimize(ids.data());
  }
}
BENCHMARK(BM_BareFrontEndAndEncoder60s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

RecognizerConfig small_model(int32_t threads) {
  RecognizerConfig config;
  config.gpu_device = -1;
  config.n_threads = threads;  // 0: the default
  config.verbose = false;
  config.model_path = bench::small_ctc_model_file();
  return config;
}

// The audio pushed as a live capture hands it over, 100 ms at a time, the
// results read as they come; the seconds it took.
double stream_through(Recognizer& recognizer, const std::vector<float>& samples) {
  const auto start = std::chrono::steady_clock::now();
  auto stream = recognizer.open_stream(RecognitionOptions{}, "", /*counted=*/true);
  constexpr std::size_t kPush = 1600;
  for (std::size_t at = 0; at < samples.size(); at += kPush) {
    stream->push_audio(samples.data() + at, std::min(kPush, samples.size() - at), 16000);
    while (stream->next_result()) {
    }
  }
  benchmark::DoNotOptimize(stream->finish());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void streaming(benchmark::State& state, int32_t threads) {
  Recognizer recognizer(small_model(threads));
  const std::vector<float> samples = audio();
  for (auto _ : state) stream_through(recognizer, samples);
}

// cpu_time is the whole process's: the compute threads included.
void BM_StreamingDefaultThreads(benchmark::State& state) { streaming(state, 0); }
BENCHMARK(BM_StreamingDefaultThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1);

void BM_StreamingOneThread(benchmark::State& state) { streaming(state, 1); }
BENCHMARK(BM_StreamingOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1);

// Recognizers each streaming their own 60 s on their own thread at the
// same time; the real time is the slowest stream's, "mean_stream_ms" the
// streams' mean.
void at_once(benchmark::State& state, std::size_t count) {
  std::vector<std::unique_ptr<Recognizer>> recognizers;
  for (std::size_t i = 0; i < count; ++i) recognizers.push_back(std::make_unique<Recognizer>(small_model(0)));
  const std::vector<float> samples = audio();
  double total = 0;
  for (auto _ : state) {
    std::vector<double> seconds(count);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) {
      threads.emplace_back([&, i] { seconds[i] = stream_through(*recognizers[i], samples); });
    }
    for (std::thread& thread : threads) thread.join();
    for (const double s : seconds) total += s;
  }
  state.counters["mean_stream_ms"] = total * 1e3 / (static_cast<double>(count) * static_cast<double>(state.iterations()));
}

void BM_OneRecognizerAlone(benchmark::State& state) { at_once(state, 1); }
BENCHMARK(BM_OneRecognizerAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1);

void BM_ThreeRecognizersAtOnce(benchmark::State& state) { at_once(state, 3); }
BENCHMARK(BM_ThreeRecognizersAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1);

std::string word(int i) {
  std::string w = "w";
  w += std::to_string(i);
  return w;
}

// A BERT-style punctuation model of moderate size and a text of 1000 tokens.
struct Pnc {
  Pnc() {
    tiny.hidden = 256;
    tiny.heads = 4;
    tiny.layers = 4;
    tiny.inter = 1024;
    tiny.positions = 512;
    tiny.max_seq = 128;
    tiny.vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]"};
    for (int i = 0; i < 1000; ++i) tiny.vocab.push_back(word(i));
    tiny.fill();
    rt::GgufWriter file;
    tiny.add_to(file);
    path = (dir / "pnc.gguf").string();
    file.write(path);
    ggml_runtime::BackendOptions options;
    options.n_threads = 1;
    backends = std::make_unique<ggml_runtime::BackendSet>(options);
    model = std::make_unique<pnc::PncModel>(backends.get(), path, BatchingOptions{});
    for (int i = 0; i < 1000; ++i) {
      text += word((i * 37) % 1000);
      text += ' ';
    }
  }
  vocet_speech::asr::testing::TinyPncModel tiny;
  rt::TempDir dir;
  std::string path;
  std::unique_ptr<ggml_runtime::BackendSet> backends;
  std::unique_ptr<pnc::PncModel> model;
  std::string text;
};

void BM_Punctuate1000Tokens(benchmark::State& state) {
  Pnc p;
  const pnc::PncPunctuator punctuator(*p.model);
  for (auto _ : state) benchmark::DoNotOptimize(punctuator.apply(p.text));
}
BENCHMARK(BM_Punctuate1000Tokens)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The floor: one session run per window of 126 tokens (with its two special tokens).
void BM_BarePncWindows(benchmark::State& state) {
  Pnc p;
  const int32_t w = 126;
  std::vector<std::vector<int32_t>> windows;
  for (int32_t g = 0; g < 1000; g += w) {
    std::vector<int32_t> ids = {2};
    for (int32_t i = g; i < std::min(1000, g + w); ++i) ids.push_back(4 + (i * 37) % 1000);
    ids.push_back(3);
    windows.push_back(std::move(ids));
  }
  std::vector<int32_t> labels(128);
  for (auto _ : state) {
    for (const auto& ids : windows) {
      const auto t = static_cast<int64_t>(ids.size());
      std::vector<int32_t> positions(ids.size()), types(ids.size(), 0);
      for (std::size_t i = 0; i < ids.size(); ++i) positions[i] = static_cast<int32_t>(i);
      const ggml_runtime::Session::Input inputs[] = {{"pnc.in.ids", GGML_TYPE_I32, ids.data(), {t, 1}},
                                                     {"pnc.in.pos", GGML_TYPE_I32, positions.data(), {t, 1}},
                                                     {"pnc.in.typ", GGML_TYPE_I32, types.data(), {t, 1}}};
      ggml_runtime::Session::Output outputs[2];
      for (int k = 0; k < 2; ++k) {
        outputs[k].index = k;
        outputs[k].host = labels.data();
        outputs[k].host_size = static_cast<std::size_t>(t) * sizeof(int32_t);
      }
      p.model->session().run(inputs, outputs);
      benchmark::DoNotOptimize(labels.data());
    }
  }
  state.counters["windows"] = static_cast<double>(windows.size());
}
BENCHMARK(BM_BarePncWindows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
