/*
 * Runs a recurrent speech-probability network over fixed-size audio windows and turns the results
 * into speech decisions per frame. A detector gathers samples until windows are complete and
 * passes them through the model to a batcher, which runs one graph for several streams with equal
 * window counts. Each stream's LSTM state stays on the device between runs, in the arena rows
 * named by its lease. A returned slot is marked dirty and is zeroed before the next holder's first
 * inference. The slot mutex guards the slot tables, while the backend mutex guards the direct
 * zeroing of arena rows.
 */
#include "asr/vad/silero_vad.h"

#include <algorithm>
#include <stdexcept>

namespace vocet_speech::asr {

using ggml_runtime::ggml_bf_tensor;
using ggml_runtime::Session;
using ggml_runtime::TensorBag;
using ggml_runtime::TensorContainer;

namespace {

// Caps what a detector sends at once. The window count is also the batch key, so detector requests
// fall into at most five groups.
constexpr int32_t kMaxWindowsPerRequest = 5;
constexpr char kFrameInput[] = "input.frame";
constexpr char kSlotInput[] = "vad.slot_ids";
constexpr char kHiddenArena[] = "lstm.h_arena";
constexpr char kCellArena[] = "lstm.c_arena";

[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error("SileroVad: " + text); }

void at_least(const char* key, int64_t value, int64_t least) {
  if (value < least) {
    refuse(std::string(key) + " = " + std::to_string(value) + ", must be at least " + std::to_string(least));
  }
}

// im2col of (L, IC, N) against a (K, IC, OC) kernel, times the kernel: (L', OC, N).
ggml_tensor* conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding) {
  const ggml_type patch = kernel->type == GGML_TYPE_BF16 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, 0, padding, 0, 1, 0, false, patch);  // [K IC, L', N]
  const int64_t l = cols->ne[1];
  const int64_t n = cols->ne[2];
  // Length and batch are folded into one axis so that a single matrix product covers all windows.
  // The product is [L' N, OC] and is unfolded to [L', N, OC] afterwards.
  ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], l * n),
                                ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]));
  y = ggml_reshape_3d(ctx, y, l, n, kernel->ne[2]);
  // The permutation just changes strides, so a contiguous copy is needed before later reshapes.
  // With one window the data is already in the right order and a reshape avoids the copy.
  return n > 1 ? ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3)) : ggml_reshape_3d(ctx, y, l, kernel->ne[2], 1);
}

}  // namespace

