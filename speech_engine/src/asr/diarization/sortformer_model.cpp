/*
 * Turns a model file into a running diarization network and runs chunks through it in batches. The
 * configuration is read and checked before the tensors, graph, session, batcher and front end are
 * built from it. infer_chunk copies one stream's mel frames and earlier embeddings into a request
 * and submits it under a key; the batcher hands requests of equal key to run_batch, which pads
 * them to one shape, runs the session once and cuts each stream's rows back out. Both generations
 * take this path and differ in frame counting, in what the key holds, in the positions input and
 * in the output rate.
 */
#include "asr/diarization/sortformer_model.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vocet_speech::asr {

namespace {

using Key = SortformerModel::SortformerBatcher::Key;
using Request = SortformerModel::SortformerBatcher::Request;

// Puts the common prefix before the text. Errors about missing or short tensors do not come
// through here and carry no prefix.
[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error("sortformer: " + text); }

// The value is 64 bits wide so that any int32 field passes unchanged, including a negative one,
// which is then refused with its sign in the message.
void at_least(const char* key, int64_t value, int64_t least) {
  if (value < least) {
    refuse(std::string(key) + " = " + std::to_string(value) + ", must be at least " + std::to_string(least));
  }
}

// Divides by heads, so the caller must have refused a head count of 0 first. A width of 8 with 3
// heads leaves 2 and is refused.
void multiple_of(const char* width_key, int32_t width, const char* heads_key, int32_t heads) {
  if (width % heads != 0) {
    refuse(std::string(width_key) + " = " + std::to_string(width) + " is not a multiple of " + heads_key + " = " +
           std::to_string(heads));
  }
}

// Samples of a span in seconds, rounded as the front end rounds them.
int64_t samples_of(int32_t rate, float seconds) {
  // Adding one half before the truncating cast rounds a non-negative span to the nearest sample:
  // 16000 * 0.025 gives 400 and 16000 * 0.01 gives 160.
  return static_cast<int64_t>(static_cast<float>(rate) * seconds + 0.5f);
}

// The sizes every graph and the front end divide by or allocate from.
void check_sizes(const SortformerConfig& c) {
  at_least("sortformer.encoder.d_model", c.d_model, 1);
  at_least("sortformer.encoder.n_layers", c.n_layers, 1);
  at_least("sortformer.encoder.n_heads", c.n_heads, 1);
  at_least("sortformer.encoder.d_ff", c.d_ff, 1);
  // At least 2, so that the v2 halving in encoder_frames runs at least once, and so that a v3
  // upsample factor, which must equal this one, is never 1; run_batch tells the two output forms
  // apart by that.
  at_least("sortformer.encoder.subsampling_factor", c.subsampling_factor, 2);
  at_least("sortformer.encoder.pos_emb_max_len", c.pos_emb_max_len, 1);
  at_least("sortformer.transformer.hidden_size", c.transformer.hidden_size, 1);
  // The rotary encoder of a v3 model checks its heads itself, with its own text.
  if (c.is_v3 == 0) {
    // Comes after the at_least check of n_heads above, since the remainder by 0 would be
    // undefined.
    multiple_of("sortformer.encoder.d_model", c.d_model, "sortformer.encoder.n_heads", c.n_heads);
    at_least("sortformer.encoder.feat_in", c.feat_in, 1);
    at_least("sortformer.encoder.subsampling_conv_channels", c.subsampling_conv_channels, 1);
    at_least("sortformer.encoder.conv_kernel_size", c.conv_kernel_size, 1);
    at_least("sortformer.transformer.n_layers", c.transformer.n_layers, 1);
    at_least("sortformer.transformer.inner_size", c.transformer.inner_size, 1);
    at_least("sortformer.transformer.n_heads", c.transformer.n_heads, 1);
    multiple_of("sortformer.transformer.hidden_size", c.transformer.hidden_size, "sortformer.transformer.n_heads",
                c.transformer.n_heads);
  }
  at_least("sortformer.preprocessor.sample_rate", c.sample_rate, 1);
  at_least("sortformer.preprocessor.n_fft", c.n_fft, 1);
  at_least("sortformer.preprocessor.features", c.features, 1);
  if (samples_of(c.sample_rate, c.window_stride) < 1) {
    refuse("sortformer.preprocessor.window_stride gives a hop of 0 samples");
  }
  // The window has to fit into the transform: 400 samples pass with n_fft = 512 and are refused
  // with n_fft = 256.
  const int64_t window = samples_of(c.sample_rate, c.window_size);
  if (window < 1 || window > c.n_fft) {
    refuse("sortformer.preprocessor.window_size gives " + std::to_string(window) +
           " samples, must be between 1 and sortformer.preprocessor.n_fft = " + std::to_string(c.n_fft));
  }
}

// count float32 values from the start of a plain tensor's data.
std::vector<float> read_plain(ggml_runtime::GGUFLoader& loader, const std::string& name, std::size_t count) {
  // The type and the stored size are both checked before the read, so a short tensor ends in an
  // exception. A longer tensor is accepted and only its first count values are used.
  const std::size_t bytes = count * sizeof(float);
  if (loader.tensor_type(name) != GGML_TYPE_F32) refuse("tensor " + name + " must be f32");
  if (loader.tensor_nbytes(name) < bytes) throw std::runtime_error("Tensor data out of range: " + name);
  const uint8_t* data = loader.read_tensor_data(name, bytes);
  std::vector<float> values(count);
  // Copied bytewise, so the result owns its values and nothing depends on the alignment of the
  // loader's pointer.
  std::memcpy(values.data(), data, bytes);
  return values;
}

}  // namespace

