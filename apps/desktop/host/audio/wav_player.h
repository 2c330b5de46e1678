// The host's audio playback: a player of the WAV files the engine renders
// (16 kHz, mono, signed 16-bit PCM) that pushes the samples to the sound
// server's default output (audio/pulse_output.h). Any other format is
// refused.
#pragma once

#include <memory>

#include "channel/src/clock.h"
#include "channel/src/plugins.h"

namespace host::audio {

class WavPlayback final : public channel::AudioPlayback {
 public:
  // `clock` times the feeding of the output and the position reports; it
  // must outlive the players.
  explicit WavPlayback(channel::Clock& clock) : clock_(clock) {}
  std::unique_ptr<channel::AudioPlayer> createPlayer() override;

 private:
  channel::Clock& clock_;
};

// Where the samples of a WAV file lie, once its header has been checked.
struct WavData {
  std::int64_t offset = 0;  // of the first sample
  std::int64_t bytes = 0;   // of whole samples
};
// Reads the header of the file at `path`: a PCM WAV file of 16 kHz mono
// 16-bit audio, else a PluginFailure ("source_unavailable" or
// "unsupported_format").
WavData readWavHeader(const std::string& path);

}  // namespace host::audio
