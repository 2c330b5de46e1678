// Transducer decoding on a head of real size (vocabulary 1025, predictor
// 2 x 640 LSTM, joint 640, F16 matrices), one thread per graph: a batched
// predictor + joint step of 16 streams through the step scheduler against
// the same two stage graphs run bare on the session; and greedy RNNT decoding
// of 60 s of joint-projected encoder frames (750 frames) by the model's
// decoder against the bare stage graphs of the same loop, for 1 and for 16
// concurrent streams, in tokens per second.
// user_ms, system_ms and switches: the process's user and kernel CPU time and
// its threads' context switches per iteration, which tell the stages' own
// work from the threads' hand-offs and wake-ups.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <barrier>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asr/model/rnnt_model.h"
#include "bench_usage.h"
#include "testing/gguf_writer.h"

namespace {

namespace rt = ggml_runtime::testing;
using vocet_speech::asr::AsrModel;
using vocet_speech::asr::BatchingOptions;
using vocet_speech::asr::RnntModel;
using vocet_speech::asr::RnntStreamState;

constexpr int32_t kVocab = 1025, kBlank = 1024, kHidden = 640, kJoint = 640, kEncoder = 512;
constexpr int64_t kFrames = 750;  // 60 s at 80 ms per encoder frame
constexpr int32_t kStreams = 16;
constexpr int32_t kStepFrames = 8;

const std::string& model_file() {
  static rt::TempDir dir;
  static std::string path;
  if (!path.empty()) return path;
  path = (dir / "rnnt.gguf").string();
  rt::GgufWriter file;
  file.set_string("general.architecture", "asr");
  file.set_string("asr.head_type", "rnnt");
  file.set_u32("asr.encoder.d_model", kEncoder);
  file.set_u32("asr.rnnt.vocab_size", kVocab);
  file.set_u32("asr.rnnt.blank_id", kBlank);
  file.set_u32("asr.rnnt.pred_embed_dim", kHidden);
  file.set_u32("asr.rnnt.pred_hidden", kHidden);
  file.set_u32("asr.rnnt.pred_num_layers", 2);
  file.set_u32("asr.rnnt.joint_dim", kJoint);
  file.set_u32("asr.rnnt.max_symbols_per_step", 10);
  file.add_tensor("decoder.prediction.embed.weight", GGML_TYPE_F16, {kHidden, kVocab},
                  rt::random_values(kHidden * kVocab, 1, 0.5f));
  for (int k = 0; k < 2; ++k) {
    const std::string l = "decoder.prediction.dec_rnn.lstm.";
    for (const char* kind : {"ih_l", "hh_l"}) {
      const auto seed = static_cast<uint32_t>(10 + 4 * k + (kind[0] == 'h' ? 2 : 0));
      file.add_tensor(l + kind + std::to_string(k) + ".weight", GGML_TYPE_F16, {kHidden, 4 * kHidden},
                      rt::random_values(kHidden * 4 * kHidden, seed, 0.05f));
      file.add_tensor(l + kind + std::to_string(k) + ".bias", GGML_TYPE_F32, {4 * kHidden},
                      rt::random_values(4 * kHidden, seed + 1, 0.05f));
    }
  }
  file.add_tensor("joint.pred.weight", GGML_TYPE_F16, {kHidden, kJoint}, rt::random_values(kHidden * kJoint, 20, 0.1f));
  file.add_tensor("joint.pred.bias", GGML_TYPE_F32, {kJoint}, rt::random_values(kJoint, 21, 0.1f));
  file.add_tensor("joint.joint_net.2.weight", GGML_TYPE_F16, {kJoint, kVocab},
                  rt::random_values(kJoint * kVocab, 22, 0.1f));
  std::vector<float> bias = rt::random_values(kVocab, 23, 0.1f);
  // About one token every eight frames on these inputs (91 in 750); a bias
  // of 2.6 emits at nearly every step, 3.4 about ten tokens in all.
  bias[kBlank] = 3.0f;
  file.add_tensor("joint.joint_net.2.bias", GGML_TYPE_F32, {kVocab}, bias);
  file.write(path);
  return path;
}

struct Fixture {
  explicit Fixture(bool batched) {
    ggml_runtime::BackendOptions options;
    options.n_threads = 1;
    backends = std::make_unique<ggml_runtime::BackendSet>(options);
    BatchingOptions batching;
    batching.enabled = batched ? 1 : 0;
    batching.max_batch = kStreams;
    batching.max_wait_us = 20000;
    batching.state_slots = kStreams;
    auto loaded = AsrModel::load(backends.get(), model_file(), batching);
    model.reset(static_cast<RnntModel*>(loaded.release()));
  }
  std::unique_ptr<ggml_runtime::BackendSet> backends;
  std::unique_ptr<RnntModel> model;
};

std::vector<float> frames_of(uint32_t seed, int64_t frames) {
  return rt::random_values(static_cast<std::size_t>(kJoint * frames), seed, 1.0f);
}

// Runs body(i) on n persistent threads once per call of run().
class Crew {
 public:
  Crew(int n, std::function<void(int)> body)
      : n_(n), start_(n + 1), done_(n + 1), body_(std::move(body)) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, i] {
        vocet_speech::asr::batch_size_hint = n_;
        for (;;) {
          start_.arrive_and_wait();
          if (stop_) return;
          body_(i);
          done_.arrive_and_wait();
        }
      });
    }
  }
  ~Crew() {
    stop_ = true;
    start_.arrive_and_wait();
    for (auto& t : threads_) t.join();
  }
  void run() {
    start_.arrive_and_wait();
    done_.arrive_and_wait();
  }

 private:
  int n_;
  std::barrier<> start_, done_;
  std::function<void(int)> body_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

