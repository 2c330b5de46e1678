// What the greedy transducer decoders need of a transducer model: per-stream
// predictor state and the predictor and joint steps, batched by the model
// across the streams that decode at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asr/model/model_config.h"
#include "runtime/ggml/session.h"

namespace vocet_speech::asr {

// One stream's handle on the model's predictor state; destroying it gives the state back.
class RnntStreamState {
 public:
  virtual ~RnntStreamState() = default;
};

class RnntEngine {
 public:
  virtual ~RnntEngine() = default;

  virtual const RnntConfig& rnnt_config() const = 0;
  virtual const std::vector<std::string>& vocabulary() const = 0;
  // A stream's state on a fresh slot; waits for one while all are held.
  virtual std::unique_ptr<RnntStreamState> create_state() = 0;
  // Bracket one decoding step of a stream so that the steps of concurrent
  // streams run as shared batches.
  virtual void begin_step() = 0;
  virtual void end_step() = 0;
  // One predictor step on `token`, reading state bank `bank` (0 or 1) and writing the other.
  virtual void predict_rnnt(RnntStreamState& state, int32_t token, int32_t bank) = 0;
  // The best token of each of `frames` joint-projected rows (`width` floats
  // each) against the stream's latest predictor output; bias holds
  // vocab_size values added to the logits, or is null.
  virtual void joint_argmax(RnntStreamState& state, const float* encoder, int32_t width, int32_t frames,
                            int32_t* tokens, const float* bias) = 0;
  // The same on rows left on the compute device, from row first_frame on.
  virtual void joint_argmax_device(RnntStreamState& state, const ggml_runtime::DeviceView& encoder,
                                   int64_t first_frame, int32_t width, int32_t frames, int32_t* tokens,
                                   const float* bias) = 0;
  // A predictor step and the joint over device rows in one run.
  virtual void predict_and_joint_rnnt_argmax_device(RnntStreamState& state, int32_t token, int32_t bank,
                                                    const ggml_runtime::DeviceView& encoder, int64_t first_frame,
                                                    int32_t width, int32_t frames, int32_t* tokens,
                                                    const float* bias) = 0;
  // TDT: best token and best duration index of each row.
  virtual void joint_tdt_argmax(RnntStreamState& state, const float* encoder, int32_t width, int32_t frames,
                                int32_t* tokens, int32_t* durations) = 0;
  // TDT: a predictor step on `token` and the joint on one row.
  virtual void predict_and_joint_tdt(RnntStreamState& state, int32_t token, int32_t bank, const float* encoder_row,
                                     int32_t width, int32_t& out_token, int32_t& out_duration) = 0;
  // Ids of the phrase from the model's embedded tokenizer; empty without one.
  virtual std::vector<int32_t> tokenize(const std::string& phrase) const = 0;
};

}  // namespace vocet_speech::asr