SileroVadConfig load_silero_vad_config(const ggml_runtime::GGUFLoader& f) {
  SileroVadConfig c;
  // A missing key keeps the default from the struct. A stored value too large for int32_t turns
  // negative here, which the lower bounds below then refuse.
  auto u32 = [&](const char* key, int32_t fallback) {
    return static_cast<int32_t>(f.get_u32(key, static_cast<uint32_t>(fallback)));
  };
  c.sample_rate = u32("vad.sample_rate", c.sample_rate);
  c.window_size = u32("vad.window_size", c.window_size);
  c.context_size = u32("vad.context_size", c.context_size);
  c.lstm_hidden_size = u32("vad.lstm.hidden_size", c.lstm_hidden_size);
  c.stft_filter_length = u32("vad.stft.filter_length", c.stft_filter_length);
  c.stft_n_basis = u32("vad.stft.n_basis", c.stft_n_basis);
  c.stft_n_freqs = u32("vad.stft.n_freqs", c.stft_n_freqs);
  c.n_encoder_layers = u32("vad.n_encoder_layers", c.n_encoder_layers);

  // The graph divides by these, pads by them and chains the fixed channel
  // lists; a file outside them would abort the host inside the tensor library.
  at_least("vad.sample_rate", c.sample_rate, 1);
  at_least("vad.window_size", c.window_size, 1);
  at_least("vad.context_size", c.context_size, 0);
  // Reflection needs more samples than it mirrors, because the edge sample itself is not repeated.
  if (c.context_size >= c.window_size) {
    refuse("vad.context_size = " + std::to_string(c.context_size) + " must be below vad.window_size = " +
           std::to_string(c.window_size));
  }
  // The transform's stride is half the filter length, so a length of 1 would give a stride of 0.
  at_least("vad.stft.filter_length", c.stft_filter_length, 2);
  // Computed in 64 bits so that large sizes cannot overflow. The defaults give 512 + 2 * 64 = 640
  // samples, enough for a filter of 256.
  const int64_t padded = c.window_size + 2 * static_cast<int64_t>(c.context_size);
  if (padded < c.stft_filter_length) {
    refuse("vad.stft.filter_length = " + std::to_string(c.stft_filter_length) + " is longer than a padded window of " +
           std::to_string(padded) + " samples");
  }
  at_least("vad.n_encoder_layers", c.n_encoder_layers, 1);
  // The channel and stride lists hold four entries and are indexed by layer, so this check has to
  // come before the index computed below.
  if (c.n_encoder_layers > 4) {
    refuse("vad.n_encoder_layers = " + std::to_string(c.n_encoder_layers) + ", at most 4 layers are defined");
  }
  const auto last = static_cast<std::size_t>(c.n_encoder_layers - 1);
  // The basis output is split into two equal halves, and the encoder reads one magnitude per pair.
  // The remainder test matters because 259 / 2 is also 129 and would pass the first comparison.
  if (c.stft_n_basis / 2 != c.encoder_in_channels[0] || c.stft_n_basis % 2 != 0) {
    refuse("vad.stft.n_basis = " + std::to_string(c.stft_n_basis) + " must be twice the encoder's " +
           std::to_string(c.encoder_in_channels[0]) + " input channels");
  }
  // The last layer's channels are fed straight into the LSTM weights, which are hidden-size wide.
  // With two layers the output has 64 channels, so the default hidden size of 128 is refused.
  if (c.lstm_hidden_size != c.encoder_out_channels[last]) {
    refuse("vad.lstm.hidden_size = " + std::to_string(c.lstm_hidden_size) + " must equal the " +
           std::to_string(c.encoder_out_channels[last]) + " output channels of the last encoder layer");
  }
  return c;
}

// --- SileroVadModule

SileroVadModule::SileroVadModule(const SileroVadConfig& config, int32_t capacity)
    : config_(config), capacity_(capacity) {
  for (int32_t i = 0; i < config_.n_encoder_layers; ++i) {
    const auto k = static_cast<std::size_t>(i);
    encoder_.push_back(std::make_unique<ggml_runtime::Conv1D>(
        "encoder." + std::to_string(i) + ".conv", config_.encoder_in_channels[k], config_.encoder_out_channels[k],
        config_.encoder_kernel_size, config_.encoder_strides[k], 1, 1, true, false));
  }
}

void SileroVadModule::create_tensors(Session& session) {
  const int64_t h = config_.lstm_hidden_size;
  TensorContainer& w = *session.weights;
  w.create_tensor_3d("stft.basis", GGML_TYPE_F16, config_.stft_filter_length, 1, config_.stft_n_basis);
  for (auto& layer : encoder_) layer->create_tensors(session);
  // The LSTM weights produce 4 * h values per window, one block of h for each gate and one for the
  // cell candidate.
  w.create_tensor_2d("lstm.ih.weight", GGML_TYPE_F32, h, 4 * h);
  w.create_tensor_1d("lstm.ih.bias", GGML_TYPE_F32, 4 * h);
  w.create_tensor_2d("lstm.hh.weight", GGML_TYPE_F32, h, 4 * h);
  w.create_tensor_1d("lstm.hh.bias", GGML_TYPE_F32, 4 * h);
  w.create_tensor_2d("final_conv.weight", GGML_TYPE_F32, h, 1);
  w.create_tensor_1d("final_conv.bias", GGML_TYPE_F32, 1);
  // The arenas are created beside the weights, not in a graph, so a stream's state outlives a
  // single run. Each slot owns one row of h floats, 512 bytes at the default size.
  w.create_tensor_2d(kHiddenArena, GGML_TYPE_F32, h, capacity_);
  w.create_tensor_2d(kCellArena, GGML_TYPE_F32, h, capacity_);
}

