/*
 * Adds punctuation and capital letters to plain text with a BERT-style token classifier that has
 * two output heads. The model reads and checks its config from the GGUF file, builds the network
 * from it, and initialises the session before the batcher can hand it work. For a text, the
 * punctuator cuts the tokens into windows and calls predict on each; the batcher collects such
 * requests, and run_batch pads them to one length, runs the graph and gives each caller its own
 * labels back. The labels of the windows are then stitched together and mapped from tokens to
 * words.
 */
#include "asr/pnc/pnc_model.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "runtime/ggml/tensor_container.h"

namespace vocet_speech::asr::pnc {

namespace {

// The input names tie run_batch, which supplies the data, to forward_logits, which looks the
// tensors up in the graph, so both must use the same ones.
constexpr char kIds[] = "pnc.in.ids";
constexpr char kPositions[] = "pnc.in.pos";
constexpr char kTypes[] = "pnc.in.typ";
constexpr char kMask[] = "pnc.in.mask";
constexpr char kTokenEmbedding[] = "pnc.token_embd.weight";
constexpr char kPositionEmbedding[] = "pnc.pos_embd.weight";
constexpr char kTypeEmbedding[] = "pnc.type_embd.weight";

[[noreturn]] void refuse(const std::string& what) { throw std::runtime_error("pnc: " + what); }

void at_least_one(const char* key, int32_t value) {
  if (value < 1) refuse(std::string(key) + " = " + std::to_string(value) + ", must be at least 1");
}

void within_vocabulary(const char* key, int32_t id, std::size_t size) {
  if (id < 0 || static_cast<std::size_t>(id) >= size) {
    refuse(std::string(key) + " = " + std::to_string(id) + " is outside the vocabulary of " + std::to_string(size) +
           " entries");
  }
}

ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* x) { return ggml_is_contiguous(x) ? x : ggml_cont(ctx, x); }

// 0.5·x·(1 + tanh(sqrt(2/π)·(x + 0.044715·x³))), in full single precision.
ggml_tensor* gelu_tanh(ggml_context* ctx, ggml_tensor* x) {
  // For x = 1 the inner sum is 1.044715, scaled by about 0.7979 to 0.8336; its tanh is about
  // 0.6824, and 0.5 * 1.6824 gives 0.8412.
  ggml_tensor* cube = ggml_mul(ctx, ggml_sqr(ctx, x), x);
  ggml_tensor* inner = ggml_add(ctx, x, ggml_scale(ctx, cube, 0.044715f));
  ggml_tensor* t = ggml_tanh(ctx, ggml_scale(ctx, inner, std::sqrt(2.0f / static_cast<float>(M_PI))));
  return ggml_mul(ctx, ggml_scale(ctx, x, 0.5f), ggml_scale_bias(ctx, t, 1.0f, 1.0f));
}

}  // namespace

