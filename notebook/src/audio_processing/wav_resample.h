// Conversion of an imported WAV file's samples to the engine's audio
// format: 16000 Hz, one channel, 16-bit little-endian.
//
// The sample data is streamed in blocks of 2048 frames; stereo frames are
// mixed to mono (the mean of both channels, truncated toward zero) before
// the resampler. The output length is fixed in advance at
// floor(frames x 16000 / rate) samples: the tail is flushed with zeros
// until it is reached, and nothing beyond it is produced.
#pragma once

#include <cstdint>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"

namespace zelvan::wav_resample {

inline constexpr std::uint32_t kEngineRate = 16000;
// Output frames must stay below this so that frames x 2 + 36 fits in 32 bits.
inline constexpr std::uint64_t kOutputFrameLimit = 2147483630;

// Reads `data_length` bytes of 16-bit samples at `data_offset` of
// `source_fd` (`channels` of 1 or 2 at `sample_rate`) and writes a complete
// engine-format WAV file at the current position of `destination_fd`, an
// empty file. Neither file is closed. Failures: CapturePriority when the
// gate yields (before every block and every resampler call), InvalidAudio
// for audio that gives no output sample or too many, or that the resampler
// refuses, Io when seeking, reading or writing fails. A failure leaves the
// destination partly written; the caller deletes it.
EngineResult<void> resample_to_engine_wav(int source_fd, std::uint64_t data_offset, std::uint64_t data_length,
                                          std::uint32_t sample_rate, std::uint16_t channels, int destination_fd,
                                          const CaptureGate& gate);

}  // namespace zelvan::wav_resample
