// The header of a WAV file: where its 16-bit PCM samples are and how they
// are laid out. Used by the WAV import before any sample is read.
#pragma once

#include <cstdint>
#include <istream>

#include "base/engine_error.h"

namespace zelvan::wav {

struct RiffHeader {
  std::uint64_t data_offset = 0;  // byte offset of the first sample in the file
  std::uint64_t data_size = 0;    // bytes of sample data, whole frames
  std::uint32_t sample_rate = 0;  // 8000 to 192000 Hz
  std::uint16_t channels = 0;     // 1 or 2
  bool operator==(const RiffHeader&) const = default;
};

// Reads the RIFF/WAVE chunks of `file`, positioned at its start, up to the
// point where both the "fmt " and the "data" chunk have been seen, in either
// order; later chunks are not read. Anything but 16-bit integer PCM of 1 or
// 2 channels at 8000 to 192000 Hz, and any chunk that does not fit inside
// the RIFF size or the file, is invalid_audio; a failing read or seek is
// storage_failure.
EngineResult<RiffHeader> read_riff_header(std::istream& file);

}  // namespace zelvan::wav