// Starts from the struct's defaults and overwrites them key by key. Some defaults depend on values
// read earlier, so the order of the reads matters: the version comes first, and feat_in comes
// before features.
SortformerConfig load_sortformer_config(const ggml_runtime::GGUFLoader& f) {
  SortformerConfig c;
  // The loader reads unsigned values and the fields are signed. A stored value above the int32
  // range turns negative here, which the at_least checks refuse for the keys they cover.
  auto u32 = [&](const char* key, int32_t fallback) {
    return static_cast<int32_t>(f.get_u32(key, static_cast<uint32_t>(fallback)));
  };
  const std::string version = f.get_string("sortformer.version", "v2");
  if (version != "v2" && version != "v3") refuse("unsupported model version '" + version + "'");
  c.is_v3 = version == "v3" ? 1 : 0;

  c.d_model = u32("sortformer.encoder.d_model", c.d_model);
  c.n_layers = u32("sortformer.encoder.n_layers", c.n_layers);
  c.n_heads = u32("sortformer.encoder.n_heads", c.n_heads);
  c.d_ff = u32("sortformer.encoder.d_ff", c.d_ff);
  c.conv_kernel_size = u32("sortformer.encoder.conv_kernel_size", c.conv_kernel_size);
  c.subsampling_factor = u32("sortformer.encoder.subsampling_factor", c.subsampling_factor);
  c.subsampling_conv_channels = u32("sortformer.encoder.subsampling_conv_channels", c.subsampling_conv_channels);
  c.feat_in = u32("sortformer.encoder.feat_in", c.feat_in);
  c.pos_emb_max_len = u32("sortformer.encoder.pos_emb_max_len", c.pos_emb_max_len);
  c.xscaling = f.get_bool("sortformer.encoder.xscaling", c.xscaling);
  c.use_bias = f.get_bool("sortformer.encoder.use_bias", c.use_bias);
  c.conv_norm_layer = f.get_string("sortformer.encoder.conv_norm", "batch_norm") == "layer_norm";

  c.qkv_bias = f.get_bool("sortformer.encoder.qkv_bias", c.qkv_bias);
  c.pre_block_norm = f.get_bool("sortformer.encoder.pre_block_norm", c.pre_block_norm);
  c.rope_base = f.get_f32("sortformer.encoder.rope_base", c.rope_base);
  c.rotary_fraction = f.get_f32("sortformer.encoder.rotary_fraction", c.rotary_fraction);
  c.qk_norm = f.get_bool("sortformer.encoder.qk_norm", false);
  // Refused for both generations, although only v3 uses the rotary encoder.
  if (c.qk_norm) refuse("qk_norm RoPE encoders are not supported");

  c.transformer.n_layers = u32("sortformer.transformer.n_layers", c.transformer.n_layers);
  c.transformer.hidden_size = u32("sortformer.transformer.hidden_size", c.transformer.hidden_size);
  c.transformer.inner_size = u32("sortformer.transformer.inner_size", c.transformer.inner_size);
  c.transformer.n_heads = u32("sortformer.transformer.n_heads", c.transformer.n_heads);
  // Read for v2 only, so a v3 file that sets pre_ln still loads and the flag stays false.
  if (c.is_v3 == 0) {
    c.transformer.pre_ln = f.get_bool("sortformer.transformer.pre_ln", false);
    if (c.transformer.pre_ln) refuse("pre_ln transformer variant is not supported");
  }

  c.num_speakers = u32("sortformer.num_speakers", c.num_speakers);
  c.spkcache_sil_frames_per_spk = u32("sortformer.scoring.spkcache_sil_frames_per_spk", c.spkcache_sil_frames_per_spk);
  c.pred_score_threshold = f.get_f32("sortformer.scoring.pred_score_threshold", c.pred_score_threshold);
  c.scores_boost_latest = f.get_f32("sortformer.scoring.scores_boost_latest", c.scores_boost_latest);
  c.sil_threshold = f.get_f32("sortformer.scoring.sil_threshold", c.sil_threshold);
  c.strong_boost_rate = f.get_f32("sortformer.scoring.strong_boost_rate", c.strong_boost_rate);
  c.weak_boost_rate = f.get_f32("sortformer.scoring.weak_boost_rate", c.weak_boost_rate);
  c.min_pos_scores_rate = f.get_f32("sortformer.scoring.min_pos_scores_rate", c.min_pos_scores_rate);

  c.high_resolution = f.get_bool("sortformer.high_resolution", c.high_resolution);
  // The fallbacks of this key and the next follow the generation instead of the struct: 1 and 8
  // for v3, 8 and 1 for v2.
  c.output_subsampling_factor = u32("sortformer.output_subsampling_factor", c.is_v3 != 0 ? 1 : 8);
  c.upsample_factor = u32("sortformer.upsample_factor", c.is_v3 != 0 ? 8 : 1);
  c.learnable_silence = f.get_bool("sortformer.learnable_silence", c.learnable_silence);
  // high_resolution and learnable_silence default to false, so a v3 file has to set both. The
  // upsample factor must undo the subsampling exactly: with a subsampling factor of 4, the
  // fallback of 8 is refused and the file must say 4.
  if (c.is_v3 != 0 && (!c.high_resolution || c.output_subsampling_factor != 1 ||
                       c.upsample_factor != c.subsampling_factor || !c.learnable_silence)) {
    refuse("unsupported v3 resolution or silence contract");
  }

  c.sample_rate = u32("sortformer.preprocessor.sample_rate", c.sample_rate);
  c.window_size = f.get_f32("sortformer.preprocessor.window_size", c.window_size);
  c.window_stride = f.get_f32("sortformer.preprocessor.window_stride", c.window_stride);
  c.n_fft = u32("sortformer.preprocessor.n_fft", c.n_fft);
  // Falls back to the encoder's input width read above, not to the struct's default, so the front
  // end and the encoder agree when the key is absent.
  c.features = u32("sortformer.preprocessor.features", c.feat_in);
  c.preemph = f.get_f32("sortformer.preprocessor.preemph", c.preemph);
  c.log_zero_guard = f.get_f32("sortformer.preprocessor.log_zero_guard", c.log_zero_guard);
  // Runs last because it compares fields with one another, and before any caller can allocate or
  // divide by them.
  check_sizes(c);
  return c;
}

