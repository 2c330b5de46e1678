// The buffered streaming runner over 60 s at the default geometry on one
// thread (a small CTC model: 176 wide, 4 layers) against the model's greedy
// inference run bare on the same normalised windows; the real-time factor
// is the runner's wall time over 60 s. The runner alone (blank frames
// instead of inference) shows its own share. The offline runner over the
// same 60 s against the model calls of its segments run bare. The cache-aware
// runner over 60 s of a small cache-aware transducer against the same
// encode_chunk calls plus the greedy decoder's calls on their frames.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "asr/model/ctc_model.h"
#include "asr/runners/buffered_runner.h"
#include "asr/runners/cache_runner.h"
#include "asr/runners/offline_runner.h"
#include "asr/runners/runner_model.h"
#include "common/bench_speech_model.h"

namespace {

namespace rt = ggml_runtime::testing;
using namespace vocet_speech::asr;

// Class ids run below kClasses, and kClasses itself is the id RecordingModel writes for a blank
// frame when inference is skipped.
constexpr int32_t kClasses = bench::kSpeechClasses;
constexpr double kSeconds = 60.0;

// Members are destroyed in reverse order, so the view goes before the model it was made from, and
// the model before the backends it was loaded on. Reordering them would leave raw pointers
// dangling during teardown.
struct Fixture {
  Fixture() {
    ggml_runtime::BackendOptions options;
    // One thread keeps the runner and its floor comparable: the difference between their times is
    // not mixed with thread scheduling.
    options.n_threads = 1;
    backends = std::make_unique<ggml_runtime::BackendSet>(options);
    model = AsrModel::load(backends.get(), bench::small_ctc_model_file(), BatchingOptions{});
    view = make_runner_model(model.get());
  }
  std::unique_ptr<ggml_runtime::BackendSet> backends;
  std::unique_ptr<AsrModel> model;
  std::unique_ptr<RunnerModel> view;
};

// The runner's model with the windows it hands to inference kept.
class RecordingModel : public RunnerModel {
 public:
  // The inner model is held by reference and not owned, so it must outlive the recorder. The
  // getters below forward to it, so a runner sees the real configuration, vocabulary and frontend
  // and cuts the windows it would cut without the recorder.
  explicit RecordingModel(RunnerModel& inner) : inner_(inner) {}
  int32_t head_kind() const override { return inner_.head_kind(); }
  const FastConformerConfig& encoder_config() const override { return inner_.encoder_config(); }
  const MelSpectrogramExtractor& streaming_frontend() const override { return inner_.streaming_frontend(); }
  const std::vector<std::string>& vocabulary() const override { return inner_.vocabulary(); }
  const CtcHeadConfig& ctc_head() const override { return inner_.ctc_head(); }
  void infer_samples_full(const float* s, std::size_t n, std::vector<int32_t>& ids, std::vector<float>& scores,
                          int32_t& frames) override {
    // The samples are copied because the caller's pointer need not stay valid after the call,
    // while the floor replays them much later.
    segments.emplace_back(s, s + n);
    inner_.infer_samples_full(s, n, ids, scores, frames);
  }
  void infer_features_full(const float* features, int32_t t, std::vector<int32_t>& ids, std::vector<float>& scores,
                           int32_t& frames) override {
    // Recording and inference go together. With skip_inference set nothing is copied either, so
    // the runner's own share is not inflated by the recorder.
    if (!skip_inference) {
      // A window is t frames of 80 values each; the cast widens t before the product. The frame
      // count is not stored, since it can be had back as size / 80.
      windows.emplace_back(features, features + static_cast<std::ptrdiff_t>(t) * 80);
      inner_.infer_features_full(features, t, ids, scores, frames);
      return;
    }
    // Stands in for the encoder's subsampling by 8 with integer division: 100 feature frames give
    // 12 output frames, and the remaining 4 are dropped.
    frames = t / 8;
    // Every frame gets the blank id, so the runner still receives one id and one score per frame
    // but no tokens to turn into text.
    ids.assign(static_cast<std::size_t>(frames), kClasses);
    scores.assign(ids.size(), 1.0f);
  }
  // From here on the transducer and cache-aware calls are stubs that leave their outputs
  // untouched. This recorder therefore suits only the buffered and offline runners on a CTC model.
  int32_t encoder_width() const override { return 0; }
  std::unique_ptr<Decoder> make_greedy_decoder(const TransducerDecodingOptions&) override { return nullptr; }
  void encode_offline(const float*, std::size_t, std::vector<float>&, int32_t&, int32_t) override {}
  void set_right_context(int32_t) override {}
  std::unique_ptr<StreamState> make_stream_state() override { return nullptr; }
  void reset_stream_state(StreamState&) override {}
  void encode_chunk(StreamState&, const float*, int32_t, const float*, int32_t, std::vector<float>&, int32_t&,
                    int32_t) override {}
  // One entry per infer_features_full call, in call order; stays empty while skip_inference is
  // set.
  std::vector<std::vector<float>> windows;
  std::vector<std::vector<float>> segments;
  // Blank frames instead of the model: what the runner costs by itself.
  bool skip_inference = false;

