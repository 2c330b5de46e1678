// Relative-position self-attention: the table of relative-position
// embeddings and the attention that adds a position term to every score.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/ggml/module.h"

namespace ggml_runtime {

// Holds the table [d_model, 2 max_len - 1] whose row r embeds relative
// position max_len - 1 - r, and hands each input the rows it needs.
class RelPositionalEncoding : public Module {
 public:
  RelPositionalEncoding(std::string name, int32_t d_model, int32_t max_len);
  void create_tensors(Session& session) override;
  // [x] -> [x, P]: P is the view of the 2T - 1 rows for relative positions
  // T - 1 down to -(T - 1) of x [d_model, T, B]; more frames than max_len throw.
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override;
  // Fills the table from the model file's name + ".pe", else from the
  // session's pe_bin_path; without either, loading fails.
  void load_weights(Session& session) override { set_data(session); }
  void set_data(Session& session);

 private:
  std::string name_;
  std::string table_;
  int32_t d_model_;
  int32_t max_len_;
};

// Multi-head attention with content and position biases per head. The file's
// separate q, k and v projections are fused into one in memory.
class RelPositionMultiHeadAttention : public Module {
 public:
  RelPositionMultiHeadAttention(std::string name, int32_t n_heads, int32_t d_model, bool bias);
  void create_tensors(Session& session) override;
  // forward_masked without a mask.
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override;
  // [x [d_model, T, B], P [d_model, 2T - 1]] -> [output, context before the
  // output projection]; the optional mask is added to the scores.
  TensorBag forward_masked(Session& session, const TensorBag& inputs, TensorContainer& graph, ggml_tensor* mask);
  void load_weights(Session& session) override;

  // The streaming form, for queries x [d_model, T, B] that follow cached
  // keys and values [d_model, Lc, B] (none when Lc is 0). pos_proj
  // [d_head, P, n_heads] holds the position projections of relative
  // positions Lc + T - 1 downward, mask [Lc + T, B] is added to every
  // query's scores. The last `keep` frames of the extended keys and values
  // (zeros in front when fewer) go to *k_out and *v_out.
  struct Cached {
    ggml_tensor* k_cache = nullptr;
    ggml_tensor* v_cache = nullptr;
    ggml_tensor* pos_proj = nullptr;
    ggml_tensor* mask = nullptr;
    int64_t keep = 0;
    ggml_tensor* k_out = nullptr;
    ggml_tensor* v_out = nullptr;
  };
  ggml_tensor* forward_cached(Session& session, const ggml_bf_tensor& x, TensorContainer& graph, Cached& cache);

 private:
  ggml_tensor* project(Session& session, ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) const;
  // Context [d_model, T, B] of queries q [d, H, T, B] over keys and values
  // [d, H, J, B]; row T - 1 - i + j of p [d, P, H] is the position of
  // query i relative to key j.
  ggml_tensor* context(Session& session, ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                       ggml_tensor* p, ggml_tensor* mask) const;

  std::string name_;
  std::string pos_bias_u_;
  std::string pos_bias_v_;
  std::string qkv_weight_;
  std::string qkv_bias_;
  int32_t n_heads_;
  int32_t d_model_;
  int32_t d_head_;
  bool bias_;
  Linear linear_out_;
  Linear linear_pos_;
};

}  // namespace ggml_runtime
