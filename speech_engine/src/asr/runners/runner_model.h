// What the runners need of a loaded speech model, behind one small
// interface: the streaming front end, the CTC inference, the transducer's
// offline and chunked encoding with its per-stream state, the decoders the
// model makes and its offline length limit. ModelRunnerView puts a loaded
// AsrModel behind it; tests put a scripted model behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asr/decoding/decoder.h"
#include "asr/decoding/transducer_decoder.h"
#include "asr/encoder/conformer.h"
#include "asr/features/fe.h"
#include "asr/model/model_config.h"

namespace vocet_speech::asr {

class AsrModel;

class RunnerModel {
 public:
  // A stream's claim on the cache-aware encoder; dropping it gives the slot back.
  class StreamState {
   public:
    virtual ~StreamState() = default;
  };

  virtual ~RunnerModel() = default;

  // 0 CTC, 1 RNNT, 2 TDT.
  virtual int32_t head_kind() const = 0;
  virtual const FastConformerConfig& encoder_config() const = 0;
  virtual const MelSpectrogramExtractor& streaming_frontend() const = 0;
  virtual const std::vector<std::string>& vocabulary() const = 0;
  int32_t sample_rate() const { return streaming_frontend().config().sample_rate; }
  int32_t hop() const { return streaming_frontend().hop(); }

  // CTC models.
  virtual const CtcHeadConfig& ctc_head() const = 0;
  virtual void infer_samples_full(const float* samples, std::size_t count, std::vector<int32_t>& ids,
                                  std::vector<float>& scores, int32_t& frames) = 0;
  virtual void infer_features_full(const float* features, int32_t t, std::vector<int32_t>& ids,
                                   std::vector<float>& scores, int32_t& frames) = 0;

  // Transducer models: encoder frames are encoder_width() values wide.
  virtual int32_t encoder_width() const = 0;
  virtual std::unique_ptr<Decoder> make_greedy_decoder(const TransducerDecodingOptions& options) = 0;
  virtual void encode_offline(const float* samples, std::size_t count, std::vector<float>& encoded, int32_t& frames,
                              int32_t prompt_id) = 0;
  virtual void set_right_context(int32_t frames) = 0;
  virtual std::unique_ptr<StreamState> make_stream_state() = 0;
  virtual void reset_stream_state(StreamState& state) = 0;
  virtual void encode_chunk(StreamState& state, const float* features, int32_t t, const float* mask,
                            int32_t mask_len, std::vector<float>& out, int32_t& out_frames, int32_t prompt_id) = 0;

  // True when n samples at rate q (0: the model's) are too long for one
  // offline encoder run.
  bool exceeds_offline_limit(uint64_t n, int32_t q = 0) const;
};

// A loaded model as the runners see it; the model must outlive the view.
// Throws std::invalid_argument for a null model.
std::unique_ptr<RunnerModel> make_runner_model(AsrModel* model);

}  // namespace vocet_speech::asr
