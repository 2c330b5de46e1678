// A full-size Sortformer diarization model file (17 layers, 512 wide, 8
// heads, 128 features, subsampling 8, 4 speakers; random single-precision
// weights; v2 with its 18-layer transformer of 192, v3 with rotary blocks and
// the sub-pixel upsampling) for the diarization benchmarks.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "asr/diarization/sortformer_graph.h"
#include "asr/diarization/testing/tiny_sortformer.h"
#include "asr/encoder/testing/encoder_reference.h"
#include "testing/gguf_writer.h"

namespace bench {

// The constructor fills both the configuration and the file's contents in memory; nothing reaches
// the disk until the caller writes `file`.
class FullSortformerFile {
 public:
  explicit FullSortformerFile(bool v3) {
    vocet_speech::asr::SortformerConfig& c = config;
    // The variant's settings come first because the tensor shapes below are computed from them.
    // Setting the upsampling factor to the subsampling factor, 8, undoes the encoder's reduction,
    // hence an output subsampling of 1.
    c.is_v3 = v3 ? 1 : 0;
    if (v3) {
      c.high_resolution = true;
      c.output_subsampling_factor = 1;
      c.upsample_factor = c.subsampling_factor;
      c.learnable_silence = true;
    }
    const int64_t d = c.d_model, hidden = c.transformer.hidden_size;
    if (v3) {
      // v3 has no convolutional front: 8 stacked mel frames of 128 features, 1024 values, are
      // projected to 512 in one step.
      tensor("encoder.pre_encode.proj.weight", {c.features * c.subsampling_factor, d}, 0.05f);
      norm("encoder.embed_norm", d);
      for (int32_t i = 0; i < c.n_layers; ++i) {
        const std::string p = "encoder.layers." + std::to_string(i);
        norm(p + ".norm1", d);
        // Query, key and value share one matrix, 512 in and 1536 out, without a bias.
        linear(p + ".attn.w_qkv", d, 3 * d, false);
        linear(p + ".attn.out_proj", d, d, true);
        norm(p + ".norm2", d);
        linear(p + ".ffn.net.0", d, c.d_ff, true);
        linear(p + ".ffn.net.3", c.d_ff, d, true);
      }
      norm("encoder.final_norm", d);
    } else {
      // The v2 encoder's tensors come from the shared test helper, in single precision like the
      // rest of the file.
      vocet_speech::asr::testing::EncoderWeights(vocet_speech::asr::sortformer_encoder_config(c), GGML_TYPE_F32).add_to(file);
    }
    linear("encoder_proj", d, hidden, true);
    if (v3) {
      // A convolution kernel in ggml order: width 3, 192 channels in, 8 * 192 = 1536 out, enough
      // to split each frame into 8 of the original width.
      tensor("subpixel_upsample.weight", {3, hidden, c.upsample_factor * hidden}, 0.05f);
      tensor("subpixel_upsample.bias", {c.upsample_factor * hidden}, 0.05f);
    } else {
      for (int32_t i = 0; i < c.transformer.n_layers; ++i) {
        const std::string p = "transformer.layers." + std::to_string(i);
        for (const char* name : {".first_sub_layer.query_net", ".first_sub_layer.key_net",
                                 ".first_sub_layer.value_net", ".first_sub_layer.out_projection"}) {
          linear(p + name, hidden, hidden, true);
        }
        norm(p + ".layer_norm_1", hidden);
        linear(p + ".second_sub_layer.dense_in", hidden, c.transformer.inner_size, true);
        linear(p + ".second_sub_layer.dense_out", c.transformer.inner_size, hidden, true);
        norm(p + ".layer_norm_2", hidden);
      }
    }
    linear("head.first_hidden_to_hidden", hidden, hidden, true);
    linear("head.single_hidden_to_spks", hidden, c.num_speakers, true);
    // The filter bank takes its seed from the same counter, so it shares none with the tensors
    // made here.
    vocet_speech::asr::testing::add_filter_bank(file, c, seed_++);
    if (v3) tensor("learnable_sil_emb", {d}, 0.05f);
    vocet_speech::asr::testing::add_sortformer_keys(file, c);
  }

  vocet_speech::asr::SortformerConfig config;
  ggml_runtime::testing::GgufWriter file;

 private:
  // Adds a tensor of random values whose count is the product of its extents. The seed advances
  // with every tensor, so values differ between tensors yet repeat from run to run; inserting a
  // tensor changes the values of those after it.
  void tensor(const std::string& name, std::vector<int64_t> ne, float scale) {
    int64_t n = 1;
    for (const int64_t e : ne) n *= e;
    file.add_tensor(name, GGML_TYPE_F32, ne, ggml_runtime::testing::random_values(static_cast<std::size_t>(n), seed_++, scale));
  }
  // The weight has the input extent first, as ggml's matrix product expects. Scaling by
  // 1/sqrt(in), about 0.044 for 512 inputs, keeps the size of the outputs from growing with the
  // width through the many layers.
  void linear(const std::string& name, int64_t in, int64_t out, bool bias) {
    tensor(name + ".weight", {in, out}, 1.0f / std::sqrt(static_cast<float>(in)));
    if (bias) tensor(name + ".bias", {out}, 0.02f);
  }
  void norm(const std::string& name, int64_t d) {
    tensor(name + ".weight", {d}, 1.0f);
    tensor(name + ".bias", {d}, 0.02f);
  }
  uint32_t seed_ = 1;
};

}  // namespace bench
