// The log-mel front end: 16 kHz mono samples to log-mel feature frames, the
// input of every speech and diarization network of the engine. The CPU path
// works frame by frame with a radix-2 FFT; on a GPU backend a tensor graph
// computes many requests at once, fed through a micro-batcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "asr/batching.h"
#include "runtime/ggml/backend.h"
#include "runtime/ggml/module.h"
#include "runtime/ggml/session.h"

namespace vocet_speech::asr {

struct PreprocessorConfig {
  int32_t sample_rate = 16000;
  // A power of two.
  int32_t n_fft = 512;
  // Mel bins.
  int32_t features = 80;
  // Seconds.
  float window_size = 0.025f;
  float window_stride = 0.01f;
  // 0 turns pre-emphasis off.
  float preemph = 0.97f;
  // Per-feature normalisation.
  bool normalize = true;
  // 2^-24, added before the logarithm.
  float log_zero_guard_value = 5.9604645e-08f;
  float fmin = 0.0f;
  // 0 or less: sample_rate / 2.
  float fmax = 0.0f;
  // A window shorter than n_fft sits in the middle of the frame (else at its start).
  bool stft_center_window = false;
  bool hann_periodic = true;
  // Frames beyond the valid samples become 0.
  bool mask_invalid_frames = false;
};

// The tensor graph of the front end for a batch of rows (L, 1 or 2, B): the
// second extent is 2 when frames are centred (n_fft / 2 zeros on both sides).
class FeModule : public ggml_runtime::Module {
 public:
  FeModule(const PreprocessorConfig& config, int32_t win_length, int32_t hop, std::span<const float> window,
           std::span<const float> mel_basis);

  void create_tensors(ggml_runtime::Session& session) override;
  ggml_runtime::TensorBag forward(ggml_runtime::Session& session, const ggml_runtime::TensorBag& inputs,
                                  ggml_runtime::TensorContainer& graph) override;
  // Uploads the host arrays into their tensors.
  void load_weights(ggml_runtime::Session& session) override;

  // Replaces the host copy of the filter bank (features x n_bins, row-major).
  void set_mel_basis(std::span<const float> mel_basis);

 private:
  PreprocessorConfig config_;
  int32_t hop_;
  int32_t n_bins_;
  std::vector<float> dft_re_;
  std::vector<float> dft_im_;
  std::vector<float> window_;
  std::vector<float> mel_basis_;
  std::vector<float> im2col_kernel_;
};

class MelSpectrogramExtractor {
 public:
  struct BatchRequest {
    // The padded sample count long.
    std::vector<float> samples;
    uint64_t valid = 0;
    bool center = true;
    bool normalize = true;
  };
  struct BatchResult {
    // frames x features, frame-major.
    std::vector<float> features;
    int32_t frames = 0;
  };
  struct GpuKey {
    uint64_t padded = 0;
    bool center = true;
    bool normalize = true;
    bool operator==(const GpuKey&) const = default;
  };
  using GpuBatcher = MicroBatcher<GpuKey, BatchRequest, BatchResult>;

  // Throws std::runtime_error "n_fft must be power of 2 for this FE" and
  // std::invalid_argument for sizes that are not positive or a window longer
  // than n_fft. backends may be null; with a GPU backend in it the tensor
  // graph computes the features.
  MelSpectrogramExtractor(const PreprocessorConfig& config, ggml_runtime::BackendSet* backends,
                          const BatchingOptions& batching);
  ~MelSpectrogramExtractor();

  MelSpectrogramExtractor(const MelSpectrogramExtractor&) = delete;
  MelSpectrogramExtractor& operator=(const MelSpectrogramExtractor&) = delete;

  // Builds the tensor-graph path on a backend set. Construction does so for
  // a set with a GPU backend; tests call it with a CPU one.
  void attach_graph(ggml_runtime::BackendSet* backends);
  bool has_graph() const { return session_ != nullptr; }
  bool has_batcher() const { return batcher_ != nullptr; }
  // The tensor-graph path's session, or null.
  ggml_runtime::Session* session() const { return session_.get(); }

  // Replaces the filter bank with rows x cols floats read row-major; rows
  // must be features and cols n_bins, else the bank stays unchanged.
  void set_mel_basis(const float* data, int32_t rows, int32_t cols);

  // compute_padded with padded = valid = count.
  void compute(const float* samples, std::size_t count, std::vector<float>& features, int32_t& frames, bool center,
               bool normalize) const;
  // The log-mel frames of padded samples of which the first valid are real
  // (the rest count as zeros); features holds frames x features floats.
  void compute_padded(const float* samples, std::size_t padded, std::size_t valid, std::vector<float>& features,
                      int32_t& frames, bool center, bool normalize) const;
  // Streaming over a sliding buffer whose first sample has the stream index
  // buffer_start: the complete frames from first_frame on (frame t centred on
  // sample t x hop), not normalised; returns their count. The buffer must
  // still hold the samples from first_frame x hop - n_fft / 2 on.
  int32_t compute_window(std::span<const float> buffer, int64_t buffer_start, int64_t first_frame,
                         std::vector<float>& features) const;

  // The batch run of the graph path, on the caller's thread.
  std::vector<BatchResult> run_batch(std::vector<BatchRequest>&& requests) const;

  const PreprocessorConfig& config() const { return config_; }
  int32_t win_length() const { return win_length_; }
  int32_t hop() const { return hop_; }
  int32_t n_bins() const { return n_bins_; }
  const std::vector<float>& window() const { return window_; }
  const std::vector<float>& mel_basis() const { return mel_basis_; }

 private:
  void compute_cpu(const float* samples, std::size_t padded, std::size_t valid, std::vector<float>& features,
                   int32_t& frames, bool center, bool normalize) const;
  void post_process(std::vector<float>& features, int32_t frames, std::size_t valid, bool normalize) const;

  PreprocessorConfig config_;
  int32_t win_length_ = 0;
  int32_t hop_ = 0;
  int32_t n_bins_ = 0;
  std::vector<float> window_;
  std::vector<float> mel_basis_;
  // Per mel row, the bins [first, last) with a non-zero weight.
  std::vector<std::pair<int32_t, int32_t>> mel_ranges_;
  std::unique_ptr<FeModule> module_;
  std::unique_ptr<ggml_runtime::Session> session_;
  std::unique_ptr<GpuBatcher> batcher_;
  BatchingOptions batching_;
  mutable std::mutex session_mutex_;
};

}  // namespace vocet_speech::asr
