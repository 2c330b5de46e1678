#include "voice_embedding/voice_embedding.h"

#include <cmath>
#include <memory>
#include <vector>

#include "kit/speaker_embedding_extractor.h"

struct quadrel_voice_embedding {
  std::unique_ptr<rudozazirer::kit::SpeakerEmbeddingExtractor> extractor;
};

namespace rudozazirer::voice {

quadrel_voice_embedding* create(const char* model_path, std::uint32_t threads) noexcept {
  if (model_path == nullptr || *model_path == '\0' || threads < 1 || threads > 2) return nullptr;
  try {
    kit::SpeakerEmbeddingConfig config;
    config.model = model_path;
    config.num_threads = static_cast<int>(threads);
    auto handle = std::make_unique<quadrel_voice_embedding>();
    handle->extractor = std::make_unique<kit::SpeakerEmbeddingExtractor>(config);
    if (handle->extractor->dim() != kEmbeddingSize) return nullptr;
    return handle.release();
  } catch (...) {
    return nullptr;
  }
}

std::int32_t compute(quadrel_voice_embedding* handle, const float* samples, std::int32_t count, float* out) noexcept {
  const auto n = static_cast<std::uint32_t>(count);
  if (handle == nullptr || samples == nullptr || out == nullptr || n < kMinSamples || n > kMaxSamples) return 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!std::isfinite(samples[i])) return 0;
  }
  try {
    const kit::SpeakerEmbeddingExtractor& extractor = *handle->extractor;
    std::unique_ptr<kit::SpeakerEmbeddingStream> stream = extractor.create_stream();
    stream->accept_waveform(16000, samples, n);
    stream->input_finished();
    if (!extractor.is_ready(*stream)) return 0;
    const std::vector<float> values = extractor.compute(*stream);
    if (values.size() != kEmbeddingSize) return 0;
    double sum = 0.0;
    for (float v : values) {
      if (!std::isfinite(v)) return 0;
      sum += static_cast<double>(v) * v;
    }
    if (!(sum >= 1e-12)) return 0;
    const double norm = std::sqrt(sum);
    for (int i = 0; i < kEmbeddingSize; ++i) out[i] = static_cast<float>(values[static_cast<std::size_t>(i)] / norm);
    return kEmbeddingSize;
  } catch (...) {
    return 0;
  }
}

void destroy(quadrel_voice_embedding* handle) noexcept { delete handle; }

}  // namespace rudozazirer::voice