void SileroVadModule::load_weights(Session& session) {
  ggml_runtime::load_weight(session, "stft.basis");
  for (auto& layer : encoder_) layer->load_weights(session);
  for (const char* name : {"lstm.ih.weight", "lstm.ih.bias", "lstm.hh.weight", "lstm.hh.bias", "final_conv.weight",
                           "final_conv.bias"}) {
    ggml_runtime::load_weight(session, name);
  }
  // The arenas are not weights from the file, so they are cleared by hand. A slot claimed for the
  // first time is handed out as not needing a reset and relies on this.
  for (const char* name : {kHiddenArena, kCellArena}) {
    ggml_tensor* t = session.weights->get(name).tensor;
    ggml_backend_tensor_memset(t, 0, 0, ggml_nbytes(t));
  }
}

TensorBag SileroVadModule::forward(Session& session, const TensorBag& inputs, TensorContainer& graph) {
  const ggml_bf_tensor frames = inputs.at(0);
  ggml_tensor* ids = inputs.at(1).tensor;
  ggml_context* ctx = graph.context_for(frames.buft).first;
  TensorContainer& w = *session.weights;
  const int64_t h = config_.lstm_hidden_size;
  const int64_t n = frames.tensor->ne[2];
  const int64_t b = ids->ne[0];
  // The frame axis holds every window of every request: 6 frames with 3 slot ids means 2 windows
  // per request.
  const int64_t windows = n / b;

  ggml_tensor* x = ggml_pad_reflect_1d(ctx, frames.tensor, config_.context_size, config_.context_size);
  // With the defaults, 640 padded samples, a filter of 256 and a stride of 128 give (640 - 256) /
  // 128 + 1 = 4 time steps.
  x = conv1d(ctx, w.get("stft.basis").tensor, x, config_.stft_filter_length / 2, 0);  // [T, basis, N]
  const int64_t t = x->ne[0];
  const int64_t half = config_.stft_n_basis / 2;
  // The first half of the channels is taken as the real part and the second half as the imaginary
  // part. Each view skips the other half between windows, so it is copied to be contiguous. The
  // next step combines them to a magnitude: 3 and 4 give 5.
  ggml_tensor* re = ggml_cont(ctx, ggml_view_3d(ctx, x, t, half, n, x->nb[1], x->nb[2], 0));
  ggml_tensor* im = ggml_cont(ctx, ggml_view_3d(ctx, x, t, half, n, x->nb[1], x->nb[2], static_cast<std::size_t>(half) * x->nb[1]));
  x = ggml_sqrt(ctx, ggml_add(ctx, ggml_sqr(ctx, re), ggml_sqr(ctx, im)));
  for (auto& layer : encoder_) {
    x = ggml_relu(ctx, layer->forward(session, {{x, frames.buft}}, graph).at(0).tensor);
  }
  // Time step 0 of every window: [H, B W] as [H, W, B].
  x = ggml_cont(ctx, ggml_view_3d(ctx, x, 1, h, n, x->nb[1], x->nb[2], 0));
  // Frames lie request after request with the windows of a request side by side, so the window
  // index has to be the inner of the two new axes.
  x = ggml_reshape_3d(ctx, x, h, windows, b);

  ggml_tensor* h_arena = w.get(kHiddenArena).tensor;
  ggml_tensor* c_arena = w.get(kCellArena).tensor;
  // Gathers the state rows in request order, so column i belongs to request i. A slot must appear
  // once per batch: two requests on it would both start from the same stored state instead of
  // following one another.
  ggml_tensor* hs = ggml_get_rows(ctx, h_arena, ids);  // [H, B]
  ggml_tensor* cs = ggml_get_rows(ctx, c_arena, ids);
  ggml_tensor* ih_w = w.get("lstm.ih.weight").tensor;
  ggml_tensor* ih_b = w.get("lstm.ih.bias").tensor;
  ggml_tensor* hh_w = w.get("lstm.hh.weight").tensor;
  ggml_tensor* hh_b = w.get("lstm.hh.bias").tensor;
  ggml_tensor* out_w = w.get("final_conv.weight").tensor;
  ggml_tensor* out_b = w.get("final_conv.bias").tensor;
  ggml_tensor* probs = nullptr;
  // Requests advance in parallel, but the windows of one request must run in order, since each
  // starts from the state the previous one left in hs and cs.
  for (int64_t k = 0; k < windows; ++k) {
    // Steps over whole requests and starts at window k. With 2 windows and 3 requests, k = 1 picks
    // frames 1, 3 and 5.
    ggml_tensor* xk = ggml_cont(ctx, ggml_view_2d(ctx, x, h, b, x->nb[2], static_cast<std::size_t>(k) * x->nb[1]));
    ggml_tensor* gates = ggml_add(ctx, ggml_add(ctx, ggml_mul_mat(ctx, ih_w, xk), ih_b),
                                  ggml_add(ctx, ggml_mul_mat(ctx, hh_w, hs), hh_b));  // [4H, B]
    // Block i starts i * h floats into each column. The order of the blocks (input gate, forget
    // gate, cell candidate, output gate) is fixed by the layout of the stored weights, so it
    // cannot be changed here alone.
    auto block = [&](int64_t i) {
      return ggml_view_2d(ctx, gates, h, b, gates->nb[1], static_cast<std::size_t>(i * h) * gates->nb[0]);
    };
    ggml_tensor* in_gate = ggml_sigmoid(ctx, ggml_cont(ctx, block(0)));
    ggml_tensor* forget = ggml_sigmoid(ctx, ggml_cont(ctx, block(1)));
    ggml_tensor* cell = ggml_tanh(ctx, ggml_cont(ctx, block(2)));
    ggml_tensor* out_gate = ggml_sigmoid(ctx, ggml_cont(ctx, block(3)));
    // The new cell state has to be formed first, because the hidden state on the next line is
    // computed from it and not from the old one.
    cs = ggml_add(ctx, ggml_mul(ctx, forget, cs), ggml_mul(ctx, in_gate, cell));
    hs = ggml_mul(ctx, out_gate, ggml_tanh(ctx, cs));
    ggml_tensor* p = ggml_sigmoid(ctx, ggml_add(ctx, ggml_mul_mat(ctx, out_w, ggml_relu(ctx, hs)), out_b));  // [1, B]
    // Joining along axis 0 gives [W, B], so the probabilities of one request lie together in
    // memory; run_batch cuts its results on that basis.
    probs = probs == nullptr ? p : ggml_concat(ctx, probs, p, 0);
  }
  ggml_set_name(probs, "probabilities");
  // Marked as an output so that the graph allocator does not reuse its memory before it is read.
  ggml_set_output(probs);
  // The probabilities come first because run_batch reads output 0. The two write-backs are
  // returned as well since no other node depends on them, and without them the arenas would keep
  // the old state.
  return {{probs, frames.buft},
          {ggml_set_rows(ctx, h_arena, hs, ids), frames.buft},
          {ggml_set_rows(ctx, c_arena, cs, ids), frames.buft}};
}

