// Voice fingerprints: 192 L2-normalised values from the speaker-embedding
// extractor, for 0.1 s to 8 s of 16 kHz mono speech.
#pragma once

#include <cstdint>

#include "quadrel_rudozazirer.h"

namespace rudozazirer::voice {

constexpr int kEmbeddingSize = 192;
constexpr std::uint32_t kMinSamples = 1600;    // 0.1 s
constexpr std::uint32_t kMaxSamples = 128000;  // 8 s

// Each answers as the export of the same name; none throws.
quadrel_voice_embedding* create(const char* model_path, std::uint32_t threads) noexcept;
std::int32_t compute(quadrel_voice_embedding* handle, const float* samples, std::int32_t count, float* out) noexcept;
void destroy(quadrel_voice_embedding* handle) noexcept;

}  // namespace rudozazirer::voice
