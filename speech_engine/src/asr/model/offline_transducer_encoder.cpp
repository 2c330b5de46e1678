/*
 * Encodes whole utterances for a transducer model and batches requests of equal length into one
 * graph run. The first encode builds front end, encoder, session and batcher; after that a call
 * computes features on its own thread and submits them under their frame count. The batcher hands
 * groups to run_batch, which packs them, runs the graph and cuts the outputs apart again. The
 * graph is the encoder followed by a tail with optional prompt fusion, plus an optional S2S
 * projection fed from the same encoder output.
 */
#include "asr/model/offline_transducer_encoder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "asr/encoder/planar_q8.h"

namespace vocet_speech::asr {
namespace {

constexpr char kPromptInput[] = "encoder.offline.prompt";

bool timing_on() {
  // The environment is read once, on the first call, so later changes have no effect. Only
  // presence counts: a value of "0" also turns timing on.
  static const bool on = std::getenv("VOCET_SPEECH_TIMING") != nullptr;
  return on;
}

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

// --- PromptFusionModule

PromptFusionModule::PromptFusionModule(int32_t encoder_dim, int32_t num_prompts)
    : first_("prompt_kernel.0", encoder_dim + num_prompts, 2 * encoder_dim, true),
      second_("prompt_kernel.2", 2 * encoder_dim, encoder_dim, true) {}

void PromptFusionModule::create_tensors(ggml_runtime::Session& session) {
  first_.create_tensors(session);
  second_.create_tensors(session);
}

ggml_runtime::TensorBag PromptFusionModule::forward(ggml_runtime::Session& session,
                                                    const ggml_runtime::TensorBag& inputs,
                                                    ggml_runtime::TensorContainer& graph) {
  const ggml_runtime::ggml_bf_tensor x = inputs.at(0);
  ggml_context* ctx = graph.context_for(x.buft).first;
  // Joining along the channel axis needs equal frame and batch sizes, which is why the prompt
  // arrives repeated for every encoder frame. With 1024 encoder channels and 128 prompts, 1152
  // channels go in, 2048 lie between the layers and 1024 come out. The width is thus unchanged and
  // the tail's projection fits with or without fusion.
  ggml_tensor* joined = ggml_concat(ctx, x.tensor, inputs.at(1).tensor, 0);  // [d + P, T', N]
  ggml_runtime::TensorBag h = first_.forward(session, {{joined, x.buft}}, graph);
  ggml_tensor* r = ggml_relu(ctx, h.at(0).tensor);
  return second_.forward(session, {{r, h.at(0).buft}}, graph);
}

void PromptFusionModule::load_weights(ggml_runtime::Session& session) {
  first_.load_weights(session);
  second_.load_weights(session);
}

// --- RnntEncoderTail

void RnntEncoderTail::create_tensors(ggml_runtime::Session& session) {
  projection_.create_tensors(session);
  // The fusion is optional, and the same null test guards load_weights, so weights are loaded just
  // for tensors created here.
  if (fusion_ != nullptr) fusion_->create_tensors(session);
}

ggml_runtime::TensorBag RnntEncoderTail::forward(ggml_runtime::Session& session, const ggml_runtime::TensorBag& inputs,
                                                 ggml_runtime::TensorContainer& graph) {
  ggml_runtime::TensorBag x{inputs.at(0)};
  // Both a fusion module and a prompt input are needed; with either absent the encoder output goes
  // straight to the projection.
  if (fusion_ != nullptr && inputs.size() == 2) {
    x = ggml_runtime::TensorBag{fusion_->forward(session, inputs, graph).at(0)};
  }
  return projection_.forward(session, x, graph);
}

void RnntEncoderTail::load_weights(ggml_runtime::Session& session) {
  projection_.load_weights(session);
  if (fusion_ != nullptr) fusion_->load_weights(session);
}

// --- S2S projection

int32_t read_s2s_width(const ggml_runtime::GGUFLoader& loader, int32_t encoder_dim) {
  // Zero is the answer for a model without this projection, and run_batch then requests a single
  // output. One tensor without the other is an error, not an absence.
  const bool weight = loader.has_tensor("proj.weight");
  const bool bias = loader.has_tensor("proj.bias");
  if (!weight && !bias) return 0;
  if (!weight || !bias) throw std::runtime_error("S2S perception requires both proj.weight and proj.bias");
  const std::vector<int64_t> shape = loader.tensor_shape("proj.weight");
  // ggml lists the input width first: for an encoder of 1024 channels, a shape of {1024, 2048} is
  // accepted and gives a width of 2048.
  if (loader.n_dims("proj.weight") != 2 || shape.size() < 2 || shape[0] != encoder_dim) {
    throw std::runtime_error("S2S proj.weight has incompatible encoder geometry");
  }
  const auto width = static_cast<int32_t>(shape[1]);
  // The metadata is optional. Its fallback is the tensor's own width, so an absent key passes and
  // only a stored value that disagrees throws.
  if (static_cast<int32_t>(loader.get_u32("s2s.perception.proj.in_dim", static_cast<uint32_t>(encoder_dim))) !=
          encoder_dim ||
      static_cast<int32_t>(loader.get_u32("s2s.perception.proj.out_dim", static_cast<uint32_t>(width))) != width) {
    throw std::runtime_error("S2S projection metadata does not match proj.weight");
  }
  return width;
}

// --- OfflineTransducerEncoder

// The encoder on the features, the tail on its output (with the prompt
// one-hot when given) and the S2S projection beside the tail.
class OfflineTransducerEncoder::Root : public ggml_runtime::Module {
 public:
  Root(FastConformerEncoder& encoder, RnntEncoderTail& tail, S2SProjectionTail* s2s)
      : encoder_(encoder), tail_(tail), s2s_(s2s) {}
  void create_tensors(ggml_runtime::Session& session) override {
    encoder_.create_tensors(session);
    tail_.create_tensors(session);
    if (s2s_ != nullptr) s2s_->create_tensors(session);
  }
  ggml_runtime::TensorBag forward(ggml_runtime::Session& session, const ggml_runtime::TensorBag& inputs,
                                  ggml_runtime::TensorContainer& graph) override {
    // The encoder takes the features alone: its further inputs are masks.
    const ggml_runtime::TensorBag encoded = encoder_.forward(session, {inputs.at(0)}, graph);
    ggml_runtime::TensorBag tail_in{encoded.at(0)};
    if (inputs.size() > 1) tail_in.push_back(inputs.at(1));
    ggml_runtime::TensorBag out = tail_.forward(session, tail_in, graph);
    // The S2S projection takes the encoder output and not the tail's, so a prompt does not
    // influence it. Appending it last fixes the output order that run_batch requests by index: 0
    // for the tail, 1 for S2S.
    if (s2s_ != nullptr) out.push_back(s2s_->forward(session, encoded, graph).at(0));
    return out;
  }
  void load_weights(ggml_runtime::Session& session) override {
    encoder_.load_weights(session);
    tail_.load_weights(session);
    if (s2s_ != nullptr) s2s_->load_weights(session);
  }

