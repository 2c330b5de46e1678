/*
 * Turns audio samples into log-mel features, either with an FFT on the CPU or with a ggml graph
 * that writes the transform out as matrix products. The extractor works out window, hop and
 * filters once and hands them to the graph module when a GPU backend is present. compute_padded
 * picks the path for a request; graph requests may pass through a batcher and reach run_batch
 * together with others of equal length and flags. Both paths end in post_process, and
 * compute_window serves streams on top of them. Graph runs share one session and take
 * session_mutex_.
 */
#include "asr/features/fe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <stdexcept>
#include <string>

#include "dsp/fft.h"
#include "ggml-backend.h"

namespace vocet_speech::asr {
namespace {

// The environment is read once, at the first call, so a later change has no effect. Any value
// turns timing on, even an empty one.
bool timing_enabled() {
  static const bool on = std::getenv("VOCET_SPEECH_TIMING") != nullptr;
  return on;
}

// Rounds halves up for x of 0 or more: 159.99 becomes 160, where a plain cast would give 159.
int32_t rounded(float x) { return static_cast<int32_t>(x + 0.5f); }

// Where a window shorter than the frame starts inside it.
int32_t window_offset(const PreprocessorConfig& c, int32_t win_length) {
  // A 400-sample window in a 512-sample frame starts at (512 - 400) / 2 = 56 when centred. The CPU
  // path and the graph's window both use this, so they weight the same part of a frame.
  return c.stft_center_window ? (c.n_fft - win_length) / 2 : 0;
}

// y[0] = x[0], y[i] = x[i] - p x[i-1] for the valid samples, zeros after
// them up to `padded`.
void pre_emphasise(const float* samples, std::size_t valid, float preemph, float* out, std::size_t padded) {
  // Clearing first provides the tail and the empty case at once. The sample after the valid ones
  // stays 0 instead of becoming -p times the last one. valid must not exceed padded.
  std::fill(out, out + padded, 0.0f);
  if (valid == 0) return;
  out[0] = samples[0];
  for (std::size_t i = 1; i < valid; ++i) out[i] = preemph != 0.0f ? samples[i] - preemph * samples[i - 1] : samples[i];
}

// Overwrites an existing tensor from its start, so it must have been created with room for all the
// values.
void upload(ggml_runtime::Session& session, const char* name, const std::vector<float>& values) {
  ggml_tensor* t = session.weights->get(name).tensor;
  ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
}

}  // namespace

// --- FeModule

FeModule::FeModule(const PreprocessorConfig& config, int32_t win_length, int32_t hop, std::span<const float> window,
                   std::span<const float> mel_basis)
    : config_(config), hop_(hop), n_bins_(config.n_fft / 2 + 1) {
  const auto n = static_cast<std::size_t>(config.n_fft);
  const auto bins = static_cast<std::size_t>(n_bins_);
  // The transform becomes two real matrices with one row of n_fft factors per bin. Bins above
  // n_fft / 2 are left out, because for real input they mirror the lower ones.
  dft_re_.resize(n * bins);
  dft_im_.resize(n * bins);
  for (std::size_t k = 0; k < bins; ++k) {
    for (std::size_t j = 0; j < n; ++j) {
      // k j reduced modulo n keeps the angle small and exact.
      const double angle = 2.0 * std::numbers::pi * static_cast<double>((k * j) % n) / static_cast<double>(n);
      dft_re_[k * n + j] = static_cast<float>(std::cos(angle));
      dft_im_[k * n + j] = static_cast<float>(-std::sin(angle));
    }
  }
  // Zeros widen the window to n_fft, so the graph can multiply whole frames by it.
  window_.assign(n, 0.0f);
  std::copy(window.begin(), window.end(), window_.begin() + window_offset(config, win_length));
  mel_basis_.assign(mel_basis.begin(), mel_basis.end());
  // ggml_im2col takes the frame length from the kernel's shape and ignores its values, so zeros
  // will do.
  im2col_kernel_.assign(n, 0.0f);
}

// The first dimension of each matrix is the one ggml_mul_mat sums over: n_fft for the transform,
// n_bins_ for the filters.
void FeModule::create_tensors(ggml_runtime::Session& session) {
  auto& w = *session.weights;
  w.create_tensor_2d("fe.dft_re", GGML_TYPE_F32, config_.n_fft, n_bins_);
  w.create_tensor_2d("fe.dft_im", GGML_TYPE_F32, config_.n_fft, n_bins_);
  w.create_tensor_1d("fe.window", GGML_TYPE_F32, config_.n_fft);
  w.create_tensor_2d("fe.mel_basis", GGML_TYPE_F32, n_bins_, config_.features);
  w.create_tensor_3d("fe.im2col_kernel", GGML_TYPE_F32, config_.n_fft, 1, 1);
}

// Fills the tensors from arrays held by this object, not from a model file. They are looked up by
// name, so create_tensors has to come first.
void FeModule::load_weights(ggml_runtime::Session& session) {
  upload(session, "fe.dft_re", dft_re_);
  upload(session, "fe.dft_im", dft_im_);
  upload(session, "fe.window", window_);
  upload(session, "fe.mel_basis", mel_basis_);
  upload(session, "fe.im2col_kernel", im2col_kernel_);
}

// Changes the host copy only. Once the tensor exists the caller must upload as well, as the
// extractor's setter does.
void FeModule::set_mel_basis(std::span<const float> mel_basis) { mel_basis_.assign(mel_basis.begin(), mel_basis.end()); }

// Cuts each request into frames and takes them through windowing, transform, power, filters and
// log, for the whole batch at once. The output is [mels, frames, batch].
ggml_runtime::TensorBag FeModule::forward(ggml_runtime::Session& session, const ggml_runtime::TensorBag& inputs,
                                          ggml_runtime::TensorContainer& graph) {
  const auto& w = *session.weights;
  const ggml_runtime::ggml_bf_tensor window = w.get("fe.window");
  ggml_context* ctx = graph.context_for(window.buft).first;
  ggml_tensor* x = inputs.at(0).tensor;
  // Centring is signalled by the input's shape: run_batch adds a second row per request for it.
  // That row holds no audio and is not read.
  const bool center = x->ne[1] == 2;
  // Takes row 0 of each request; keeping the stride nb[2] steps over the marker row.
  ggml_tensor* rows = ggml_view_3d(ctx, x, x->ne[0], 1, x->ne[2], x->nb[1], x->nb[2], 0);
  const int pad = center ? config_.n_fft / 2 : 0;
  // Lays out one n_fft slice per hop. With centring, padding at both ends makes frame 0 start half
  // a frame before the first sample.
  ggml_tensor* frames =
      ggml_im2col(ctx, w.get("fe.im2col_kernel").tensor, rows, hop_, 0, pad, 0, 1, 0, false, GGML_TYPE_F32);
  frames = ggml_mul(ctx, frames, window.tensor);
  ggml_tensor* re = ggml_mul_mat(ctx, w.get("fe.dft_re").tensor, frames);
  ggml_tensor* im = ggml_mul_mat(ctx, w.get("fe.dft_im").tensor, frames);
  ggml_tensor* power = ggml_add(ctx, ggml_sqr(ctx, re), ggml_sqr(ctx, im));
  ggml_tensor* mel = ggml_mul_mat(ctx, w.get("fe.mel_basis").tensor, power);
  // The guard is added before the log, as in compute_cpu, so a positive one keeps silence finite.
  ggml_tensor* out = ggml_log(ctx, ggml_scale_bias(ctx, mel, 1.0f, config_.log_zero_guard_value));
  ggml_set_name(out, "log_mel");
  return {{out, window.buft}};
}

// --- MelSpectrogramExtractor

MelSpectrogramExtractor::MelSpectrogramExtractor(const PreprocessorConfig& config, ggml_runtime::BackendSet* backends,
                                                 const BatchingOptions& batching)
    : config_(config), batching_(batching) {
  // An upper edge of 0 or less stands for half the sample rate.
  if (config_.fmax <= 0.0f) config_.fmax = static_cast<float>(config_.sample_rate) * 0.5f;
  const float sr = static_cast<float>(config_.sample_rate);
  // At 16000 Hz, 0.025 s gives a window of 400 samples and a stride of 0.01 s gives a hop of 160.
  win_length_ = rounded(sr * config_.window_size);
  hop_ = rounded(sr * config_.window_stride);
  if (config_.features <= 0 || hop_ <= 0 || config_.n_fft <= 0) {
    throw std::invalid_argument("n_mels > 0 && hop > 0 && n_fft > 0");
  }
  // Halves n until it reaches 1 and refuses an odd value on the way: 512 passes, 400 fails at 25.
  for (int32_t n = config_.n_fft; n > 1; n /= 2) {
    if (n % 2 != 0) throw std::runtime_error("n_fft must be power of 2 for this FE");
  }
  // A longer window would not fit the frame, and window_offset would turn negative.
  if (win_length_ < 1 || win_length_ > config_.n_fft) {
    throw std::invalid_argument("window length must be between 1 and n_fft samples");
  }
  n_bins_ = config_.n_fft / 2 + 1;

  window_.resize(static_cast<std::size_t>(win_length_));
  // Four samples give 0, 0.5, 1, 0.5 in the periodic form and 0, 0.75, 0.75, 0 in the symmetric
  // one. The lower bound of 1 avoids a division by zero for a one-sample window.
  const float d = static_cast<float>(config_.hann_periodic ? win_length_ : std::max(win_length_ - 1, 1));
  for (int32_t i = 0; i < win_length_; ++i) {
    window_[static_cast<std::size_t>(i)] =
        (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / d)) * 0.5f;
  }

