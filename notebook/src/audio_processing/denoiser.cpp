/*
 * Collects 16-bit samples into fixed 320-sample frames and runs each full frame through the
 * speexdsp preprocessor in place. After create has configured the preprocessor, process can be
 * called repeatedly and returns only samples from completed frames; finish pads and drains the
 * remainder. Counters shared between the calls tie output length to input length: the first 320
 * processed samples are discarded, and emitted never passes total.
 */
#include "audio_processing/denoiser.h"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>

namespace zelvan::denoiser {

struct Denoiser::State {
  SpeexPreprocessState* preprocessor = nullptr;
  std::array<spx_int16_t, kFrameSamples> frame{};
  // Samples waiting in frame; stays below kFrameSamples between calls because process runs a frame
  // as soon as it fills.
  std::size_t filled = 0;
  std::uint64_t skip = kFrameSamples;  // the first processed frame is dropped
  std::uint64_t emitted = 0;
  std::uint64_t total = 0;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Also runs when create fails, so preprocessor can still be null here.
  ~State() {
    if (preprocessor != nullptr) speex_preprocess_state_destroy(preprocessor);
    core::text::wipe(frame.data(), sizeof frame);
  }

  // Runs the preprocessor on the full frame and hands its samples out.
  void run_frame(core::text::SecureBytes& out) {
    speex_preprocess_run(preprocessor, frame.data());
    // Stopping at total trims the padding: for 50 samples fed, finish drops the padded first
    // frame, then emits 50 samples of the silence frame and discards its other 270.
    for (spx_int16_t sample : frame) {
      if (skip > 0) {
        --skip;
      } else if (emitted < total) {
        const auto bits = static_cast<std::uint16_t>(sample);
        out.push_back(static_cast<std::uint8_t>(bits));
        out.push_back(static_cast<std::uint8_t>(bits >> 8));
        ++emitted;
      }
    }
    filled = 0;
  }
};

Denoiser::Denoiser(std::unique_ptr<State> state) : state_(std::move(state)) {}
Denoiser::Denoiser(Denoiser&&) noexcept = default;
Denoiser& Denoiser::operator=(Denoiser&&) noexcept = default;
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
Denoiser::~Denoiser() = default;

EngineResult<Denoiser> Denoiser::create() {
  auto state = std::make_unique<State>();
  state->preprocessor = speex_preprocess_state_init(static_cast<int>(kFrameSamples), static_cast<int>(kSampleRate));
  if (state->preprocessor == nullptr) {
    return engine_failure(EngineError::InvalidAudio, "noise suppressor could not be created");
  }
  struct Setting {
    int request;
    spx_int32_t value;
  };
  const Setting settings[] = {
      {SPEEX_PREPROCESS_SET_DENOISE, 1},
      {SPEEX_PREPROCESS_SET_AGC, 0},
      {SPEEX_PREPROCESS_SET_DEREVERB, 0},
      {SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, -15},
  };
  for (const Setting& setting : settings) {
    // The control call takes a non-const pointer, so the const table entry is copied first.
    spx_int32_t value = setting.value;
    if (speex_preprocess_ctl(state->preprocessor, setting.request, &value) != 0) {
      return engine_failure(EngineError::InvalidAudio, "noise suppressor refused a setting");
    }
  }
  return Denoiser(std::move(state));
}

EngineResult<core::text::SecureBytes> Denoiser::process(std::span<const std::uint8_t> pcm) {
  if (!state_) return engine_failure(EngineError::InvalidAudio, "noise suppressor already finished");
  if (pcm.size() % 2 != 0) return engine_failure(EngineError::InvalidAudio, "odd number of audio bytes");
  State& s = *state_;
  s.total += pcm.size() / 2;
  core::text::SecureBytes out;
  // Up to 319 samples carried over from earlier calls can come out along with this slice, so one
  // extra frame of room is enough.
  out.reserve(pcm.size() + kFrameSamples * 2);
  for (std::size_t i = 0; i < pcm.size(); i += 2) {
    s.frame[s.filled++] = static_cast<spx_int16_t>(static_cast<std::uint16_t>(pcm[i] | (pcm[i + 1] << 8)));
    if (s.filled == kFrameSamples) s.run_frame(out);
  }
  return out;
}

core::text::SecureBytes Denoiser::finish() && {
  core::text::SecureBytes out;
  if (!state_) return out;
  State& s = *state_;
  out.reserve(2 * kFrameSamples * 2);
  if (s.filled > 0) {
    std::fill(s.frame.begin() + static_cast<std::ptrdiff_t>(s.filled), s.frame.end(), spx_int16_t{0});
    s.run_frame(out);
  }
  s.frame.fill(0);
  s.run_frame(out);
  // Destroys the preprocessor and wipes the frame; with state_ null, a later process fails and a
  // later finish returns nothing.
  state_.reset();
  return out;
}

}  // namespace zelvan::denoiser
