/*
 * Builds the 44-byte header field by field, writing integers low byte first by shifts so that the
 * result does not depend on the host's byte order.
 */
#include "audio_processing/wav_header.h"

#include <cstring>

namespace zelvan::wav {
namespace {

void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put_u16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint32_t data_length, std::uint32_t sample_rate,
                                                     std::uint16_t channels) {
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  std::memcpy(&h[0], "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 header bytes plus the samples.
  put_u32(&h[4], data_length + 36);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put_u32(&h[16], 16);
  put_u16(&h[20], 1);
  put_u16(&h[22], channels);
  put_u32(&h[24], sample_rate);
  // Bytes per second: 16000 Hz mono gives 32000.
  put_u32(&h[28], sample_rate * channels * 2u);
  put_u16(&h[32], static_cast<std::uint16_t>(channels * 2u));
  put_u16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  put_u32(&h[40], data_length);
  return h;
}

}  // namespace zelvan::wav