  // HTK mel scale with the natural logarithm, triangles without area normalisation.
  const auto mel = [](float f) { return 1127.0f * std::log(1.0f + f / 700.0f); };
  const float m_lo = mel(config_.fmin);
  const float m_hi = mel(config_.fmax);
  const int32_t m_count = config_.features;
  // Filter m spans edges m to m + 2 and peaks at m + 1, hence two edges more than filters. They
  // are evenly spaced in mel, so they lie further apart in Hz as the frequency rises.
  std::vector<float> edges(static_cast<std::size_t>(m_count) + 2);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const float m = m_lo + static_cast<float>(i) * (m_hi - m_lo) / static_cast<float>(m_count + 1);
    edges[i] = 700.0f * (std::exp(m / 1127.0f) - 1.0f);
  }
  std::vector<float> basis(static_cast<std::size_t>(m_count) * static_cast<std::size_t>(n_bins_), 0.0f);
  for (int32_t m = 0; m < m_count; ++m) {
    const float lo = edges[static_cast<std::size_t>(m)];
    const float c = edges[static_cast<std::size_t>(m) + 1];
    const float hi = edges[static_cast<std::size_t>(m) + 2];
    for (int32_t k = 0; k < n_bins_; ++k) {
      const float b = sr * static_cast<float>(k) / static_cast<float>(config_.n_fft);
      float weight = 0.0f;
      // The weight rises from 0 at lo to 1 at c and falls to 0 at hi. With edges 100, 200 and 400
      // Hz, bins at 150 and 300 Hz both get 0.5. The 1e-12 avoids dividing by zero where two edges
      // coincide.
      if (lo <= b && b <= c) {
        weight = (b - lo) / (c - lo + 1e-12f);
      } else if (c <= b && b <= hi) {
        weight = (hi - b) / (hi - c + 1e-12f);
      }
      basis[static_cast<std::size_t>(m) * static_cast<std::size_t>(n_bins_) + static_cast<std::size_t>(k)] =
          std::max(weight, 0.0f);
    }
  }
  // Going through the setter fills mel_ranges_ too. module_ is still null, so nothing is uploaded
  // here; attach_graph hands the filters on and therefore has to follow.
  set_mel_basis(basis.data(), m_count, n_bins_);

  if (backends != nullptr && backends->gpu_backend() != nullptr) attach_graph(backends);
}

