/*
 * Passes each decoded budget command to a decision function and writes the returned budget as
 * JSON. Nothing is kept between calls, so an answer depends on the command's own reading and
 * figures.
 */
#include "command/budget_ops.h"

#include "inference_budget/budget_json.h"
#include "processing_devices/budgets.h"

namespace zelvan::inference_budget {

namespace devices = core::processing_devices;

JsonResult run_separation_budget(const cmd::SeparationBudget& command) {
  return budget_to_json(
      devices::separation_budget(command.resources, command.model_bytes, command.audio_samples, command.running));
}

JsonResult run_rudozazirer_budget(const cmd::RudozazirerBudget& command) {
  // Both decisions take the same arguments, so one call below serves either.
  const auto decide = command.streaming ? devices::streaming_rudozazirer_budget : devices::rudozazirer_budget;
  return rudozazirer_budget_to_json(
      decide(command.resources, command.model_bytes, command.audio_samples, command.running));
}

JsonResult run_inference_budget(const cmd::InferenceBudget& command) {
  if (command.kind == devices::InferenceModelKind::Whisper) {
    return budget_to_json(
        devices::inference_budget(command.resources, command.model_bytes, command.audio_samples, command.running));
  }
  // The audio length is not passed on: gemma answers the same with 9600000 samples as with none.
  return budget_to_json(
      devices::decide_inference_budget(command.resources, command.model_bytes, command.kind, command.running));
}

}  // namespace zelvan::inference_budget