// Runs step(i) on n threads over and over, without pause between steps, as
// the streams' decoders do; run() returns once the threads have completed n
// more steps (one per stream). Keeps the threads' CPU time.
class Streams {
 public:
  Streams(int n, std::function<void(int)> step) : n_(n), step_(std::move(step)), spent_(static_cast<std::size_t>(n)) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, i] {
        vocet_speech::asr::batch_size_hint = n_;
        const int64_t first = thread_cpu_ns();
        while (!stop_.load()) {
          step_(i);
          spent_[static_cast<std::size_t>(i)] = thread_cpu_ns() - first;
          if (completed_.fetch_add(1) + 1 >= wanted_.load()) completed_.notify_one();
        }
      });
    }
  }
  ~Streams() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  void run() {
    const uint32_t wanted = wanted_.fetch_add(static_cast<uint32_t>(n_)) + static_cast<uint32_t>(n_);
    for (uint32_t done = completed_.load(); done < wanted; done = completed_.load()) completed_.wait(done);
  }
  // CPU time of the threads up to their last completed step.
  int64_t spent_ns() const {
    int64_t total = 0;
    for (const auto& s : spent_) total += s.load();
    return total;
  }

 private:
  int n_;
  std::function<void(int)> step_;
  std::vector<std::atomic<int64_t>> spent_;
  std::atomic<uint32_t> completed_{0}, wanted_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The two bare stage graphs of one 16-stream step on the decoder session:
// the predictor of 16 rows, then the joint over their kStepFrames frames each.
struct BareStep {
  explicit BareStep(Fixture& fixture, const std::vector<float>& step_frames)
      : f(fixture), frames(step_frames), tokens(kStreams), slots(kStreams), out(kStreams * kStepFrames) {
    for (int i = 0; i < kStreams; ++i) {
      tokens[static_cast<std::size_t>(i)] = i;
      slots[static_cast<std::size_t>(i)] = i;
    }
  }
  void predict() {
    const ggml_runtime::Session::Input inputs[] = {
        {"rnnt.predict." + std::to_string(bank), GGML_TYPE_I32, tokens.data(), {kStreams}},
        {"rnnt.slot_ids", GGML_TYPE_I32, slots.data(), {kStreams}}};
    f.model->decoder_session().run(inputs, {});
  }
  void joint() {
    const ggml_runtime::Session::Input inputs[] = {
        {"rnnt.joint.enc", GGML_TYPE_F32, frames.data(), {kJoint, kStreams * kStepFrames}},
        {"rnnt.slot_ids", GGML_TYPE_I32, slots.data(), {kStreams}}};
    ggml_runtime::Session::Output o;
    o.index = 0;
    o.host = out.data();
    o.host_size = out.size() * sizeof(int32_t);
    f.model->decoder_session().run(inputs, {&o, 1});
    bank ^= 1;
  }
  Fixture& f;
  const std::vector<float>& frames;
  std::vector<int32_t> tokens, slots, out;
  int32_t bank = 0;
};