MelSpectrogramExtractor::~MelSpectrogramExtractor() {
  // Every queued request is answered before the session goes.
  batcher_.reset();
  // The session was given a raw pointer to the module, so it is released first.
  session_.reset();
  module_.reset();
}

void MelSpectrogramExtractor::attach_graph(ggml_runtime::BackendSet* backends) {
  // An earlier graph is taken down in the destructor's order, before module_ is replaced.
  batcher_.reset();
  session_.reset();
  module_ = std::make_unique<FeModule>(config_, win_length_, hop_, window_, mel_basis_);
  session_ = std::make_unique<ggml_runtime::Session>(backends, module_.get(), nullptr);
  const bool batching = batching_.enabled != 0 && batching_.max_batch > 1;
  if (batching) {
    // Twice max_batch, held between 16 and 64: 4 gives 16, 20 gives 40 and 100 gives 64. Widening
    // to 64 bits first keeps the doubling from overflowing.
    session_->max_cached_graphs = static_cast<std::size_t>(std::clamp(2 * static_cast<int64_t>(batching_.max_batch),
                                                                      int64_t{16}, int64_t{64}));
  }
  session_->init();
  if (batching) {
    // Created after init, so the callback finds a session that is ready. It captures this, so the
    // extractor must not change its address while the batcher lives. The key is ignored because
    // run_batch compares the requests themselves.
    batcher_ = std::make_unique<GpuBatcher>(
        batching_, [this](const GpuKey&, std::vector<BatchRequest>&& requests) { return run_batch(std::move(requests)); });
  }
}

