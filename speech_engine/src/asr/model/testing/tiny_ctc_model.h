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

  // A model that hears loudness: "▁a" (class 0) on the encoder frames whose
  // normalised log-mel energy stands above the window's, blank elsewhere.
  // Encoder frame j sees only log-mel frame 4j (centre taps of the
  // subsampling, one channel, mel bins 0, 4 and 8); the projection turns the
  // sum of those bins minus 0.5 into a signed multiple of one direction v;
  // the layers add nothing to it (zero output projections) and their norms
  // keep its sign alone, which the head reads as "▁a" or blank by +-40.
  // Digital silence normalises to 0 (blank); in a window that mixes sound
  // and silence the sound frames come out positive and the silent ones
  // negative. 64 positions: windows up to 2.56 s.
  static TinyCtcModel hears_loudness() {
    TinyCtcModel tiny;
    tiny.encoder.pos_emb_max_len = 64;
    tiny.weights = EncoderWeights(tiny.encoder, GGML_TYPE_F32);
    EncoderWeights& w = tiny.weights;
    const int64_t d = tiny.encoder.d_model;
    Floats v(static_cast<std::size_t>(d));
    for (int64_t k = 0; k < d; ++k) v[static_cast<std::size_t>(k)] = k % 2 == 0 ? 1.0f : -1.0f;
    for (SubsamplingWeights::Conv& conv : w.pre.convs) {
      std::fill(conv.kernel.begin(), conv.kernel.end(), 0.0f);
      std::fill(conv.bias.begin(), conv.bias.end(), 0.0f);
      conv.kernel[conv.k == 3 ? 4 : 0] = 1.0f;  // channel 0 from channel 0, centre tap
    }
    const int64_t in = w.pre.width * w.pre.channels;
    std::fill(w.pre.out_w.begin(), w.pre.out_w.end(), 0.0f);
    for (int64_t o = 0; o < d; ++o) {
      for (int64_t i = 0; i < w.pre.width; ++i) w.pre.out_w[static_cast<std::size_t>(o * in + i)] = v[static_cast<std::size_t>(o)];
      w.pre.out_b[static_cast<std::size_t>(o)] = -0.5f * v[static_cast<std::size_t>(o)];
    }
    for (LayerWeights& layer : w.layers) {
      for (Floats* zero : {&layer.attention.wout, &layer.attention.bout, &layer.conv.pw2, &layer.conv.pw2_b,
                           &layer.ffs.at("feed_forward1").w2, &layer.ffs.at("feed_forward1").b2,
                           &layer.ffs.at("feed_forward2").w2, &layer.ffs.at("feed_forward2").b2}) {
        std::fill(zero->begin(), zero->end(), 0.0f);
      }
      layer.norms.at("norm_out") = {Floats(static_cast<std::size_t>(d), 1.0f), Floats(static_cast<std::size_t>(d), 0.0f)};
    }
    std::fill(tiny.head_w.begin(), tiny.head_w.end(), 0.0f);
    std::fill(tiny.head_b.begin(), tiny.head_b.end(), -10.0f);
    for (int64_t k = 0; k < d; ++k) tiny.head_w[static_cast<std::size_t>(k)] = 5.0f * v[static_cast<std::size_t>(k)];
    tiny.head_b[0] = 0.0f;
    tiny.head_b[static_cast<std::size_t>(tiny.classes)] = 0.0f;  // blank
    return tiny;
  }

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
