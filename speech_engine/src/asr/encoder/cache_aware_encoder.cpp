/*
 * Encodes streaming chunks against cache slots that stay in the session's weights between runs. A
 * stream acquires a handle, and encode_chunk copies its input into a request that the batcher
 * groups with others of equal shape; run_batch zeroes slots marked fresh, joins the requests, runs
 * the session once and splits the output. The first use builds encoder, root and session under one
 * mutex, while two bitmaps under a second one track which slots are taken and which need zeroing.
 * A released slot is only marked; it is zeroed with its next owner's first chunk.
 */
#include "asr/encoder/cache_aware_encoder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "asr/encoder/planar_q8.h"

namespace vocet_speech::asr {

namespace {

using ggml_runtime::ggml_bf_tensor;

// Names the input that makes EncoderRoot::forward build the precompute graph, so ensure_built and
// forward must share this exact string.
constexpr char kPrecomputeTrigger[] = "encoder.precompute.trigger";

// A slot number means something only inside its own arena, so the owner is compared as well as the
// sign. Default-made and moved-from handles fail both tests.
void check_handle(const CacheAwareEncoder* owner, const CacheAwareEncoder* self, int32_t slot) {
  if (owner != self || slot < 0) {
    throw std::invalid_argument("invalid cache state");
  }
}

}  // namespace

// The session's root: the precompute graph for the trigger input, else the
// streaming step followed by the encoder tail.
class CacheAwareEncoder::EncoderRoot : public ggml_runtime::Module {
 public:
  EncoderRoot(FastConformerEncoder* encoder, ggml_runtime::Module* tail) : encoder_(encoder), tail_(tail) {}

  void create_tensors(Session& session) override {
    encoder_->create_tensors(session);
    if (tail_ != nullptr) {
      tail_->create_tensors(session);
    }
  }

  void load_weights(Session& session) override {
    encoder_->load_weights(session);
    if (tail_ != nullptr) {
      tail_->load_weights(session);
    }
  }

  // Inputs: features, attention mask, slot ids, ring heads, tail input when present.
  TensorBag forward(Session& session, const TensorBag& inputs, TensorContainer& graph) override {
    // One root serves both graphs, and only the name of the first input tells them apart.
    if (std::strcmp(inputs.at(0).tensor->name, kPrecomputeTrigger) == 0) {
      return encoder_->build_precompute(session, graph);
    }
    // The first four inputs go by position, so their order must match the list that run_batch
    // builds.
    const TensorBag encoded = encoder_->forward(
        session, {inputs.at(0), inputs.at(1), inputs.at(2), inputs.at(3)}, graph);
    if (tail_ == nullptr) {
      return encoded;
    }
    TensorBag tail_in{encoded.at(0)};
    if (inputs.size() > 4) {
      tail_in.push_back(inputs.at(4));
    }
    // The tail's first output takes the place of the encoder's first output, and the encoder's
    // other outputs follow in their old order. Output 0, which run_batch fetches, is thus the
    // tail's whenever there is one.
    TensorBag out{tail_->forward(session, tail_in, graph).at(0)};
    for (std::size_t i = 1; i < encoded.size(); ++i) {
      out.push_back(encoded.at(i));
    }
    return out;
  }

