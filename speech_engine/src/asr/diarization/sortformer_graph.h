// The diarization network: log-mel frames of a chunk, optionally preceded by
// a state of earlier embeddings (speaker cache and FIFO), to one probability
// per speaker output and frame. Two generations: "v2" (FastConformer
// encoder, transformer, speaker head; encoder frame rate) and "v3" (frame
// stacking, rotary transformer, sub-pixel upsampling; mel frame rate).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "asr/encoder/fastconformer.h"
#include "asr/encoder/transformer.h"
#include "runtime/ggml/module.h"

namespace vocet_speech::asr {

// The hyper-parameters under "sortformer.", with their defaults.
struct SortformerConfig {
  int32_t is_v3 = 0;

  // Encoder block.
  int32_t d_model = 512;
  int32_t n_layers = 17;
  int32_t n_heads = 8;
  int32_t d_ff = 2048;
  int32_t conv_kernel_size = 9;
  int32_t subsampling_factor = 8;
  int32_t subsampling_conv_channels = 256;
  int32_t feat_in = 128;
  int32_t pos_emb_max_len = 5000;
  bool xscaling = true;
  bool use_bias = true;
  bool conv_norm_layer = false;

  // Rotary encoder block (v3).
  bool qkv_bias = false;
  bool pre_block_norm = true;
  float rope_base = 10000.0f;
  float rotary_fraction = 1.0f;
  bool qk_norm = false;

  struct Transformer {
    int32_t n_layers = 18;
    int32_t hidden_size = 192;
    int32_t inner_size = 768;
    int32_t n_heads = 8;
    bool pre_ln = false;
  } transformer;

  // Speakers and the streaming scores.
  int32_t num_speakers = 4;
  int32_t spkcache_sil_frames_per_spk = 3;
  float pred_score_threshold = 0.25f;
  float scores_boost_latest = 0.05f;
  float sil_threshold = 0.2f;
  float strong_boost_rate = 0.75f;
  float weak_boost_rate = 1.5f;
  float min_pos_scores_rate = 0.5f;

  // Output resolution and silence; the two factors default by generation.
  bool high_resolution = false;
  int32_t output_subsampling_factor = 8;
  int32_t upsample_factor = 1;
  bool learnable_silence = false;

  // Front end.
  int32_t sample_rate = 16000;
  float window_size = 0.025f;
  float window_stride = 0.01f;
  int32_t n_fft = 512;
  int32_t features = 128;
  float preemph = 0.97f;
  float log_zero_guard = 5.9604645e-8f;
};

// The encoder configurations the graph builds its stacks from.
FastConformerConfig sortformer_encoder_config(const SortformerConfig& config);
RopeTransformerConfig sortformer_rope_config(const SortformerConfig& config);
TransformerConfig sortformer_transformer_config(const SortformerConfig& config);

// Names of the run's inputs.
inline constexpr char kSortformerMel[] = "input.mel";
inline constexpr char kSortformerState[] = "input.state";
inline constexpr char kSortformerPositions[] = "input.positions";
inline constexpr char kSortformerAttentionMask[] = "input.attention_mask";
inline constexpr char kSortformerValidMask[] = "input.valid_mask";

class SortformerGraph : public ggml_runtime::Module {
 public:
  explicit SortformerGraph(const SortformerConfig& config);
  // Destroys the members in declaration order.
  ~SortformerGraph() override;
  SortformerGraph(const SortformerGraph&) = delete;
  SortformerGraph& operator=(const SortformerGraph&) = delete;

  void create_tensors(ggml_runtime::Session& session) override;
  // Reads the named inputs from the graph container (not from `inputs`) and
  // returns [probabilities [speakers, T (v2) or u T (v3), B], the chunk's
  // embeddings [d_model, Tc, B] before the state was joined].
  ggml_runtime::TensorBag forward(ggml_runtime::Session& session, const ggml_runtime::TensorBag& inputs,
                                  ggml_runtime::TensorContainer& graph) override;
  void load_weights(ggml_runtime::Session& session) override;

  const SortformerConfig& config() const { return config_; }

 private:
  // The members in order; empty for the other generation's.
  std::array<ggml_runtime::Module*, 8> members() const;
  ggml_tensor* head(ggml_runtime::Session& session, ggml_runtime::TensorContainer& graph,
                    const ggml_runtime::ggml_bf_tensor& x);

  SortformerConfig config_;
  std::unique_ptr<FastConformerEncoder> encoder_;
  std::unique_ptr<ggml_runtime::Linear> pre_encode_proj_;
  std::unique_ptr<RopeTransformerEncoder> rope_encoder_;
  std::unique_ptr<ggml_runtime::Linear> encoder_proj_;
  std::unique_ptr<TransformerEncoderModule> transformer_;
  std::unique_ptr<ggml_runtime::Conv1D> subpixel_upsample_;
  std::unique_ptr<ggml_runtime::Linear> head_hidden_;
  std::unique_ptr<ggml_runtime::Linear> head_speakers_;
};

}  // namespace vocet_speech::asr
