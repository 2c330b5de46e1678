/*
 * Converts 16-bit mono or stereo samples from one descriptor into a mono WAV at kEngineRate on
 * another. The output length is computed from the input length first, so the header can be written
 * before the samples and the loop then produces exactly that many. Each block is read, mixed to
 * mono, resampled and written; once the input is used up, zeros push the remaining samples out of
 * the resampler. The capture gate is checked at the start and before each block and resampler
 * call, and its failure ends the conversion.
 */
#include "audio_processing/wav_resample.h"

#include <speex/speex_resampler.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "audio_processing/wav_header.h"
#include "platform/file_io.h"
#include "text/secure.h"

namespace zelvan::wav_resample {
namespace {

constexpr std::size_t kBlockFrames = 2048;
// Room for one resampler call, not for everything a block may yield; the inner loop calls again
// until the block is consumed.
constexpr std::size_t kOutputSamples = 4096;
constexpr int kQuality = 5;

core::Unexpected<EngineError> io_failure(const char* what) {
  return engine_failure(EngineError::Io, std::string(what) + ": " + std::strerror(errno));
}

// The resampler and the block buffers; the buffers hold plaintext audio and
// are overwritten with zeros when the conversion ends, however it ends.
struct Work {
  SpeexResamplerState* resampler = nullptr;
  // Sized for the widest case, two channels of two bytes: 8192 bytes.
  std::array<std::uint8_t, kBlockFrames * 2 * 2> input{};
  std::array<spx_int16_t, kBlockFrames> mono{};
  std::array<spx_int16_t, kOutputSamples> produced{};
  std::array<std::uint8_t, kOutputSamples * 2> output{};

  Work() = default;
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  ~Work() {
    if (resampler != nullptr) speex_resampler_destroy(resampler);
    core::text::wipe(input.data(), sizeof input);
    core::text::wipe(mono.data(), sizeof mono);
    core::text::wipe(produced.data(), sizeof produced);
    core::text::wipe(output.data(), sizeof output);
  }
};

}  // namespace

// Moves source_fd's position and writes at destination_fd's current one. An error partway leaves
// what was already written in place, under a header that states the full length.
EngineResult<void> resample_to_engine_wav(int source_fd, std::uint64_t data_offset, std::uint64_t data_length,
                                          std::uint32_t sample_rate, std::uint16_t channels, int destination_fd,
                                          const CaptureGate& gate) {
  ZV_TRY(gate.check());

  // The WAV reader only describes rates of 8000 Hz and more and one or two
  // channels; anything else would divide by zero or misread the frames.
  if (sample_rate == 0 || (channels != 1 && channels != 2)) {
    return engine_failure(EngineError::InvalidAudio, "unsupported rate or channel count");
  }
  // Rounds down, so a trailing partial frame is ignored: 7 stereo bytes give 1 frame.
  const std::uint64_t input_frames = data_length / (channels * 2u);
  // Past this many frames the output count is far beyond its limit anyway.
  if (input_frames > std::numeric_limits<std::uint64_t>::max() / kEngineRate) {
    return engine_failure(EngineError::InvalidAudio, "too many frames");
  }
  // The check above keeps this product within 64 bits. Division rounds down, so the output is
  // never longer than the input's duration.
  const std::uint64_t output_frames = input_frames * kEngineRate / sample_rate;
  // The first condition means that not even one output frame would result, which also refuses
  // empty input.
  if (input_frames * kEngineRate < sample_rate || output_frames >= kOutputFrameLimit) {
    return engine_failure(EngineError::InvalidAudio, "output length out of range");
  }

  Work work;
  int error = RESAMPLER_ERR_SUCCESS;
  // One channel, because the loop mixes to mono before resampling.
  work.resampler = speex_resampler_init(1, sample_rate, kEngineRate, kQuality, &error);
  if (work.resampler == nullptr || error != RESAMPLER_ERR_SUCCESS) {
    return engine_failure(EngineError::InvalidAudio, "resampler refused the rate");
  }
  // Drops the filter's leading delay so that the output starts with the first real sample. The
  // same delay then has to be made up at the end with extra input.
  if (speex_resampler_skip_zeros(work.resampler) != RESAMPLER_ERR_SUCCESS) {
    return engine_failure(EngineError::InvalidAudio, "resampler refused to skip zeros");
  }
  const int latency = speex_resampler_get_input_latency(work.resampler);
  if (latency < 0) return engine_failure(EngineError::InvalidAudio, "negative resampler latency");
  // Zeros available for draining the filter: its latency plus one spare block. The finite budget
  // also keeps the outer loop from feeding silence forever.
  std::uint64_t flush_left = static_cast<std::uint64_t>(latency) + kBlockFrames;

  if (data_offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::lseek(source_fd, static_cast<off_t>(data_offset), SEEK_SET) < 0) {
    return io_failure("seek to the samples");
  }
  const auto header = wav::wav_header(static_cast<std::uint32_t>(output_frames * 2), kEngineRate, 1);
  if (!core::platform::write_all(destination_fd, header)) return io_failure("write the header");

  std::uint64_t written = 0;
  std::uint64_t frames_left = input_frames;
  // Ends on the output count, not on the end of input, so that the data matches the length in the
  // header.
  while (written < output_frames) {
    ZV_TRY(gate.check());
    std::size_t n = 0;
    if (frames_left > 0) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(frames_left, kBlockFrames));
      if (!core::platform::read_exact(source_fd, std::span<std::uint8_t>(work.input.data(), n * channels * 2))) {
        return io_failure("read the samples");
      }
      for (std::size_t frame = 0; frame < n; ++frame) {
        int sum = 0;
        for (std::size_t c = 0; c < channels; ++c) {
          const std::uint8_t* at = &work.input[(frame * channels + c) * 2];
          sum += static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
        }
        // The int sum cannot overflow, and the average fits 16 bits again. Division truncates
        // toward zero: 3 and -4 give 0.
        work.mono[frame] = static_cast<spx_int16_t>(sum / static_cast<int>(channels));
      }
      frames_left -= n;
    } else {
      if (flush_left == 0) return engine_failure(EngineError::InvalidAudio, "flush ran out before the end");
      n = static_cast<std::size_t>(std::min<std::uint64_t>(flush_left, kBlockFrames));
      std::fill_n(work.mono.begin(), n, spx_int16_t{0});
      flush_left -= n;
    }

