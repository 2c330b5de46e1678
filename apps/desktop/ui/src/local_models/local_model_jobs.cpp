/*
 * Passes the controller's job calls on to one owned `LocalModels`, which does its own refusing and
 * cleaning up. The one state kept here is the notes mark: `generate` raises it around `_generate`,
 * so that `runningNotesJob` can tell notes from other work. Memory pressure is started without
 * waiting for its end.
 */
#include "local_models/local_model_jobs.h"

#include <utility>

#include "engine/waits.h"

namespace zelvan::ui {

using core::json::Value;

LocalModelsJobs::LocalModelsJobs(std::unique_ptr<LocalModels> models) : models_(std::move(models)) {}

QCoro::Task<> LocalModelsJobs::transcribe(Note note, Value settings, AfterTranscription after, Stopped stopped) {
  co_await models_->transcribe(std::move(note), std::move(settings), std::move(after), std::move(stopped));
}

QCoro::Task<> LocalModelsJobs::generate(Value settings, std::optional<QString> documentId,
                                        std::optional<QString> notebookId) {
  // A refused start (recording, another job) is no notes job of its own.
  if (models_->busy() || models_->capturePriority()) {
    co_await models_->_generate(std::move(settings), std::move(documentId), std::move(notebookId));
    co_return;
  }
  // Raised only past the refusal test above. The error is held until the mark is down, so both
  // outcomes lower it before the caller goes on.
  notesJob_ = true;
  std::exception_ptr error;
  try {
    co_await models_->_generate(std::move(settings), std::move(documentId), std::move(notebookId));
  } catch (...) {
    error = std::current_exception();
  }
  notesJob_ = false;
  if (error) std::rethrow_exception(error);
}

QCoro::Task<> LocalModelsJobs::generateAdaptivePrepared(Value settings, TranslationPrepare prepare,
                                                        TranslationSave save) {
  co_await models_->generateAdaptivePrepared(std::move(settings), std::move(prepare), std::move(save));
}

void LocalModelsJobs::memoryPressure() { runDetached(models_->memoryPressure()); }

}  // namespace zelvan::ui