 private:
  // Root owns none of its parts; encoder, tail and projection must outlive it.
  FastConformerEncoder& encoder_;
  RnntEncoderTail& tail_;
  S2SProjectionTail* s2s_;
};

OfflineTransducerEncoder::OfflineTransducerEncoder(Setup setup) : setup_(std::move(setup)) {}

// The batcher goes first: its worker still runs batches on the session.
OfflineTransducerEncoder::~OfflineTransducerEncoder() { batcher_.reset(); }

// Predicts the encoder's frame count before the graph runs, as the prompt input and output buffers
// are sized from it. A factor of 8 means three halvings: 100 frames give 50, 25, 13 with regular
// convolution context and 51, 26, 14 with causal.
int32_t OfflineTransducerEncoder::expected_frames(int32_t t, const FastConformerConfig& config) {
  int halvings = 0;
  for (int32_t f = config.subsampling_factor; f > 1; f /= 2) ++halvings;
  for (int i = 0; i < halvings; ++i) t = config.conv_context == 1 ? t / 2 + 1 : (t + 1) / 2;
  return t;
}

void OfflineTransducerEncoder::ensure_built() {
  // The lock is held for the whole build, so simultaneous first calls build once and the others
  // wait. batcher_ doubles as the "built" flag.
  std::lock_guard<std::mutex> lock(mutex_);
  if (batcher_ != nullptr) return;
  // Nothing is stored until every part exists, so a failure leaves the next
  // call to start over.
  auto frontend = setup_.make_frontend();
  // A copy is adjusted and setup_.encoder stays as read. expected_frames can still use the
  // original, because neither the subsampling factor nor the convolution context is changed here.
  FastConformerConfig config = setup_.encoder;
  config.cache_mode = CacheMode::Disabled;
  if (config.cache_supported) {
    // Negative means the file set no offline context. With training contexts of 70 and 13 and both
    // offline values at -1, the encoder runs with 70 and 13; a stored 0 is kept.
    if (config.offline_left_ctx < 0) config.offline_left_ctx = config.train_left_ctx;
    if (config.offline_right_ctx < 0) config.offline_right_ctx = config.train_right_ctx;
  }
  auto encoder = std::make_unique<FastConformerEncoder>("encoder", config);
  auto root = std::make_unique<Root>(*encoder, *setup_.tail, setup_.s2s);
  auto session = std::make_unique<ggml_runtime::Session>(setup_.backends, root.get(), setup_.loader);
  session->set_load_hook(planar_q8_load_hook);
  session->max_cached_graphs = 16;
  session->init();
  // The batch key is the feature frame count, so requests that run together share one length and
  // need no padding. The callback reads session_, which is set below before encode can submit
  // anything.
  auto batcher = std::make_unique<Batcher>(setup_.batching, [this](const int32_t& t, std::vector<Request>&& requests) {
    return run_batch(t, std::move(requests));
  });
  // Moving the unique_ptrs leaves the objects where they are, so the references and pointers that
  // root and session took above remain valid.
  frontend_ = std::move(frontend);
  encoder_ = std::move(encoder);
  root_ = std::move(root);
  session_ = std::move(session);
  batcher_ = std::move(batcher);
}

// Blocks until the batch holding this request has run. Empty input, or audio too short to yield a
// frame, gives an empty result with zero frames and never reaches the batcher. The clock starts
// after ensure_built, so build time is not part of the timings.
void OfflineTransducerEncoder::encode(const float* samples, std::size_t count, std::vector<float>& encoded,
                                      int32_t& frames, int32_t prompt_id) {
  ensure_built();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<float> features;
  int32_t m = 0;
  if (count > 0) frontend_->compute(samples, count, features, m, true, true);
  const auto t1 = std::chrono::steady_clock::now();
  encoded.clear();
  frames = 0;
  if (m > 0) {
    // The features are moved into the request and cannot be used afterwards. Only the tail's
    // output is passed on; r.s2s_out is dropped here.
    Result r = batcher_->submit(m, Request{std::move(features), prompt_id}, batch_size_hint);
    encoded = std::move(r.encoder_out);
    frames = r.frames;
  }
  if (timing_on()) {
    std::fprintf(stderr, "[timing] offline-transducer frames=%d enc_frames=%d fe=%.2f encoder+encproj=%.2f ms\n", m,
                 frames, ms_between(t0, t1), ms_between(t1, std::chrono::steady_clock::now()));
  }
}

// Runs one group of equally long requests; the result at position i belongs to request i. Data is
// packed with channels innermost, then frames, then requests: with 80 features, 100 frames and two
// requests, that is 8000 floats per request and 16000 in all.
std::vector<OfflineTransducerEncoder::Result> OfflineTransducerEncoder::run_batch(int32_t t,
                                                                                  std::vector<Request>&& requests) {
  const int64_t f = setup_.encoder.feat_in;
  const int64_t j = setup_.joint_dim;
  const int64_t s = setup_.s2s_width;
  const int64_t p = setup_.num_prompts;
  const auto n = static_cast<int64_t>(requests.size());
  const int64_t t_enc = expected_frames(t, setup_.encoder);
  const auto item = static_cast<std::size_t>(t * f);
  std::vector<float> input;
  input.reserve(item * requests.size());
  for (const Request& r : requests) {
    // A request of another size would shift the ones packed after it, so the whole batch is
    // refused.
    if (r.features.size() != item) throw std::runtime_error("offline transducer feature shape mismatch");
    input.insert(input.end(), r.features.begin(), r.features.end());
  }
  std::vector<ggml_runtime::Session::Input> inputs;
  inputs.push_back({"input.features", GGML_TYPE_F32, input.data(), {f, t, 1, n}});
  // Declared outside the branch because inputs receives a pointer to its data, which has to stay
  // valid until the session has run.
  std::vector<float> prompts;
  if (p > 0) {
    prompts.assign(static_cast<std::size_t>(n * t_enc * p), 0.0f);
    for (int64_t i = 0; i < n; ++i) {
      const int32_t id = requests[static_cast<std::size_t>(i)].prompt_index;
      // An id outside the range leaves the request's rows at zero, so it can share a graph with
      // requests that do select a prompt.
      if (id < 0 || id >= p) continue;
      // The one-hot is set again for each frame. With 4 prompts and 13 frames, request 1, frame 2
      // and id 3 land at (13 + 2) * 4 + 3 = 63.
      for (int64_t k = 0; k < t_enc; ++k) prompts[static_cast<std::size_t>((i * t_enc + k) * p + id)] = 1.0f;
    }
    // Position matters as well as name: Root::forward takes the features from input 0 and the
    // prompt from input 1.
    inputs.push_back({kPromptInput, GGML_TYPE_F32, prompts.data(), {p, t_enc, n}});
  }
  std::vector<float> encoded(static_cast<std::size_t>(n * j * t_enc));
  std::vector<float> s2s(static_cast<std::size_t>(n * s * t_enc));
  ggml_runtime::Session::Output out[2];
  out[0].index = 0;
  out[0].host = encoded.data();
  out[0].host_size = encoded.size() * sizeof(float);
  out[1].index = 1;
  out[1].host = s2s.data();
  out[1].host_size = s2s.size() * sizeof(float);
  // Without an S2S width its buffer is empty and the count of 1 keeps the second output from being
  // requested.
  session_->run(inputs, {out, s > 0 ? 2u : 1u});
  if (out[0].ne[0] != j || out[0].ne[2] != n) {
    throw std::runtime_error("offline transducer graph lost its batch dimension");
  }
  // From here on the graph's own frame count is used, not the prediction, so the slices follow the
  // layout actually written.
  const int64_t frames = out[0].ne[1];
  if (s > 0 && (out[1].ne[0] != s || out[1].ne[1] != frames || out[1].ne[2] != n)) {
    throw std::runtime_error("offline S2S projection lost its batch dimension");
  }
  std::vector<Result> results(requests.size());
  for (int64_t i = 0; i < n; ++i) {
    Result& r = results[static_cast<std::size_t>(i)];
    r.frames = static_cast<int32_t>(frames);
    // With a joint width of 640 and 13 frames, request 1 owns the floats from 8320 up to, but not
    // including, 16640.
    r.encoder_out.assign(encoded.begin() + i * j * frames, encoded.begin() + (i + 1) * j * frames);
    if (s > 0) r.s2s_out.assign(s2s.begin() + i * s * frames, s2s.begin() + (i + 1) * s * frames);
  }
  return results;
}

}  // namespace vocet_speech::asr
