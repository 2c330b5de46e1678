// The voice-activity model (the default network on random weights, one
// thread) serving 16 streams at once, 5 windows of 512 samples each:
// - BM_BatchedStreams: 16 threads, each holding a state slot, call infer
//   with their 5 windows together; the batcher runs them as one graph;
//   infer:0 is the same 16 threads released and awaited without the call:
//   the harness's own share;
// - BM_BareRun: one session run of the same network on the same frames
//   (batch 16, 5 windows) and slots.
// rtf_per_stream: the wall time of one round over the 0.16 s of audio each
// stream gave; user_ms, system_ms and switches: the process's user and
// kernel CPU time and context switches per round, which tell the batch's own
// work from the threads' wake-ups.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <barrier>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "asr/vad/silero_vad.h"
#include "asr/vad/testing/tiny_silero_vad.h"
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

// The process's CPU use per round of a benchmark.
class Usage {
 public:
  Usage() { getrusage(RUSAGE_SELF, &start_); }
  void report(benchmark::State& state) const {
    rusage end{};
    getrusage(RUSAGE_SELF, &end);
    const auto ms = [](const timeval& a, const timeval& b) {
      return static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 + static_cast<double>(b.tv_usec - a.tv_usec) / 1e3;
    };
    const auto rounds = static_cast<double>(state.iterations());
    state.counters["user_ms"] = ms(start_.ru_utime, end.ru_utime) / rounds;
    state.counters["system_ms"] = ms(start_.ru_stime, end.ru_stime) / rounds;
    state.counters["switches"] =
        static_cast<double>(end.ru_nvcsw + end.ru_nivcsw - start_.ru_nvcsw - start_.ru_nivcsw) / rounds;
  }

 private:
  rusage start_{};
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_BatchedStreams(benchmark::State& state) {
  Setup& s = setup();
  std::barrier start(kStreams + 1), done(kStreams + 1);
  bool stop = false;
  std::vector<std::thread> streams;
  for (int32_t i = 0; i < kStreams; ++i) {
    streams.emplace_back([&, i] {
      VadStateLease lease = s.model->acquire_state();
      std::vector<float> probs;
      batch_size_hint = kStreams;
      while (true) {
        start.arrive_and_wait();
        if (stop) break;
        if (state.range(0) == 1) {
          s.model->infer(lease, s.audio.data() + static_cast<std::size_t>(i * kWindows * kWindow), kWindows, probs);
        }
        benchmark::DoNotOptimize(probs.data());
        done.arrive_and_wait();
      }
    });
  }
  const Usage usage;
  for (auto _ : state) {
    start.arrive_and_wait();
    done.arrive_and_wait();
  }
  usage.report(state);
  stop = true;
  start.arrive_and_wait();
  for (std::thread& t : streams) t.join();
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

BENCHMARK(BM_BatchedStreams)->ArgName("infer")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_BareRun)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
