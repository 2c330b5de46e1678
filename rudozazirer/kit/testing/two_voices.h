// Two voices that tiny models tell apart, for the tests of the offline
// diarization and of the clustering path: a quiet and a loud tone; a
// segmentation model whose classes follow each frame's loudness (silence,
// the quiet voice as local speaker 0, the loud one as 1); and an embedding
// model that points the two voices in opposite directions.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "kit/speaker_embedding_extractor.h"
#include "testing/fixtures.h"

namespace rudozazirer::kit::testing {

constexpr int kWindow = 16000;  // 1 s
constexpr int kFrame = 160;     // 100 frames per window
constexpr float kQuiet = 0.05f, kLoud = 0.4f;

// The mean absolute sample of a tone of this amplitude.
inline float level(float amplitude) { return 2.0f * amplitude / std::numbers::pi_v<float>; }

// A 250 Hz tone on the 16-bit grid (k / 32768), so that a WAV file holds
// exactly the samples the models were measured on.
inline void tone(std::vector<float>& s, std::size_t from, std::size_t to, float amplitude) {
  for (std::size_t i = from; i < to; ++i) {
    const double x = amplitude * std::sin(2.0 * std::numbers::pi * 250.0 * static_cast<double>(i) / 16000.0);
    s[i] = static_cast<float>(std::round(x * 32768.0) / 32768.0);
  }
}

// Classes {}, {0}, {1}, {2}, {0,1}, {0,2}, {1,2}; `zeros_speak` makes
// digital silence local speaker 2.
inline std::string loudness_segmentation(bool zeros_speak = false) {
  const std::vector<float> centers = {zeros_speak ? 5.0f : 0.0f, level(kQuiet), level(kLoud),
                                      zeros_speak ? 0.0f : 5.0f, 5.0f, 5.0f, 5.0f};
  return rudozazirer::testing::segmentation_model(kWindow, kFrame, centers);
}

// The loudness embedding with its threshold halfway between the two
// voices' mean log-mel energies (measured through a probe model in `dir`).
inline std::string two_voice_embedding(const rudozazirer::testing::ScratchDir& dir) {
  const SpeakerEmbeddingExtractor probe({dir.write("probe.onnx", rudozazirer::testing::loudness_voice_model(0.0f, 1.0f))});
  const auto energy = [&](float amplitude) {
    std::vector<float> s(16000);
    tone(s, 0, s.size(), amplitude);
    auto stream = probe.create_stream();
    stream->accept_waveform(16000, s.data(), s.size());
    stream->input_finished();
    const std::vector<float> e = probe.compute(*stream);
    return e[0] / e[1];
  };
  return rudozazirer::testing::loudness_voice_model((energy(kQuiet) + energy(kLoud)) / 2);
}

// Three seconds of the quiet voice, then three of the loud one.
inline std::vector<float> two_voices() {
  std::vector<float> s(96000);
  tone(s, 0, 48000, kQuiet);
  tone(s, 48000, 96000, kLoud);
  return s;
}

}  // namespace rudozazirer::kit::testing
