// A loaded diarization model: its configuration, log-mel front end and
// network, and the batcher through which every stream runs its chunks.
// Chunks of many streams with equal shape run together in one graph.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asr/batching.h"
#include "asr/diarization/geometry.h"
#include "asr/diarization/sortformer_graph.h"
#include "asr/features/fe.h"
#include "runtime/ggml/backend.h"
#include "runtime/ggml/loader.h"
#include "runtime/ggml/session.h"

namespace vocet_speech::asr {

// Reads the "sortformer." keys with their defaults and refuses what the
// network cannot be built for; throws std::runtime_error ("sortformer: ...").
SortformerConfig load_sortformer_config(const ggml_runtime::GGUFLoader& loader);

class SortformerModel {
 public:
  struct ChunkOutput {
    // prob_frames x num_speakers, frame-major, at the encoder frame rate;
    // rows cover the cache, the FIFO and the chunk in that order.
    std::vector<float> probs;
    int32_t prob_frames = 0;
    // emb_frames x d_model: the chunk's embeddings, for the caller's FIFO.
    std::vector<float> embs;
    int32_t emb_frames = 0;
    // v3 only: hires_frames x num_speakers at the mel frame rate.
    std::vector<float> hires_probs;
    int32_t hires_frames = 0;
  };

  class SortformerBatcher {
   public:
    struct Key {
      int32_t mel_frames = 0;
      // cache + FIFO frames for a v3 model; -1 for v2, whose states of any
      // length share batches through padding and masks.
      int32_t state_frames = -1;
      bool operator==(const Key&) const = default;
    };
    struct Request {
      // features x mel_frames, frame-major.
      std::vector<float> mel;
      // d_model x frames each, oldest frame first.
      std::vector<float> cache_embs;
      std::vector<float> fifo_embs;
      int32_t cache_frames = 0;
      int32_t fifo_frames = 0;
    };

    SortformerBatcher(SortformerModel& model, const BatchingOptions& options);
    ChunkOutput submit(const Key& key, Request request);

   private:
    SortformerModel& model_;
    MicroBatcher<Key, Request, ChunkOutput> batcher_;
  };

  // Loads the model file; errors leave as exceptions after everything built
  // so far is released.
  SortformerModel(ggml_runtime::BackendSet* backends, const std::string& path, const BatchingOptions& batching);
  ~SortformerModel();
  SortformerModel(const SortformerModel&) = delete;
  SortformerModel& operator=(const SortformerModel&) = delete;

  // One chunk of mel frames after the cache and FIFO embeddings (either may
  // be empty); blocks until its batch has run.
  ChunkOutput infer_chunk(const float* mel, int32_t mel_frames, const float* cache, int32_t cache_frames,
                          const float* fifo, int32_t fifo_frames);
  // Encoder frames of that many mel frames.
  int32_t encoder_frames(int32_t mel_frames) const;
  // The automatic fields filled from this model's generation.
  DiarGeometry resolve_geometry(const DiarGeometry& geometry) const {
    return geometry.resolve_defaults(config_.is_v3 != 0);
  }

  // One batch of equal-key requests as one graph run, on the caller's thread.
  std::vector<ChunkOutput> run_batch(const SortformerBatcher::Key& key, std::vector<SortformerBatcher::Request>&& requests);

  const SortformerConfig& config() const { return config_; }
  // d_model values when the model has a learned silence embedding, else empty.
  const std::vector<float>& learned_silence() const { return silence_; }
  const std::vector<float>& mel_basis() const { return mel_basis_; }
  MelSpectrogramExtractor& frontend() const { return *frontend_; }
  ggml_runtime::Session& session() const { return *session_; }

 private:
  // Declaration order is the loading order; destruction runs backwards:
  // front end, batcher, session, graph, loader, silence, mel basis.
  SortformerConfig config_;
  std::vector<float> mel_basis_;
  std::vector<float> silence_;
  std::unique_ptr<ggml_runtime::GGUFLoader> loader_;
  std::unique_ptr<SortformerGraph> graph_;
  std::unique_ptr<ggml_runtime::Session> session_;
  std::unique_ptr<SortformerBatcher> batcher_;
  PreprocessorConfig frontend_config_;
  std::unique_ptr<MelSpectrogramExtractor> frontend_;
};

}  // namespace vocet_speech::asr
