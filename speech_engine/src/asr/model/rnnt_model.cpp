/*
 * Runs the predictor and joint of a transducer model on one shared decoder session and passes
 * encoding on to separate encoder objects. A stream owns one slot, a row in the state tensors,
 * from create_state_within until its state is destroyed. Host requests are checked and submitted
 * to the batchers, while requests on device rows run directly for their single slot. A prediction
 * reads one state bank, writes the other and stores its joint projection in the slot's row, where
 * later joint calls find it. The name of the first graph input decides which stage is built.
 */
#include "asr/model/rnnt_model.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "runtime/ggml/logging.h"

namespace vocet_speech::asr {
namespace {

// These names also select the graph: RnntDecoderStages::forward compares the first input's name
// with literals that must stay equal to these. The three that end in a dot get the bank digit
// appended, so bank 1 gives "rnnt.predict.1".
constexpr char kSlotIds[] = "rnnt.slot_ids";
constexpr char kJointEnc[] = "rnnt.joint.enc";
constexpr char kJointBias[] = "rnnt.joint.bias";
constexpr char kPredProjection[] = "rnnt.state.pred_projection";
constexpr char kPredict[] = "rnnt.predict.";
constexpr char kPredictJoint[] = "rnnt.predict_joint.";
constexpr char kPredictJointRnnt[] = "rnnt.predict_joint_rnnt.";

ggml_runtime::Session::Input host_input(const std::string& name, ggml_type type, const void* data,
                                        std::vector<int64_t> shape) {
  // Keeps the bare pointer, so the caller's buffer has to stay alive and unchanged until the run
  // is over.
  return {name, type, data, std::move(shape)};
}

// Binds the rows from first_frame on of a device tensor of joint_dim-wide frames.
ggml_runtime::Session::Input device_input(ggml_runtime::DeviceView& view, int64_t joint_dim, int64_t frames) {
  // The row offset is already part of the view, and the input keeps the view's address, so the
  // view must outlive the run. The rows are on the device already, hence no host data and no
  // upload.
  ggml_runtime::Session::Input in{kJointEnc, GGML_TYPE_F32, nullptr, {joint_dim, frames}};
  in.upload = false;
  in.device = &view;
  return in;
}

// A ggml tensor can exist before it has memory; without a buffer and a data pointer there are no
// rows to bind.
bool usable(const ggml_runtime::DeviceView& view) {
  const ggml_tensor* t = view.tensor.tensor;
  return t != nullptr && view.tensor.buft != nullptr && t->buffer != nullptr && t->data != nullptr;
}

// Takes the vector's storage as it is now, so the vector must already have its final size and must
// not be resized before the run ends. The size is in bytes: 3 ids are 12.
ggml_runtime::Session::Output host_output(int32_t index, std::vector<int32_t>& into) {
  ggml_runtime::Session::Output out;
  out.index = index;
  out.host = into.data();
  out.host_size = into.size() * sizeof(int32_t);
  return out;
}

}  // namespace

// Bank 1 of layer 0 is "rnnt.state.h1.0". Creation, zeroing, graph building and slot resets all
// find the tensors through these names.
std::string rnnt_state_h_name(int32_t bank, int32_t layer) {
  return "rnnt.state.h" + std::to_string(bank) + "." + std::to_string(layer);
}

std::string rnnt_state_c_name(int32_t bank, int32_t layer) {
  return "rnnt.state.c" + std::to_string(bank) + "." + std::to_string(layer);
}

// --- RnntDecoderStages

void RnntModel::RnntDecoderStages::create_tensors(ggml_runtime::Session& session) {
  predictor_.create_tensors(session);
  joint_.create_predictor_tensors(session);
  // With two banks a step leaves the state it started from intact. Each tensor has one row of
  // pred_hidden floats per slot, so a batch can gather and scatter arbitrary slots by row index.
  for (int32_t bank = 0; bank < 2; ++bank) {
    for (int32_t l = 0; l < config_.pred_num_layers; ++l) {
      session.weights->create_tensor_2d(rnnt_state_h_name(bank, l), GGML_TYPE_F32, config_.pred_hidden, slot_count_);
      session.weights->create_tensor_2d(rnnt_state_c_name(bank, l), GGML_TYPE_F32, config_.pred_hidden, slot_count_);
    }
  }
  // One row per slot and not per bank: it holds the projection of the slot's latest prediction,
  // whichever bank that wrote.
  session.weights->create_tensor_2d(kPredProjection, GGML_TYPE_F32, config_.joint_dim, slot_count_);
}

void RnntModel::RnntDecoderStages::load_weights(ggml_runtime::Session& session) {
  predictor_.load_weights(session);
  joint_.load_predictor_weights(session);
  // The state tensors have no counterpart in the file and would otherwise hold undefined memory.
  // Zeros are the start state of a new stream, which is why slots need no reset before their first
  // use.
  auto zero = [&](const std::string& name) {
    ggml_tensor* t = session.weights->get(name).tensor;
    ggml_backend_tensor_memset(t, 0, 0, ggml_nbytes(t));
  };
  for (int32_t bank = 0; bank < 2; ++bank) {
    for (int32_t l = 0; l < config_.pred_num_layers; ++l) {
      zero(rnnt_state_h_name(bank, l));
      zero(rnnt_state_c_name(bank, l));
    }
  }
  zero(kPredProjection);
}

ggml_runtime::TensorBag RnntModel::RnntDecoderStages::forward(ggml_runtime::Session& session,
                                                              const ggml_runtime::TensorBag& inputs,
                                                              ggml_runtime::TensorContainer& graph) {
  // The graph has no other sign of the stage wanted, so callers must put the naming input first
  // and keep the order of the others.
  const std::string name = ggml_get_name(inputs.at(0).tensor);
  const bool predict_only = name == "rnnt.predict.0" || name == "rnnt.predict.1";
  const bool fused = name == "rnnt.predict_joint.0" || name == "rnnt.predict_joint.1";
  const bool rnnt = name == "rnnt.predict_joint_rnnt.0" || name == "rnnt.predict_joint_rnnt.1";
  const ggml_runtime::ggml_bf_tensor projection = session.weights->get(kPredProjection);
  ggml_context* ctx = graph.context_for(projection.buft).first;
  const int64_t j = config_.joint_dim;
  // Joint only: the predictor is not run, and each slot's stored projection is gathered instead.
  // The shape [joint_dim, 1, n] gives one predictor row per request, to be paired with all encoder
  // frames of that request.
  if (name == kJointEnc) {
    ggml_tensor* slots = inputs.at(1).tensor;
    ggml_tensor* p = ggml_reshape_3d(ctx, ggml_get_rows(ctx, projection.tensor, slots), j, 1, ggml_nelements(slots));
    return joint_.forward_scores(session, graph, inputs.at(0), p, true,
                                 inputs.size() >= 3 ? inputs.at(2).tensor : nullptr);
  }
  if (!predict_only && !fused && !rnnt) {
    throw std::runtime_error("RnntDecoderStages: unknown input signature '" + name + "'");
  }
  // The last character of the name is the bank digit: "rnnt.predict.1" reads bank 1 and writes
  // bank 0.
  const int32_t bank = name.back() - '0';
  const int32_t other = 1 - bank;
  ggml_tensor* slots = inputs.at(1).tensor;
  const int64_t n = ggml_nelements(slots);
  // The predictor expects the tokens first, then h and c of layer 0, h and c of layer 1 and so on;
  // its outputs after the first follow the same order.
  ggml_runtime::TensorBag predictor_in{inputs.at(0)};
  for (int32_t l = 0; l < config_.pred_num_layers; ++l) {
    for (const std::string& state : {rnnt_state_h_name(bank, l), rnnt_state_c_name(bank, l)}) {
      const ggml_runtime::ggml_bf_tensor t = session.weights->get(state);
      predictor_in.push_back({ggml_get_rows(ctx, t.tensor, slots), t.buft});
    }
  }
  const ggml_runtime::TensorBag predicted = predictor_.forward(session, predictor_in, graph);
  // The copy makes the projection contiguous, which ggml_reshape_3d below requires.
  ggml_tensor* p = ggml_cont(ctx, joint_.forward_predictor_proj(session, {predicted.at(0)}, graph).at(0).tensor);
  // ggml_set_rows writes into the state tensor itself. No later node uses these results, so they
  // are returned with the outputs to keep the writes in the graph.
  ggml_runtime::TensorBag writes{{ggml_set_rows(ctx, projection.tensor, p, slots), projection.buft}};
  for (int32_t l = 0; l < config_.pred_num_layers; ++l) {
    const auto k = static_cast<std::size_t>(l);
    // Output 0 is the prediction, so layer k has its h at 1 + 2k and its c at 2 + 2k: 3 and 4 for
    // layer 1. They go to the bank that was not read.
    const ggml_runtime::ggml_bf_tensor h = session.weights->get(rnnt_state_h_name(other, l));
    const ggml_runtime::ggml_bf_tensor c = session.weights->get(rnnt_state_c_name(other, l));
    writes.push_back({ggml_set_rows(ctx, h.tensor, predicted.at(1 + 2 * k).tensor, slots), h.buft});
    writes.push_back({ggml_set_rows(ctx, c.tensor, predicted.at(2 + 2 * k).tensor, slots), c.buft});
  }
  if (predict_only) return writes;
  // The fused stage for durations takes no bias; a fourth input counts only under the
  // predict_joint_rnnt names.
  ggml_tensor* bias = rnnt && inputs.size() >= 4 ? inputs.at(3).tensor : nullptr;
  // The joint uses p directly instead of reading the stored projection back, so it does not depend
  // on when the row write is executed.
  ggml_runtime::TensorBag out =
      joint_.forward_scores(session, graph, inputs.at(2), ggml_reshape_3d(ctx, p, j, 1, n), true, bias);
  // The scores stay in front of the writes, so host outputs 0 and 1 mean tokens and durations
  // whatever the number of layers.
  for (std::size_t i = 0; i < writes.size(); ++i) out.push_back(writes.at(i));
  return out;
}

// --- RnntModel

RnntModel::RnntModel(ggml_runtime::BackendSet* backends, AsrModelConfig& config, const BatchingOptions& batching)
    : AsrModel(backends, config, batching) {
  config_ = load_rnnt_config(*loader_, encoder_config_.d_model);
  std::string line = "[asr_model] rnnt vocab=" + std::to_string(config_.vocab_size) +
                     " blank=" + std::to_string(config_.blank_id) + " pred_hidden=" +
                     std::to_string(config_.pred_hidden) + " joint_dim=" + std::to_string(config_.joint_dim);
  if (!config_.durations.empty()) {
    line += " durations=";
    for (const int32_t d : config_.durations) line += std::to_string(d) + ",";
  }
  RT_LOG_INFO("%s\n", line.c_str());
  prompts_ = read_prompt_table(*loader_);
  if (prompts_.num_prompts > 0) {
    prompt_fusion_ = std::make_unique<PromptFusionModule>(config_.encoder_dim, prompts_.num_prompts);
  }
  predictor_ = std::make_unique<RnntPredictorModule>("rnnt_predictor", config_);
  joint_ = std::make_unique<RnntJointModule>("rnnt_joint", config_);
  // At least one slot, because with none create_state_within could never succeed.
  slot_count_ = std::max(1, batching_.state_slots);
  // Both encoders below share this tail. It borrows the projection from joint_ and takes a null
  // fusion when the file has no usable prompts, so both have to be settled before this line.
  encoder_tail_ = std::make_unique<RnntEncoderTail>(joint_->encoder_projection(), prompt_fusion_.get());
  s2s_width_ = read_s2s_width(*loader_, config_.encoder_dim);
  if (s2s_width_ > 0) {
    s2s_tail_ = std::make_unique<S2SProjectionTail>(config_.encoder_dim, s2s_width_);
    RT_LOG_INFO("[asr_model] S2S projection enabled: %d -> %d\n", config_.encoder_dim, s2s_width_);
  }
  // The stages hold on to the predictor and the joint, and the session to the stages, so they are
  // built in that order.
  decoder_stages_ = std::make_unique<RnntDecoderStages>(*predictor_, *joint_, config_, slot_count_);
  decoder_session_ = std::make_unique<ggml_runtime::Session>(backends_, decoder_stages_.get(), loader_.get());
  decoder_session_->max_cached_graphs = 64;
  decoder_session_->init();
  // No slot starts with a pending reset, since load_weights zeroes the whole arena.
  slot_in_use_.assign(static_cast<std::size_t>(slot_count_), false);
  slot_needs_reset_.assign(static_cast<std::size_t>(slot_count_), false);
  // Created after the session and the slot tables, which the batched runs use through *this.
  decoder_batchers_ = std::make_unique<DecoderBatchers>(*this, batching_);
  // Without cache support the pointer stays null and cache_encoder() turns each streaming call
  // into an error.
  if (encoder_config_.cache_supported) {
    cache_encoder_ = std::make_unique<CacheAwareEncoder>(backends_, loader_.get(), encoder_config_,
                                                         frontend_config_.features, encoder_tail_.get(),
                                                         config_.joint_dim, batching_);
  }
  OfflineTransducerEncoder::Setup setup;
  setup.backends = backends_;
  setup.loader = loader_.get();
  setup.encoder = encoder_config_;
  // Called on the first build and not here. It captures this, so offline_ must not outlive the
  // model.
  setup.make_frontend = [this] { return make_frontend(); };
  setup.tail = encoder_tail_.get();
  setup.s2s = s2s_tail_.get();
  setup.joint_dim = config_.joint_dim;
  setup.s2s_width = s2s_width_;
  setup.num_prompts = prompts_.num_prompts;
  setup.batching = batching_;
  offline_ = std::make_unique<OfflineTransducerEncoder>(std::move(setup));
}

// The batchers go before the sessions and modules their runs use.
RnntModel::~RnntModel() {
  offline_.reset();
  cache_encoder_.reset();
  decoder_batchers_.reset();
}

AsrModel::SessionList RnntModel::sessions() const {
  SessionList list;
  // A session that is not built yet is left out, so the list can grow between calls: the offline
  // entries appear only after the offline encoder has been built.
  if (ggml_runtime::Session* s = streaming_frontend_->session()) list.emplace_back("streaming frontend", s);
  list.emplace_back(config_.durations.empty() ? "RNNT decoder stages" : "TDT decoder stages", decoder_session_.get());
  if (cache_encoder_ != nullptr) {
    if (ggml_runtime::Session* s = cache_encoder_->session()) list.emplace_back("cache-aware encoder", s);
  }
  if (MelSpectrogramExtractor* fe = offline_->frontend()) {
    if (ggml_runtime::Session* s = fe->session()) list.emplace_back("offline frontend", s);
  }
  if (ggml_runtime::Session* s = offline_->session()) list.emplace_back("offline transducer encoder", s);
  return list;
}

// --- Predictor-state arena

RnntModel::RnntDecoderState::~RnntDecoderState() {
  // Returning the slot touches the model, so a stream state has to be destroyed before its model.
  if (model_ != nullptr && slot_ >= 0) model_->release_slot(slot_);
}

std::unique_ptr<RnntStreamState> RnntModel::create_state_within(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(arena_mutex_);
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = wait >= std::chrono::steady_clock::time_point::max() - now
                            ? std::chrono::steady_clock::time_point::max()
                            : now + wait;
  int32_t slot = -1;
  bool reset = false;
  // The predicate also claims the slot, so finding and taking it happen under one lock and two
  // streams cannot get the same row. The lowest free index wins: with 0 and 1 held, the next
  // stream gets 2. The predicate is tested before the first wait, so a zero wait still takes a
  // slot that is free.
  const bool found = arena_cv_.wait_until(lock, deadline, [&] {
    for (int32_t s = 0; s < slot_count_; ++s) {
      const auto i = static_cast<std::size_t>(s);
      if (slot_in_use_[i]) continue;
      slot_in_use_[i] = true;
      // The reset duty moves from the slot to the new state. The rows are zeroed only with the
      // stream's first prediction, so creating a state never touches the device.
      reset = slot_needs_reset_[i];
      slot_needs_reset_[i] = false;
      slot = s;
      return true;
    }
    return false;
  });
  if (!found) throw std::runtime_error("RnntModel: predictor-state arena is full");
  lock.unlock();
  return std::unique_ptr<RnntStreamState>(new RnntDecoderState(this, slot, reset));
}

void RnntModel::release_slot(int32_t slot) {
  {
    std::lock_guard<std::mutex> lock(arena_mutex_);
    // Set under the same lock that frees the slot, so the next owner cannot miss that the rows
    // still hold this stream's values.
    slot_needs_reset_[static_cast<std::size_t>(slot)] = true;
    slot_in_use_[static_cast<std::size_t>(slot)] = false;
  }
  // One slot serves one waiter, so waking one is enough. The lock is already released, so the
  // woken thread need not wait for it.
  arena_cv_.notify_one();
}

// Zeroes both banks and the stored projection, so a stream may begin with either bank.
void RnntModel::reset_slots(std::vector<int32_t> slots) {
  if (slots.empty()) return;
  // Sorted and without duplicates, neighbouring slots can be cleared together: {5, 2, 3, 2}
  // becomes {2, 3, 5}, that is, a run of two from 2 and a run of one from 5. The order also lets
  // the range check look at the two ends alone.
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  if (slots.front() < 0 || slots.back() >= slot_count_) {
    throw std::invalid_argument("RnntModel: predictor-state slot out of range");
  }
  std::vector<ggml_tensor*> tensors;
  for (int32_t bank = 0; bank < 2; ++bank) {
    for (int32_t l = 0; l < config_.pred_num_layers; ++l) {
      tensors.push_back(decoder_session_->weights->get(rnnt_state_h_name(bank, l)).tensor);
      tensors.push_back(decoder_session_->weights->get(rnnt_state_c_name(bank, l)).tensor);
    }
  }
  tensors.push_back(decoder_session_->weights->get(kPredProjection).tensor);
  // Held for the memory writes and released on return, before the caller starts its own run.
  std::lock_guard<std::mutex> lock(backends_->mutex());
  for_each_slot_run(slots, [&](std::size_t first, std::size_t count) {
    // nb[1] is the byte stride of one slot's row. With 640 floats per row it is 2560, so slots 2
    // and 3 are cleared by 5120 bytes from offset 5120.
    for (ggml_tensor* t : tensors) ggml_backend_tensor_memset(t, 0, first * t->nb[1], count * t->nb[1]);
  });
}

// --- Engine entry points

RnntModel::RnntDecoderState& RnntModel::own_state(RnntStreamState& state, const char* what) {
  // The cast gives null for a state of another engine class. The model_ test catches one from
  // another RnntModel, whose slot number would address a different stream's row here.
  auto* own = dynamic_cast<RnntDecoderState*>(&state);
  if (own == nullptr || own->model_ != this || own->slot_ < 0) throw std::invalid_argument(what);
  return *own;
}

void RnntModel::predict_rnnt(RnntStreamState& state, int32_t token, int32_t bank) {
  RnntDecoderState& own = own_state(state, "predict_rnnt: stream state belongs to another engine");
  if (bank != 0 && bank != 1) throw std::invalid_argument("predict_rnnt: active bank must be 0 or 1");
  check_token(token, "predict_rnnt");
  // The pending reset travels with the request and is dropped only after the submit returns. If
  // the submit throws, the flag stays set and the next prediction asks for the reset again.
  decoder_batchers_->submit_predict(bank, {own.slot_, token, own.reset_pending_});
  own.reset_pending_ = false;
}

void RnntModel::joint_argmax(RnntStreamState& state, const float* encoder, int32_t width, int32_t frames,
                             int32_t* tokens, const float* bias) {
  // Needs an earlier prediction on this state: the joint reads the slot's stored projection and
  // does not carry out a pending reset.
  RnntDecoderState& own = own_state(state, "joint_argmax: stream state belongs to another engine");
  if (width != config_.joint_dim || frames <= 0 || encoder == nullptr) {
    throw std::runtime_error("joint_argmax: invalid projected encoder shape");
  }
  JointRequest request;
  request.slot = own.slot_;
  // The request owns copies of the rows and the bias, so a batch never reads the caller's buffers.
  request.encoder_frames.assign(encoder, encoder + static_cast<std::size_t>(frames) * static_cast<std::size_t>(width));
  if (bias != nullptr) request.bias.assign(bias, bias + config_.vocab_size);
  // Only requests with the same frame count and the same choice of bias can share a run, because
  // run_joint lays them out as one block with a bias row for all or for none.
  const JointResult result = decoder_batchers_->submit_joint({frames, bias != nullptr}, std::move(request));
  std::copy(result.tokens.begin(), result.tokens.end(), tokens);
}

void RnntModel::joint_tdt_argmax(RnntStreamState& state, const float* encoder, int32_t width, int32_t frames,
                                 int32_t* tokens, int32_t* durations) {
  if (config_.durations.empty()) throw std::runtime_error("joint_tdt_argmax called for a non-TDT model");
  RnntDecoderState& own = own_state(state, "joint_tdt_argmax: stream state belongs to another engine");
  if (width != config_.joint_dim || frames <= 0 || encoder == nullptr) {
    throw std::runtime_error("joint_tdt_argmax: invalid projected encoder shape");
  }
  JointRequest request;
  request.slot = own.slot_;
  request.encoder_frames.assign(encoder, encoder + static_cast<std::size_t>(frames) * static_cast<std::size_t>(width));
  const JointResult result = decoder_batchers_->submit_joint({frames, false}, std::move(request));
  // Both copies below rely on this; a shorter duration list would leave part of the caller's array
  // unset.
  if (result.tokens.size() != result.durations.size()) {
    throw std::runtime_error("TDT joint did not return duration argmax values");
  }
  std::copy(result.tokens.begin(), result.tokens.end(), tokens);
  std::copy(result.durations.begin(), result.durations.end(), durations);
}

void RnntModel::joint_argmax_device(RnntStreamState& state, const ggml_runtime::DeviceView& encoder,
                                    int64_t first_frame, int32_t width, int32_t frames, int32_t* tokens,
                                    const float* bias) {
  RnntDecoderState& own = own_state(state, "joint_argmax_device: stream state belongs to another engine");
  if (!usable(encoder) || width != config_.joint_dim || first_frame < 0 || frames <= 0) {
    throw std::runtime_error("joint_argmax_device: invalid projected encoder input");
  }
  // Device rows bypass the batchers: the run binds this one stream's tensor in place instead of
  // copying rows into a shared input.
  const JointResult result =
      run_joint_device(own.slot_, encoder, first_frame, frames, bias, bias != nullptr ? config_.vocab_size : 0);
  std::copy(result.tokens.begin(), result.tokens.end(), tokens);
}

void RnntModel::predict_and_joint_rnnt_argmax_device(RnntStreamState& state, int32_t token, int32_t bank,
                                                     const ggml_runtime::DeviceView& encoder, int64_t first_frame,
                                                     int32_t width, int32_t frames, int32_t* tokens,
                                                     const float* bias) {
  RnntDecoderState& own =
      own_state(state, "predict_and_joint_rnnt_argmax_device: stream state belongs to another engine");
  if (!usable(encoder) || width != config_.joint_dim || first_frame < 0 || frames <= 0) {
    throw std::runtime_error("predict_and_joint_rnnt_argmax_device: invalid projected encoder input");
  }
  if (bank != 0 && bank != 1) {
    throw std::invalid_argument("predict_and_joint_rnnt_argmax_device: active bank must be 0 or 1");
  }
  check_token(token, "predict_and_joint_rnnt_argmax_device");
  // The reset is done inside, ahead of the run, and the flag is cleared only once that has
  // succeeded, as in predict_rnnt.
  const std::vector<int32_t> ids =
      run_predict_joint_device(own.slot_, token, bank, encoder, first_frame, frames, bias, own.reset_pending_);
  own.reset_pending_ = false;
  std::copy(ids.begin(), ids.end(), tokens);
}

void RnntModel::predict_and_joint_tdt(RnntStreamState& state, int32_t token, int32_t bank, const float* encoder_row,
                                      int32_t width, int32_t& out_token, int32_t& out_duration) {
  if (config_.durations.empty()) throw std::runtime_error("fused TDT decoder stage called for a non-TDT model");
  RnntDecoderState& own = own_state(state, "fused TDT stream state belongs to another engine");
  if (width != config_.joint_dim || encoder_row == nullptr) {
    throw std::runtime_error("fused TDT joint received an invalid encoder width");
  }
  if (bank != 0 && bank != 1) throw std::invalid_argument("fused TDT active bank must be 0 or 1");
  check_token(token, "fused TDT");
  // Carries exactly one encoder row, so requests for the same bank always fit into one batch.
  TdtFusedRequest request{own.slot_, token, own.reset_pending_, std::vector<float>(encoder_row, encoder_row + width)};
  const JointResult result = decoder_batchers_->submit_fused(bank, std::move(request));
  own.reset_pending_ = false;
  if (result.tokens.empty() || result.durations.empty()) {
    throw std::runtime_error("TDT joint did not return duration argmax values");
  }
  // out_duration is an index into config_.durations, not a number of frames.
  out_token = result.tokens.front();
  out_duration = result.durations.front();
}

// The embedding gather of an id outside the table would read past it.
void RnntModel::check_token(int32_t token, const char* what) const {
  if (token < 0 || token >= config_.vocab_size) {
    throw std::invalid_argument(std::string(what) + ": token " + std::to_string(token) + " is outside the vocabulary");
  }
}

// --- Stage runs

namespace {

// Slots of the requests that carry a reset, in request order.
template <class Request>
std::vector<int32_t> slots_to_reset(const std::vector<Request>& requests) {
  std::vector<int32_t> slots;
  for (const Request& r : requests) {
    if (r.reset) slots.push_back(r.slot);
  }
  return slots;
}

}  // namespace

std::vector<uint8_t> RnntModel::run_predict(int32_t bank, std::vector<PredictRequest> requests) {
  const auto n = static_cast<int64_t>(requests.size());
  std::vector<int32_t> tokens, slots;
  for (const PredictRequest& r : requests) {
    tokens.push_back(r.token);
    slots.push_back(r.slot);
  }
  // Has to come before the run, which gathers these rows as the start state.
  reset_slots(slots_to_reset(requests));
  const ggml_runtime::Session::Input inputs[] = {
      host_input(kPredict + std::to_string(bank), GGML_TYPE_I32, tokens.data(), {n}),
      host_input(kSlotIds, GGML_TYPE_I32, slots.data(), {n})};
  // No host output is asked for: the results stay in the other bank and the projection rows. The
  // bytes returned carry no information beyond one entry per request.
  decoder_session_->run(inputs, {});
  return std::vector<uint8_t>(requests.size(), 1);
}

std::vector<JointResult> RnntModel::run_fused_tdt(int32_t bank, std::vector<TdtFusedRequest> requests) {
  const auto n = static_cast<int64_t>(requests.size());
  const int64_t j = config_.joint_dim;
  std::vector<int32_t> tokens, slots;
  std::vector<float> rows;
  rows.reserve(static_cast<std::size_t>(n * j));
  for (const TdtFusedRequest& r : requests) {
    // Checked before any slot is reset or any row is written, so a bad request leaves the states
    // untouched.
    if (static_cast<int64_t>(r.encoder_row.size()) != j) {
      throw std::runtime_error("fused TDT joint received an invalid encoder width");
    }
    tokens.push_back(r.token);
    slots.push_back(r.slot);
    rows.insert(rows.end(), r.encoder_row.begin(), r.encoder_row.end());
  }
  reset_slots(slots_to_reset(requests));
  // The order is the one forward expects: tokens, slots, then encoder rows. Each request supplies
  // one row, so three requests give a [joint_dim, 3] block.
  const ggml_runtime::Session::Input inputs[] = {
      host_input(kPredictJoint + std::to_string(bank), GGML_TYPE_I32, tokens.data(), {n}),
      host_input(kSlotIds, GGML_TYPE_I32, slots.data(), {n}),
      host_input(kJointEnc, GGML_TYPE_F32, rows.data(), {j, n})};
  std::vector<int32_t> best(requests.size(), 0), durations(requests.size(), 0);
  ggml_runtime::Session::Output outputs[] = {host_output(0, best), host_output(1, durations)};
  decoder_session_->run(inputs, outputs);
  std::vector<JointResult> results(requests.size());
  for (std::size_t i = 0; i < results.size(); ++i) results[i] = {{best[i]}, {durations[i]}};
  return results;
}

std::vector<JointResult> RnntModel::run_joint(const JointKey& key, std::vector<JointRequest> requests) {
  const auto n = static_cast<int64_t>(requests.size());
  const int64_t j = config_.joint_dim;
  const int64_t t = key.frames;
  const int64_t v = config_.vocab_size;
  std::vector<float> frames, bias;
  std::vector<int32_t> slots;
  frames.reserve(static_cast<std::size_t>(n * t * j));
  for (const JointRequest& r : requests) {
    // The rows are joined without separators, so one request of another length would shift the
    // frames of all that follow it.
    if (static_cast<int64_t>(r.encoder_frames.size()) != t * j ||
        (key.has_bias && static_cast<int64_t>(r.bias.size()) != v)) {
      throw std::runtime_error("joint_argmax: invalid projected encoder shape");
    }
    frames.insert(frames.end(), r.encoder_frames.begin(), r.encoder_frames.end());
    slots.push_back(r.slot);
    if (key.has_bias) bias.insert(bias.end(), r.bias.begin(), r.bias.end());
  }
  std::vector<ggml_runtime::Session::Input> inputs = {host_input(kJointEnc, GGML_TYPE_F32, frames.data(), {j, n * t}),
                                                      host_input(kSlotIds, GGML_TYPE_I32, slots.data(), {n})};
  // One bias row per request with a frame axis of 1, so it holds for all frames of its request.
  if (key.has_bias) inputs.push_back(host_input(kJointBias, GGML_TYPE_F32, bias.data(), {v, 1, n}));
  const bool tdt = !config_.durations.empty();
  // Requests lie one after another: with n = 2 and t = 4 there are 8 results, and request 1 takes
  // entries 4 to 7. Without durations the second vector is empty and the span passed to the run is
  // cut to one output.
  std::vector<int32_t> best(static_cast<std::size_t>(n * t)), durations(tdt ? best.size() : 0);
  ggml_runtime::Session::Output outputs[] = {host_output(0, best), host_output(1, durations)};
  decoder_session_->run(inputs, {outputs, tdt ? 2u : 1u});
  std::vector<JointResult> results(requests.size());
  for (int64_t i = 0; i < n; ++i) {
    JointResult& r = results[static_cast<std::size_t>(i)];
    r.tokens.assign(best.begin() + i * t, best.begin() + (i + 1) * t);
    if (tdt) r.durations.assign(durations.begin() + i * t, durations.begin() + (i + 1) * t);
  }
  return results;
}

JointResult RnntModel::run_joint_device(int32_t slot, const ggml_runtime::DeviceView& encoder, int64_t first_frame,
                                        int32_t frames, const float* bias, int32_t bias_count) {
  const int64_t j = config_.joint_dim;
  // The offset is in bytes, 4 per float, and assumes packed rows: with joint_dim 640, frame 3
  // starts 7680 bytes further on. The local view leaves the caller's unchanged and lives until the
  // run has ended.
  ggml_runtime::DeviceView view{encoder.tensor, encoder.offset + static_cast<std::size_t>(j * first_frame) * 4};
  std::vector<ggml_runtime::Session::Input> inputs = {device_input(view, j, frames),
                                                      host_input(kSlotIds, GGML_TYPE_I32, &slot, {1})};
  if (bias != nullptr) inputs.push_back(host_input(kJointBias, GGML_TYPE_F32, bias, {bias_count, 1, 1}));
  const bool tdt = !config_.durations.empty();
  JointResult result;
  result.tokens.resize(static_cast<std::size_t>(frames));
  result.durations.resize(tdt ? result.tokens.size() : 0);
  // The result vectors already have their final size, since the outputs point straight into them.
  ggml_runtime::Session::Output outputs[] = {host_output(0, result.tokens), host_output(1, result.durations)};
  decoder_session_->run(inputs, {outputs, tdt ? 2u : 1u});
  return result;
}

std::vector<int32_t> RnntModel::run_predict_joint_device(int32_t slot, int32_t token, int32_t bank,
                                                         const ggml_runtime::DeviceView& encoder, int64_t first_frame,
                                                         int32_t frames, const float* bias, bool reset) {
  // The slot's rows must be zero before the graph below gathers them.
  if (reset) reset_slots({slot});
  const int64_t j = config_.joint_dim;
  ggml_runtime::DeviceView view{encoder.tensor, encoder.offset + static_cast<std::size_t>(j * first_frame) * 4};
  std::vector<ggml_runtime::Session::Input> inputs = {
      host_input(kPredictJointRnnt + std::to_string(bank), GGML_TYPE_I32, &token, {1}),
      host_input(kSlotIds, GGML_TYPE_I32, &slot, {1}), device_input(view, j, frames)};
  if (bias != nullptr) inputs.push_back(host_input(kJointBias, GGML_TYPE_F32, bias, {config_.vocab_size, 1, 1}));
  // All rows are scored against the single new prediction, so a caller that steps the predictor
  // again has to score the remaining rows anew.
  std::vector<int32_t> tokens(static_cast<std::size_t>(frames));
  ggml_runtime::Session::Output output = host_output(0, tokens);
  decoder_session_->run(inputs, {&output, 1});
  return tokens;
}

// --- Decoders and encoders

std::unique_ptr<Decoder> RnntModel::make_greedy_decoder(const TransducerDecodingOptions& options) {
  // A file with a duration table needs the decoder that reads durations; the options are used by
  // the other decoder only.
  if (!config_.durations.empty()) return std::make_unique<TdtGreedyDecoder>(this);
  return std::make_unique<RnntGreedyDecoder>(*this, options);
}

void RnntModel::encode_offline(const float* samples, std::size_t count, std::vector<float>& encoded, int32_t& frames,
                               int32_t prompt_id) {
  offline_->encode(samples, count, encoded, frames, prompt_id);
}

CacheAwareEncoder& RnntModel::cache_encoder() const {
  if (cache_encoder_ == nullptr) throw std::runtime_error("model encoder does not support cache-aware streaming");
  return *cache_encoder_;
}

void RnntModel::encode_chunk(CacheAwareEncoder::StateHandle& handle, const float* features, int32_t t,
                             const float* mask, int32_t mask_len, std::vector<float>& out, int32_t& out_frames,
                             int32_t prompt_id, ggml_runtime::DeviceView* device_out) {
  CacheAwareEncoder& encoder = cache_encoder();
  std::vector<float> one_hot;
  const int32_t n = prompts_.num_prompts;
  // An id out of range leaves one_hot empty, and the encoder then gets a null pointer and width 0.
  if (n > 0 && prompt_id >= 0 && prompt_id < n) {
    const int32_t k = encoder.frames_per_chunk();
    one_hot.assign(static_cast<std::size_t>(k) * static_cast<std::size_t>(n), 0.0f);
    // The prompt is repeated for each encoder frame of the chunk: prompt 2 of 3 over two frames
    // gives 0 0 1 0 0 1.
    for (int32_t row = 0; row < k; ++row) one_hot[static_cast<std::size_t>(row * n + prompt_id)] = 1.0f;
  }
  encoder.encode_chunk(handle, features, t, mask, mask_len, out, out_frames, one_hot.empty() ? nullptr : one_hot.data(),
                       one_hot.empty() ? 0 : n, device_out);
}

// Like the two calls below, throws when the model has no cache-aware encoder.
CacheAwareEncoder::StateHandle RnntModel::make_stream_state() { return cache_encoder().acquire_state(); }

void RnntModel::reset_stream_state(CacheAwareEncoder::StateHandle& handle) { cache_encoder().reset_state(handle); }

void RnntModel::set_right_context(int32_t frames) { cache_encoder().set_right_context(frames); }

}  // namespace vocet_speech::asr