// --- VadStateLease

VadStateLease::~VadStateLease() {
  // An empty or moved-from lease has nothing to give back. The lease holds a plain pointer, so the
  // model must outlive it; SileroVad declares its model before its lease and therefore destroys
  // the lease first.
  if (model_ != nullptr && slot_ >= 0) model_->release_state(slot_);
}

VadStateLease::VadStateLease(VadStateLease&& other) noexcept
    : model_(other.model_), slot_(other.slot_), needs_reset_(other.needs_reset_) {
  // The source is emptied so that its destructor does not release the slot a second time, possibly
  // after another stream has claimed it.
  other.model_ = nullptr;
  other.slot_ = -1;
  other.needs_reset_ = false;
}

VadStateLease& VadStateLease::operator=(VadStateLease&& other) noexcept {
  // Without this test a self-assignment would release the slot and then go on using it.
  if (this != &other) {
    if (model_ != nullptr && slot_ >= 0) model_->release_state(slot_);
    model_ = other.model_;
    slot_ = other.slot_;
    needs_reset_ = other.needs_reset_;
    other.model_ = nullptr;
    other.slot_ = -1;
    other.needs_reset_ = false;
  }
  return *this;
}

// --- VadBatcher

SileroVadModel::VadBatcher::VadBatcher(SileroVadModel& model, const BatchingOptions& options)
    : model_(model), batcher_(options, [this](const int32_t& windows, std::vector<Request>&& requests) {
        return run_batch(windows, std::move(requests));
      }) {}