// --- SortformerBatcher

SortformerModel::SortformerBatcher::SortformerBatcher(SortformerModel& model, const BatchingOptions& options)
    : model_(model), batcher_(options, [this](const Key& key, std::vector<Request>&& requests) {
        return model_.run_batch(key, std::move(requests));
      }) {}

// The batch size hint in force at the time of the call goes along with the request. The call
// returns this request's own result out of the batch.
SortformerModel::ChunkOutput SortformerModel::SortformerBatcher::submit(const Key& key, Request request) {
  return batcher_.submit(key, std::move(request), batch_size_hint);
}

// --- SortformerModel

SortformerModel::SortformerModel(ggml_runtime::BackendSet* backends, const std::string& path,
                                 const BatchingOptions& batching) {
  loader_ = std::make_unique<ggml_runtime::GGUFLoader>(path, backends->options().abort_callback,
                                                       backends->options().abort_callback_data);
  config_ = load_sortformer_config(*loader_);
  // A real transform of n_fft samples has n_fft / 2 + 1 frequency bins, 257 for 512. The basis
  // must hold that many values per mel feature.
  const auto bins = static_cast<std::size_t>(config_.n_fft / 2 + 1);
  mel_basis_ = read_plain(*loader_, "preprocessor.fb", bins * static_cast<std::size_t>(config_.features));
  if (config_.learnable_silence) {
    silence_ = read_plain(*loader_, "learnable_sil_emb", static_cast<std::size_t>(config_.d_model));
  }
  graph_ = std::make_unique<SortformerGraph>(config_);
  // The session gets plain pointers to the graph and the loader, so both must outlive it; the
  // member order in the class sees to that.
  session_ = std::make_unique<ggml_runtime::Session>(backends, graph_.get(), loader_.get());
  session_->max_cached_graphs = 48;
  session_->init();
  // Created only after the session is initialised, since a batch goes straight to session_ through
  // run_batch.
  batcher_ = std::make_unique<SortformerBatcher>(*this, batching);

  frontend_config_.sample_rate = config_.sample_rate;
  frontend_config_.n_fft = config_.n_fft;
  frontend_config_.features = config_.features;
  frontend_config_.window_size = config_.window_size;
  frontend_config_.window_stride = config_.window_stride;
  frontend_config_.preemph = config_.preemph;
  frontend_config_.normalize = true;
  frontend_config_.log_zero_guard_value = config_.log_zero_guard;
  frontend_config_.fmin = 0.0f;
  frontend_config_.fmax = 0.0f;
  frontend_config_.stft_center_window = true;
  frontend_config_.hann_periodic = false;
  // The front end batches as the C interface's diarizers do, whatever this model was given.
  frontend_ = std::make_unique<MelSpectrogramExtractor>(frontend_config_, backends, BatchingOptions{});
  // The front end uses the filter bank from the model file. mel_basis_ is declared before
  // frontend_, so its data outlives the front end.
  frontend_->set_mel_basis(mel_basis_.data(), config_.features, static_cast<int32_t>(bins));
}

