// Noise suppression of 16000 Hz mono 16-bit audio with the speexdsp
// preprocessor (320-sample frames, denoise on, gain control and
// dereverberation off, suppression of -15 dB).
//
// Audio is fed in any slices over several calls. The first processed frame
// is dropped and `finish` runs one frame of silence through, so that the
// output is exactly as long as the input. Every buffer that held audio is
// overwritten with zeros before it is released.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/engine_error.h"
#include "text/secure.h"

namespace zelvan::denoiser {

// The algorithm named on tracks this produces.
inline constexpr std::string_view kAlgorithm = "speexdsp/1.2.1/noise-suppression/-15dB";
inline constexpr std::size_t kFrameSamples = 320;
inline constexpr std::uint32_t kSampleRate = 16000;

class Denoiser {
 public:
  // InvalidAudio when the preprocessor cannot be made or refuses a setting.
  static EngineResult<Denoiser> create();

  Denoiser(Denoiser&&) noexcept;
  Denoiser& operator=(Denoiser&&) noexcept;
  Denoiser(const Denoiser&) = delete;
  Denoiser& operator=(const Denoiser&) = delete;
  ~Denoiser();

  // Little-endian samples in, the suppressed samples that are ready out
  // (possibly none). An odd byte count is InvalidAudio and changes nothing.
  EngineResult<core::text::SecureBytes> process(std::span<const std::uint8_t> pcm);
  // The rest of the output; releases the preprocessor. The denoiser is
  // spent afterwards.
  core::text::SecureBytes finish() &&;

 private:
  struct State;
  explicit Denoiser(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zelvan::denoiser