// One predictor step and a joint over kStepFrames frames for 16 streams, by
// the scheduler (arg 1) or as the two bare stage graphs of 16 rows (arg 0).
// The scheduled streams step one after the other through the step barrier as
// decoders do, and an iteration lasts until each has made one more step;
// streams_ms is the CPU time of their threads (building requests, queueing,
// waiting at the barrier and for their results, being woken), scheduler_ms
// that of the scheduler's threads (forming groups, the stage graphs, handing
// out results) and main_ms the benchmark's own wait.
void BM_SixteenStreamStep(benchmark::State& state) {
  const bool scheduled = state.range(0) == 1;
  Fixture f(true);
  std::vector<std::unique_ptr<RnntStreamState>> states;
  for (int i = 0; i < kStreams; ++i) states.push_back(f.model->create_state());
  const std::vector<float> frames = frames_of(5, kStepFrames * kStreams);
  std::vector<int32_t> banks(kStreams, 0);
  if (scheduled) {
    Streams streams(kStreams, [&](int i) {
      std::vector<int32_t> tokens(kStepFrames);
      f.model->begin_step();
      f.model->predict_rnnt(*states[static_cast<std::size_t>(i)], i, banks[static_cast<std::size_t>(i)]);
      f.model->joint_argmax(*states[static_cast<std::size_t>(i)], frames.data() + i * kStepFrames * kJoint, kJoint,
                            kStepFrames, tokens.data(), nullptr);
      f.model->end_step();
      banks[static_cast<std::size_t>(i)] ^= 1;
    });
    streams.run();
    const Usage usage;
    const int64_t spent = streams.spent_ns(), main_first = thread_cpu_ns();
    for (auto _ : state) streams.run();
    const int64_t main_ns = thread_cpu_ns() - main_first;
    const double total_ms = usage.report(state);
    const auto per = [&](int64_t ns) { return static_cast<double>(ns) / 1e6 / static_cast<double>(state.iterations()); };
    const double streams_ms = per(streams.spent_ns() - spent);
    state.counters["streams_ms"] = streams_ms;
    state.counters["main_ms"] = per(main_ns);
    state.counters["scheduler_ms"] = total_ms - streams_ms - per(main_ns);
  } else {
    BareStep bare(f, frames);
    const Usage usage;
    for (auto _ : state) {
      bare.predict();
      bare.joint();
    }
    usage.report(state);
  }
}
BENCHMARK(BM_SixteenStreamStep)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()
    ->MeasureProcessCPUTime();

// The same two bare stage graphs, each run on a thread of its own that sleeps
// between runs and is woken for each, as the scheduler's worker is: what the
// stage costs on a thread that waits between its graphs (a core gone idle,
// cold caches) with none of the scheduler's own work. run_ms is that thread's
// CPU time inside the two graphs.
void BM_SixteenStreamStepBareWoken(benchmark::State& state) {
  Fixture f(true);
  const std::vector<float> frames = frames_of(5, kStepFrames * kStreams);
  BareStep bare(f, frames);
  std::mutex mutex;
  std::condition_variable cv;
  int stage = 0;  // 1 predict, 2 joint, 3 stop; back to 0 once run
  int64_t run_ns = 0;
  std::thread runner([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return stage != 0; });
      if (stage == 3) return;
      const int which = stage;
      lock.unlock();
      const int64_t before = thread_cpu_ns();
      if (which == 1) {
        bare.predict();
      } else {
        bare.joint();
      }
      run_ns += thread_cpu_ns() - before;
      lock.lock();
      stage = 0;
      cv.notify_all();
    }
  });
  auto run_stage = [&](int which) {
    std::unique_lock<std::mutex> lock(mutex);
    stage = which;
    cv.notify_all();
    cv.wait(lock, [&] { return stage == 0; });
  };
  const Usage usage;
  for (auto _ : state) {
    run_stage(1);
    run_stage(2);
  }
  usage.report(state);
  {
    std::lock_guard<std::mutex> lock(mutex);
    stage = 3;
  }
  cv.notify_all();
  runner.join();
  state.counters["run_ms"] = static_cast<double>(run_ns) / 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SixteenStreamStepBareWoken)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

