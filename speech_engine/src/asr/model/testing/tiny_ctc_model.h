// A tiny CTC speech-model file on random weights and its direct evaluation:
// the reference encoder, then the head's log-softmax per frame.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "asr/encoder/testing/encoder_reference.h"
#include "testing/gguf_writer.h"

namespace vocet_speech::asr::testing {

struct TinyCtcModel {
  FastConformerConfig encoder = tiny_encoder_config();
  // Classes without the blank; the blank is the last of V = classes + 1.
  int32_t classes = 6;
  EncoderWeights weights{encoder, GGML_TYPE_F32};
  Floats head_w = random_values(static_cast<std::size_t>(8 * 7), 31, 0.6f);
  Floats head_b = random_values(7, 32, 0.2f);
  std::vector<std::string> vocabulary = {"\xE2\x96\x81" "a", "b", "\xE2\x96\x81" "c", "d", "\xE2\x96\x81" ".", "e"};

  int32_t width() const { return classes + 1; }

  // Keys under `prefix`, with "general.architecture" = arch unless arch is null.
  void add_to(GgufWriter& file, const char* arch = "asr", const std::string& prefix = "asr") const {
    if (arch != nullptr) file.set_string("general.architecture", arch);
    add_encoder_keys(file, encoder, prefix);
    const std::string head = prefix + (prefix == "asr" ? ".ctc." : ".decoder.");
    file.set_u32(head + "num_classes", static_cast<uint32_t>(classes));
    file.set_u32(head + "blank_id", static_cast<uint32_t>(classes));
    file.set_string_array(prefix + ".tokenizer.vocab", vocabulary);
    weights.add_to(file);
    file.add_tensor("decoder.decoder_layers.0.weight", GGML_TYPE_F32, {1, encoder.d_model, width()}, head_w);
    file.add_tensor("decoder.decoder_layers.0.bias", GGML_TYPE_F32, {width()}, head_b);
  }

  // Features [feat_in, T, 1, N] -> log-probabilities [V, T', N].
  Floats log_probs(const Floats& features, int64_t t, int64_t n, int64_t& frames) const {
    const Floats y = weights.full(features, t, n, {}, frames);
    const int64_t d = encoder.d_model;
    Floats out;
    for (int64_t r = 0; r < frames * n; ++r) {
      std::vector<double> z(static_cast<std::size_t>(width()));
      for (int64_t v = 0; v < width(); ++v) {
        double s = head_b[static_cast<std::size_t>(v)];
        for (int64_t k = 0; k < d; ++k) {
          s += static_cast<double>(head_w[static_cast<std::size_t>(v * d + k)]) * y[static_cast<std::size_t>(r * d + k)];
        }
        z[static_cast<std::size_t>(v)] = s;
      }
      const double peak = *std::max_element(z.begin(), z.end());
      double sum = 0.0;
      for (const double v : z) sum += std::exp(v - peak);
      for (const double v : z) out.push_back(static_cast<float>(v - peak - std::log(sum)));
    }
    return out;
  }
};

}  // namespace vocet_speech::asr::testing