SortformerModel::~SortformerModel() = default;

// v3 stacks frames and divides once, rounding up: 18 frames at factor 4 give (18 + 3) / 4 = 5. v2
// halves once per factor of two, rounding up each time: 100 frames at factor 8 go 50, 25, 13. For
// powers of two both ways give the same count. run_batch sizes its buffers by this result and
// fails if the network returns another length.
int32_t SortformerModel::encoder_frames(int32_t mel_frames) const {
  const int32_t s = config_.subsampling_factor;
  if (config_.is_v3 != 0) return (mel_frames + s - 1) / s;
  int32_t frames = mel_frames;
  for (int32_t f = s; f >= 2; f /= 2) frames = (frames + 1) / 2;
  return frames;
}

SortformerModel::ChunkOutput SortformerModel::infer_chunk(const float* mel, int32_t mel_frames, const float* cache,
                                                          int32_t cache_frames, const float* fifo,
                                                          int32_t fifo_frames) {
  const auto d = static_cast<std::size_t>(config_.d_model);
  Request request;
  // A count of 0 leaves the mel data empty, and run_batch then refuses the batch through its f < 1
  // test.
  request.mel.assign(mel, mel + static_cast<std::size_t>(std::max(mel_frames, 0)) * static_cast<std::size_t>(config_.features));
  // With a count of 0 or less the pointer is not touched, so it may be null, and the request keeps
  // its count of 0. The FIFO below is treated alike.
  if (cache_frames > 0) {
    request.cache_embs.assign(cache, cache + d * static_cast<std::size_t>(cache_frames));
    request.cache_frames = cache_frames;
  }
  if (fifo_frames > 0) {
    request.fifo_embs.assign(fifo, fifo + d * static_cast<std::size_t>(fifo_frames));
    request.fifo_frames = fifo_frames;
  }
  // Built from the request's counts, not the arguments, so negative arguments have already become
  // 0. v2 requests all carry -1 and batch together whatever their state length.
  const Key key{mel_frames, config_.is_v3 != 0 ? request.cache_frames + request.fifo_frames : -1};
  return batcher_->submit(key, std::move(request));
}