// Requests are grouped by window count because one frame tensor needs the same number of windows
// from each of them.
std::vector<float> SileroVadModel::VadBatcher::submit(int32_t windows, Request request) {
  return batcher_.submit(windows, std::move(request), batch_size_hint);
}

std::vector<std::vector<float>> SileroVadModel::VadBatcher::run_batch(const int32_t& windows,
                                                                     std::vector<Request>&& requests) {
  const int64_t size = model_.config_.window_size;
  const int64_t w = windows;
  const auto b = static_cast<int64_t>(requests.size());
  std::vector<float> frames(static_cast<std::size_t>(size * w * b), 0.0f);
  std::vector<int32_t> slots(static_cast<std::size_t>(b));
  std::vector<int32_t> resets;
  for (int64_t i = 0; i < b; ++i) {
    const Request& r = requests[static_cast<std::size_t>(i)];
    // The whole batch is checked before any arena row is zeroed or any graph runs, so a refused
    // batch leaves the stored states unchanged.
    if (w < 1 || r.samples.size() != static_cast<std::size_t>(size * w) || r.slot < 0 || r.slot >= model_.capacity_) {
      throw std::runtime_error("VAD batch contains incompatible window counts");
    }
    // Request i starts at i * w * size: with 5 windows of 512 samples, the second request starts
    // at sample 2560.
    std::copy(r.samples.begin(), r.samples.end(), frames.begin() + i * w * size);
    slots[static_cast<std::size_t>(i)] = r.slot;
    if (r.reset) resets.push_back(r.slot);
  }
  // This must precede the run, because the graph reads the state rows as its starting point.
  if (!resets.empty()) model_.zero_state_rows(resets);
  const ggml_runtime::Session::Input inputs[2] = {{kFrameInput, GGML_TYPE_F32, frames.data(), {size, 1, w * b}},
                                                 {kSlotInput, GGML_TYPE_I32, slots.data(), {b}}};
  std::vector<float> probs(static_cast<std::size_t>(w * b));
  ggml_runtime::Session::Output out;
  // Just the probabilities are copied to the host; the updated states stay on the device.
  out.index = 0;
  out.host = probs.data();
  out.host_size = probs.size() * sizeof(float);
  model_.session_->run(inputs, {&out, 1});
  std::vector<std::vector<float>> results(requests.size());
  for (int64_t i = 0; i < b; ++i) {
    // With 2 windows per request, request 1 receives probabilities 2 and 3.
    results[static_cast<std::size_t>(i)].assign(probs.begin() + i * w, probs.begin() + (i + 1) * w);
  }
  return results;
}

// --- SileroVadModel

SileroVadModel::SileroVadModel(ggml_runtime::BackendSet* backends, const std::string& path,
                               const BatchingOptions& batching)
    : backends_(backends), capacity_(std::max<int32_t>(batching.state_slots, 1)) {
  loader_ = std::make_unique<ggml_runtime::GGUFLoader>(path);
  const std::string arch = loader_->get_string("general.architecture", "");
  if (arch != "vad") {
    throw std::runtime_error("SileroVad: '" + path + "' has general.architecture='" + arch +
                             "', expected 'vad'. Convert via convert_model.py.");
  }
  config_ = load_silero_vad_config(*loader_);
  network_ = std::make_unique<SileroVadModule>(config_, capacity_);
  session_ = std::make_unique<ggml_runtime::Session>(backends, network_.get(), loader_.get());
  // At least 8 and at most 32 graphs are kept: a maximum batch of 4 gives 8, and one of 64 gives
  // 32.
  session_->max_cached_graphs = static_cast<std::size_t>(std::clamp(batching.max_batch, 8, 32));
  session_->init();
  in_use_.assign(static_cast<std::size_t>(capacity_), false);
  dirty_.assign(static_cast<std::size_t>(capacity_), false);
  // Created last, because its callback uses the configuration, the capacity and the session set up
  // above.
  batcher_ = std::make_unique<VadBatcher>(*this, batching);
}

// The batcher first (its worker still runs queued batches), then the session,
// the network and the loader.
SileroVadModel::~SileroVadModel() {
  batcher_.reset();
  session_.reset();
  network_.reset();
  loader_.reset();
}

