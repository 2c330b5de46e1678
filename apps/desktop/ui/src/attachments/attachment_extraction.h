// Makes sure the engine has read the text of every PDF and image attachment
// of a note to the end before notes are generated from it. It drives the
// engine's step-by-step extraction (op "extraction") in English until each
// attachment is finished, and stops a generation on input that could not be
// read completely; what was extracted stays stored either way.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>
#include <vector>

#include "engine/backend.h"
#include "json/value.h"

namespace zelvan::ui {

// The extraction of a document's attachments before its notes are
// generated, as the generation session asks for it.
class AttachmentPreparation {
 public:
  virtual ~AttachmentPreparation() = default;
  // The completed extraction records of the document's attachment blocks,
  // each with "asset_id" and, for a PDF prepared for vision, its
  // "vision_manifest".
  virtual QCoro::Task<std::vector<core::json::Value>> prepareDocument(QString documentId, bool vision) = 0;
};

class AttachmentExtraction final : public AttachmentPreparation {
 public:
  // The language every extraction runs in.
  static inline const QString kLanguage = QStringLiteral("eng");

  explicit AttachmentExtraction(NotebookApi& api) : api_(api) {}

  // One extraction command: "status", "reset" or "step" (with a language);
  // the reply, which must be an object.
  QCoro::Task<core::json::Value> call(QString action, QString assetId,
                                      std::optional<QString> language = std::nullopt);
  // Brings one attachment's extraction to an end: a cache in another
  // language is reset first, then the engine steps while it reports
  // "pending" or "partial". The last reply.
  QCoro::Task<core::json::Value> extract(QString assetId);
  // The final replies of the note's extracted attachments in block order:
  // images (unless the generation reads images itself, `vision`) and PDF
  // files. The first that does not end "complete" fails with its "reason"
  // (else "extraction_incomplete") and the attachments after it are left.
  QCoro::Task<std::vector<core::json::Value>> prepareDocument(QString documentId, bool vision) override;

 private:
  NotebookApi& api_;
};

}  // namespace zelvan::ui
