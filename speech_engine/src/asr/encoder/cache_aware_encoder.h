// The streaming encoder of transducer models: each live stream owns a slot of
// a cache arena kept on the device, and the chunks of streams with equal
// shapes run as one batch through the encoder's streaming step and the
// model's encoder tail.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "asr/batching.h"
#include "asr/encoder/fastconformer.h"
#include "runtime/ggml/backend.h"
#include "runtime/ggml/loader.h"
#include "runtime/ggml/module.h"
#include "runtime/ggml/session.h"

namespace vocet_speech::asr {

class CacheAwareEncoder {
 public:
  // One stream's claim on a slot; destroying it gives the slot back.
  class StateHandle {
   public:
    StateHandle() = default;
    ~StateHandle();
    StateHandle(StateHandle&& other) noexcept;
    StateHandle& operator=(StateHandle&& other) noexcept;
    StateHandle(const StateHandle&) = delete;
    StateHandle& operator=(const StateHandle&) = delete;

    int32_t slot() const { return slot_; }
    // The slot's caches are zeroed before its next chunk.
    bool fresh() const { return fresh_; }

   private:
    friend class CacheAwareEncoder;
    StateHandle(CacheAwareEncoder* owner, int32_t slot, bool fresh) : owner_(owner), slot_(slot), fresh_(fresh) {}
    void give_back();

    CacheAwareEncoder* owner_ = nullptr;
    int32_t slot_ = -1;
    int32_t ring_head_ = 0;
    bool fresh_ = false;
  };

  // Batches chunks of equal shape into one run of the streaming graph.
  class EncoderBatcher {
   public:
    struct Key {
      int32_t frames = 0;
      int32_t mask_len = 0;
      int32_t tail_width = 0;  // 0: no tail input
      bool device_output = false;
      bool operator==(const Key&) const = default;
    };
    struct Request {
      int32_t slot = -1;
      int32_t ring_head = 0;
      bool reset = false;
      std::vector<float> features;    // feature_bins x frames, frame by frame
      std::vector<float> mask;        // mask_len values
      std::vector<float> tail_input;  // tail width x frames per chunk, or empty
    };
    struct Result {
      std::vector<float> output;  // output width x frames, frame by frame; empty for a device result
      ggml_runtime::DeviceView device_handle;
      int32_t frames = 0;
    };

    EncoderBatcher(CacheAwareEncoder* encoder, const BatchingOptions& options);
    Result submit(const Key& key, Request request, int32_t hint) {
      return batcher_.submit(key, std::move(request), hint);
    }
    // One session run for the requests of one key; one result per request, in order.
    std::vector<Result> run_batch(const Key& key, std::vector<Request>&& requests);

   private:
    CacheAwareEncoder* encoder_;
    MicroBatcher<Key, Request, Result> batcher_;
  };

  // Builds nothing yet: the encoder, its session and the arena are made at
  // the first use. An output width of 0 or less means d_model. The backend
  // set, the loader and the tail must outlive the encoder. Throws a runtime
  // error naming the key for an impossible geometry.
  CacheAwareEncoder(ggml_runtime::BackendSet* backends, ggml_runtime::GGUFLoader* loader,
                    const FastConformerConfig& config, int32_t feature_bins, ggml_runtime::Module* tail,
                    int32_t output_width, const BatchingOptions& options);
  // No stream may hold a handle any more; queued chunks are answered first.
  ~CacheAwareEncoder();
  CacheAwareEncoder(const CacheAwareEncoder&) = delete;
  CacheAwareEncoder& operator=(const CacheAwareEncoder&) = delete;

  // Chooses the right context R (chunks of R + 1 encoder frames) before the build.
  void set_right_context(int32_t right);
  int32_t frames_per_chunk();
  int32_t output_width() const { return output_width_; }
  // Null until the first use builds it.
  ggml_runtime::Session* session() const { return session_.get(); }

  // The lowest free slot; throws "CacheAwareEncoder: state arena is full".
  StateHandle acquire_state();
  void release_state(int32_t slot);
  // Zeroes the handle's slot now.
  void reset_state(StateHandle& handle);
  // Zeroes the caches of the slots, one write per run of consecutive slots and plane.
  void reset_slots(std::vector<int32_t> slots);

  // Encodes one chunk of `frames` input frames (feature_bins values each) of
  // the handle's stream with the additive mask over the cached and new
  // frames; `out` gets frames-per-chunk frames of output width values, or,
  // when device_out is given and the chunk ran alone, *device_out the output
  // left on the device.
  void encode_chunk(StateHandle& handle, const float* features, int32_t frames, const float* mask, int32_t mask_len,
                    std::vector<float>& out, int32_t& out_frames, const float* tail_input = nullptr,
                    int32_t tail_width = 0, ggml_runtime::DeviceView* device_out = nullptr);

 private:
  class EncoderRoot;

  void ensure_built();

  ggml_runtime::BackendSet* backends_;
  ggml_runtime::GGUFLoader* loader_;
  int32_t feature_bins_;
  ggml_runtime::Module* tail_;
  int32_t output_width_;
  BatchingOptions options_;
  int32_t state_slots_;
  std::mutex build_mutex_;
  FastConformerConfig config_;
  std::unique_ptr<FastConformerEncoder> encoder_;
  std::unique_ptr<EncoderRoot> root_;
  std::unique_ptr<ggml_runtime::Session> session_;
  std::unique_ptr<EncoderBatcher> batcher_;
  std::mutex arena_mutex_;
  std::vector<uint32_t> in_use_;
  std::vector<uint32_t> needs_reset_;
  int32_t right_context_ = -1;
};

}  // namespace vocet_speech::asr
