/*
 * Builds ggml graphs for self-attention in which each score is a content term plus a
 * relative-position term. The encoding picks the table rows that fit the input's frame count and
 * appends them to the bag, where the attention finds them as its second input. One fused matrix
 * yields queries, keys and values together; forward_masked handles a whole input, forward_cached
 * puts cached keys and values in front of the new ones, and both hand over to context() for
 * scores, softmax and weighted sum. Tensors have to be created and then loaded before a graph is
 * computed, and the type of the fused weight is already read from the model file at creation.
 */
#include "asr/encoder/rel_pos_attention.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "asr/encoder/planar_q8.h"
#include "ggml-backend.h"

namespace ggml_runtime {

namespace {

// Errors show the ggml enum value, so F32 appears as 0 and F16 as 1.
std::string type_number(ggml_type type) { return std::to_string(static_cast<int>(type)); }

// Writes {8, 11} as [8, 11] and an empty list as [].
std::string extents_text(const std::vector<int64_t>& ne) {
  std::string text = "[";
  for (std::size_t i = 0; i < ne.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(ne[i]);
  }
  return text + "]";
}

// The file's extents of the tensor with trailing unit axes dropped.
std::vector<int64_t> stored_extents(GGUFLoader& loader, const std::string& name) {
  std::vector<int64_t> ne = loader.tensor_shape(name);
  // The first axis stays even when it is 1, so the result of a non-empty shape is never empty: {8,
  // 1, 1} becomes {8}, while {1, 8} is left alone.
  while (ne.size() > 1 && ne.back() == 1) {
    ne.pop_back();
  }
  return ne;
}

// The fused projection takes its type and its parts from the file, so a session without a loader
// stops here with the tensor's name instead of following a null pointer.
GGUFLoader& model_file(Session& session, const std::string& name) {
  if (session.loader == nullptr) {
    throw std::runtime_error("Tensor not found: " + name + " (no model file)");
  }
  return *session.loader;
}

}  // namespace

// --- RelPositionalEncoding

RelPositionalEncoding::RelPositionalEncoding(std::string name, int32_t d_model, int32_t max_len)
    : name_(std::move(name)), table_(name_ + ".pe"), d_model_(d_model), max_len_(max_len) {}

void RelPositionalEncoding::create_tensors(Session& session) {
  // The row count is worked out in 64 bits, so doubling a large max_len_ cannot overflow.
  session.weights->create_tensor_2d(table_, GGML_TYPE_F32, d_model_, 2 * static_cast<int64_t>(max_len_) - 1);
}

TensorBag RelPositionalEncoding::forward(Session& session, const TensorBag& inputs, TensorContainer& graph) {
  const ggml_bf_tensor table = session.weights->get(table_);
  const int64_t t = inputs.at(0).tensor->ne[1];
  // This has to come before the offset below: with more frames than max_len_ the difference is
  // negative and would turn into a huge unsigned row number.
  if (max_len_ < t) {
    throw std::runtime_error(name_ + ": input has " + std::to_string(t) +
                             " encoder frames, exceeding the offline positional-encoding limit of " +
                             std::to_string(max_len_));
  }
  ggml_context* ctx = graph.context_for(table.buft).first;
  // Row max_len - 1 is relative position 0, and skipping max_len - T rows centres the window on
  // it. With max_len 5 and T 3, the view covers rows 2 to 6, which are positions 2 down to -2.
  const std::size_t first_row = static_cast<std::size_t>(max_len_ - t);
  ggml_tensor* window = ggml_view_2d(ctx, table.tensor, d_model_, 2 * t - 1, table.tensor->nb[1],
                                     first_row * table.tensor->nb[1]);
  TensorBag out = inputs;
  // The inputs stay in front of the window, so the next module still finds x at index 0 and gets
  // the positions at index 1.
  out.push_back({window, table.buft});
  return out;
}

void RelPositionalEncoding::set_data(Session& session) {
  const ggml_bf_tensor table = session.weights->get(table_);
  const std::size_t bytes = ggml_nbytes(table.tensor);
  if (session.loader != nullptr && session.loader->has_tensor(table_)) {
    // The stored table must be exactly this one: F32 of the same extents.
    const ggml_type type = session.loader->tensor_type(table_);
    const std::vector<int64_t> ne = stored_extents(*session.loader, table_);
    // The row count must match exactly because forward() expects position 0 at row max_len - 1. A
    // table of 9 rows has it at row 4, but max_len 6 looks for it at row 5.
    const std::vector<int64_t> wanted{d_model_, 2 * static_cast<int64_t>(max_len_) - 1};
    if (type != GGML_TYPE_F32 || ne != wanted) {
      throw std::runtime_error(table_ + ": stored as type " + type_number(type) + " " + extents_text(ne) +
                               ", expected F32 " + extents_text(wanted));
    }
    load_weight(session, table_);
    return;
  }
  // Without a table every score would be silently wrong: refuse the model.
  const char* path = session.options.pe_bin_path;
  if (path == nullptr || *path == '\0') {
    throw std::runtime_error("pos_enc: no GGUF pe tensor and no pe_bin_path set");
  }
  // The deleter closes the file on each way out, including the throw after a short read, and is
  // not called for a null pointer.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "rb"), &std::fclose);
  if (file == nullptr) {
    throw std::runtime_error("open pe.bin failed");
  }
  std::vector<uint8_t> data(bytes);
  // The file is raw floats without a header, so its length is all that can be checked: d_model 8
  // and max_len 6 need 8 * 11 * 4 = 352 bytes.
  if (std::fread(data.data(), 1, bytes, file.get()) != bytes) {
    throw std::runtime_error("read pe.bin failed");
  }
  ggml_backend_tensor_set(table.tensor, data.data(), 0, bytes);
}

// --- RelPositionMultiHeadAttention

RelPositionMultiHeadAttention::RelPositionMultiHeadAttention(std::string name, int32_t n_heads, int32_t d_model,
                                                             bool bias)
    : name_(std::move(name)),
      pos_bias_u_(name_ + ".pos_bias_u"),
      pos_bias_v_(name_ + ".pos_bias_v"),
      qkv_weight_(name_ + ".linear_qkv.weight"),
      qkv_bias_(name_ + ".linear_qkv.bias"),
      n_heads_(n_heads),
      d_model_(d_model),
      d_head_(n_heads > 0 ? d_model / n_heads : 0),
      bias_(bias),
      linear_out_(name_ + ".linear_out", d_model, d_model, bias),
      linear_pos_(name_ + ".linear_pos", d_model, d_model, false) {
  // The initialiser list has already run, which is why it guards its own division by n_heads. Here
  // the test for n_heads comes first so that the remainder is not taken by zero; width 8 over 3
  // heads is refused for its remainder.
  if (n_heads < 1 || d_model < 1 || d_model % n_heads != 0) {
    throw std::runtime_error(name_ + ": d_model " + std::to_string(d_model) + " is not a positive multiple of " +
                             std::to_string(n_heads) + " heads");
  }
}

void RelPositionMultiHeadAttention::create_tensors(Session& session) {
  // One bias vector per head, shaped [d, H] so that it broadcasts over the frames and batch of the
  // queries in context().
  session.weights->create_tensor_2d(pos_bias_u_, GGML_TYPE_F32, d_head_, n_heads_);
  session.weights->create_tensor_2d(pos_bias_v_, GGML_TYPE_F32, d_head_, n_heads_);
  const std::string q = name_ + ".linear_q.weight";
  // The stored q weight sets the type of the fused one; load_weights later insists that k and v
  // have the same type.
  const ggml_type type = model_file(session, q).tensor_type(q);
  // The outputs run along the outer axis, so the q, k and v rows lie one after another and each
  // part can be copied in as a block.
  session.weights->create_tensor_2d(qkv_weight_, type, d_model_, 3 * static_cast<int64_t>(d_model_));
  if (bias_) {
    session.weights->create_tensor_1d(qkv_bias_, GGML_TYPE_F32, 3 * static_cast<int64_t>(d_model_));
  }
  linear_pos_.create_tensors(session);
  linear_out_.create_tensors(session);
}

void RelPositionMultiHeadAttention::load_weights(Session& session) {
  load_weight(session, pos_bias_u_);
  load_weight(session, pos_bias_v_);
  GGUFLoader& file = model_file(session, qkv_weight_);
  const std::string fused = "fused qkv(" + name_ + "): ";
  const ggml_bf_tensor weight = session.weights->get(qkv_weight_);
  // A planar Q8_0 fused weight holds the three quant planes, then the three scale planes.
  const bool planar = weight.tensor->type == GGML_TYPE_Q8_0 && vocet_speech::asr::planar_q8_qkv(file);
  // Refused before any fused byte is written: an ordinary Q8_0 block keeps its scale beside its 32
  // values, so a backend expecting that layout would misread the planes.
  if (planar && !vocet_speech::asr::cuda_buffer(weight.buft)) {
    throw std::runtime_error(fused + "tensor_planar_v1 Q8 weights require CUDA");
  }
  // Each stored part must have the fused tensor's type and one third of its
  // extents before its bytes are read.
  auto copy_parts = [&](ggml_tensor* dst, bool is_bias, const std::vector<int64_t>& extents) {
    const char* suffix = is_bias ? "bias" : "weight";
    // The division is exact, as the fused weight has 3 D rows and the fused bias 3 D values.
    const std::size_t part = ggml_nbytes(dst) / 3;
    const char* parts[] = {".linear_q.", ".linear_k.", ".linear_v."};
    for (std::size_t index = 0; index < 3; ++index) {
      const std::string name = name_ + parts[index] + suffix;
      const ggml_type type = file.tensor_type(name);
      // Tested ahead of the general type check so that a bias of another type gets this text; the
      // fused bias itself is created as F32.
      if (is_bias && type != GGML_TYPE_F32) {
        throw std::runtime_error(fused + name + " is not f32");
      }
      if (type != dst->type) {
        throw std::runtime_error(fused + name + " dtype " + type_number(type) + " != fused dtype " +
                                 type_number(dst->type));
      }
      const std::vector<int64_t> ne = stored_extents(file, name);
      if (ne != extents || file.tensor_nbytes(name) != part) {
        throw std::runtime_error(fused + name + " has extents " + extents_text(ne) + ", expected " +
                                 extents_text(extents));
      }
      const uint8_t* data = file.read_tensor_data(name, part);
      if (planar && !is_bias) {
        // One byte per value, with the scales making up the rest of the part. For d_model 32 a
        // part has 1024 quant bytes and 32 scales of 2 bytes, 1088 in all; k, index 1, puts its
        // quants at 1024 and its scales at 3072 + 64 = 3136.
        const std::size_t quants = static_cast<std::size_t>(d_model_) * static_cast<std::size_t>(d_model_);
        ggml_backend_tensor_set(dst, data, index * quants, quants);
        ggml_backend_tensor_set(dst, data + quants, 3 * quants + index * (part - quants), part - quants);
      } else {
        ggml_backend_tensor_set(dst, data, index * part, part);
      }
    }
  };
  const std::vector<int64_t> square{d_model_, d_model_};
  copy_parts(weight.tensor, false, square);
  // The fused bytes arrive through copy_parts and not through load_weight, so the flag is set here
  // rather than left to the load hook.
  if (planar) {
    weight.tensor->flags |= vocet_speech::asr::kPlanarQ8Flag;
  }
  if (bias_) {
    copy_parts(session.weights->get(qkv_bias_).tensor, true, {d_model_});
  }
  linear_pos_.load_weights(session);
  linear_out_.load_weights(session);
}

TensorBag RelPositionMultiHeadAttention::forward(Session& session, const TensorBag& inputs, TensorContainer& graph) {
  return forward_masked(session, inputs, graph, nullptr);
}

ggml_tensor* RelPositionMultiHeadAttention::project(Session& session, ggml_context* ctx, ggml_tensor* w,
                                                    ggml_tensor* x) const {
  // With BF16 weights on the GPU the input is cast as well, so that both operands of the product
  // have the same type.
  if (session.options.use_gpu && x->type == GGML_TYPE_F32 && w->type == GGML_TYPE_BF16) {
    x = ggml_cast(ctx, x, GGML_TYPE_BF16);
  }
  ggml_tensor* qkv = ggml_mul_mat(ctx, w, x);  // [3 D, T, B]
  if (bias_) {
    // Nothing else reads the product, so the bias can be added in its memory; it broadcasts over T
    // and B.
    qkv = ggml_add_inplace(ctx, qkv, session.weights->get(qkv_bias_).tensor);
  }
  return qkv;
}

// Within a head, query i scores key j as ((q_i + u) . k_j + (q_i + v) . p_row) / sqrt(d), where u
// and v are that head's two biases. J equals T for a whole input and is the cached length plus T
// when streaming.
ggml_tensor* RelPositionMultiHeadAttention::context(Session& session, ggml_context* ctx, ggml_tensor* q,
                                                    ggml_tensor* k, ggml_tensor* v, ggml_tensor* p,
                                                    ggml_tensor* mask) const {
  const int64_t d = d_head_;
  const int64_t t = q->ne[2];
  const int64_t b = q->ne[3];
  // Content and position queries, per head: [d, T, H, B].
  ggml_tensor* q_u = ggml_permute(ctx, ggml_add(ctx, q, session.weights->get(pos_bias_u_).tensor), 0, 2, 1, 3);
  ggml_tensor* q_v = ggml_permute(ctx, ggml_add(ctx, q, session.weights->get(pos_bias_v_).tensor), 0, 2, 1, 3);
  ggml_tensor* keys = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));  // [d, J, H, B]
  const int64_t j = keys->ne[1];

  ggml_tensor* ac = ggml_mul_mat(ctx, keys, ggml_cont(ctx, q_u));  // [J keys, T queries, H, B]
  // p has no batch axis and stands first because ggml_mul_mat repeats its first operand over the
  // batch of the second.
  ggml_tensor* bd = ggml_mul_mat(ctx, p, ggml_cont(ctx, q_v));     // [P rows, T queries, H, B]
  // Relative shift: query i and key j want row T - 1 - i + j, so row i of
  // the result starts T - 1 - i values into row i of bd. One strided view
  // gives all of them: element (j, i) sits at (T - 1) + j + i (P - 1).
  const int64_t rows = bd->ne[0];
  const std::size_t fsize = ggml_element_size(bd);
  // With T = J = 3 and P = 5 the view starts at value 2 and steps 4 per row: row 0 reads columns 2
  // to 4, row 1 starts at value 6, its column 1, and row 2 at value 10, its column 0. This needs P
  // >= T - 1 + J, or the first row would run on into the second.
  bd = ggml_view_4d(ctx, bd, j, t, bd->ne[2], bd->ne[3], static_cast<std::size_t>(rows - 1) * fsize, bd->nb[2],
                    bd->nb[3], static_cast<std::size_t>(t - 1) * fsize);
  ggml_tensor* scores = ggml_add(ctx, ac, ggml_cont(ctx, bd));
  // The sum is a fresh tensor with no other reader, so scaling, masking and softmax may all
  // overwrite it.
  scores = ggml_scale_inplace(ctx, scores, 1.0f / std::sqrt(static_cast<float>(d)));
  // Added after the scaling, so mask values reach the softmax unchanged: 0 leaves a key as it is,
  // and a large negative value removes it.
  if (mask != nullptr) {
    scores = ggml_add_inplace(ctx, scores, mask);
  }
  ggml_tensor* probs = ggml_soft_max_inplace(ctx, scores);

  // Keys move to axis 0, the axis ggml_mul_mat sums over and along which the softmax has
  // normalised the scores.
  ggml_tensor* values = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [J, d, H, B]
  ggml_tensor* out = ggml_mul_mat(ctx, values, probs);                     // [d, T, H, B]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));               // [d, H, T, B]
  return ggml_reshape_3d(ctx, out, d_model_, t, b);
}

