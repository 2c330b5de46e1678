#include "generation_jobs/generation_handler.h"

#include <string>

#include "generation_inputs/image_transfer.h"
#include "generation_jobs/job_listings.h"
#include "generation_jobs/job_store.h"
#include "generation_jobs/job_view.h"

namespace zelvan::generation_jobs {

JsonResult run_command(NotebookStore& store, const GenerationCommand& command) {
  if (const auto* get = std::get_if<actions::Get>(&command)) {
    ZV_TRY_ASSIGN(const Job job, load_job(store, get->job_id));
    return job_view(store, job);
  }
  if (const auto* list = std::get_if<actions::List>(&command)) {
    return list_recording_attempts(store, list->recording_id, list->before);
  }
  if (const auto* list = std::get_if<actions::ListDocument>(&command)) {
    return list_document_attempts(store, list->document_id, list->before);
  }
  if (const auto* outputs = std::get_if<actions::Outputs>(&command)) {
    return list_document_outputs(store, outputs->document_id, outputs->before);
  }
  if (const auto* start = std::get_if<actions::ImageStart>(&command)) {
    return generation_inputs::image_start(store, start->job_id, start->index, start->source_id);
  }
  if (const auto* step = std::get_if<actions::ImageStep>(&command)) {
    return generation_inputs::image_step(store, step->ticket);
  }
  if (const auto* release = std::get_if<actions::ImageRelease>(&command)) {
    return generation_inputs::image_release(store, release->ticket);
  }
  return engine_failure(EngineError::UnsupportedVersion,
                        "generation_job." + std::string(kGenerationActions[command.index()]));
}

}  // namespace zelvan::generation_jobs
