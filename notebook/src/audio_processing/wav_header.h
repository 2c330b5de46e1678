// The header every WAV file the engine writes begins with: RIFF, one
// 16-byte PCM "fmt " chunk and the "data" chunk header, 44 bytes in all.
#pragma once

#include <array>
#include <cstdint>

namespace zelvan::wav {

inline constexpr std::size_t kWavHeaderBytes = 44;

// Header for `data_length` bytes of 16-bit samples. No checks: the caller
// keeps data_length + 36 within 32 bits.
std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint32_t data_length, std::uint32_t sample_rate,
                                                     std::uint16_t channels);

}  // namespace zelvan::wav