// The model's greedy decoder over 60 s of frames, streams on their own threads.
void BM_DecodeSixtySeconds(benchmark::State& state) {
  const auto streams = static_cast<int>(state.range(0));
  Fixture f(streams > 1);
  std::vector<std::vector<float>> inputs;
  for (int i = 0; i < streams; ++i) inputs.push_back(frames_of(30 + static_cast<uint32_t>(i), kFrames));
  std::vector<std::unique_ptr<vocet_speech::asr::Decoder>> decoders;
  for (int i = 0; i < streams; ++i) decoders.push_back(f.model->make_greedy_decoder({}));
  std::vector<int64_t> emitted(static_cast<std::size_t>(streams), 0);
  auto decode = [&](int i) {
    auto& d = *decoders[static_cast<std::size_t>(i)];
    d.reset();
    emitted[static_cast<std::size_t>(i)] += static_cast<int64_t>(
        d.decode(inputs[static_cast<std::size_t>(i)].data(), kJoint, kFrames, 0).size());
  };
  if (streams == 1) {
    vocet_speech::asr::batch_size_hint = 1;
    for (auto _ : state) decode(0);
    vocet_speech::asr::batch_size_hint = 0;
  } else {
    Crew crew(streams, decode);
    for (auto _ : state) crew.run();
  }
  int64_t total = 0;
  for (const int64_t e : emitted) total += e;
  state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["tokens_per_stream"] =
      static_cast<double>(total) / static_cast<double>(state.iterations() * static_cast<uint64_t>(streams));
}
BENCHMARK(BM_DecodeSixtySeconds)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MeasureProcessCPUTime()->Iterations(2);

// The floor for one stream: the same greedy loop as bare stage graphs
// (predictor of one row, joint over the remaining frames), no decoder.
void BM_DecodeSixtySecondsBare(benchmark::State& state) {
  Fixture f(false);
  const std::vector<float> input = frames_of(30, kFrames);
  auto slot_state = f.model->create_state();
  int64_t emitted = 0;
  for (auto _ : state) {
    f.model->reset_slots({0});
    int32_t last = kBlank, bank = 0, slot = 0, j = 0;
    int64_t g = 0;
    bool ready = false;
    std::vector<int32_t> out(static_cast<std::size_t>(kFrames));
    while (g < kFrames) {
      if (!ready) {
        const ggml_runtime::Session::Input predict[] = {
            {"rnnt.predict." + std::to_string(bank), GGML_TYPE_I32, &last, {1}},
            {"rnnt.slot_ids", GGML_TYPE_I32, &slot, {1}}};
        f.model->decoder_session().run(predict, {});
        ready = true;
      }
      const int64_t m = kFrames - g;
      const ggml_runtime::Session::Input joint[] = {
          {"rnnt.joint.enc", GGML_TYPE_F32, input.data() + g * kJoint, {kJoint, m}},
          {"rnnt.slot_ids", GGML_TYPE_I32, &slot, {1}}};
      ggml_runtime::Session::Output o;
      o.index = 0;
      o.host = out.data();
      o.host_size = static_cast<std::size_t>(m) * sizeof(int32_t);
      f.model->decoder_session().run(joint, {&o, 1});
      int64_t i = 0;
      while (i < m && out[static_cast<std::size_t>(i)] == kBlank) ++i;
      if (i == m) break;
      if (i > 0) j = 0;
      g += i;
      last = out[static_cast<std::size_t>(i)];
      bank ^= 1;
      ready = false;
      ++emitted;
      if (++j >= 10) {
        ++g;
        j = 0;
      }
    }
  }
  state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(emitted), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeSixtySecondsBare)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
