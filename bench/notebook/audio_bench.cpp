// Audio processing over an hour of sound: noise suppression of 16 kHz mono
// (reported as a real-time factor on one core) and the conversion of a
// 44.1 kHz stereo WAV body to 16 kHz mono (reported in MB/s of input).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "audio_processing/denoiser.h"
#include "audio_processing/wav_resample.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kHourSeconds = 3600;

// Speech-like test signal: a few drifting tones over steady hiss, `channels`
// interleaved, ten seconds long (repeated to fill an hour).
Bytes test_signal(std::uint32_t rate, std::uint16_t channels) {
  Bytes out;
  const std::uint64_t frames = std::uint64_t{rate} * 10;
  out.reserve(frames * channels * 2);
  std::uint32_t noise = 2463534242u;
  for (std::uint64_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    const double voice = 3000 * std::sin(2 * std::numbers::pi * (180 + 40 * std::sin(t)) * t) * (std::sin(t * 3) > 0 ? 1 : 0.1);
    for (std::uint16_t c = 0; c < channels; ++c) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      const double hiss = double(static_cast<std::int32_t>(noise % 1201) - 600);
      const auto sample = static_cast<std::int16_t>(voice + hiss);
      out.push_back(static_cast<std::uint8_t>(sample));
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8));
    }
  }
  return out;
}

// One hour through one denoiser, fed as the noise-reduction job feeds it:
// 16000 bytes (half a second) a step.
void BM_DenoiseOneHour(benchmark::State& state) {
  const Bytes signal = test_signal(16000, 1);
  constexpr std::size_t kStep = 16000;
  const std::uint64_t total = kHourSeconds * 16000 * 2;
  for (auto _ : state) {
    auto denoiser = zelvan::denoiser::Denoiser::create();
    if (!denoiser) {
      state.SkipWithError("no denoiser");
      return;
    }
    std::uint64_t fed = 0;
    std::uint64_t out = 0;
    while (fed < total) {
      const std::size_t at = static_cast<std::size_t>(fed % signal.size());
      auto part = denoiser->process(std::span(signal).subspan(at, kStep));
      out += part->size();
      fed += kStep;
    }
    out += std::move(*denoiser).finish().size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["x_real_time"] =
      benchmark::Counter(double(kHourSeconds) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(total * state.iterations()));
}
BENCHMARK(BM_DenoiseOneHour)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// One hour of 44.1 kHz stereo samples in a file, converted into an engine
// WAV file beside it.
void BM_ResampleOneHour44k1Stereo(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("zelvan-audio-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path source = dir / "source.raw";
  const fs::path target = dir / "target.wav";
  const Bytes signal = test_signal(44100, 2);
  const std::uint64_t data_length = kHourSeconds * 44100 * 4;
  {
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (std::uint64_t written = 0; written < data_length; written += signal.size()) {
      if (::write(fd, signal.data(), signal.size()) != static_cast<ssize_t>(signal.size())) {
        state.SkipWithError("could not write the source");
        ::close(fd);
        fs::remove_all(dir);
        return;
      }
    }
    ::close(fd);
  }
  for (auto _ : state) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto gate = zelvan::CaptureGate::begin(true);
    auto done = zelvan::wav_resample::resample_to_engine_wav(in, 0, data_length, 44100, 2, out, *gate);
    ::close(in);
    ::close(out);
    if (!done) {
      state.SkipWithError("conversion failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(data_length * state.iterations()));
  state.counters["x_real_time"] =
      benchmark::Counter(double(kHourSeconds) * double(state.iterations()), benchmark::Counter::kIsRate);
  fs::remove_all(dir);
}
BENCHMARK(BM_ResampleOneHour44k1Stereo)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
