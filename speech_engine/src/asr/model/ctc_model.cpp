/*
 * Runs CTC inference on whole utterances. Samples pass through the offline front end to become
 * features, features are copied into a request, and the batcher groups requests of equal key and
 * calls run_batch(), which stacks them, runs the session once and cuts the output apart again. The
 * caller waits in submit() meanwhile. Log-probability and greedy requests share the encoder, head
 * and session, and differ in the name of the graph's input, by which the classifier picks the
 * head's form.
 */
#include "asr/model/ctc_model.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "asr/encoder/planar_q8.h"
#include "runtime/ggml/logging.h"

namespace vocet_speech::asr {
namespace {

// The mode reaches forward() through these names alone, so they must stay different, and
// run_batch() must use the one that fits the key.
constexpr char kGreedyInput[] = "input.features.greedy";
constexpr char kInput[] = "input.features";

}  // namespace

// --- CTCEncoderClassifier

void CtcModel::CTCEncoderClassifier::create_tensors(ggml_runtime::Session& session) {
  encoder_.create_tensors(session);
  head_.create_tensors(session);
}

ggml_runtime::TensorBag CtcModel::CTCEncoderClassifier::forward(ggml_runtime::Session& session,
                                                                const ggml_runtime::TensorBag& inputs,
                                                                ggml_runtime::TensorContainer& graph) {
  const ggml_runtime::TensorBag encoded = encoder_.forward(session, inputs, graph);
  // Decided while the graph is built, not while it runs: a graph has either the greedy outputs or
  // the log-probabilities, never both.
  if (std::strcmp(ggml_get_name(inputs.at(0).tensor), kGreedyInput) == 0) {
    return head_.forward_greedy(session, encoded, graph);
  }
  return head_.forward(session, encoded, graph);
}

void CtcModel::CTCEncoderClassifier::load_weights(ggml_runtime::Session& session) {
  encoder_.load_weights(session);
  head_.load_weights(session);
}

// --- CtcBatcher

CtcModel::CtcBatcher::CtcBatcher(CtcModel& model, const BatchingOptions& options)
    : model_(model), batcher_(options, [this](const Key& key, std::vector<Request>&& requests) {
        return model_.run_batch(key, std::move(requests));
      }) {}

CtcModel::Result CtcModel::CtcBatcher::submit(bool greedy, const float* features, int32_t frames) {
  // Reads exactly this many floats from the caller: 100 frames of 80 features are 8000. The frame
  // count must not be negative, or the cast would wrap to a huge size; the infer functions return
  // before this for counts of zero or less.
  const auto n = static_cast<std::size_t>(frames) * static_cast<std::size_t>(model_.encoder_config().feat_in);
  Request request{std::vector<float>(features, features + n)};
  return batcher_.submit(Key{frames, greedy}, std::move(request), batch_size_hint);
}

// --- CtcModel

CtcModel::CtcModel(ggml_runtime::BackendSet* backends, AsrModelConfig& config, const BatchingOptions& batching)
    : AsrModel(backends, config, batching) {
  // Each step needs the ones before it: the classifier holds references to the encoder and head,
  // the session a pointer to the classifier, and the batcher calls back into run_batch(). The
  // batcher therefore comes last, once the session is ready to run.
  head_config_ = load_ctc_head_config(*loader_, key_prefix_, encoder_config_.d_model);
  RT_LOG_INFO("[asr_model] ctc classes=%d\n", head_config_.num_classes);
  offline_frontend_ = make_frontend();
  // A copy, so that encoder_config() still reports the cache mode from the file while this
  // encoder, which sees only whole sequences, runs without a cache.
  FastConformerConfig whole = encoder_config_;
  whole.cache_mode = CacheMode::Disabled;
  encoder_ = std::make_unique<FastConformerEncoder>("encoder", whole);
  head_ = std::make_unique<CtcHeadModule>("ctc_head", head_config_);
  classifier_ = std::make_unique<CTCEncoderClassifier>(*encoder_, *head_);
  session_ = std::make_unique<ggml_runtime::Session>(backends_, classifier_.get(), loader_.get());
  // Hook and graph limit are set before init(), so that they already apply when the session
  // prepares itself.
  session_->set_load_hook(planar_q8_load_hook);
  session_->max_cached_graphs = 128;
  session_->init();
  batcher_ = std::make_unique<CtcBatcher>(*this, batching_);
}

// The batcher goes first: its worker still runs batches on the session.
CtcModel::~CtcModel() { batcher_.reset(); }

// The pointers stay owned by the model and are valid only as long as it lives.
AsrModel::SessionList CtcModel::sessions() const {
  SessionList list;
  // A front end has a session only on its tensor-graph path.
  if (ggml_runtime::Session* s = streaming_frontend_->session()) list.emplace_back("streaming frontend", s);
  if (ggml_runtime::Session* s = offline_frontend_->session()) list.emplace_back("offline frontend", s);
  list.emplace_back("encoder+CTC", session_.get());
  return list;
}

void CtcModel::infer_features(const float* features, int32_t t, std::vector<float>& log_probs, int32_t& frames,
                              int32_t& classes) {
  // Outputs are reset before the early return, so a caller that reuses its vectors never sees the
  // result of an earlier call.
  log_probs.clear();
  frames = 0;
  classes = 0;
  if (t <= 0) return;
  Result r = batcher_->submit(false, features, t);
  log_probs = std::move(r.log_probs);
  frames = r.frames;
  classes = r.classes;
}

void CtcModel::infer_features_full(const float* features, int32_t t, std::vector<int32_t>& ids,
                                   std::vector<float>& scores, int32_t& frames) {
  ids.clear();
  scores.clear();
  frames = 0;
  if (t <= 0) return;
  // Greedy results leave classes at 0 and log_probs empty, so only these three fields are handed
  // on.
  Result r = batcher_->submit(true, features, t);
  ids = std::move(r.ids);
  scores = std::move(r.scores);
  frames = r.frames;
}

void CtcModel::infer_samples(const float* samples, std::size_t count, std::vector<float>& log_probs, int32_t& frames,
                             int32_t& classes) {
  std::vector<float> features;
  int32_t t = 0;
  // With no samples t stays 0, and infer_features() then clears the outputs and returns without
  // reading the pointer, which may be null for an empty vector.
  if (count > 0) offline_frontend_->compute(samples, count, features, t, true, true);
  infer_features(features.data(), t, log_probs, frames, classes);
}

void CtcModel::infer_samples_full(const float* samples, std::size_t count, std::vector<int32_t>& ids,
                                  std::vector<float>& scores, int32_t& frames) {
  std::vector<float> features;
  int32_t t = 0;
  if (count > 0) offline_frontend_->compute(samples, count, features, t, true, true);
  infer_features_full(features.data(), t, ids, scores, frames);
}

// Relies on the key for equal lengths: all requests share key.frames, so they stack without
// padding and need no length mask here.
std::vector<CtcModel::Result> CtcModel::run_batch(const Key& key, std::vector<Request>&& requests) {
  const int64_t f = encoder_config_.feat_in;
  const int64_t t = key.frames;
  const auto n = static_cast<int64_t>(requests.size());
  const auto item = static_cast<std::size_t>(t * f);
  std::vector<float> input;
  input.reserve(item * requests.size());
  for (const Request& r : requests) {
    // Request i has to start at i * item in the stacked input; one of another size would shift all
    // those after it into the wrong rows.
    if (r.features.size() != item) throw std::runtime_error("CTC batch item has an incompatible feature shape");
    input.insert(input.end(), r.features.begin(), r.features.end());
  }
  std::vector<Result> results(requests.size());
  if (key.greedy) {
    // Sized for one output frame per feature frame. The encoder's real frame count is known only
    // from the output shape after the run, and may be smaller.
    std::vector<int32_t> ids(static_cast<std::size_t>(t * n));
    std::vector<float> scores(ids.size());
    // Dimensions run fastest first: features, frames, one channel, requests, which matches the
    // frame-major copies made above.
    const ggml_runtime::Session::Input in{kGreedyInput, GGML_TYPE_F32, input.data(), {f, t, 1, n}};
    ggml_runtime::Session::Output out[2];
    out[0].index = 0;
    out[0].host = ids.data();
    out[0].host_size = ids.size() * sizeof(int32_t);
    out[1].index = 1;
    out[1].host = scores.data();
    out[1].host_size = scores.size() * sizeof(float);
    session_->run({&in, 1}, out);
    // Greedy outputs are [T', N], so the batch is dimension 1 here but dimension 2 for
    // log-probabilities.
    if (out[0].ne[1] != n) throw std::runtime_error("CTC greedy graph lost its batch dimension");
    const int64_t frames = out[0].ne[0];
    for (int64_t i = 0; i < n; ++i) {
      Result& r = results[static_cast<std::size_t>(i)];
      r.frames = static_cast<int32_t>(frames);
      // The outputs are packed by real encoder frames, not by t: with 5 frames, request 1 takes
      // entries 5 to 9 of both arrays.
      r.ids.assign(ids.begin() + i * frames, ids.begin() + (i + 1) * frames);
      r.scores.assign(scores.begin() + i * frames, scores.begin() + (i + 1) * frames);
    }
    return results;
  }
  // Room for V values per feature frame: 7 outputs, 40 frames and 2 requests reserve 560 floats.
  std::vector<float> log_probs(static_cast<std::size_t>((head_config_.num_classes + 1) * t * n));
  const ggml_runtime::Session::Input in{kInput, GGML_TYPE_F32, input.data(), {f, t, 1, n}};
  ggml_runtime::Session::Output out;
  out.index = 0;
  out.host = log_probs.data();
  out.host_size = log_probs.size() * sizeof(float);
  session_->run({&in, 1}, {&out, 1});
  if (out.ne[2] != n) throw std::runtime_error("CTC graph lost its batch dimension");
  const int64_t c = out.ne[0];
  const int64_t frames = out.ne[1];
  // Floats per request: 7 classes over 5 frames span 35, so request 0 takes 0 to 34 and request 1
  // takes 35 to 69.
  const int64_t span = c * frames;
  for (int64_t i = 0; i < n; ++i) {
    Result& r = results[static_cast<std::size_t>(i)];
    r.frames = static_cast<int32_t>(frames);
    r.classes = static_cast<int32_t>(c);
    r.log_probs.assign(log_probs.begin() + i * span, log_probs.begin() + (i + 1) * span);
  }
  return results;
}

}  // namespace vocet_speech::asr