TensorBag RelPositionMultiHeadAttention::forward_masked(Session& session, const TensorBag& inputs,
                                                        TensorContainer& graph, ggml_tensor* mask) {
  const ggml_bf_tensor w = session.weights->get(qkv_weight_);
  ggml_context* ctx = graph.context_for(w.buft).first;
  ggml_tensor* x = inputs.at(0).tensor;
  const int64_t h = n_heads_;
  const int64_t d = d_head_;
  const int64_t t = x->ne[1];
  const int64_t b = x->ne[2];
  ggml_tensor* qkv = project(session, ctx, w.tensor, x);
  const std::size_t esize = ggml_element_size(qkv);
  // Offsets of 0, D and 2 D values select q, k and v within each frame, while the frame stride
  // stays that of the full 3 D row. The heads are split by the stride of d values alone, without a
  // copy.
  auto third = [&](int64_t index) {  // [d, H, T, B]
    return ggml_view_4d(ctx, qkv, d, h, t, b, d * esize, qkv->nb[1], qkv->nb[2],
                        static_cast<std::size_t>(index * d_model_) * esize);
  };
  // Position projection split into heads: [d, 2T - 1, H].
  ggml_tensor* p = linear_pos_.forward(session, {inputs.at(1)}, graph).at(0).tensor;
  // The reshape relies on the second input having exactly 2T - 1 rows for this T; ggml asserts on
  // any other element count.
  p = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, p, d, h, 2 * t - 1), 0, 2, 1, 3));
  ggml_tensor* joined = context(session, ctx, third(0), third(1), third(2), p, mask);
  ggml_tensor* out = linear_out_.forward(session, {{joined, w.buft}}, graph).at(0).tensor;
  return {{out, w.buft}, {joined, w.buft}};
}

