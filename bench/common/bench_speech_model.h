// The small speech models of the speech benchmarks, written once per
// process: a CTC model (176 wide, 4 layers, subsampling 8, 80 features, 256
// classes and the blank; half-precision weights) and a cache-aware transducer
// on the same encoder (causal convolutions, left context 70, right context 1;
// predictor 1 x 320 LSTM, joint 320).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "asr/encoder/testing/encoder_reference.h"
#include "testing/gguf_writer.h"

namespace bench {

// Writes two small GGUF speech models, one with a CTC head and one with a transducer head, each on
// the first call of its function; later calls return the stored path. Both start from the same
// encoder config, and the transducer adds its streaming settings to a copy. In each, the config
// feeds the metadata keys as well as the weights, so a change there reaches both.
inline constexpr int32_t kSpeechClasses = 256;

// Returned by value, so the transducer can alter its copy without touching the CTC model. A change
// here alters both models and the width of the layers that read the encoder.
inline vocet_speech::asr::FastConformerConfig small_encoder_config() {
  vocet_speech::asr::FastConformerConfig c;
  c.d_model = 176;
  c.n_layers = 4;
  c.n_heads = 4;
  c.d_ff = 704;
  c.subsampling_factor = 8;
  c.subsampling_conv_channels = 176;
  c.feat_in = 80;
  return c;
}

inline const std::string& small_ctc_model_file() {
  namespace rt = ggml_runtime::testing;
  // Static like the path, so the folder object outlives the call and the returned reference stays
  // valid until the process ends.
  static rt::TempDir dir;
  static std::string path;
  if (path.empty()) {
    path = (dir / "ctc.gguf").string();
    const vocet_speech::asr::FastConformerConfig c = small_encoder_config();
    rt::GgufWriter file;
    file.set_string("general.architecture", "asr");
    vocet_speech::asr::testing::add_encoder_keys(file, c, "asr");
    file.set_u32("asr.ctc.num_classes", kSpeechClasses);
    // The blank follows the classes: with ids 0 to 255 taken, it is 256, which is why the output
    // layer has 257 rows.
    file.set_u32("asr.ctc.blank_id", kSpeechClasses);
    std::vector<std::string> pieces;
    for (int32_t i = 0; i < kSpeechClasses; ++i) {
      // The letter w also ends the hex escape; a hex digit in its place would be read as part of
      // it.
      std::string piece = "\xE2\x96\x81w";
      piece += std::to_string(i);
      pieces.push_back(std::move(piece));
    }
    file.set_string_array("asr.tokenizer.vocab", pieces);
    vocet_speech::asr::testing::EncoderWeights(c, GGML_TYPE_F16).add_to(file);
    file.add_tensor("decoder.decoder_layers.0.weight", GGML_TYPE_F16, {1, c.d_model, kSpeechClasses + 1},
                    rt::random_values(static_cast<std::size_t>(c.d_model) * (kSpeechClasses + 1), 3, 0.05f));
    file.add_tensor("decoder.decoder_layers.0.bias", GGML_TYPE_F32, {kSpeechClasses + 1},
                    rt::random_values(kSpeechClasses + 1, 4, 0.05f));
    file.write(path);
  }
  return path;
}

inline const std::string& small_cache_rnnt_model_file() {
  namespace rt = ggml_runtime::testing;
  // A folder and path of its own, so either model can be written without the other.
  static rt::TempDir dir;
  static std::string path;
  if (!path.empty()) return path;
  path = (dir / "rnnt.gguf").string();
  vocet_speech::asr::FastConformerConfig c = small_encoder_config();
  c.conv_norm = 1;
  c.conv_context = 1;
  c.train_left_ctx = 70;
  c.train_right_ctx = 1;
  constexpr int32_t kVocab = kSpeechClasses + 1, kWidth = 320;
  rt::GgufWriter file;
  file.set_string("general.architecture", "asr");
  // Names the transducer head; the CTC file writes no such key.
  file.set_string("asr.head_type", "rnnt");
  vocet_speech::asr::testing::add_encoder_keys(file, c, "asr");
  vocet_speech::asr::testing::add_cache_aware_keys(file, c, "asr");
  file.set_u32("asr.rnnt.vocab_size", kVocab);
  file.set_u32("asr.rnnt.blank_id", kSpeechClasses);
  file.set_u32("asr.rnnt.pred_embed_dim", kWidth);
  file.set_u32("asr.rnnt.pred_hidden", kWidth);
  file.set_u32("asr.rnnt.pred_num_layers", 1);
  file.set_u32("asr.rnnt.joint_dim", kWidth);
  file.set_u32("asr.rnnt.max_symbols_per_step", 10);
  std::vector<std::string> pieces;
  for (int32_t i = 0; i < kSpeechClasses; ++i) pieces.push_back("\xE2\x96\x81w" + std::to_string(i));
  file.set_string_array("asr.tokenizer.vocab", pieces);
  vocet_speech::asr::testing::EncoderWeights(c, GGML_TYPE_F16).add_to(file);
  // Each tensor takes the next seed, from 40 for the embedding to 50 for the last bias. Adding or
  // reordering tensors shifts the later seeds and so the logits, which the fixed blank bias below
  // has to stay above.
  uint32_t seed = 40;
  // Adds a weight and its bias as a pair, using two seeds; only the weight's scale varies.
  const auto matrix = [&](const std::string& name, int64_t in, int64_t out, float scale) {
    file.add_tensor(name + ".weight", GGML_TYPE_F16, {in, out},
                    rt::random_values(static_cast<std::size_t>(in * out), seed++, scale));
    file.add_tensor(name + ".bias", GGML_TYPE_F32, {out}, rt::random_values(static_cast<std::size_t>(out), seed++, 0.05f));
  };
  file.add_tensor("decoder.prediction.embed.weight", GGML_TYPE_F16, {kWidth, kVocab},
                  rt::random_values(static_cast<std::size_t>(kWidth * kVocab), seed++, 0.5f));
  const std::string lstm = "decoder.prediction.dec_rnn.lstm.";
  // An LSTM layer computes four gate inputs at once, so each matrix has 4 * 320 = 1280 outputs.
  matrix(lstm + "ih_l0", kWidth, 4 * kWidth, 0.05f);
  matrix(lstm + "hh_l0", kWidth, 4 * kWidth, 0.05f);
  // Encoder frames (176) and predictor states (320) are both brought to the joint's width of 320,
  // so they can be combined.
  matrix("joint.enc", c.d_model, kWidth, 0.1f);
  matrix("joint.pred", kWidth, kWidth, 0.1f);
  file.add_tensor("joint.joint_net.2.weight", GGML_TYPE_F16, {kWidth, kVocab},
                  rt::random_values(static_cast<std::size_t>(kWidth * kVocab), seed++, 0.1f));
  // A blank bias above the joint's largest logit on these random frames: the
  // decoder runs its joint on every frame and emits nothing (the cost of the
  // predictor per token is the transducer benchmark's subject).
  std::vector<float> bias = rt::random_values(kVocab, seed++, 0.05f);
  // Replaces only the last of the 257 entries; the classes keep their small random biases.
  bias[kSpeechClasses] = 3.5f;
  file.add_tensor("joint.joint_net.2.bias", GGML_TYPE_F32, {kVocab}, bias);
  file.write(path);
  return path;
}

}  // namespace bench