    std::size_t consumed = 0;
    while (consumed < n && written < output_frames) {
      ZV_TRY(gate.check());
      // Both lengths go in as limits and come back as the amounts actually consumed and produced,
      // so they are set anew for each call.
      spx_uint32_t in_len = static_cast<spx_uint32_t>(n - consumed);
      // Capping at the samples still owed keeps written from passing output_frames; when 10 are
      // left, at most 10 are requested.
      spx_uint32_t out_len =
          static_cast<spx_uint32_t>(std::min<std::uint64_t>(kOutputSamples, output_frames - written));
      const int status = speex_resampler_process_int(work.resampler, 0, work.mono.data() + consumed, &in_len,
                                                     work.produced.data(), &out_len);
      if (status != RESAMPLER_ERR_SUCCESS) return engine_failure(EngineError::InvalidAudio, "resampler failed");
      // Without progress on either side, neither counter would move and this loop would never end.
      if (in_len == 0 && out_len == 0) return engine_failure(EngineError::InvalidAudio, "resampler stalled");
      for (spx_uint32_t i = 0; i < out_len; ++i) {
        const auto sample = static_cast<std::uint16_t>(work.produced[i]);
        work.output[2 * i] = static_cast<std::uint8_t>(sample);
        work.output[2 * i + 1] = static_cast<std::uint8_t>(sample >> 8);
      }
      if (!core::platform::write_all(destination_fd, std::span<const std::uint8_t>(work.output.data(), std::size_t{out_len} * 2))) {
        return io_failure("write the samples");
      }
      written += out_len;
      // A call may take only part of the block when the output buffer fills; the next one resumes
      // at mono.data() + consumed.
      consumed += in_len;
    }
  }
  return {};
}

}  // namespace zelvan::wav_resample
