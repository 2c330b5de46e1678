/*
 * Builds the ggml graphs of a transducer's prediction network and its joint. The predictor embeds
 * one token per stream and runs it through the stacked LSTM; it keeps no state itself, so the
 * caller passes h and c in and feeds the returned ones back at the next step. The joint adds the
 * projected predictor row to its stream's projected encoder rows and scores the sums, as logits or
 * as argmax indices. Tensors have to be created before their weights are loaded.
 */
#include "asr/model/transducer_modules.h"

#include <stdexcept>

namespace vocet_speech::asr {
namespace {

constexpr char kEmbedding[] = "decoder.prediction.embed.weight";

// ggml's reshape asserts on a tensor that is not contiguous; the copy joins the graph only where
// it is needed.
ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* x) { return ggml_is_contiguous(x) ? x : ggml_cont(ctx, x); }

// Rows [first, first + n) of the columns of x [rows_total, cols], made contiguous.
ggml_tensor* row_block(ggml_context* ctx, ggml_tensor* x, int64_t first, int64_t n) {
  // The view keeps the column stride of x, so it has gaps between columns until ggml_cont packs
  // it. Its offset is in bytes: first = 640 on F32 data starts 2560 bytes into a column.
  return ggml_cont(ctx, ggml_view_2d(ctx, x, n, x->ne[1], x->nb[1], static_cast<std::size_t>(first) * x->nb[0]));
}

}  // namespace

// --- RnntPredictorModule

RnntPredictorModule::RnntPredictorModule(std::string name, const RnntConfig& config)
    : name_(std::move(name)), config_(config) {
  for (int32_t k = 0; k < config.pred_num_layers; ++k) {
    const std::string lstm = "decoder.prediction.dec_rnn.lstm.";
    // Only layer 0 reads the embedding; a higher layer reads the h of the one below. The output is
    // 4 * pred_hidden wide because one product yields the four gate blocks that forward cuts
    // apart.
    const int64_t in = k == 0 ? config.pred_embed_dim : config.pred_hidden;
    ih_.emplace_back(lstm + "ih_l" + std::to_string(k), in, 4 * config.pred_hidden, true);
    hh_.emplace_back(lstm + "hh_l" + std::to_string(k), config.pred_hidden, 4 * config.pred_hidden, true);
  }
}

void RnntPredictorModule::create_tensors(ggml_runtime::Session& session) {
  if (session.loader == nullptr) throw std::runtime_error(std::string("Tensor not found: ") + kEmbedding);
  session.weights->create_tensor_2d(kEmbedding, session.loader->tensor_type(kEmbedding), config_.pred_embed_dim,
                                    config_.vocab_size);
  for (std::size_t k = 0; k < ih_.size(); ++k) {
    ih_[k].create_tensors(session);
    hh_[k].create_tensors(session);
  }
}

void RnntPredictorModule::load_weights(ggml_runtime::Session& session) {
  ggml_runtime::load_weight(session, kEmbedding);
  for (std::size_t k = 0; k < ih_.size(); ++k) {
    ih_[k].load_weights(session);
    hh_[k].load_weights(session);
  }
}

ggml_runtime::TensorBag RnntPredictorModule::forward(ggml_runtime::Session& session,
                                                     const ggml_runtime::TensorBag& inputs,
                                                     ggml_runtime::TensorContainer& graph) {
  const auto layers = static_cast<std::size_t>(config_.pred_num_layers);
  if (inputs.size() < 2 * layers + 1) throw std::runtime_error("RnntPredictorModule: missing inputs");
  const ggml_runtime::ggml_bf_tensor embed = session.weights->get(kEmbedding);
  ggml_context* ctx = graph.context_for(embed.buft).first;
  ggml_tensor* tokens = inputs.at(0).tensor;
  const int64_t n = ggml_nelements(tokens);
  ggml_tensor* x = ggml_get_rows(ctx, embed.tensor, tokens);
  x = contiguous(ctx, ggml_reshape_2d(ctx, contiguous(ctx, x), config_.pred_embed_dim, n));
  const int64_t hidden = config_.pred_hidden;
  ggml_runtime::TensorBag states;
  for (std::size_t k = 0; k < layers; ++k) {
    const ggml_runtime::ggml_bf_tensor h = inputs.at(1 + 2 * k);
    ggml_tensor* c = inputs.at(2 + 2 * k).tensor;
    ggml_tensor* gates = ggml_add(ctx, ih_[k].forward(session, {{x, embed.buft}}, graph).at(0).tensor,
                                  hh_[k].forward(session, {h}, graph).at(0).tensor);  // [4H, N]
    // PyTorch's LSTM packs the blocks in this order: input, forget, candidate, output. Swapping
    // two would still build a graph of the right shapes but compute wrong states.
    ggml_tensor* i = ggml_sigmoid(ctx, row_block(ctx, gates, 0, hidden));
    ggml_tensor* f = ggml_sigmoid(ctx, row_block(ctx, gates, hidden, hidden));
    ggml_tensor* g = ggml_tanh(ctx, row_block(ctx, gates, 2 * hidden, hidden));
    ggml_tensor* o = ggml_sigmoid(ctx, row_block(ctx, gates, 3 * hidden, hidden));
    ggml_tensor* c_next = ggml_add(ctx, ggml_mul(ctx, f, c), ggml_mul(ctx, i, g));
    ggml_tensor* h_next = ggml_mul(ctx, o, ggml_tanh(ctx, c_next));
    states.push_back({h_next, embed.buft});
    states.push_back({c_next, embed.buft});
    x = h_next;
  }
  // The top h appears twice, as the output and among the states. For two layers the bag is [h1,
  // h0, c0, h1, c1], so a state sits at the index where the next call expects it as input.
  ggml_runtime::TensorBag out{{x, embed.buft}};
  for (std::size_t k = 0; k < states.size(); ++k) out.push_back(states.at(k));
  return out;
}