// Replaces the filters together with what is derived from them: the ranges and, if there is a
// graph, its tensor. Rows are filters and columns are bins; a wrong shape throws before anything
// changes.
void MelSpectrogramExtractor::set_mel_basis(const float* data, int32_t rows, int32_t cols) {
  if (rows != config_.features || cols != n_bins_ || data == nullptr) {
    throw std::runtime_error("MelSpectrogramExtractor::set_mel_basis: shape mismatch - got (" + std::to_string(rows) +
                             ", " + std::to_string(cols) + "), expected (" + std::to_string(config_.features) + ", " +
                             std::to_string(n_bins_) + ")");
  }
  mel_basis_.assign(data, data + static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  // Holds the first nonzero bin and the one past the last, so compute_cpu can skip the zeros on
  // both sides. A row 0, 0, 0.5, 1, 0 gives {2, 4}; a row of zeros gives an empty range.
  mel_ranges_.assign(static_cast<std::size_t>(rows), {0, 0});
  for (int32_t m = 0; m < rows; ++m) {
    const float* row = &mel_basis_[static_cast<std::size_t>(m) * static_cast<std::size_t>(cols)];
    int32_t first = 0;
    int32_t last = cols;
    while (first < last && row[first] == 0.0f) ++first;
    while (last > first && row[last - 1] == 0.0f) --last;
    mel_ranges_[static_cast<std::size_t>(m)] = {first, last};
  }
  if (module_ != nullptr) {
    // run_batch holds the same lock while the graph reads this tensor, so the upload cannot fall
    // in the middle of a run.
    std::lock_guard<std::mutex> lock(session_mutex_);
    module_->set_mel_basis(mel_basis_);
    upload(*session_, "fe.mel_basis", mel_basis_);
  }
}

void MelSpectrogramExtractor::compute(const float* samples, std::size_t count, std::vector<float>& features,
                                      int32_t& frames, bool center, bool normalize) const {
  compute_padded(samples, count, count, features, frames, center, normalize);
}

// valid counts the real samples at the front, while padded sets the length that is framed. samples
// may be null when valid is 0.
void MelSpectrogramExtractor::compute_padded(const float* samples, std::size_t padded, std::size_t valid,
                                             std::vector<float>& features, int32_t& frames, bool center,
                                             bool normalize) const {
  if (valid > padded) throw std::invalid_argument("valid audio length exceeds padded length");
  if (valid > 0 && samples == nullptr) throw std::invalid_argument("audio samples must not be null");
  // Normalising takes both the caller's flag and the configuration's.
  const bool effective_normalize = normalize && config_.normalize;
  // An empty input goes to the CPU path even when a graph is attached.
  const bool graph = padded > 0 && session_ != nullptr;
  const auto start = std::chrono::steady_clock::now();
  frames = 0;
  // Prints from its destructor, so both return paths are timed. frames is held by reference
  // because its final value is known only at scope exit.
  struct TimingLine {
    const bool graph;
    const std::size_t padded;
    const int32_t& frames;
    const std::chrono::steady_clock::time_point start;
    ~TimingLine() {
      if (!timing_enabled()) return;
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(stderr, "[timing] fe path=%s n_samples=%zu n_frames=%d = %.2f ms\n", graph ? "gpu" : "cpu", padded,
                   frames, ms);
    }
  } timing{graph, padded, frames, start};

  if (!graph) {
    compute_cpu(samples, padded, valid, features, frames, center, effective_normalize);
    return;
  }
  BatchRequest request;
  // Only the valid samples are read; the rest of the padded length is zeros.
  request.samples.assign(padded, 0.0f);
  std::copy(samples, samples + valid, request.samples.begin());
  request.valid = valid;
  request.center = center;
  request.normalize = effective_normalize;
  BatchResult result;
  if (batcher_ != nullptr) {
    // The key carries what the requests of a batch must have in common: padded length, centring
    // and normalisation. Their valid lengths may differ.
    result = batcher_->submit(GpuKey{padded, center, effective_normalize}, std::move(request), batch_size_hint);
  } else {
    std::vector<BatchRequest> one;
    one.push_back(std::move(request));
    // Without a batcher the request runs at once, as a batch of one.
    result = std::move(run_batch(std::move(one)).front());
  }
  features = std::move(result.features);
  frames = result.frames;
}

void MelSpectrogramExtractor::compute_cpu(const float* samples, std::size_t padded, std::size_t valid,
                                          std::vector<float>& features, int32_t& frames, bool center,
                                          bool normalize) const {
  const auto n_fft = static_cast<std::size_t>(config_.n_fft);
  const std::size_t half = n_fft / 2;
  const std::size_t front = center ? half : 0;
  // Framing input: the centring zeros, the pre-emphasised signal, then
  // n_fft / 2 zeros at the end.
  std::vector<float> input(front + padded + half, 0.0f);
  pre_emphasise(samples, valid, config_.preemph, input.data() + front, padded);
  const auto hop = static_cast<std::size_t>(hop_);
  // Counts the whole frames that fit. With n_fft 512, hop 160 and 16000 padded samples this is
  // (16512 - 512) / 160 + 1 = 101 when centred and (16256 - 512) / 160 + 1 = 99 otherwise. The
  // length test keeps the unsigned subtraction from wrapping.
  const std::size_t count = input.size() < n_fft ? 0 : (input.size() - n_fft) / hop + 1;
  const auto n_mels = static_cast<std::size_t>(config_.features);
  features.assign(count * n_mels, 0.0f);
  frames = static_cast<int32_t>(count);

  const auto offset = static_cast<std::size_t>(window_offset(config_, win_length_));
  const auto win = static_cast<std::size_t>(win_length_);
  std::vector<float> re(n_fft);
  std::vector<float> im(n_fft);
  std::vector<float> power(static_cast<std::size_t>(n_bins_));
  const float guard = config_.log_zero_guard_value;
  for (std::size_t t = 0; t < count; ++t) {
    const float* frame = &input[t * hop];
    // The window's samples; zeros around it and in the imaginary part.
    std::fill(re.begin(), re.begin() + static_cast<std::ptrdiff_t>(offset), 0.0f);
    for (std::size_t j = 0; j < win; ++j) re[offset + j] = frame[offset + j] * window_[j];
    std::fill(re.begin() + static_cast<std::ptrdiff_t>(offset + win), re.end(), 0.0f);
    // The FFT works in place, so im still holds the previous frame's output and has to be cleared
    // each time.
    std::fill(im.begin(), im.end(), 0.0f);
    zelvan::dsp::fft_in_place(re.data(), im.data(), n_fft);
    for (std::size_t k = 0; k < power.size(); ++k) power[k] = re[k] * re[k] + im[k] * im[k];
    float* out = &features[t * n_mels];
    for (std::size_t m = 0; m < n_mels; ++m) {
      // Outside this range the filter is zero, so the shorter sum gives the same result.
      const auto [first, last] = mel_ranges_[m];
      const float* weights = &mel_basis_[m * power.size()];
      float sum = 0.0f;
      for (int32_t k = first; k < last; ++k) sum += weights[k] * power[static_cast<std::size_t>(k)];
      out[m] = std::log(sum + guard);
    }
  }
  post_process(features, frames, valid, normalize);
}

void MelSpectrogramExtractor::post_process(std::vector<float>& features, int32_t frames, std::size_t valid,
                                           bool normalize) const {
  const auto t_count = static_cast<std::size_t>(frames);
  // Frames counted as real audio: 1000 valid samples at hop 160 give 6. Centred framing of those
  // samples on the CPU yields 7 frames, so the last one is treated as invalid.
  const std::size_t v = std::min(t_count, valid / static_cast<std::size_t>(hop_));
  const auto n_mels = static_cast<std::size_t>(config_.features);
  // Applies when normalisation is off as well; with it on, the fill at the end clears these frames
  // whatever this option says.
  if (config_.mask_invalid_frames && v < t_count) {
    std::fill(features.begin() + static_cast<std::ptrdiff_t>(v * n_mels), features.end(), 0.0f);
  }
  if (!normalize) return;
  // Per mel bin over frames 0..v-1, in double; walked frame by frame so that
  // the frame-major features are read in order.
  std::vector<double> mean(n_mels, 0.0);
  std::vector<double> squares(n_mels, 0.0);
  for (std::size_t t = 0; t < v; ++t) {
    for (std::size_t m = 0; m < n_mels; ++m) mean[m] += features[t * n_mels + m];
  }
  // With no valid frame the mean stays 0, and the fill at the end then clears everything.
  for (std::size_t m = 0; m < n_mels; ++m) mean[m] = v < 1 ? 0.0 : mean[m] / static_cast<double>(v);
  for (std::size_t t = 0; t < v; ++t) {
    for (std::size_t m = 0; m < n_mels; ++m) {
      const double d = features[t * n_mels + m] - mean[m];
      squares[m] += d * d;
    }
  }
  std::vector<double> divisor(n_mels);
  for (std::size_t m = 0; m < n_mels; ++m) {
    // Sample deviation, dividing by v - 1, or by 1 for a single frame. Values 1 and 3 have mean 2
    // and squares 2, so the divisor is about 1.414 and they become about -0.707 and 0.707. The
    // 1e-5 lets a constant bin come out as 0 instead of dividing by zero.
    divisor[m] = std::sqrt(squares[m] / (v <= 1 ? 1.0 : static_cast<double>(v - 1))) + 1e-5;
  }
  for (std::size_t t = 0; t < v; ++t) {
    for (std::size_t m = 0; m < n_mels; ++m) {
      float& x = features[t * n_mels + m];
      x = static_cast<float>((x - mean[m]) / divisor[m]);
    }
  }
  std::fill(features.begin() + static_cast<std::ptrdiff_t>(v * n_mels), features.end(), 0.0f);
}

// Returns the frames from first_frame on that the stream can already fill, or 0 if there is none.
// Positions count from the stream's first sample, and frame f is centred on sample f * hop.
int32_t MelSpectrogramExtractor::compute_window(std::span<const float> buffer, int64_t buffer_start,
                                                int64_t first_frame, std::vector<float>& features) const {
  features.clear();
  const int64_t half = config_.n_fft / 2;
  const int64_t hop = hop_;
  const int64_t end = buffer_start + static_cast<int64_t>(buffer.size());
  // A frame is complete once n_fft / 2 samples from its centre on have arrived. With n_fft 512,
  // hop 160 and 1000 samples from position 0 that makes (1000 - 256) / 160 + 1 = 5. The early test
  // is needed because division truncates toward zero: 200 samples would give -56 / 160 + 1 = 1.
  const int64_t available = end < half ? 0 : (end - half) / hop + 1;
  if (first_frame >= available) return 0;
  if (first_frame < 0 || buffer_start < 0) throw std::invalid_argument("compute_window: negative stream position");
  const int64_t needed = first_frame * hop - half;
  // Without centring, the frame starts inside the buffer; with it, the
  // buffer must begin at the stream's first sample.
  if ((needed >= 0 && needed < buffer_start) || (needed < 0 && buffer_start != 0)) {
    throw std::invalid_argument("compute_window: buffer no longer holds the samples of the frame");
  }
  std::vector<float> computed;
  int32_t computed_frames = 0;
  int64_t start = 0;
  if (needed >= 0) {
    // Cuts the buffer so that the frame begins at its first sample: frame 3 of the example starts
    // at 3 * 160 - 256 = 224.
    const auto from = static_cast<std::size_t>(needed - buffer_start);
    compute_padded(buffer.data() + from, buffer.size() - from, buffer.size() - from, computed, computed_frames, false,
                   false);
  } else {
    // The frame reaches back before the stream began, so centring supplies the zeros. Frames are
    // then computed from 0 on, and first_frame says how many to skip.
    compute_padded(buffer.data(), buffer.size(), buffer.size(), computed, computed_frames, true, false);
    start = first_frame;
  }
  // The zeros appended at the end can yield frames the stream has not filled yet, and these are
  // cut. From frame 3 of the example the CPU path computes 4 frames, but only 5 - 3 = 2 are
  // returned.
  const int64_t count = std::min(available - first_frame, static_cast<int64_t>(computed_frames) - start);
  if (count <= 0) return 0;
  const auto n_mels = static_cast<std::size_t>(config_.features);
  const auto begin = computed.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(start) * n_mels);
  features.assign(begin, begin + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(count) * n_mels));
  return static_cast<int32_t>(count);
}