PncConfig read_pnc_config(const ggml_runtime::GGUFLoader& loader) {
  PncConfig c;
  // The default already in PncConfig serves as the fallback. A stored value above the int32 range
  // turns negative in the cast, 4294967295 into -1 for instance, and the range checks below then
  // refuse it.
  const auto u32 = [&](const char* key, int32_t fallback) {
    return static_cast<int32_t>(loader.get_u32(key, static_cast<uint32_t>(fallback)));
  };
  c.hidden_size = u32("pnc.hidden_size", c.hidden_size);
  c.n_layers = u32("pnc.n_layers", c.n_layers);
  c.n_heads = u32("pnc.n_heads", c.n_heads);
  c.intermediate_size = u32("pnc.intermediate_size", c.intermediate_size);
  c.max_position_embeddings = u32("pnc.max_position_embeddings", c.max_position_embeddings);
  c.max_seq_length = u32("pnc.max_seq_length", c.max_seq_length);
  c.type_vocab_size = u32("pnc.type_vocab_size", c.type_vocab_size);
  c.cls_id = u32("pnc.tokenizer.cls_id", c.cls_id);
  c.sep_id = u32("pnc.tokenizer.sep_id", c.sep_id);
  c.pad_id = u32("pnc.tokenizer.pad_id", c.pad_id);
  c.unk_id = u32("pnc.tokenizer.unk_id", c.unk_id);
  c.punct_labels = loader.get_string_array("pnc.punct.labels");
  c.capit_labels = loader.get_string_array("pnc.capit.labels");
  c.vocab = loader.get_string_array("pnc.tokenizer.vocab");

  // What the network needs of the file; ggml would abort on each of these.
  at_least_one("pnc.hidden_size", c.hidden_size);
  at_least_one("pnc.n_heads", c.n_heads);
  // Zero layers is allowed: the normalised embeddings then go straight to the two heads.
  if (c.n_layers < 0) refuse("pnc.n_layers = " + std::to_string(c.n_layers) + ", must not be negative");
  at_least_one("pnc.intermediate_size", c.intermediate_size);
  at_least_one("pnc.max_position_embeddings", c.max_position_embeddings);
  at_least_one("pnc.max_seq_length", c.max_seq_length);
  at_least_one("pnc.type_vocab_size", c.type_vocab_size);
  // forward_logits splits hidden_size evenly over the heads, 768 over 12 giving 64 each. With a
  // remainder the reshape into heads would not hold the same number of elements.
  if (c.hidden_size % c.n_heads != 0) {
    refuse("pnc.hidden_size = " + std::to_string(c.hidden_size) + " is not a multiple of pnc.n_heads = " +
           std::to_string(c.n_heads));
  }
  // Positions count from 0 and index the position table directly, so a sequence longer than the
  // table would ask for rows it does not have.
  if (c.max_seq_length > c.max_position_embeddings) {
    refuse("pnc.max_seq_length = " + std::to_string(c.max_seq_length) + " exceeds pnc.max_position_embeddings = " +
           std::to_string(c.max_position_embeddings));
  }
  if (c.vocab.empty()) refuse("pnc.tokenizer.vocab is missing or empty");
  if (c.punct_labels.empty()) refuse("pnc.punct.labels is missing or empty");
  if (c.capit_labels.empty()) refuse("pnc.capit.labels is missing or empty");
  within_vocabulary("pnc.tokenizer.cls_id", c.cls_id, c.vocab.size());
  within_vocabulary("pnc.tokenizer.sep_id", c.sep_id, c.vocab.size());
  // Padding cells are looked up in the token table like real ones, even though attention masks
  // them, so pad_id needs a valid row too.
  within_vocabulary("pnc.tokenizer.pad_id", c.pad_id, c.vocab.size());
  within_vocabulary("pnc.tokenizer.unk_id", c.unk_id, c.vocab.size());
  return c;
}

// ---- Network -----------------------------------------------------------------

PncBertBlock::PncBertBlock(const std::string& prefix, const PncConfig& c)
    : attn_q(prefix + "attn_q", c.hidden_size, c.hidden_size, true),
      attn_k(prefix + "attn_k", c.hidden_size, c.hidden_size, true),
      attn_v(prefix + "attn_v", c.hidden_size, c.hidden_size, true),
      attn_out(prefix + "attn_out", c.hidden_size, c.hidden_size, true),
      ffn_up(prefix + "ffn_up", c.hidden_size, c.intermediate_size, true),
      ffn_down(prefix + "ffn_down", c.intermediate_size, c.hidden_size, true),
      attn_norm(prefix + "attn_norm", {c.hidden_size, 1, 1, 1}),
      ffn_norm(prefix + "ffn_norm", {c.hidden_size, 1, 1, 1}) {}

PncBertModule::PncBertModule(const PncConfig& config)
    : config_(config),
      embd_norm_("pnc.embd_norm", {config.hidden_size, 1, 1, 1}),
      punct_head_("pnc.punct_head", config.hidden_size, static_cast<int64_t>(config.punct_labels.size()), true),
      capit_head_("pnc.capit_head", config.hidden_size, static_cast<int64_t>(config.capit_labels.size()), true) {
  for (int32_t i = 0; i < config.n_layers; ++i) {
    // The trailing dot is part of the prefix: block 0 gets tensor names that begin with
    // "pnc.blk.0.attn_q".
    blocks_.push_back(std::make_unique<PncBertBlock>("pnc.blk." + std::to_string(i) + ".", config));
  }
}

