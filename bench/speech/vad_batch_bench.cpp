// The voice-activity model (the default network on random weights, one
// thread) serving 16 streams at once, 5 windows of 512 samples each:
// - BM_BatchedStreams: 16 threads, each holding a state slot, call infer
//   with their 5 windows together; the batcher runs them as one graph;
//   infer:0 is the same 16 threads released and awaited without the call:
//   the harness's own share;
// - BM_BareRun: one session run of the same network on the same frames
//   (batch 16, 5 windows) and slots;
// - BM_BareRunWoken: the same run on a thread of its own that sleeps between
//   rounds and is woken for each, as the batcher's worker is: what waking a
//   thread on a busy machine costs the run itself (cold caches, another core);
//   fresh:1 has the main thread write the frames before every round, as the
//   batch's frames come from its callers' threads.
// rtf_per_stream: the wall time of one round over the 0.16 s of audio each
// stream gave; user_ms, system_ms and switches: the process's user and
// kernel CPU time and context switches per round, which tell the batch's own
// work from the threads' wake-ups. The batched rounds split the process's
// CPU time by thread: infer_ms (the stream threads inside infer: copying,
// queueing, waiting and being woken), harness_ms (the stream threads and the
// main thread outside it: the barriers that release and await the 16 at
// every round) and worker_ms (the rest: the batcher's worker, which gathers
// the batch, runs it and wakes its callers); batched_ms = infer_ms +
// worker_ms is what the round costs without the harness.
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "asr/vad/silero_vad.h"
#include "asr/vad/testing/tiny_silero_vad.h"
#include "bench_usage.h"
#include "testing/gguf_writer.h"

namespace {

using namespace vocet_speech::asr;
namespace rt = ggml_runtime::testing;

constexpr int32_t kStreams = 16, kWindows = 5, kWindow = 512;
constexpr double kSecondsPerRound = kWindows * kWindow / 16000.0;

struct Setup {
  rt::TempDir dir;
  std::unique_ptr<ggml_runtime::BackendSet> backends;
  std::shared_ptr<SileroVadModel> model;
  std::vector<float> audio = rt::random_values(static_cast<std::size_t>(kStreams * kWindows * kWindow), 7, 0.3f);
  Setup() {
    const std::string path = (dir / "vad.gguf").string();
    rt::GgufWriter file;
    vocet_speech::asr::testing::TinyVad().add_to(file);
    file.write(path);
    ggml_runtime::BackendOptions options;
    options.n_threads = 1;
    backends = std::make_unique<ggml_runtime::BackendSet>(options);
    BatchingOptions batching;
    batching.enabled = 1;
    batching.max_batch = kStreams;
    batching.max_wait_us = 2000000;  // a batch leaves when all 16 are in
    batching.state_slots = kStreams;
    model = std::make_shared<SileroVadModel>(backends.get(), path, batching);
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_BatchedStreams(benchmark::State& state) {
  Setup& s = setup();
  std::barrier start(kStreams + 1), done(kStreams + 1);
  bool stop = false;
  std::atomic<int64_t> infer_ns{0}, outside_ns{0};
  std::vector<std::thread> streams;
  for (int32_t i = 0; i < kStreams; ++i) {
    streams.emplace_back([&, i] {
      VadStateLease lease = s.model->acquire_state();
      std::vector<float> probs;
      batch_size_hint = kStreams;
      int64_t inside = 0;
      const int64_t first = thread_cpu_ns();
      while (true) {
        start.arrive_and_wait();
        if (stop) break;
        if (state.range(0) == 1) {
          const int64_t before = thread_cpu_ns();
          s.model->infer(lease, s.audio.data() + static_cast<std::size_t>(i * kWindows * kWindow), kWindows, probs);
          inside += thread_cpu_ns() - before;
        }
        benchmark::DoNotOptimize(probs.data());
        done.arrive_and_wait();
      }
      infer_ns += inside;
      outside_ns += thread_cpu_ns() - first - inside;
    });
  }
  const Usage usage;
  const int64_t main_first = thread_cpu_ns();
  for (auto _ : state) {
    start.arrive_and_wait();
    done.arrive_and_wait();
  }
  const int64_t main_ns = thread_cpu_ns() - main_first;
  const double total_ms = usage.report(state);
  stop = true;
  start.arrive_and_wait();
  for (std::thread& t : streams) t.join();
  const auto rounds = static_cast<double>(state.iterations());
  const double infer_ms = static_cast<double>(infer_ns.load()) / 1e6 / rounds;
  const double harness_ms = static_cast<double>(outside_ns.load() + main_ns) / 1e6 / rounds;
  state.counters["infer_ms"] = infer_ms;
  state.counters["harness_ms"] = harness_ms;
  state.counters["worker_ms"] = total_ms - infer_ms - harness_ms;
  state.counters["batched_ms"] = total_ms - harness_ms;
  state.counters["cached_graphs"] = static_cast<double>(s.model->session().cached_graphs());
  state.counters["rtf_per_stream"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSecondsPerRound,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BareRun(benchmark::State& state) {
  Setup& s = setup();
  std::vector<int32_t> slots(kStreams);
  std::iota(slots.begin(), slots.end(), 0);
  const ggml_runtime::Session::Input inputs[2] = {
      {"input.frame", GGML_TYPE_F32, s.audio.data(), {kWindow, 1, kWindows * kStreams}},
      {"vad.slot_ids", GGML_TYPE_I32, slots.data(), {kStreams}}};
  std::vector<float> probs(kWindows * kStreams);
  const Usage usage;
  for (auto _ : state) {
    ggml_runtime::Session::Output out;
    out.index = 0;
    out.host = probs.data();
    out.host_size = probs.size() * sizeof(float);
    s.model->session().run(inputs, {&out, 1});
    benchmark::DoNotOptimize(probs.data());
  }
  usage.report(state);
  state.counters["rtf_per_stream"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSecondsPerRound,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BareRunWoken(benchmark::State& state) {
  Setup& s = setup();
  std::vector<int32_t> slots(kStreams);
  std::iota(slots.begin(), slots.end(), 0);
  std::vector<float> fresh(s.audio);
  const ggml_runtime::Session::Input inputs[2] = {
      {"input.frame", GGML_TYPE_F32, state.range(0) == 1 ? fresh.data() : s.audio.data(),
       {kWindow, 1, kWindows * kStreams}},
      {"vad.slot_ids", GGML_TYPE_I32, slots.data(), {kStreams}}};
  std::vector<float> probs(kWindows * kStreams);
  std::barrier start(2), done(2);
  bool stop = false;
  std::thread worker([&] {
    while (true) {
      start.arrive_and_wait();
      if (stop) break;
      ggml_runtime::Session::Output out;
      out.index = 0;
      out.host = probs.data();
      out.host_size = probs.size() * sizeof(float);
      s.model->session().run(inputs, {&out, 1});
      benchmark::DoNotOptimize(probs.data());
      done.arrive_and_wait();
    }
  });
  const Usage usage;
  for (auto _ : state) {
    if (state.range(0) == 1) std::copy(s.audio.begin(), s.audio.end(), fresh.begin());
    start.arrive_and_wait();
    done.arrive_and_wait();
  }
  usage.report(state);
  stop = true;
  start.arrive_and_wait();
  worker.join();
  state.counters["rtf_per_stream"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSecondsPerRound,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_BatchedStreams)->ArgName("infer")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_BareRun)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_BareRunWoken)->ArgName("fresh")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
