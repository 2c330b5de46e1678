// The small CTC speech model of the speech benchmarks (176 wide, 4 layers,
// subsampling 8, 80 features, 256 classes and the blank; half-precision
// weights), written once per process.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "asr/encoder/testing/encoder_reference.h"
#include "testing/gguf_writer.h"

namespace bench {

// Writes a small CTC model to a GGUF file in a temporary folder on the first call and hands back
// the same path on later ones. One config drives both the encoder keys and the weights, so the
// shapes and metadata agree. This constant also sizes the vocabulary and the output layer.
inline constexpr int32_t kSpeechClasses = 256;

inline const std::string& small_ctc_model_file() {
  namespace rt = ggml_runtime::testing;
  static rt::TempDir dir;
  static std::string path;
  if (path.empty()) {
    path = (dir / "ctc.gguf").string();
    vocet_speech::asr::FastConformerConfig c;
    c.d_model = 176;
    c.n_layers = 4;
    c.n_heads = 4;
    c.d_ff = 704;
    c.subsampling_factor = 8;
    c.subsampling_conv_channels = 176;
    c.feat_in = 80;
    rt::GgufWriter file;
    file.set_string("general.architecture", "asr");
    vocet_speech::asr::testing::add_encoder_keys(file, c, "asr");
    file.set_u32("asr.ctc.num_classes", kSpeechClasses);
    // Classes take ids 0 to 255, so the blank is 256, the last of the output layer's 257 rows.
    file.set_u32("asr.ctc.blank_id", kSpeechClasses);
    std::vector<std::string> pieces;
    for (int32_t i = 0; i < kSpeechClasses; ++i) {
      std::string piece = "\xE2\x96\x81w";
      piece += std::to_string(i);
      pieces.push_back(std::move(piece));
    }
    file.set_string_array("asr.tokenizer.vocab", pieces);
    vocet_speech::asr::testing::EncoderWeights(c, GGML_TYPE_F16).add_to(file);
    // Holds 176 * 257 = 45232 values; the count must match the shape.
    file.add_tensor("decoder.decoder_layers.0.weight", GGML_TYPE_F16, {1, c.d_model, kSpeechClasses + 1},
                    rt::random_values(static_cast<std::size_t>(c.d_model) * (kSpeechClasses + 1), 3, 0.05f));
    file.add_tensor("decoder.decoder_layers.0.bias", GGML_TYPE_F32, {kSpeechClasses + 1},
                    rt::random_values(kSpeechClasses + 1, 4, 0.05f));
    file.write(path);
  }
  return path;
}

}  // namespace bench