void PncBertModule::create_tensors(ggml_runtime::Session& session) {
  const int64_t hidden = config_.hidden_size;
  const std::pair<const char*, int64_t> tables[] = {
      {kTokenEmbedding, static_cast<int64_t>(config_.vocab.size())},
      {kPositionEmbedding, config_.max_position_embeddings},
      {kTypeEmbedding, config_.type_vocab_size}};
  // The row counts come from the config and the element type from the file, so a quantised table
  // keeps its type.
  for (const auto& [name, rows] : tables) {
    session.weights->create_tensor_2d(name, session.loader->tensor_type(name), hidden, rows);
  }
  embd_norm_.create_tensors(session);
  for (const auto& b : blocks_) {
    // load_weights walks the same list. A module added to one of the two and not the other would
    // have tensors without data, or data without a tensor.
    for (ggml_runtime::Module* m : std::initializer_list<ggml_runtime::Module*>{
             &b->attn_q, &b->attn_k, &b->attn_v, &b->attn_out, &b->attn_norm, &b->ffn_up, &b->ffn_down,
             &b->ffn_norm}) {
      m->create_tensors(session);
    }
  }
  punct_head_.create_tensors(session);
  capit_head_.create_tensors(session);
}

void PncBertModule::load_weights(ggml_runtime::Session& session) {
  for (const char* name : {kTokenEmbedding, kPositionEmbedding, kTypeEmbedding}) {
    ggml_runtime::load_weight(session, name);
  }
  embd_norm_.load_weights(session);
  for (const auto& b : blocks_) {
    for (ggml_runtime::Module* m : std::initializer_list<ggml_runtime::Module*>{
             &b->attn_q, &b->attn_k, &b->attn_v, &b->attn_out, &b->attn_norm, &b->ffn_up, &b->ffn_down,
             &b->ffn_norm}) {
      m->load_weights(session);
    }
  }
  punct_head_.load_weights(session);
  capit_head_.load_weights(session);
}

ggml_runtime::TensorBag PncBertModule::forward_logits(ggml_runtime::Session& session,
                                                      ggml_runtime::TensorContainer& graph) {
  const ggml_runtime::ggml_bf_tensor ids = graph.get(kIds);
  const ggml_runtime::ggml_bf_tensor token_table = session.weights->get(kTokenEmbedding);
  ggml_context* ctx = graph.context_for(token_table.buft).first;
  const int64_t t = ids.tensor->ne[0];
  const int64_t b = ids.tensor->ne[1];
  const int64_t hidden = config_.hidden_size;
  const int64_t heads = config_.n_heads;
  const int64_t d = hidden / heads;
  const auto lookup = [&](const char* table, const char* input) {
    // ggml_get_rows would take a second index dimension as a batch over the table's third, which
    // these tables lack. The [T, B] ids are therefore flattened, and the sum of the lookups is
    // reshaped to three dimensions afterwards.
    ggml_tensor* index = ggml_reshape_1d(ctx, contiguous(ctx, graph.get(input).tensor), t * b);
    return ggml_get_rows(ctx, session.weights->get(table).tensor, index);  // [hidden, T·B]
  };
  ggml_tensor* x = ggml_add(ctx, lookup(kTokenEmbedding, kIds), lookup(kPositionEmbedding, kPositions));
  x = ggml_add(ctx, x, lookup(kTypeEmbedding, kTypes));
  x = ggml_reshape_3d(ctx, contiguous(ctx, x), hidden, t, b);
  const auto bag = [&](ggml_tensor* tensor) { return ggml_runtime::TensorBag{{tensor, token_table.buft}}; };
  x = embd_norm_.forward(session, bag(x), graph).at(0).tensor;

  // Dot products grow with the head width; for d = 64 the factor is 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  ggml_tensor* mask = graph.has(kMask) ? graph.get(kMask).tensor : nullptr;
  for (const auto& block : blocks_) {
    // Splitting the hidden dimension gives (d, H, T, B). Swapping the middle two makes T the
    // second dimension, so the matrix products below run per head and per sequence.
    const auto heads_first = [&](ggml_runtime::Linear& projection) {  // (d, T, H, B)
      ggml_tensor* y = projection.forward(session, bag(x), graph).at(0).tensor;
      y = ggml_reshape_4d(ctx, contiguous(ctx, y), d, heads, t, b);
      return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));
    };
    ggml_tensor* q = heads_first(block->attn_q);
    ggml_tensor* k = heads_first(block->attn_k);
    ggml_tensor* v = heads_first(block->attn_v);
    ggml_tensor* scores = ggml_scale(ctx, ggml_mul_mat(ctx, k, q), scale);  // (T keys, T queries, H, B)
    // The mask is (T, 1, 1, B) and spreads over queries and heads. Its large negative values sit
    // on padded keys, which get practically zero weight; it has to be added before the softmax,
    // which normalises over the keys in the first dimension.
    if (mask != nullptr) scores = ggml_add(ctx, scores, mask);
    ggml_tensor* probs = ggml_soft_max(ctx, scores);
    // ggml_mul_mat contracts the first dimension of both operands, so the values need their T keys
    // there to meet the keys of probs.
    ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, v));  // (T, d, H, B)
    ggml_tensor* attended = ggml_mul_mat(ctx, vt, probs);      // (d, T, H, B)
    // This undoes the swap of heads_first. Without it the reshape would join values of different
    // tokens instead of the heads of one token.
    attended = ggml_cont(ctx, ggml_permute(ctx, attended, 0, 2, 1, 3));
    attended = ggml_reshape_3d(ctx, attended, hidden, t, b);
    ggml_tensor* projected = block->attn_out.forward(session, bag(attended), graph).at(0).tensor;
    // Normalisation follows the residual sum here and after the feed-forward part, so what reaches
    // the next block is already normalised.
    ggml_tensor* x1 = block->attn_norm.forward(session, bag(ggml_add(ctx, x, projected)), graph).at(0).tensor;
    ggml_tensor* up = gelu_tanh(ctx, block->ffn_up.forward(session, bag(x1), graph).at(0).tensor);
    ggml_tensor* down = block->ffn_down.forward(session, bag(up), graph).at(0).tensor;
    x = block->ffn_norm.forward(session, bag(ggml_add(ctx, x1, down)), graph).at(0).tensor;
  }
  // forward relies on this order, punctuation first and capitalisation second.
  return {punct_head_.forward(session, bag(x), graph).at(0), capit_head_.forward(session, bag(x), graph).at(0)};
}