VadStateLease SileroVadModel::acquire_state() {
  std::lock_guard<std::mutex> lock(slot_mutex_);
  for (std::size_t s = 0; s < in_use_.size(); ++s) {
    if (!in_use_[s]) {
      in_use_[s] = true;
      const bool dirty = dirty_[s];
      // The duty to zero the row passes to the lease through its reset flag; releasing the slot
      // marks it dirty again.
      dirty_[s] = false;
      return VadStateLease(this, static_cast<int32_t>(s), dirty);
    }
  }
  throw std::runtime_error("SileroVadModel: recurrent-state arena is full");
}

void SileroVadModel::release_state(int32_t slot) {
  // Neighbouring slots can share a word in a vector of bool, so even writes to different slots
  // need the lock.
  std::lock_guard<std::mutex> lock(slot_mutex_);
  if (slot < 0 || slot >= capacity_) return;
  dirty_[static_cast<std::size_t>(slot)] = true;
  in_use_[static_cast<std::size_t>(slot)] = false;
}

void SileroVadModel::infer(VadStateLease& lease, const float* samples, int32_t n, std::vector<float>& out) {
  if (lease.model_ != this || lease.slot_ < 0) {
    throw std::invalid_argument("SileroVadModel::infer: foreign or invalid state");
  }
  if (samples == nullptr || n <= 0) throw std::invalid_argument("SileroVadModel::infer: empty window batch");
  VadBatcher::Request request;
  request.slot = lease.slot_;
  request.reset = lease.needs_reset_;
  // Reads n * window_size floats and copies them, so the caller's buffer is not referenced by the
  // queued request.
  request.samples.assign(samples, samples + static_cast<std::size_t>(n) * static_cast<std::size_t>(config_.window_size));
  out = batcher_->submit(n, std::move(request));
  // Cleared once the request has succeeded. If submit throws, the flag stays set and the next
  // attempt zeroes the row again.
  lease.needs_reset_ = false;
}

void SileroVadModel::reset_state(VadStateLease& lease) {
  if (lease.model_ != this || lease.slot_ < 0) {
    throw std::invalid_argument("SileroVadModel::reset_state: foreign or invalid state");
  }
  // This bypasses the batcher, so no inference on the same lease may be under way.
  zero_state_rows({lease.slot_});
  lease.needs_reset_ = false;
}

void SileroVadModel::zero_state_rows(std::vector<int32_t> slots) {
  // Sorting and removing duplicates lets neighbouring slots be cleared together: 5, 2, 3, 2
  // becomes 2, 3, 5, where 2 and 3 form one run.
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  // Keeps the clearing apart from other holders of the backend mutex. The mutex is not recursive,
  // so a caller must not already hold it.
  std::lock_guard<std::mutex> lock(backends_->mutex());
  for_each_slot_run(slots, [&](std::size_t first, std::size_t count) {
    for (const char* name : {kHiddenArena, kCellArena}) {
      ggml_tensor* arena = session_->weights->get(name).tensor;
      // Row offsets are in bytes. With rows of 512 bytes, slots 2 and 3 cover bytes 1024 to 2047.
      ggml_backend_tensor_memset(arena, 0, first * arena->nb[1], count * arena->nb[1]);
    }
  });
}

// --- SileroVad

SileroVad::SileroVad(std::shared_ptr<SileroVadModel> model) : model_(std::move(model)) {
  if (!model_) throw std::invalid_argument("SileroVad: shared model is null");
  config_ = model_->config();
  lease_ = model_->acquire_state();
  pad_window_.assign(static_cast<std::size_t>(config_.window_size), 0.0f);
}

// frame_samples must be above zero because record_window divides by it. Changing it in mid-stream
// would give the frame numbers already decided a different meaning.
void SileroVad::set_thresholds(float threshold, float neg_threshold, int32_t frame_samples) {
  threshold_ = threshold;
  neg_threshold_ = neg_threshold;
  frame_samples_ = frame_samples;
}

