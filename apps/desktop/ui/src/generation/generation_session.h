// The user interface's handle on one note-generation job that the engine
// keeps: it opens the job for a document or a notebook, shows a worker only
// the parts that are not complete yet, stores every growing draft as a
// checkpoint (one attempt per part), finishes each stage and follows the
// stages the engine chains, and fetches a part's image for vision models.
//
// Two kinds of index: a view position counts the parts of the prepared
// view (what workers see and every operation here takes); a job index
// counts "prepared"."chunks" of the job record (what engine commands take).
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "attachments/attachment_extraction.h"
#include "channel/src/clock.h"
#include "engine/storage_failure.h"
#include "json/value.h"

namespace zelvan::ui {

class NotebookApi;

// What a begin takes besides its budget, target document and model.
struct GenerationTarget {
  std::optional<QString> notebookId;
  // The local notes model kind ("gguf"); none for providers and desktops.
  std::optional<QString> notesModel;
  // Vision manifests by asset id, sent with a vision begin.
  core::json::Value pdfManifests = core::json::Value::object();
  bool prepareAttachments = true;
  bool vision = false;
  // Needed when a document's attachments are prepared.
  AttachmentPreparation* attachments = nullptr;
};

class GenerationSession {
 public:
  // Stores a draft of the part at a view position.
  using CheckpointFunction = std::function<QCoro::Task<>(std::size_t position, QString raw, bool complete)>;
  // Runs the parts of one stage: the prepared view and the checkpoint.
  using Stage = std::function<QCoro::Task<>(core::json::Value prepared, CheckpointFunction checkpoint)>;
  // Throws when the caller's job is stopped.
  using Stop = std::function<void()>;

  static StorageFailure targetFailure() {
    return {"generation_target", "Choose one note, recording or notebook to process."};
  }
  static StorageFailure incompleteFailure() {
    return {"generation_incomplete",
            "Generation ended before every section produced text. Saved drafts are retained; retry to continue."};
  }

  // Opens (or resumes) the job of exactly one target: a document, or
  // `target.notebookId`.
  static QCoro::Task<std::unique_ptr<GenerationSession>> begin(NotebookApi& backend, channel::Clock& clock,
                                                               std::int64_t chunkBytes, std::int64_t contextTokens,
                                                               std::optional<QString> documentId, QString modelId,
                                                               GenerationTarget target = {});
  // A new session over the same job with a new budget, or as the engine
  // holds it now.
  QCoro::Task<std::unique_ptr<GenerationSession>> rebudget(std::int64_t contextTokens, std::int64_t chunkBytes,
                                                           std::optional<QString> executionModelId = std::nullopt,
                                                           std::optional<std::int64_t> maxInputTokens = std::nullopt);
  QCoro::Task<std::unique_ptr<GenerationSession>> reload();

  // Runs the job to its end, stage by stage; no stage callback runs for a
  // stage without open parts. A failed stage is finished leniently before
  // its failure passes on.
  QCoro::Task<> run(Stage stage);

  // "prepared" of the current stage with only its open parts, in order.
  core::json::Value prepared();
  std::size_t pendingCount();
  std::size_t originalIndex(std::size_t position);
  QCoro::Task<> checkpoint(std::size_t position, QString raw, bool complete);
  // The part's next draft opens a new attempt (its worker restarted it).
  void newAttempt(std::size_t position);
  CheckpointFunction checkpointFunction();

  // The part with its events ledger (an events placeholder) and its image.
  QCoro::Task<core::json::Value> hydratePart(std::size_t position, core::json::Value part, Stop stop);
  QCoro::Task<core::json::Value> hydrateImages(std::size_t position, core::json::Value part, Stop stop);
  QCoro::Task<> releaseImages();

  // The job record; a continuation replaces its contents in place.
  std::shared_ptr<const core::json::Value> job() const { return job_; }
  QString jobId() const;

 private:
  GenerationSession(NotebookApi& backend, channel::Clock& clock, core::json::Value record);
  QCoro::Task<core::json::Value> send(core::json::Value command);
  core::json::Value command(const char* action) const;
  const std::vector<std::size_t>& pending();
  void adopt(const core::json::Value& continuation);
  QCoro::Task<> finishCurrent(bool strict);
  static QCoro::Task<std::unique_ptr<GenerationSession>> over(NotebookApi& backend, channel::Clock& clock,
                                                              core::json::Value command);

  NotebookApi& backend_;
  channel::Clock& clock_;
  std::shared_ptr<core::json::Value> job_;
  std::optional<std::vector<std::size_t>> pending_;
  std::map<std::size_t, QString> attempts_;
  std::map<std::size_t, QString> lastStored_;
  std::set<std::size_t> completed_;
  std::optional<QString> imageTicket_;
  bool finished_ = false;
  core::json::Value finishAnswer_;
};

}  // namespace zelvan::ui