ggml_runtime::TensorBag PncBertModule::forward(ggml_runtime::Session& session, const ggml_runtime::TensorBag&,
                                               ggml_runtime::TensorContainer& graph) {
  const ggml_runtime::TensorBag logits = forward_logits(session, graph);
  ggml_runtime::TensorBag out;
  // The graph gets one output per head and row: the punctuation rows come first, then the
  // capitalisation rows. With three requests, the capitalisation of row 1 is output 1 * 3 + 1 = 4,
  // and run_batch reads its slots by the same rule.
  for (std::size_t head = 0; head < 2; ++head) {
    const ggml_runtime::ggml_bf_tensor l = logits.at(head);
    ggml_context* ctx = graph.context_for(l.buft).first;
    ggml_tensor* all = contiguous(ctx, l.tensor);
    const int64_t labels = all->ne[0], t = all->ne[1], b = all->ne[2];
    for (int64_t row = 0; row < b; ++row) {
      // ggml_argmax accepts only a matrix, so one sequence at a time is cut out of the [labels, T,
      // B] logits.
      ggml_tensor* view = ggml_view_2d(ctx, all, labels, t, all->nb[1], static_cast<std::size_t>(row) * all->nb[2]);
      ggml_tensor* best = ggml_argmax(ctx, ggml_cont(ctx, view));
      out.push_back({ggml_reshape_2d(ctx, best, t, 1), l.buft});
    }
  }
  return out;
}

// ---- Model -------------------------------------------------------------------

PncModel::PncModel(ggml_runtime::BackendSet* backends, const std::string& path, const BatchingOptions& batching)
    : backends_(backends), loader_(std::make_unique<ggml_runtime::GGUFLoader>(path)) {
  config_ = read_pnc_config(*loader_);
  network_ = std::make_unique<PncBertModule>(config_);
  session_ = std::make_unique<ggml_runtime::Session>(backends_, network_.get(), loader_.get());
  // Twice the batch limit, held between 16 and 32: a max_batch of 4 gives 16, 12 gives 24 and 32
  // gives 32.
  session_->max_cached_graphs = static_cast<std::size_t>(std::clamp(2 * static_cast<int64_t>(batching.max_batch),
                                                                    int64_t{16}, int64_t{32}));
  // This must come before the batcher exists, since its callback runs the session. The callback
  // also captures this, so the model has to stay at its address.
  session_->init();
  batcher_ = std::make_unique<MicroBatcher<int, std::vector<int32_t>, Labels>>(
      batching, [this](const int& key, std::vector<std::vector<int32_t>>&& requests) {
        return run_batch(key, std::move(requests));
      });
}

