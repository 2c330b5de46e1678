/*
 * Builds the decoder for CTC models: decoder_kind 1 is refused with an exception, and any other
 * value gets the greedy decoder.
 */
#include "asr/runners/asr_runner.h"

#include <stdexcept>

#include "asr/decoding/ctc_decoder.h"
#include "asr/runners/runner_model.h"

namespace vocet_speech::asr {

std::unique_ptr<Decoder> make_ctc_decoder(const RunnerModel& model, const RecognizerConfig& settings,
                                          std::unique_ptr<DecoderResources> resources) {
  // Released before the check, so the handle is gone on both paths.
  resources.reset();
  if (settings.decoder_kind == 1) {
    throw std::runtime_error("flashlight decoder requires VOCET_SPEECH_WITH_FLASHLIGHT=ON");
  }
  return std::make_unique<GreedyCtcDecoder>(model.ctc_head().blank_id, model.vocabulary());
}

}  // namespace vocet_speech::asr
