// The unfinished generation attempts of one recording: the raw model output
// that attempts which stopped early kept, listed page by page so that the
// user can read it and knows that generating again resumes the work. It
// changes nothing in the notebook. Only the reply to the latest load, for
// the recording and note version still shown, is applied.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/backend.h"
#include "json/value.h"

class QVBoxLayout;

namespace zelvan::ui {

class ExpandableGroup;

class GenerationDrafts final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kLoadFailed =
      QStringLiteral("Saved drafts could not be loaded. Your recording remains available.");

  // Loads the first page on the next turn of the event loop.
  GenerationDrafts(std::shared_ptr<NotebookApi> backend, QString recordingId, std::int64_t noteVersion,
                   QWidget* parent = nullptr);

  // Another recording or note version starts the list afresh.
  void setInputs(QString recordingId, std::int64_t noteVersion);
  // The first page, or with `more` the next older one appended.
  QCoro::Task<> load(bool more = false);

  const std::vector<core::json::Value>& drafts() const { return drafts_; }
  std::int64_t unreadable() const { return unreadable_; }
  const std::optional<QString>& error() const { return error_; }
  const std::optional<std::int64_t>& next() const { return next_; }
  bool loading() const { return loading_; }
  // Whether the panel shows at all.
  bool hasContent() const;

 private:
  void redraw();

  std::shared_ptr<NotebookApi> backend_;
  QString recordingId_;
  std::int64_t noteVersion_;
  std::vector<core::json::Value> drafts_;
  std::int64_t unreadable_ = 0;
  std::optional<QString> error_;
  std::optional<std::int64_t> next_;
  int loads_ = 0;
  bool loading_ = false;
  bool expanded_ = false;
  QVBoxLayout* column_ = nullptr;
  ExpandableGroup* group_ = nullptr;
};

}  // namespace zelvan::ui