// Only the new frames ask queries, but they see the cached frames too. The returned tensor does
// not depend on k_out and v_out, so the caller has to have those computed as well.
ggml_tensor* RelPositionMultiHeadAttention::forward_cached(Session& session, const ggml_bf_tensor& in,
                                                           TensorContainer& graph, Cached& cache) {
  const ggml_bf_tensor w = session.weights->get(qkv_weight_);
  ggml_context* ctx = graph.context_for(w.buft).first;
  const int64_t h = n_heads_;
  const int64_t d = d_head_;
  const int64_t t = in.tensor->ne[1];
  const int64_t b = in.tensor->ne[2];
  ggml_tensor* qkv = project(session, ctx, w.tensor, in.tensor);
  const std::size_t esize = ggml_element_size(qkv);
  // Heads stay joined here so that keys and values have the layout of the cache and can be
  // concatenated along the frame axis.
  auto third = [&](int64_t index) {  // [D, T, B]
    return ggml_view_3d(ctx, qkv, d_model_, t, b, qkv->nb[1], qkv->nb[2],
                        static_cast<std::size_t>(index * d_model_) * esize);
  };
  ggml_tensor* q = ggml_view_4d(ctx, qkv, d, h, t, b, d * esize, qkv->nb[1], qkv->nb[2], 0);
  // The views skip over the other two thirds of each row; the copies are contiguous, which the
  // reshape into heads further down requires.
  ggml_tensor* k = ggml_cont(ctx, third(1));
  ggml_tensor* v = ggml_cont(ctx, third(2));
  // Only k_cache is tested, so both caches must be given together. Old frames go first, which
  // keeps the newest frame last.
  if (cache.k_cache != nullptr) {
    k = ggml_concat(ctx, cache.k_cache, k, 1);  // [D, J, B]
    v = ggml_concat(ctx, cache.v_cache, v, 1);
  }
  const int64_t j = k->ne[1];
  // This path does not run linear_pos_, so the rows must come already projected and split into
  // heads.
  if (cache.pos_proj == nullptr) {
    throw std::logic_error(name_ + ": cached MHA requires precomputed pos_proj");
  }
  const int64_t rows = cache.pos_proj->ne[1];
  // The shifted view in context() reads columns up to T + J - 2, so 2 queries over 6 keys need 7
  // rows. Extra rows do no harm, because the view's stride follows the real row count.
  if (rows < t - 1 + j || cache.pos_proj->ne[0] != d || cache.pos_proj->ne[2] != h) {
    throw std::runtime_error(name_ + ": " + std::to_string(rows) + " position rows cannot serve " +
                             std::to_string(t) + " queries over " + std::to_string(j) + " keys");
  }
  ggml_tensor* mask = nullptr;
  if (cache.mask != nullptr) {
    if (cache.mask->ne[0] != j || cache.mask->ne[1] != b) {
      throw std::runtime_error(name_ + ": attention mask of " + std::to_string(cache.mask->ne[0]) + " x " +
                               std::to_string(cache.mask->ne[1]) + " values, expected " + std::to_string(j) +
                               " keys x " + std::to_string(b) + " streams");
    }
    // The unit axes broadcast over queries and heads, so each stream has one mask for all its
    // queries.
    mask = ggml_reshape_4d(ctx, cache.mask, j, 1, 1, b);
  }
  auto last = [&](ggml_tensor* all) {
    // With 6 frames and keep 4, the view starts at frame 2 and needs no copy.
    if (j >= cache.keep) {
      return ggml_view_3d(ctx, all, d_model_, cache.keep, b, all->nb[1], all->nb[2],
                          static_cast<std::size_t>(j - cache.keep) * all->nb[1]);
    }
    // Zero frames in front: pad after, then rotate them to the start.
    const int missing = static_cast<int>(cache.keep - j);
    // With frames a b c and keep 4, padding gives a b c 0 and rolling by one gives 0 a b c, so
    // real frames always end at the last index.
    return ggml_roll(ctx, ggml_pad(ctx, all, 0, missing, 0, 0), 0, missing, 0, 0);
  };
  // Taken from the extended keys before the split into heads, as [D, keep, B], so the result has
  // the layout that k_cache needs on a later call.
  cache.k_out = last(k);
  cache.v_out = last(v);
  ggml_tensor* joined = context(session, ctx, q, ggml_reshape_4d(ctx, k, d, h, j, b),
                                ggml_reshape_4d(ctx, v, d, h, j, b), cache.pos_proj, mask);
  return linear_out_.forward(session, {{joined, w.buft}}, graph).at(0).tensor;
}

}  // namespace ggml_runtime
