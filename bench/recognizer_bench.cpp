// The recognizer's own cost around the models, on one thread:
// - recognize of 60 s with a small CTC model against the front end plus the
//   encoder and head graph run bare on the same audio (real-time factor
//   reported);
// - punctuation of 1000 tokens against the bare session runs of its windows.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "asr/model/ctc_model.h"
#include "asr/pnc/pnc_model.h"
#include "asr/pnc/testing/tiny_pnc_model.h"
#include "asr/recognizer.h"
#include "bench_speech_model.h"
#include "testing/gguf_writer.h"

namespace {

namespace rt = ggml_runtime::testing;
using namespace vocet_speech::asr;

// Length of the test audio in seconds. Both the sample count and the counter of BM_Recognize60s
// are computed from it, so they stay in step when it changes.
constexpr double kSeconds = 60.0;

// At 16 kHz the 60 seconds make 960000 samples. Both recognition benchmarks take their input from
// this one call, which keeps them comparable.
std::vector<float> audio() { return rt::random_values(static_cast<std::size_t>(kSeconds * 16000), 7, 0.3f); }

void BM_Recognize60s(benchmark::State& state) {
  RecognizerConfig config;
  config.gpu_device = -1;
  config.n_threads = 1;
  config.verbose = false;
  config.model_path = bench::small_ctc_model_file();
  // The recognizer is built before the loop, so setting it up is not part of the measured time.
  Recognizer recognizer(config);
  const std::vector<float> samples = audio();
  RecognitionOptions options;
  options.word_details = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(recognizer.recognize(samples.data(), samples.size(), options, "", 16000));
  }
  // As an inverted rate the counter is elapsed time divided by audio time: 3 iterations that take
  // 18 s together give 18 / 180 = 0.1. Values below 1 are faster than real time.
  state.counters["real_time_factor"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// UseRealTime makes the counter above divide by wall-clock time instead of CPU time.
BENCHMARK(BM_Recognize60s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The floor: the model's front end and encoder+head graph on the same 60 s.
void BM_BareFrontEndAndEncoder60s(benchmark::State& state) {
  ggml_runtime::BackendOptions options;
  options.n_threads = 1;
  // Declared before the model, which gets a pointer to it, so it is destroyed after the model.
  ggml_runtime::BackendSet backends(options);
  std::unique_ptr<AsrModel> model = AsrModel::load(&backends, bench::small_ctc_model_file(), BatchingOptions{});
  // The cast to a reference throws std::bad_cast if the loaded model is of another kind, so
  // nothing else can be timed here by mistake.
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

// Names both the vocabulary entries and the words of the text, for example w37 for 37, so that
// each word of the text has an entry of its own.
std::string word(int i) {
  std::string w = "w";
  w += std::to_string(i);
  return w;
}

// A BERT-style punctuation model of moderate size and a text of 1000 tokens.
struct Pnc {
  // The order matters: the sizes and the vocabulary are set before fill and add_to, and the file
  // is written before the model opens it by path.
  Pnc() {
    tiny.hidden = 256;
    tiny.heads = 4;
    tiny.layers = 4;
    tiny.inter = 1024;
    tiny.positions = 512;
    tiny.max_seq = 128;
    // These four entries take ids 0 to 3, so word(i) gets id 4 + i. BM_BarePncWindows has these
    // ids written in as numbers and must change along with this list.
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
      // 37 and 1000 share no factor, so the 1000 steps visit each word exactly once in a scattered
      // order: w0, w37, w74 and, at i = 28, w36.
      text += word((i * 37) % 1000);
      text += ' ';
    }
  }
  vocet_speech::asr::testing::TinyPncModel tiny;
  rt::TempDir dir;
  std::string path;
  // Members are destroyed in reverse order, so the model goes before the backends it was given,
  // and the directory with the file goes after both.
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
  // 126 tokens plus the two special ones fill the model's max_seq of 128.
  const int32_t w = 126;
  std::vector<std::vector<int32_t>> windows;
  // Makes 8 windows without overlap. The last one starts at 882 and holds 118 tokens, so 120 ids
  // with the special ones.
  for (int32_t g = 0; g < 1000; g += w) {
    std::vector<int32_t> ids = {2};
    // Repeats the word order of Pnc's text directly as ids: position 1 is w37, which is id 41.
    for (int32_t i = g; i < std::min(1000, g + w); ++i) ids.push_back(4 + (i * 37) % 1000);
    ids.push_back(3);
    windows.push_back(std::move(ids));
  }
  // Sized for the longest window, 128 ids. Shorter windows use only the front of it.
  std::vector<int32_t> labels(128);
  for (auto _ : state) {
    for (const auto& ids : windows) {
      const auto t = static_cast<int64_t>(ids.size());
      // Positions and types are built inside the loop, so this small cost counts towards the
      // floor.
      std::vector<int32_t> positions(ids.size()), types(ids.size(), 0);
      for (std::size_t i = 0; i < ids.size(); ++i) positions[i] = static_cast<int32_t>(i);
      const ggml_runtime::Session::Input inputs[] = {{"pnc.in.ids", GGML_TYPE_I32, ids.data(), {t, 1}},
                                                     {"pnc.in.pos", GGML_TYPE_I32, positions.data(), {t, 1}},
                                                     {"pnc.in.typ", GGML_TYPE_I32, types.data(), {t, 1}}};
      ggml_runtime::Session::Output outputs[2];
      // Both outputs are written to the same buffer. That will do here because the labels are not
      // read, but a caller that needs both must give each its own.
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
