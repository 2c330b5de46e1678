/*
 * Takes tiny speech models from the speech library's test builders, fits the recogniser's position
 * table to a longer input, and writes each model to its own file.
 */
#include "tiny_speech_models.h"

#include "asr/model/testing/tiny_ctc_model.h"
#include "asr/vad/testing/tiny_silero_vad.h"
#include "testing/gguf_writer.h"

namespace zelvan::testing {

void writeLoudnessRecogniser(const std::string& path) {
  constexpr int kPositions = 512;
  auto model = vocet_speech::asr::testing::TinyCtcModel::hears_loudness();
  model.encoder.pos_emb_max_len = model.weights.config.pos_emb_max_len = kPositions;
  // The table has 2 * 512 - 1 = 1023 rows of d_model values, so it must be refilled whenever
  // kPositions changes.
  model.weights.pe = ggml_runtime::testing::random_values(
      static_cast<std::size_t>(model.encoder.d_model) * (2 * kPositions - 1), 5);
  // Otherwise each layer would keep the table of the former length.
  for (auto& layer : model.weights.layers) layer.attention.pe = model.weights.pe;
  ggml_runtime::testing::GgufWriter file;
  model.add_to(file);
  file.write(path);
}

void writeEverywhereVad(const std::string& path) {
  ggml_runtime::testing::GgufWriter file;
  vocet_speech::asr::testing::TinyVad(0.0f, 10.0f).add_to(file);
  file.write(path);
}

}  // namespace zelvan::testing
