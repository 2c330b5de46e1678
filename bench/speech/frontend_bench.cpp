// The speech front end against its core work: the log-mel CPU path over 60 s
// of audio against the FFT, power, mel product and logarithm of the same
// frames alone; the streaming resampler 44.1 -> 16 kHz against the 32-tap
// dot products of the same output alone; the micro-batcher's hint-1 path
// against calling its callback directly (about 20 us of work), and the
// queued path's round trip at max_wait_us 0.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "asr/batching.h"
#include "asr/features/fe.h"
#include "asr/resampler.h"
#include "dsp/fft.h"

namespace {

using namespace vocet_speech::asr;

std::vector<float> noise(std::size_t n) {
  std::mt19937 rng(42);
  std::normal_distribution<float> d(0.0f, 0.2f);
  std::vector<float> x(n);
  for (auto& v : x) v = d(rng);
  return x;
}

constexpr std::size_t kSeconds = 60;

void BM_LogMelCpu60s(benchmark::State& state) {
  const MelSpectrogramExtractor fe({}, nullptr, {});
  const auto x = noise(kSeconds * 16000);
  std::vector<float> features;
  int32_t frames = 0;
  for (auto _ : state) {
    fe.compute(x.data(), x.size(), features, frames, true, true);
    benchmark::DoNotOptimize(features.data());
  }
  state.counters["frames"] = frames;
}
BENCHMARK(BM_LogMelCpu60s)->Unit(benchmark::kMillisecond);

// The same frames, already windowed: FFT, power, the mel product over each
// row's non-zero bins, logarithm.
void BM_LogMelCoreOnly60s(benchmark::State& state) {
  const MelSpectrogramExtractor fe({}, nullptr, {});
  const std::size_t n = 512;
  const std::size_t bins = 257;
  const std::size_t frames = kSeconds * 16000 / 160 + 1;
  const auto windowed = noise(frames * n);
  std::vector<std::pair<int, int>> ranges;
  for (int m = 0; m < 80; ++m) {
    const float* row = &fe.mel_basis()[static_cast<std::size_t>(m) * bins];
    int first = 0;
    int last = static_cast<int>(bins);
    while (first < last && row[first] == 0.0f) ++first;
    while (last > first && row[last - 1] == 0.0f) --last;
    ranges.push_back({first, last});
  }
  std::vector<float> re(n);
  std::vector<float> im(n);
  std::vector<float> power(bins);
  std::vector<float> out(frames * 80);
  for (auto _ : state) {
    for (std::size_t t = 0; t < frames; ++t) {
      std::memcpy(re.data(), &windowed[t * n], n * sizeof(float));
      std::fill(im.begin(), im.end(), 0.0f);
      zelvan::dsp::fft_in_place(re.data(), im.data(), n);
      for (std::size_t k = 0; k < bins; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
      for (std::size_t m = 0; m < 80; ++m) {
        const float* w = &fe.mel_basis()[m * bins];
        float sum = 0.0f;
        for (int k = ranges[m].first; k < ranges[m].second; ++k) sum += w[k] * power[static_cast<std::size_t>(k)];
        out[t * 80 + m] = std::log(sum + 5.9604645e-08f);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LogMelCoreOnly60s)->Unit(benchmark::kMillisecond);

// 60 s at 44.1 kHz in 100 ms blocks.
void BM_Resample44k1To16k(benchmark::State& state) {
  const auto x = noise(kSeconds * 44100);
  std::vector<float> out;
  out.reserve(kSeconds * 16000 + 16);
  for (auto _ : state) {
    out.clear();
    Resampler r(44100, 16000);
    for (std::size_t at = 0; at < x.size(); at += 4410) r.append(x.data() + at, 4410, &out);
    r.finish(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["outputs"] = static_cast<double>(out.size());
}
BENCHMARK(BM_Resample44k1To16k)->Unit(benchmark::kMillisecond);

// The same output samples as 32-tap dot products in double over 160 phases.
void BM_ResampleDotProductsOnly(benchmark::State& state) {
  const auto x = noise(kSeconds * 44100 + 64);
  std::vector<float> taps(160 * 32);
  for (auto& t : taps) t = 1.0f / 32.0f;
  const std::size_t outputs = kSeconds * 16000;
  std::vector<float> out(outputs);
  for (auto _ : state) {
    uint64_t position = 15;
    uint64_t fraction = 0;
    for (std::size_t n = 0; n < outputs; ++n) {
      const float* w = &taps[(fraction / 100) * 32];
      const float* s = &x[position - 15];
      double y = 0.0;
      for (int j = 0; j < 32; ++j) y += static_cast<double>(s[j]) * static_cast<double>(w[j]);
      out[n] = static_cast<float>(y);
      const uint64_t advanced = fraction + 44100;
      position += advanced / 16000;
      fraction = advanced % 16000;
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ResampleDotProductsOnly)->Unit(benchmark::kMillisecond);

// About 20 us of arithmetic.
float work(int request) {
  float acc = static_cast<float>(request);
  for (int i = 0; i < 4000; ++i) acc = acc * 0.999f + 0.5f;
  return acc;
}

std::vector<float> run_batch(const int&, std::vector<int>&& requests) {
  std::vector<float> results;
  for (int r : requests) results.push_back(work(r));
  return results;
}

void BM_CallbackDirect(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    std::vector<int> one{i++};
    benchmark::DoNotOptimize(run_batch(0, std::move(one)));
  }
}
BENCHMARK(BM_CallbackDirect);

BatchingOptions queued(int32_t max_wait_us) {
  BatchingOptions o;
  o.enabled = 1;
  o.max_batch = 8;
  o.max_wait_us = max_wait_us;
  return o;
}

void BM_BatcherHint1(benchmark::State& state) {
  MicroBatcher<int, int, float> batcher(queued(5000), run_batch);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(batcher.submit(0, i++, 1));
}
BENCHMARK(BM_BatcherHint1);

// One caller alone on the queued path: the hop to the worker and back.
void BM_BatcherQueuedWait0(benchmark::State& state) {
  MicroBatcher<int, int, float> batcher(queued(0), [](const int&, std::vector<int>&& requests) {
    return std::vector<float>(requests.size(), 1.0f);
  });
  for (auto _ : state) benchmark::DoNotOptimize(batcher.submit(0, 1, 0));
}
BENCHMARK(BM_BatcherQueuedWait0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
