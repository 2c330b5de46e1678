// What the controller asks of the desktop jobs: notes and translations on
// the paired desktop, and this desktop serving its paired devices.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

#include "engine/change_notifier.h"
#include "json/value.h"
#include "translation/translation_job.h"

namespace zelvan::ui {

class DesktopJobs : public ChangeNotifier {
 public:
  virtual QCoro::Task<> configure(core::json::Value settings) = 0;
  // A document's notes or a notebook's overview on the paired desktop.
  virtual QCoro::Task<> generate(std::optional<QString> documentId, std::optional<QString> notebookId) = 0;
  // A translation job on the paired desktop.
  virtual QCoro::Task<> translate(TranslationPrepare prepare, TranslationSave save) = 0;
  virtual void cancel() = 0;
  virtual bool serving() const = 0;
  virtual bool sending() const = 0;
  virtual QCoro::Task<> shutdown() = 0;
  virtual void dispose() = 0;
};

}  // namespace zelvan::ui