// Runs the requests as one graph call and splits the output again; results keep the order of the
// requests.
std::vector<MelSpectrogramExtractor::BatchResult> MelSpectrogramExtractor::run_batch(
    std::vector<BatchRequest>&& requests) const {
  std::vector<BatchResult> results(requests.size());
  if (requests.empty()) return results;
  const std::size_t p = requests.front().samples.size();
  const bool center = requests.front().center;
  const bool normalize = requests.front().normalize;
  // Length and flags are taken from the first request and shape the whole batch, so a request that
  // differs throws.
  for (const auto& r : requests) {
    if (r.samples.size() != p || r.valid > p || r.center != center || r.normalize != normalize) {
      throw std::runtime_error("GPU frontend batch contains incompatible inputs");
    }
  }
  const auto n_fft = static_cast<std::size_t>(config_.n_fft);
  const std::size_t row = p + 1 + (center ? 0 : n_fft / 2);
  const std::size_t framed = (center ? n_fft : 0) + row;
  if (framed < n_fft) return results;
  const std::size_t t_count = (framed - n_fft) / static_cast<std::size_t>(hop_) + 1;
  // Centring doubles the space per request. The second row stays zero and only marks the mode for
  // FeModule::forward.
  const std::size_t slot = center ? 2 * row : row;
  const std::size_t batch = requests.size();
  std::vector<float> host(slot * batch, 0.0f);
  for (std::size_t i = 0; i < batch; ++i) {
    pre_emphasise(requests[i].samples.data(), requests[i].valid, config_.preemph, &host[i * slot], row);
  }
  const auto n_mels = static_cast<std::size_t>(config_.features);
  std::vector<float> out(t_count * n_mels * batch);
  ggml_runtime::Session::Input input;
  input.name = "fe.in.audio";
  input.dtype = GGML_TYPE_F32;
  input.data = host.data();
  input.shape = {static_cast<int64_t>(row), center ? 2 : 1, static_cast<int64_t>(batch)};
  ggml_runtime::Session::Output output;
  output.index = 0;
  output.host = out.data();
  output.host_size = out.size() * sizeof(float);
  {
    // Only the run is serialised; preparing the input and post-processing happen outside the lock,
    // on local data.
    std::lock_guard<std::mutex> lock(session_mutex_);
    session_->run({&input, 1}, {&output, 1});
  }
  // The slicing below relies on the layout [mels, frames, batch], so the shape is checked first.
  if (output.ne[2] != static_cast<int64_t>(batch)) throw std::runtime_error("GPU frontend graph lost its batch dimension");
  if (output.ne[0] != static_cast<int64_t>(n_mels) || output.ne[1] != static_cast<int64_t>(t_count)) {
    throw std::runtime_error("GPU frontend graph gave an unexpected frame shape");
  }
  for (std::size_t i = 0; i < batch; ++i) {
    // Request i owns t_count * n_mels values from i * t_count * n_mels on, already frame by frame
    // as post_process expects.
    const auto first = out.begin() + static_cast<std::ptrdiff_t>(i * t_count * n_mels);
    results[i].features.assign(first, first + static_cast<std::ptrdiff_t>(t_count * n_mels));
    results[i].frames = static_cast<int32_t>(t_count);
    post_process(results[i].features, results[i].frames, requests[i].valid, normalize);
  }
  return results;
}

}  // namespace vocet_speech::asr
