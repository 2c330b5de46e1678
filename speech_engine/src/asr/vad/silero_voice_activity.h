// The Silero detector as the streaming runners use it: one shared model,
// one detector per stream.
#pragma once

#include <memory>
#include <string>

#include "asr/runners/utterance.h"
#include "asr/vad/silero_vad.h"

namespace vocet_speech::asr {

class SileroVoiceActivitySource final : public VoiceActivitySource {
 public:
  // A model on the caller's backends (which must outlive it).
  explicit SileroVoiceActivitySource(std::shared_ptr<SileroVadModel> model);
  // A model of its own on a processor-only backend set of one thread.
  SileroVoiceActivitySource(const std::string& path, const BatchingOptions& batching);

  std::unique_ptr<VoiceActivity> make_detector() override;

 private:
  std::shared_ptr<SileroVadModel> model_;
};

}  // namespace vocet_speech::asr