 private:
  // Neither pointer is owned: the encoder belongs to the CacheAwareEncoder and the tail to its
  // caller.
  FastConformerEncoder* encoder_;
  ggml_runtime::Module* tail_;
};

// --- StateHandle

CacheAwareEncoder::StateHandle::~StateHandle() { give_back(); }

// Leaves the handle's own fields as they are, so it may run only where they are overwritten or
// destroyed right after; a second call would release the slot again.
void CacheAwareEncoder::StateHandle::give_back() {
  if (owner_ != nullptr && slot_ >= 0) {
    owner_->release_state(slot_);
  }
}

CacheAwareEncoder::StateHandle::StateHandle(StateHandle&& other) noexcept
    : owner_(other.owner_), slot_(other.slot_), ring_head_(other.ring_head_), fresh_(other.fresh_) {
  // The source must be emptied, or its destructor would release the slot that now belongs to this
  // handle.
  other.owner_ = nullptr;
  other.slot_ = -1;
  other.ring_head_ = 0;
  other.fresh_ = false;
}

CacheAwareEncoder::StateHandle& CacheAwareEncoder::StateHandle::operator=(StateHandle&& other) noexcept {
  // Without this test a self-move would release the slot and then wipe the handle that still names
  // it.
  if (this != &other) {
    give_back();
    owner_ = other.owner_;
    slot_ = other.slot_;
    ring_head_ = other.ring_head_;
    fresh_ = other.fresh_;
    other.owner_ = nullptr;
    other.slot_ = -1;
    other.ring_head_ = 0;
    other.fresh_ = false;
  }
  return *this;
}

// --- EncoderBatcher

CacheAwareEncoder::EncoderBatcher::EncoderBatcher(CacheAwareEncoder* encoder, const BatchingOptions& options)
    : encoder_(encoder),
      batcher_(options, [this](const Key& key, std::vector<Request>&& requests) {
        // The callback keeps `this`, so the object must stay at one address; the encoder holds it
        // through a unique_ptr for that reason's sake.
        return run_batch(key, std::move(requests));
      }) {}

// Equal keys mean equal frame counts, mask lengths and tail widths, so appending the requests one
// after another gives dense tensors with the request index as the outermost dimension.
std::vector<CacheAwareEncoder::EncoderBatcher::Result> CacheAwareEncoder::EncoderBatcher::run_batch(
    const Key& key, std::vector<Request>&& requests) {
  const auto n = static_cast<int64_t>(requests.size());
  const int64_t f = encoder_->feature_bins_;
  const int64_t t = key.frames;
  const int64_t to = encoder_->config_.chunk_frames;
  const int64_t wo = encoder_->output_width_;
  std::vector<float> features;
  std::vector<float> masks;
  std::vector<int32_t> ids(static_cast<std::size_t>(2 * n));
  std::vector<int32_t> ring_heads;
  std::vector<float> tail;
  std::vector<int32_t> fresh;
  features.reserve(static_cast<std::size_t>(n * f * t));
  masks.reserve(static_cast<std::size_t>(n * key.mask_len));
  for (int64_t i = 0; i < n; ++i) {
    const Request& r = requests[static_cast<std::size_t>(i)];
    features.insert(features.end(), r.features.begin(), r.features.end());
    masks.insert(masks.end(), r.mask.begin(), r.mask.end());
    // The ids are written twice to fill the {n, 2} shape: slots 3 and 5 become 3, 5, 3, 5.
    ids[static_cast<std::size_t>(i)] = ids[static_cast<std::size_t>(n + i)] = r.slot;
    ring_heads.push_back(r.ring_head);
    tail.insert(tail.end(), r.tail_input.begin(), r.tail_input.end());
    if (r.reset) {
      fresh.push_back(r.slot);
    }
  }
  // Must come before the run, which would otherwise read what the slot's previous owner left in
  // the caches.
  if (!fresh.empty()) {
    encoder_->reset_slots(fresh);
  }

  // A single view cannot be divided among several requests, so a larger batch goes through host
  // memory even when its key asks for device output.
  const bool device = key.device_output && n == 1;
  using Input = ggml_runtime::Session::Input;
  std::vector<Input> inputs{
      {"input.features", GGML_TYPE_F32, features.data(), {f, t, 1, n}},
      {"encoder.cache.attn_mask", GGML_TYPE_F32, masks.data(), {key.mask_len, n}},
      {"encoder.slot_ids", GGML_TYPE_I32, ids.data(), {n, 2}},
      {"encoder.cache.ring_heads", GGML_TYPE_I32, ring_heads.data(), {n}},
  };
  if (key.tail_width > 0) {
    inputs.push_back({"encoder.tail.input", GGML_TYPE_F32, tail.data(), {key.tail_width, to, n}});
  }
  for (Input& in : inputs) {
    in.blocking = device;
  }
  std::vector<Result> results(requests.size());
  std::vector<float> output;
  ggml_runtime::DeviceView view;
  ggml_runtime::Session::Output out;
  out.index = 0;
  if (device) {
    out.device_dst = &view;
  } else {
    // The host buffer must outlive the run, which writes straight into it.
    output.resize(static_cast<std::size_t>(n * wo * to));
    out.host = output.data();
    out.host_size = output.size() * sizeof(float);
  }
  encoder_->session_->run(inputs, {&out, 1});
  for (int64_t i = 0; i < n; ++i) {
    Result& r = results[static_cast<std::size_t>(i)];
    r.frames = static_cast<int32_t>(to);
    if (device) {
      r.device_handle = view;
    } else {
      // Request i owns wo * to consecutive floats. With a width of 5 and 2 frames, request 1
      // covers values 10 to 19.
      const auto first = output.begin() + i * wo * to;
      r.output.assign(first, first + wo * to);
    }
  }
  return results;
}

// --- CacheAwareEncoder

CacheAwareEncoder::CacheAwareEncoder(ggml_runtime::BackendSet* backends, ggml_runtime::GGUFLoader* loader,
                                     const FastConformerConfig& config, int32_t feature_bins,
                                     ggml_runtime::Module* tail, int32_t output_width,
                                     const BatchingOptions& options)
    : backends_(backends),
      loader_(loader),
      feature_bins_(feature_bins),
      tail_(tail),
      output_width_(output_width > 0 ? output_width : config.d_model),
      options_(options),
      state_slots_(std::max(1, options.state_slots)),
      config_(config) {
  // Checked before the batcher exists, so a bad geometry fails here and not at the first chunk.
  check_encoder_config(config_);
  batcher_ = std::make_unique<EncoderBatcher>(this, options_);
}

CacheAwareEncoder::~CacheAwareEncoder() {
  // Emptied bitmaps turn a late release_state into a no-op through its bounds check. The remaining
  // order follows use: the batcher runs the session, the session was built on the root, and the
  // root points to the encoder.
  needs_reset_.clear();
  in_use_.clear();
  batcher_.reset();
  session_.reset();
  root_.reset();
  encoder_.reset();
}

// Everything is built in locals and moved into the members last. If a step throws, session_ stays
// null and the next call tries again.
void CacheAwareEncoder::ensure_built() {
  std::lock_guard<std::mutex> lock(build_mutex_);
  if (session_ != nullptr) {
    return;
  }
  // Works on a copy, since config_ must keep the given values until the build has succeeded.
  FastConformerConfig config = config_;
  config.conv_context = 1;
  config.cache_mode = CacheMode::Streaming;
  if (right_context_ >= 0) {
    config.train_right_ctx = right_context_;
  }
  // The chunk is the right context plus the current frame: R = 4 gives 5 frames.
  config.chunk_frames = config.train_right_ctx + 1;
  config.state_slots = state_slots_;
  auto encoder = std::make_unique<FastConformerEncoder>("encoder", config);
  auto root = std::make_unique<EncoderRoot>(encoder.get(), tail_);
  auto session = std::make_unique<ggml_runtime::Session>(backends_, root.get(), loader_);
  session->set_load_hook(planar_q8_load_hook);
  // The graph cache follows the batch limit but stays within 16 to 32, so a limit of 2 still keeps
  // 16 graphs.
  session->max_cached_graphs = static_cast<std::size_t>(std::clamp(clamp_batching_options(options_).max_batch, 16, 32));
  session->init();
  const float zero = 0.0f;
  const ggml_runtime::Session::Input trigger{kPrecomputeTrigger, GGML_TYPE_F32, &zero, {1}};
  // Runs the precompute graph once, before the session is published and any chunk can use it. No
  // output is requested.
  session->run({&trigger, 1}, {});
  {
    // The arena lock nests inside the build lock here. Code that holds arena_mutex_ must therefore
    // never call ensure_built.
    std::lock_guard<std::mutex> arena(arena_mutex_);
    // Rounds up to whole 32-bit words: 32 slots need one, 33 need two. Setting all reset bits
    // makes the first owner of a slot start from zeros too.
    const auto words = static_cast<std::size_t>((state_slots_ + 31) / 32);
    in_use_.assign(words, 0u);
    needs_reset_.assign(words, ~0u);
  }
  // From here on config_ holds the derived chunk length, which run_batch and encode_chunk use to
  // size their buffers.
  config_ = config;
  // Moving the unique_ptrs leaves the objects in place, so the raw pointers held by the root and
  // the session stay valid.
  encoder_ = std::move(encoder);
  root_ = std::move(root);
  session_ = std::move(session);
}

void CacheAwareEncoder::set_right_context(int32_t right) {
  std::lock_guard<std::mutex> lock(build_mutex_);
  // The chunk length is fixed by the build, so an explicit choice can be repeated afterwards but
  // not changed.
  if (session_ == nullptr) {
    right_context_ = right;
  } else if (right_context_ >= 0 && right != right_context_) {
    throw std::runtime_error("set_right_ctx with different R after Session built");
  }
}

int32_t CacheAwareEncoder::frames_per_chunk() {
  ensure_built();
  return config_.chunk_frames;
}

CacheAwareEncoder::StateHandle CacheAwareEncoder::acquire_state() {
  // Must finish before the lock below, because a first build takes arena_mutex_ itself.
  ensure_built();
  std::lock_guard<std::mutex> lock(arena_mutex_);
  for (std::size_t word = 0; word < in_use_.size(); ++word) {
    if (in_use_[word] == ~0u) {
      continue;
    }
    // The lowest zero bit of the word is its lowest free slot. The test above is needed because
    // __builtin_ctz is undefined for zero.
    const int bit = __builtin_ctz(~in_use_[word]);
    const auto slot = static_cast<int32_t>(word * 32 + static_cast<std::size_t>(bit));
    // The last word may have more bits than there are slots. With 2 slots both taken, the word is
    // 0b11, the lowest zero is bit 2, and slot 2 is past the end, so the arena is full.
    if (slot >= state_slots_) {
      break;
    }
    const uint32_t mask = 1u << bit;
    in_use_[word] |= mask;
    const bool fresh = (needs_reset_[word] & mask) != 0;
    // The duty to zero passes from the bitmap to the handle's fresh flag, which encode_chunk sends
    // along as the request's reset.
    needs_reset_[word] &= ~mask;
    return StateHandle(this, slot, fresh);
  }
  throw std::runtime_error("CacheAwareEncoder: state arena is full");
}

// Does no device work, so a handle's destructor stays cheap. Both bits change under one lock, so a
// new owner cannot take the slot without seeing its reset mark.
void CacheAwareEncoder::release_state(int32_t slot) {
  std::lock_guard<std::mutex> lock(arena_mutex_);
  const auto word = static_cast<std::size_t>(slot / 32);
  if (slot < 0 || word >= in_use_.size()) {
    return;
  }
  const uint32_t mask = 1u << (slot % 32);
  needs_reset_[word] |= mask;
  in_use_[word] &= ~mask;
}

void CacheAwareEncoder::reset_state(StateHandle& handle) {
  ensure_built();
  check_handle(handle.owner_, this, handle.slot_);
  // Writes directly, not through the batcher, so the stream must have no chunk in flight.
  reset_slots({handle.slot_});
  handle.ring_head_ = 0;
  handle.fresh_ = false;
}

void CacheAwareEncoder::reset_slots(std::vector<int32_t> slots) {
  if (slots.empty()) {
    return;
  }
  ensure_built();
  // Sorting and removing duplicates lets neighbouring slots form runs and leaves the range check
  // only the two ends to look at: {3, 1, 2, 2, 7} becomes 1 to 3 and 7.
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  if (slots.front() < 0 || slots.back() >= state_slots_) {
    throw std::invalid_argument("invalid cache state");
  }
  // Held for the writes only; it is free again before run_batch starts the session.
  std::lock_guard<std::mutex> lock(backends_->mutex());
  for_each_slot_run(slots, [&](std::size_t start, std::size_t count) {
    for (int32_t layer = 0; layer < config_.n_layers; ++layer) {
      ggml_tensor* kv = session_->weights->get(encoder_->kv_cache_name(layer)).tensor;
      for (std::size_t plane = 0; plane < 2; ++plane) {
        // The tensor has two planes nb[2] bytes apart with one row of nb[1] bytes per slot, so a
        // run is contiguous within a plane but not across both.
        ggml_backend_tensor_memset(kv, 0, plane * kv->nb[2] + start * kv->nb[1], count * kv->nb[1]);
      }
      ggml_tensor* conv = session_->weights->get(encoder_->conv_cache_name(layer)).tensor;
      ggml_backend_tensor_memset(conv, 0, start * conv->nb[1], count * conv->nb[1]);
    }
  });
}

void CacheAwareEncoder::encode_chunk(StateHandle& handle, const float* features, int32_t frames, const float* mask,
                                     int32_t mask_len, std::vector<float>& out, int32_t& out_frames,
                                     const float* tail_input, int32_t tail_width,
                                     ggml_runtime::DeviceView* device_out) {
  ensure_built();
  check_handle(handle.owner_, this, handle.slot_);
  if (tail_input != nullptr && tail_width < 1) {
    throw std::runtime_error("CacheAwareEncoder: invalid tail input width");
  }
  if (features == nullptr || frames < 1 || mask_len < 0 || (mask == nullptr && mask_len > 0)) {
    throw std::invalid_argument("CacheAwareEncoder: invalid chunk input");
  }
  EncoderBatcher::Request request;
  request.slot = handle.slot_;
  request.ring_head = handle.ring_head_;
  request.reset = handle.fresh_;
  // The request owns copies, so a batch never reads the caller's buffers.
  request.features.assign(features, features + static_cast<std::ptrdiff_t>(feature_bins_) * frames);
  request.mask.assign(mask, mask + mask_len);
  if (tail_input != nullptr) {
    request.tail_input.assign(tail_input, tail_input + static_cast<std::ptrdiff_t>(tail_width) * config_.chunk_frames);
  }
  const EncoderBatcher::Key key{frames, mask_len, tail_input != nullptr ? tail_width : 0, device_out != nullptr};
  EncoderBatcher::Result result = batcher_->submit(key, std::move(request), batch_size_hint);
  // Cleared only after success: if submit throws, the handle stays fresh and the next chunk zeroes
  // the slot again.
  handle.fresh_ = false;
  out = std::move(result.output);
  // If the chunk shared its batch, this view is a default one and the values are in `out`; the
  // caller has to look at which of them was filled.
  if (device_out != nullptr) {
    *device_out = result.device_handle;
  }
  out_frames = result.frames;
}

}  // namespace vocet_speech::asr
