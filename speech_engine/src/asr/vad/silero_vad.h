// Voice activity: the recurrent speech-probability network of 512-sample
// windows, whose per-stream LSTM states live in two arenas on the device
// (one row per stream slot), and the per-stream detector that turns its
// probabilities into speech decisions per 10 ms frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asr/batching.h"
#include "runtime/ggml/backend.h"
#include "runtime/ggml/loader.h"
#include "runtime/ggml/module.h"
#include "runtime/ggml/session.h"

namespace vocet_speech::asr {

struct SileroVadConfig {
  int32_t sample_rate = 16000;
  // Samples per window.
  int32_t window_size = 512;
  // Samples of reflection padding on each side of a window.
  int32_t context_size = 64;
  int32_t lstm_hidden_size = 128;
  int32_t stft_filter_length = 256;
  int32_t stft_n_basis = 258;
  int32_t stft_n_freqs = 129;
  int32_t n_encoder_layers = 4;
  std::array<int32_t, 4> encoder_in_channels{129, 128, 64, 64};
  std::array<int32_t, 4> encoder_out_channels{128, 64, 64, 128};
  std::array<int32_t, 4> encoder_strides{1, 2, 2, 1};
  int32_t encoder_kernel_size = 3;
};

// Reads the "vad." keys with their defaults and refuses sizes the graph
// cannot be built for; throws std::runtime_error ("SileroVad: ...").
SileroVadConfig load_silero_vad_config(const ggml_runtime::GGUFLoader& loader);

// Inputs [frames [window_size, 1, B W], slot ids (I32, B)] -> [probabilities
// [W, B], the hidden-state write-back, the cell-state write-back].
class SileroVadModule : public ggml_runtime::Module {
 public:
  SileroVadModule(const SileroVadConfig& config, int32_t capacity);
  void create_tensors(ggml_runtime::Session& session) override;
  ggml_runtime::TensorBag forward(ggml_runtime::Session& session, const ggml_runtime::TensorBag& inputs,
                                  ggml_runtime::TensorContainer& graph) override;
  // Loads the file's weights, then zeroes both arenas.
  void load_weights(ggml_runtime::Session& session) override;

 private:
  SileroVadConfig config_;
  int32_t capacity_;
  std::vector<std::unique_ptr<ggml_runtime::Conv1D>> encoder_;
};

class SileroVadModel;

// A stream's hold on one state slot; gives it back when destroyed.
class VadStateLease {
 public:
  VadStateLease() = default;
  ~VadStateLease();
  VadStateLease(VadStateLease&& other) noexcept;
  VadStateLease& operator=(VadStateLease&& other) noexcept;
  VadStateLease(const VadStateLease&) = delete;
  VadStateLease& operator=(const VadStateLease&) = delete;

  const SileroVadModel* model() const { return model_; }
  int32_t slot() const { return slot_; }
  // The slot was used by an earlier stream: zeroed before the next inference.
  bool needs_reset() const { return needs_reset_; }

 private:
  friend class SileroVadModel;
  VadStateLease(SileroVadModel* model, int32_t slot, bool needs_reset)
      : model_(model), slot_(slot), needs_reset_(needs_reset) {}

  SileroVadModel* model_ = nullptr;
  int32_t slot_ = -1;
  bool needs_reset_ = false;
};

class SileroVadModel {
 public:
  class VadBatcher {
   public:
    struct Request {
      int32_t slot = -1;
      // Zero the slot's state before this request runs.
      bool reset = false;
      // window_size x key samples, window after window.
      std::vector<float> samples;
    };

    VadBatcher(SileroVadModel& model, const BatchingOptions& options);
    std::vector<float> submit(int32_t windows, Request request);
    // The run callback: one graph run for the batch, on the calling thread.
    std::vector<std::vector<float>> run_batch(const int32_t& windows, std::vector<Request>&& requests);

   private:
    SileroVadModel& model_;
    MicroBatcher<int32_t, Request, std::vector<float>> batcher_;
  };

  // Loads the model file; state slots = the options' state_slots (at least 1).
  SileroVadModel(ggml_runtime::BackendSet* backends, const std::string& path, const BatchingOptions& batching);
  ~SileroVadModel();
  SileroVadModel(const SileroVadModel&) = delete;
  SileroVadModel& operator=(const SileroVadModel&) = delete;

  // The lowest free slot; throws "SileroVadModel: recurrent-state arena is full".
  VadStateLease acquire_state();
  void release_state(int32_t slot);
  // n consecutive windows of one stream: out receives n probabilities.
  void infer(VadStateLease& lease, const float* samples, int32_t n, std::vector<float>& out);
  // Zeroes the lease's slot at once.
  void reset_state(VadStateLease& lease);
  void zero_state_rows(std::vector<int32_t> slots);

  const SileroVadConfig& config() const { return config_; }
  int32_t capacity() const { return capacity_; }
  ggml_runtime::Session& session() const { return *session_; }

 private:
  SileroVadConfig config_;
  ggml_runtime::BackendSet* backends_;
  int32_t capacity_;
  std::unique_ptr<ggml_runtime::GGUFLoader> loader_;
  std::unique_ptr<SileroVadModule> network_;
  std::unique_ptr<ggml_runtime::Session> session_;
  std::unique_ptr<VadBatcher> batcher_;
  std::mutex slot_mutex_;
  std::vector<bool> in_use_;
  std::vector<bool> dirty_;
};

// The voice activity detector of one stream: cuts its audio into windows,
// asks the shared model for their probabilities (up to five windows per
// request) and keeps one speech decision per frame by two-threshold
// hysteresis. Used by one thread at a time.
class SileroVad {
 public:
  // Claims a state slot of the model; throws std::invalid_argument
  // "SileroVad: shared model is null" or the model's arena-full error.
  explicit SileroVad(std::shared_ptr<SileroVadModel> model);
  SileroVad(const SileroVad&) = delete;
  SileroVad& operator=(const SileroVad&) = delete;

  void set_thresholds(float threshold, float neg_threshold, int32_t frame_samples);
  // Adds audio and decides every window it completes.
  void accept_waveform(const float* samples, std::size_t count);
  // Decides the incomplete last window, padded with zeros.
  void flush();

  // False before the first kept frame; the current state beyond the last decided one.
  bool is_speech(int64_t frame) const;
  // Scans the frames from cursor up to min(limit, the frame after the last
  // decided one), setting last to each speech frame; cursor moves to that end.
  void last_speech_before(int64_t limit, int64_t& cursor, int64_t& last) const;
  // Forgets the decisions of the frames before frame.
  void discard_before(int64_t frame);
  // Starts afresh on the same slot.
  void reset();

  int32_t sample_rate() const { return config_.sample_rate; }
  int32_t frame_samples() const { return frame_samples_; }
  // The probabilities of the latest accept_waveform or flush, in window order.
  const std::vector<float>& probabilities() const { return probabilities_; }
  const VadStateLease& lease() const { return lease_; }

 private:
  void record_window(float p, int64_t window);
  int64_t decided_end() const { return first_kept_frame_ + static_cast<int64_t>(decisions_.size()); }

  std::shared_ptr<SileroVadModel> model_;
  SileroVadConfig config_;
  VadStateLease lease_;
  std::vector<float> pending_;
  std::vector<float> pad_window_;
  float threshold_ = 0.5f;
  float neg_threshold_ = 0.3f;
  int32_t frame_samples_ = 160;
  bool speech_ = false;
  int64_t windows_done_ = 0;
  std::vector<uint8_t> decisions_;
  int64_t first_kept_frame_ = 0;
  std::vector<float> probabilities_;
};

}  // namespace vocet_speech::asr