// Members go backwards: the batcher (joining its worker) first, the loader last.
PncModel::~PncModel() = default;

void PncModel::predict(const int32_t* ids, std::size_t n, std::vector<int32_t>& punct, std::vector<int32_t>& capit) {
  // Lengths are rounded up to a multiple of 16, so 17 to 32 tokens share key 32. Requests with
  // equal keys differ by at most 15 tokens, which bounds the padding when they run together.
  const int key = static_cast<int>((n + 15) / 16 * 16);
  Labels labels = batcher_->submit(key, std::vector<int32_t>(ids, ids + n), batch_size_hint);
  punct = std::move(labels.punct);
  capit = std::move(labels.capit);
}

std::vector<PncModel::Labels> PncModel::run_batch(const int& /*key*/, std::vector<std::vector<int32_t>>&& requests) {
  const auto b = static_cast<int64_t>(requests.size());
  int64_t t = 0;
  // The batch is as wide as its longest request, not as the key: lengths 17 and 20 run at 20, and
  // the shorter row gets 3 padding cells.
  for (const auto& r : requests) t = std::max<int64_t>(t, static_cast<int64_t>(r.size()));
  const auto cells = static_cast<std::size_t>(t * b);
  std::vector<int32_t> ids(cells, config_.pad_id), positions(cells), types(cells, 0);
  std::vector<float> mask(cells, 0.0f);
  for (int64_t row = 0; row < b; ++row) {
    const auto& r = requests[static_cast<std::size_t>(row)];
    for (int64_t j = 0; j < t; ++j) {
      // The token index runs fastest, which matches the {t, b} shape given to ggml, whose first
      // dimension is the innermost.
      const auto cell = static_cast<std::size_t>(row * t + j);
      positions[cell] = static_cast<int32_t>(j);
      if (j < static_cast<int64_t>(r.size())) {
        ids[cell] = r[static_cast<std::size_t>(j)];
      } else {
        mask[cell] = -1e9f;
      }
    }
  }
  std::vector<ggml_runtime::Session::Input> inputs = {
      {kIds, GGML_TYPE_I32, ids.data(), {t, b}},
      {kPositions, GGML_TYPE_I32, positions.data(), {t, b}},
      {kTypes, GGML_TYPE_I32, types.data(), {t, b}},
  };
  // A lone request sets t itself and has no padding, so its graph is built without the mask. With
  // more rows the mask is passed even if the lengths are equal, and is then all zeros.
  if (b > 1) inputs.push_back({kMask, GGML_TYPE_F32, mask.data(), {t, 1, 1, b}});
  std::vector<std::vector<int32_t>> slots(static_cast<std::size_t>(2 * b), std::vector<int32_t>(t));
  std::vector<ggml_runtime::Session::Output> outputs(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    outputs[i].index = static_cast<int32_t>(i);
    // The outputs point into the slot buffers, so slots must not be resized or destroyed until run
    // has returned.
    outputs[i].host = slots[i].data();
    outputs[i].host_size = slots[i].size() * sizeof(int32_t);
  }
  session_->run(inputs, outputs);
  std::vector<Labels> results(requests.size());
  for (std::size_t row = 0; row < requests.size(); ++row) {
    // Labels past the request's own length belong to padding and are dropped; predict thus returns
    // one label per id it was given.
    const std::size_t n = requests[row].size();
    results[row].punct.assign(slots[row].begin(), slots[row].begin() + static_cast<std::ptrdiff_t>(n));
    results[row].capit.assign(slots[requests.size() + row].begin(),
                              slots[requests.size() + row].begin() + static_cast<std::ptrdiff_t>(n));
  }
  return results;
}

// ---- Punctuator --------------------------------------------------------------