// --- RnntJointModule

RnntJointModule::RnntJointModule(std::string name, const RnntConfig& config)
    : name_(std::move(name)),
      config_(config),
      enc_("joint.enc", config.encoder_dim, config.joint_dim, true),
      pred_("joint.pred", config.pred_hidden, config.joint_dim, true),
      out_("joint.joint_net.2", config.joint_dim,
           config.vocab_size + static_cast<int64_t>(config.durations.size()), true) {}

void RnntJointModule::create_tensors(ggml_runtime::Session& session) {
  enc_.create_tensors(session);
  create_predictor_tensors(session);
}

void RnntJointModule::load_weights(ggml_runtime::Session& session) {
  enc_.load_weights(session);
  load_predictor_weights(session);
}

// out_ belongs to this side because forward_scores runs it on the joined rows; a session that
// holds only this half needs encoder rows that are already projected.
void RnntJointModule::create_predictor_tensors(ggml_runtime::Session& session) {
  pred_.create_tensors(session);
  out_.create_tensors(session);
}

void RnntJointModule::load_predictor_weights(ggml_runtime::Session& session) {
  pred_.load_weights(session);
  out_.load_weights(session);
}

ggml_runtime::TensorBag RnntJointModule::forward(ggml_runtime::Session& session, const ggml_runtime::TensorBag& inputs,
                                                 ggml_runtime::TensorContainer& graph) {
  const ggml_runtime::ggml_bf_tensor e = enc_.forward(session, {inputs.at(0)}, graph).at(0);
  const ggml_runtime::ggml_bf_tensor p = pred_.forward(session, {inputs.at(1)}, graph).at(0);
  return forward_scores(session, graph, e, p.tensor, false, nullptr);
}

ggml_runtime::TensorBag RnntJointModule::forward_scores(ggml_runtime::Session& session,
                                                        ggml_runtime::TensorContainer& graph,
                                                        ggml_runtime::ggml_bf_tensor encoder, ggml_tensor* predictor,
                                                        bool argmax, ggml_tensor* bias) {
  ggml_context* ctx = graph.context_for(encoder.buft).first;
  const int64_t j = config_.joint_dim;
  // A predictor of [J, 4] and one of [J, 1, 4] both mean four streams; [J, 1, 1] falls through to
  // ne[1] and gives one.
  const int64_t streams = predictor->ne[2] > 1 ? predictor->ne[2] : predictor->ne[1];
  ggml_tensor* e = contiguous(ctx, encoder.tensor);
  const int64_t rows = ggml_nelements(e) / j;
  // Twelve encoder rows over four streams give three frames each; ten rows would leave a remainder
  // and are refused.
  if (e->ne[0] != j || predictor->ne[0] != j || rows % streams != 0) {
    throw std::runtime_error("RnntJointModule: encoder rows do not split into the predictor's streams");
  }
  const int64_t frames = rows / streams;
  ggml_tensor* p = ggml_reshape_3d(ctx, contiguous(ctx, predictor), j, 1, streams);
  // ggml_add repeats only its second operand, so p goes second and its middle dimension of 1
  // spreads over the frames. This relies on the rows of one stream being adjacent in E.
  ggml_tensor* h = ggml_relu(ctx, ggml_add(ctx, ggml_reshape_3d(ctx, e, j, frames, streams), p));
  h = ggml_reshape_2d(ctx, h, j, rows);
  const ggml_runtime::ggml_bf_tensor logits = out_.forward(session, {{h, encoder.buft}}, graph).at(0);
  const int64_t classes = logits.tensor->ne[0];
  if (!argmax) {
    if (streams == 1) return {logits};
    return {{ggml_reshape_3d(ctx, logits.tensor, classes, frames, streams), logits.buft}};
  }
  ggml_tensor* scores = logits.tensor;
  if (bias != nullptr) {
    // With durations, classes exceeds vocab_size and the bias would no longer match the width of
    // scores.
    if (!config_.durations.empty()) throw std::runtime_error("TDT joint logit bias is not supported");
    if (ggml_nelements(bias) != config_.vocab_size * streams) {
      throw std::runtime_error("RnntJointModule: the logit bias must hold vocab_size values per stream");
    }
    scores = ggml_add(ctx, ggml_reshape_3d(ctx, scores, classes, frames, streams),
                      ggml_reshape_3d(ctx, bias, config_.vocab_size, 1, streams));
    scores = ggml_reshape_2d(ctx, scores, classes, rows);
  }
  if (config_.durations.empty()) return {{ggml_argmax(ctx, scores), logits.buft}};
  // With 1000 tokens and 5 durations, rows 0 to 999 choose the token and 1000 to 1004 the
  // duration. The second result counts from 0 within its own block, so it is an index into the
  // config's durations, not a duration.
  ggml_tensor* tokens = ggml_argmax(ctx, row_block(ctx, scores, 0, config_.vocab_size));
  ggml_tensor* durations =
      ggml_argmax(ctx, row_block(ctx, scores, config_.vocab_size, classes - config_.vocab_size));
  return {{tokens, logits.buft}, {durations, logits.buft}};
}

}  // namespace vocet_speech::asr