// Throws for the whole batch if one request does not fit. States are padded at the front to the
// longest one, so that every chunk starts at the same column s. With states of 10, 30 and 0 frames
// and chunks of 4 encoder frames, s is 30, t is 34, and the pads are 20, 0 and 30.
std::vector<SortformerModel::ChunkOutput> SortformerModel::run_batch(const Key& key, std::vector<Request>&& requests) {
  const int64_t feats = config_.features;
  const int64_t d = config_.d_model;
  const int64_t speakers = config_.num_speakers;
  const int64_t f = key.mel_frames;
  const int64_t tc = encoder_frames(key.mel_frames);
  const auto b = static_cast<int64_t>(requests.size());
  int64_t s = 0;
  for (const Request& r : requests) s = std::max<int64_t>(s, static_cast<int64_t>(r.cache_frames) + r.fifo_frames);
  const int64_t t = tc + s;

  std::vector<float> mel(static_cast<std::size_t>(b * feats * f));
  std::vector<float> state(static_cast<std::size_t>(b * d * s), 0.0f);
  std::vector<int64_t> pads(static_cast<std::size_t>(b));
  for (int64_t i = 0; i < b; ++i) {
    const Request& r = requests[static_cast<std::size_t>(i)];
    // Checked before the copies below, which rely on these sizes to stay inside their slots of the
    // shared buffers. The signs are tested before the counts are multiplied and cast to unsigned.
    if (f < 1 || r.cache_frames < 0 || r.fifo_frames < 0 || r.mel.size() != static_cast<std::size_t>(feats * f) ||
        r.cache_embs.size() != static_cast<std::size_t>(d * r.cache_frames) ||
        r.fifo_embs.size() != static_cast<std::size_t>(d * r.fifo_frames)) {
      throw std::runtime_error("sortformer batch contains incompatible inputs");
    }
    std::copy(r.mel.begin(), r.mel.end(), mel.begin() + i * feats * f);
    const int64_t pad = s - r.cache_frames - r.fifo_frames;
    pads[static_cast<std::size_t>(i)] = pad;
    // Skips the padding, then writes cache and FIFO back to back, so the newest FIFO frame ends
    // right before the chunk.
    auto at = state.begin() + (i * s + pad) * d;
    at = std::copy(r.cache_embs.begin(), r.cache_embs.end(), at);
    std::copy(r.fifo_embs.begin(), r.fifo_embs.end(), at);
  }

  // The inputs hold pointers into the vectors of this function, so those vectors must stay alive
  // and unresized until the session has run.
  std::vector<ggml_runtime::Session::Input> inputs;
  inputs.push_back({kSortformerMel, GGML_TYPE_F32, mel.data(), {feats, f, 1, b}});
  // Left out, rather than passed with a length of 0, when no request has a state.
  if (s >= 1) inputs.push_back({kSortformerState, GGML_TYPE_F32, state.data(), {d, s, b}});
  std::vector<int32_t> positions;
  if (config_.is_v3 != 0) {
    // Compares only the longest state with the key. A shorter one beside it is padded and masked
    // as for v2; a longer one than the key says fails the batch.
    if (s != key.state_frames) throw std::runtime_error("sortformer v3 batch mixed state lengths");
    positions.resize(static_cast<std::size_t>(t));
    for (int64_t i = 0; i < t; ++i) positions[static_cast<std::size_t>(i)] = static_cast<int32_t>(i);
    // One list of t positions without a batch dimension, shared by all requests.
    inputs.push_back({kSortformerPositions, GGML_TYPE_I32, positions.data(), {t}});
  }
  std::vector<float> attention_mask;
  std::vector<float> valid_mask;
  // Masks are built only if some request was padded; a batch of equal state lengths runs without
  // them. The attention mask is 0 for real frames and -1e9 for padding, the valid mask 1 and 0.
  if (std::any_of(pads.begin(), pads.end(), [](int64_t p) { return p > 0; })) {
    attention_mask.assign(static_cast<std::size_t>(t * b), 0.0f);
    valid_mask.assign(static_cast<std::size_t>(t * b), 1.0f);
    for (int64_t i = 0; i < b; ++i) {
      for (int64_t j = 0; j < pads[static_cast<std::size_t>(i)]; ++j) {
        attention_mask[static_cast<std::size_t>(i * t + j)] = -1e9f;
        valid_mask[static_cast<std::size_t>(i * t + j)] = 0.0f;
      }
    }
    inputs.push_back({kSortformerAttentionMask, GGML_TYPE_F32, attention_mask.data(), {t, 1, 1, b}});
    inputs.push_back({kSortformerValidMask, GGML_TYPE_F32, valid_mask.data(), {1, t, b}});
  }

  // Output rows per encoder frame.
  const int64_t g = config_.is_v3 != 0 ? config_.upsample_factor : 1;
  std::vector<float> probs(static_cast<std::size_t>(g * t * speakers * b));
  std::vector<float> embs(static_cast<std::size_t>(tc * d * b));
  // The indices follow the order in which the graph returns its results: probabilities, then the
  // chunk's embeddings. host_size is in bytes.
  ggml_runtime::Session::Output outputs[2];
  outputs[0].index = 0;
  outputs[0].host = probs.data();
  outputs[0].host_size = probs.size() * sizeof(float);
  outputs[1].index = 1;
  outputs[1].host = embs.data();
  outputs[1].host_size = embs.size() * sizeof(float);
  session_->run(inputs, outputs);
  // The code below computes its offsets from g, t, tc and b, so a network that disagrees on one of
  // them must stop here.
  if (outputs[0].ne[1] != g * t || outputs[1].ne[1] != tc || outputs[0].ne[2] != b || outputs[1].ne[2] != b) {
    throw std::runtime_error("sortformer: unexpected batched output shape (got total=" + std::to_string(outputs[0].ne[1]) +
                             " chunk=" + std::to_string(outputs[1].ne[1]) + " batch=" + std::to_string(outputs[0].ne[2]) +
                             "/" + std::to_string(outputs[1].ne[2]) + ", expected total=" + std::to_string(g * t) +
                             " chunk=" + std::to_string(tc) + " batch=" + std::to_string(b) + ")");
  }

  std::vector<ChunkOutput> results(requests.size());
  for (int64_t i = 0; i < b; ++i) {
    ChunkOutput& out = results[static_cast<std::size_t>(i)];
    const int64_t n = t - pads[static_cast<std::size_t>(i)];
    // Skips the earlier requests' rows and this one's padding. With g = 1, t = 34 and a pad of 20,
    // the first request starts at row 20 and keeps 14 rows.
    const auto first = probs.begin() + (i * g * t + g * pads[static_cast<std::size_t>(i)]) * speakers;
    const std::vector<float> rows(first, first + g * n * speakers);
    out.prob_frames = static_cast<int32_t>(n);
    out.emb_frames = static_cast<int32_t>(tc);
    // Needs no pad offset, as the embeddings cover the chunk alone.
    out.embs.assign(embs.begin() + i * tc * d, embs.begin() + (i + 1) * tc * d);
    // Only v2 gets here with 1, because a v3 factor is at least 2. The high-resolution fields stay
    // empty.
    if (g == 1) {
      out.probs = rows;
      continue;
    }
    out.hires_probs = rows;
    out.hires_frames = static_cast<int32_t>(g * n);
    // v3 probabilities at the encoder rate are the mean of each frame's g fine rows: with g = 4,
    // frame 2 averages rows 8 to 11.
    out.probs.assign(static_cast<std::size_t>(n * speakers), 0.0f);
    for (int64_t frame = 0; frame < n; ++frame) {
      for (int64_t k = 0; k < speakers; ++k) {
        float sum = 0.0f;
        for (int64_t j = 0; j < g; ++j) sum += rows[static_cast<std::size_t>(((frame * g + j) * speakers) + k)];
        out.probs[static_cast<std::size_t>(frame * speakers + k)] = sum / static_cast<float>(g);
      }
    }
  }
  return results;
}

}  // namespace vocet_speech::asr