PncPunctuator::PncPunctuator(PncModel& model)
    : model_(model),
      tokenizer_(model.config().vocab, model.config().cls_id, model.config().sep_id, model.config().pad_id,
                 model.config().unk_id, 200) {
  const auto& labels = model.config().capit_labels;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // If no label is "U", upper_label_ keeps its initial value; if several are, the last one wins.
    if (labels[i] == "U") upper_label_ = static_cast<int32_t>(i);
  }
}

std::string PncPunctuator::apply(std::string_view text) const {
  const std::vector<std::string_view> words = split_words(text);
  if (words.empty()) return std::string(text);
  const std::vector<WordPieceToken> tokens = tokenizer_.tokenize(text);
  if (tokens.empty()) return std::string(text);
  const PncConfig& c = model_.config();
  const auto n = static_cast<int64_t>(tokens.size());
  // Two places of a window go to the cls and sep tokens. A max_seq_length of 512 gives w = 510, m
  // = 32 and stride = 446, so neighbouring windows share 64 tokens; 128 gives w = 126 without
  // overlap.
  const int64_t w = std::max<int64_t>(c.max_seq_length - 2, 1);
  const int64_t m = w > 128 ? 32 : 0;
  const int64_t stride = std::max<int64_t>(w - 2 * m, 1);
  std::vector<int32_t> punct(tokens.size(), 0), capit(tokens.size(), 0);
  std::vector<int32_t> input, p, k;
  for (int64_t g = 0;; g += stride) {
    const int64_t e = std::min(n, g + w);
    input.assign(1, c.cls_id);
    for (int64_t i = g; i < e; ++i) input.push_back(tokens[static_cast<std::size_t>(i)].token_id);
    input.push_back(c.sep_id);
    model_.predict(input.data(), input.size(), p, k);
    // Tokens near a cut see context on one side only, so inner edges give up m labels. With w =
    // 510 the first window fills tokens 0 to 477 and the second, starting at 446, continues at 446
    // + 32 = 478: no gap and no double write. The outer ends of the text have no neighbouring
    // window and are kept.
    const int64_t first = g == 0 ? 0 : m;
    const int64_t last = e == n ? e - g : w - m;
    for (int64_t j = first; j < last && g + j < n; ++j) {
      // The + 1 skips the label of the leading cls token.
      punct[static_cast<std::size_t>(g + j)] = p[static_cast<std::size_t>(j + 1)];
      capit[static_cast<std::size_t>(g + j)] = k[static_cast<std::size_t>(j + 1)];
    }
    // The window that reaches the last token ends the loop: 1000 tokens with a stride of 446 take
    // windows at 0, 446 and 892.
    if (e == n) break;
  }
  // First and last token of every word.
  std::vector<int64_t> first_token(words.size(), -1), last_token(words.size(), -1);
  for (int64_t i = 0; i < n; ++i) {
    const auto word = static_cast<std::size_t>(tokens[static_cast<std::size_t>(i)].word_index);
    // A negative word_index becomes huge in the cast and is skipped here as well. A word that no
    // token points to keeps -1 and is copied unchanged below.
    if (word >= words.size()) continue;
    if (first_token[word] < 0) first_token[word] = i;
    last_token[word] = i;
  }
  std::string out;
  out.reserve(text.size() + words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string word(words[i]);
    // The word's first token decides its case. Only an ASCII a to z is changed, so a word that
    // starts with a digit or a multi-byte UTF-8 letter stays as it is.
    if (first_token[i] >= 0 && capit[static_cast<std::size_t>(first_token[i])] == upper_label_ && !word.empty() &&
        word[0] >= 'a' && word[0] <= 'z') {
      word[0] = static_cast<char>(word[0] - 'a' + 'A');
    }
    // Punctuation follows the word, so its last piece decides: for a word made of tokens 4 to 6,
    // the label of token 6 counts. The label text itself is appended, and "O" adds nothing.
    if (last_token[i] >= 0) {
      const auto label = static_cast<std::size_t>(punct[static_cast<std::size_t>(last_token[i])]);
      if (label < c.punct_labels.size() && c.punct_labels[label] != "O") word += c.punct_labels[label];
    }
    // Words are joined by one space, whatever separated them in the input.
    if (i > 0) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace vocet_speech::asr::pnc