void SileroVad::accept_waveform(const float* samples, std::size_t count) {
  probabilities_.clear();
  if (count > 0) {
    const auto size = static_cast<std::size_t>(config_.window_size);
    pending_.insert(pending_.end(), samples, samples + count);
    std::size_t done = 0;
    std::vector<float> got;
    // With 3100 samples waiting and windows of 512, the loop sends 5 windows and then 1, leaving
    // 28 samples for the next call.
    while (pending_.size() - done >= size) {
      const auto k = std::min<std::size_t>((pending_.size() - done) / size, kMaxWindowsPerRequest);
      model_->infer(lease_, pending_.data() + done, static_cast<int32_t>(k), got);
      probabilities_.insert(probabilities_.end(), got.begin(), got.end());
      done += k * size;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
  }
  // The window number runs on across calls, which places each decision on the stream's own time
  // line.
  for (const float p : probabilities_) record_window(p, windows_done_++);
}

void SileroVad::flush() {
  probabilities_.clear();
  if (!pending_.empty()) {
    // Cleared each time, since an earlier flush may have left audio behind the part that is
    // overwritten now.
    std::fill(pad_window_.begin(), pad_window_.end(), 0.0f);
    std::copy_n(pending_.begin(), std::min(pending_.size(), pad_window_.size()), pad_window_.begin());
    model_->infer(lease_, pad_window_.data(), 1, probabilities_);
    pending_.clear();
  }
  // The padded window counts as a full one, so frames past the real audio are decided too, and
  // audio added later starts at the next window.
  for (const float p : probabilities_) record_window(p, windows_done_++);
}

void SileroVad::record_window(float p, int64_t window) {
  // Between the two thresholds the previous decision stands. With 0.5 and 0.3, the probabilities
  // 0.6, 0.4, 0.2, 0.4 give speech, speech, silence, silence. Both comparisons are strict, so a
  // value equal to a threshold changes nothing.
  if (p > threshold_) {
    speech_ = true;
  } else if (p < neg_threshold_) {
    speech_ = false;
  }
  const int64_t size = config_.window_size;
  // Each window ends on the frame where the next begins, so rounding leaves no gap or overlap.
  // With 512 samples per window and 160 per frame, window 0 decides frames 0 to 2 and window 4
  // decides frames 12 to 15.
  const int64_t begin = window * size / frame_samples_;
  const int64_t end = (window + 1) * size / frame_samples_;
  if (decided_end() < end) decisions_.resize(static_cast<std::size_t>(end - first_kept_frame_), 0);
  // Frames already discarded are skipped, which also keeps the index from going negative.
  for (int64_t f = std::max(begin, first_kept_frame_); f < end; ++f) {
    decisions_[static_cast<std::size_t>(f - first_kept_frame_)] = speech_ ? 1 : 0;
  }
}

bool SileroVad::is_speech(int64_t frame) const {
  if (frame < first_kept_frame_) return false;
  if (frame < decided_end()) return decisions_[static_cast<std::size_t>(frame - first_kept_frame_)] != 0;
  return speech_;
}

void SileroVad::last_speech_before(int64_t limit, int64_t& cursor, int64_t& last) const {
  const int64_t end = std::min(limit, decided_end());
  for (int64_t f = cursor; f < end; ++f) {
    if (is_speech(f)) last = f;
  }
  // The cursor does not move back: with the cursor at 10 and a limit of 8, nothing is scanned and
  // it stays at 10. If no speech is found, last keeps its earlier value.
  cursor = std::max(cursor, end);
}

void SileroVad::discard_before(int64_t frame) {
  if (frame <= first_kept_frame_) return;
  // Undecided frames cannot be dropped. If decisions end at 12 and the caller passes 20, the list
  // becomes empty and starts at 12, ready for the next window.
  frame = std::min(frame, decided_end());
  decisions_.erase(decisions_.begin(), decisions_.begin() + static_cast<std::ptrdiff_t>(frame - first_kept_frame_));
  first_kept_frame_ = frame;
}

void SileroVad::reset() {
  // The recurrent state is cleared along with the host-side fields, otherwise the new audio would
  // be judged in the context of the old. The thresholds and the frame size are kept.
  model_->reset_state(lease_);
  pending_.clear();
  speech_ = false;
  // The window count and the first kept frame must restart together, because record_window derives
  // frame numbers from the one and indexes by the other.
  windows_done_ = 0;
  decisions_.clear();
  first_kept_frame_ = 0;
  probabilities_.clear();
}

}  // namespace vocet_speech::asr