 private:
  RunnerModel& inner_;
};

// 60 * 16000 = 960000 samples. Every benchmark asks with the same arguments, so the floors replay
// windows cut from the same kind of input as the runners get.
std::vector<float> audio() { return rt::random_values(static_cast<std::size_t>(kSeconds * 16000), 7, 0.3f); }

// Each pass builds a new runner, so no buffered audio or partial result carries over from one
// iteration to the next; the runner's construction is part of the measured time.
void stream_through(RunnerModel& model, const std::vector<float>& samples) {
  BufferedStreamRunner runner(&model, RecognizerConfig{}, nullptr, nullptr);
  // 2560 samples are 160 ms at 16 kHz, so 60 s arrive in 960000 / 2560 = 375 pieces. The std::min
  // below matters only for a length that is not a multiple of 2560.
  for (std::size_t at = 0; at < samples.size(); at += 2560) {
    runner.feed_audio(samples.data() + at, std::min<std::size_t>(2560, samples.size() - at));
    benchmark::DoNotOptimize(runner.poll());
  }
  // The runner can still hold audio after the last poll, so finalize must be inside the measured
  // pass for the whole 60 s to be counted.
  benchmark::DoNotOptimize(runner.finalize());
}

void BM_BufferedRunner60s(benchmark::State& state) {
  Fixture f;
  const std::vector<float> samples = audio();
  for (auto _ : state) stream_through(*f.view, samples);
  // kIsRate divides the audio seconds by the elapsed time and kInvert flips the result, giving
  // elapsed time over audio time. Two iterations of 3 s each give 6 / 120 = 0.05; UseRealTime on
  // the registration makes the elapsed time wall time.
  state.counters["real_time_factor"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BufferedRunner60s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The floor: the same windows through the model's greedy inference alone.
void BM_BareWindowInference(benchmark::State& state) {
  Fixture f;
  RecordingModel recording(*f.view);
  // This untimed pass fills recording.windows and, as the recorder forwards each call, also runs
  // the model once before the timing starts.
  stream_through(recording, audio());
  std::vector<int32_t> ids;
  std::vector<float> scores;
  int32_t frames = 0;
  for (auto _ : state) {
    for (const auto& w : recording.windows) {
      // The call goes to f.view and not to the recorder: the recorder would append to the very
      // vector this loop iterates over. ids and scores are reused, so their storage can settle
      // after the first windows.
      f.view->infer_features_full(w.data(), static_cast<int32_t>(w.size() / 80), ids, scores, frames);
      benchmark::DoNotOptimize(ids.data());
    }
  }
  // The number of inference calls in one iteration; dividing the time by it gives the cost of a
  // window.
  state.counters["windows"] = static_cast<double>(recording.windows.size());
}
BENCHMARK(BM_BareWindowInference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_RunnerWithoutInference(benchmark::State& state) {
  Fixture f;
  RecordingModel blank(*f.view);
  // Must be set before the first pass, or that pass would run the model and keep its windows.
  blank.skip_inference = true;
  const std::vector<float> samples = audio();
  for (auto _ : state) stream_through(blank, samples);
}
BENCHMARK(BM_RunnerWithoutInference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The whole recording is fed at once and the work is collected by finalize, so there is no poll as
// in stream_through.
void recognize_offline(RunnerModel& model, const std::vector<float>& samples) {
  OfflineRunner runner(&model, RecognizerConfig{}, nullptr);
  runner.feed_audio(samples.data(), samples.size());
  benchmark::DoNotOptimize(runner.finalize());
}

void BM_OfflineRunner60s(benchmark::State& state) {
  Fixture f;
  const std::vector<float> samples = audio();
  recognize_offline(*f.view, samples);  // the graph built and its buffers touched once, as for the floor
  for (auto _ : state) recognize_offline(*f.view, samples);
  state.counters["real_time_factor"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// MeasureProcessCPUTime reports the CPU time of the whole process, which includes work on threads
// other than the benchmark's own; the wall time still drives the counters.
BENCHMARK(BM_OfflineRunner60s)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);

// The floor: the segments the offline runner cut, through the model alone.
void BM_BareSegmentInference(benchmark::State& state) {
  Fixture f;
  RecordingModel recording(*f.view);
  // The recorder keeps the raw samples of each infer_samples_full call here, not feature windows,
  // so the floor below includes the model's own feature extraction.
  recognize_offline(recording, audio());
  std::vector<int32_t> ids;
  std::vector<float> scores;
  int32_t frames = 0;
  for (auto _ : state) {
    for (const auto& segment : recording.segments) {
      f.view->infer_samples_full(segment.data(), segment.size(), ids, scores, frames);
      benchmark::DoNotOptimize(ids.data());
    }
  }
  state.counters["segments"] = static_cast<double>(recording.segments.size());
}
BENCHMARK(BM_BareSegmentInference)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);

// The cache runner's model with each encode_chunk call's inputs kept.
class ChunkRecordingModel : public RunnerModel {
 public:
  // Same ownership rule as RecordingModel: the inner model is borrowed. Here the streaming calls
  // are forwarded and the full-window ones are stubs, the reverse of that class.
  explicit ChunkRecordingModel(RunnerModel& inner) : inner_(inner) {}
  int32_t head_kind() const override { return inner_.head_kind(); }
  const FastConformerConfig& encoder_config() const override { return inner_.encoder_config(); }
  const MelSpectrogramExtractor& streaming_frontend() const override { return inner_.streaming_frontend(); }
  const std::vector<std::string>& vocabulary() const override { return inner_.vocabulary(); }
  const CtcHeadConfig& ctc_head() const override { return inner_.ctc_head(); }
  void infer_samples_full(const float*, std::size_t, std::vector<int32_t>&, std::vector<float>&, int32_t&) override {}
  void infer_features_full(const float*, int32_t, std::vector<int32_t>&, std::vector<float>&, int32_t&) override {}
  int32_t encoder_width() const override { return inner_.encoder_width(); }
  // The decoder comes from the real model, so the recorded pass decodes as an unrecorded one
  // would.
  std::unique_ptr<Decoder> make_greedy_decoder(const TransducerDecodingOptions& o) override {
    return inner_.make_greedy_decoder(o);
  }
  void encode_offline(const float*, std::size_t, std::vector<float>&, int32_t&, int32_t) override {}
  void set_right_context(int32_t frames) override { inner_.set_right_context(frames); }
  std::unique_ptr<StreamState> make_stream_state() override { return inner_.make_stream_state(); }
  void reset_stream_state(StreamState& state) override { inner_.reset_stream_state(state); }
  void encode_chunk(StreamState& state, const float* features, int32_t t, const float* mask, int32_t mask_len,
                    std::vector<float>& out, int32_t& frames, int32_t prompt) override {
    // The bin count is read from the frontend's configuration, and with t it gives the length of
    // the feature array to copy.
    const std::size_t bins = static_cast<std::size_t>(inner_.streaming_frontend().config().features);
    // Inputs are copied before the inner call, so they are kept as the runner passed them. Neither
    // the stream state nor the prompt is stored, which is why a replay has to start from a new
    // state and go through the chunks in order.
    chunks.push_back({std::vector<float>(features, features + static_cast<std::size_t>(t) * bins), t,
                      std::vector<float>(mask, mask + mask_len)});
    inner_.encode_chunk(state, features, t, mask, mask_len, out, frames, prompt);
  }
  struct Chunk {
    std::vector<float> features;
    int32_t t;
    std::vector<float> mask;
  };
  std::vector<Chunk> chunks;

 private:
  RunnerModel& inner_;
};

// Like Fixture, including the destruction order its members depend on, but with the cache-aware
// transducer that CacheStreamRunner needs.
struct CacheFixture {
  CacheFixture() {
    ggml_runtime::BackendOptions options;
    options.n_threads = 1;
    backends = std::make_unique<ggml_runtime::BackendSet>(options);
    model = AsrModel::load(backends.get(), bench::small_cache_rnnt_model_file(), BatchingOptions{});
    view = make_runner_model(model.get());
  }
  std::unique_ptr<ggml_runtime::BackendSet> backends;
  std::unique_ptr<AsrModel> model;
  std::unique_ptr<RunnerModel> view;
};

// The same 160 ms feeding as stream_through, so the two streaming runners are measured under the
// same arrival pattern.
void stream_cached(RunnerModel& model, const std::vector<float>& samples) {
  CacheStreamRunner runner(&model, RecognizerConfig{}, nullptr);
  for (std::size_t at = 0; at < samples.size(); at += 2560) {
    runner.feed_audio(samples.data() + at, std::min<std::size_t>(2560, samples.size() - at));
    benchmark::DoNotOptimize(runner.poll());
  }
  benchmark::DoNotOptimize(runner.finalize());
}

void BM_CacheRunner60s(benchmark::State& state) {
  CacheFixture f;
  const std::vector<float> samples = audio();
  stream_cached(*f.view, samples);  // graphs built once, as for the floor
  for (auto _ : state) stream_cached(*f.view, samples);
  state.counters["real_time_factor"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CacheRunner60s)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(2);

// The floor: the same chunks through encode_chunk and the greedy decoder alone.
void BM_BareChunkSteps(benchmark::State& state) {
  CacheFixture f;
  ChunkRecordingModel recording(*f.view);
  // Fills recording.chunks outside the timing, with the runner choosing the chunk sizes and masks.
  stream_cached(recording, audio());
  std::vector<float> out;
  int32_t frames = 0;
  int64_t tokens = 0;
  for (auto _ : state) {
    // The chunks form one continuous stream, so each iteration needs its own state and decoder.
    // Reusing them would start the first chunk with the context left by the last one.
    auto stream = f.view->make_stream_state();
    auto decoder = f.view->make_greedy_decoder({});
    int64_t first = 0;
    for (const auto& c : recording.chunks) {
      f.view->encode_chunk(*stream, c.features.data(), c.t, c.mask.data(), static_cast<int32_t>(c.mask.size()), out,
                           frames, -1);
      tokens += static_cast<int64_t>(decoder->decode(out.data(), f.view->encoder_width(), frames, first).size());
      // first is the stream position of the next chunk's first frame, so it advances only after
      // decode has used it: chunks of 4, 4 and 3 frames are decoded at 0, 4 and 8.
      first += frames;
    }
  }
  state.counters["chunks"] = static_cast<double>(recording.chunks.size());
  // tokens adds up over all iterations, hence the division. A value near zero would mean that the
  // decoder's share is mostly blank steps.
  state.counters["tokens_per_run"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareChunkSteps)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
