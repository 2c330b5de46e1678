// The engine client behind the review of versions that a recovery from an
// old server set aside: the pending versions a page at a time, one version
// beside the note on this device, and the two choices. Each operation is
// sent only while its `current` predicate holds, and its answer is dropped
// when the predicate no longer holds once it arrives.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <functional>

#include "json/value.h"

namespace zelvan::ui {

class NotebookApi;

class LegacyRecoveryReview {
 public:
  using Current = std::function<bool()>;
  static inline const QString kPaused = QStringLiteral("Review paused.");

  explicit LegacyRecoveryReview(NotebookApi& backend) : backend_(backend) {}

  // `after` is a sequence number, or null for the first page.
  QCoro::Task<core::json::Value> list(core::json::Value after, Current current);
  QCoro::Task<core::json::Value> get(QString id, Current current);
  QCoro::Task<core::json::Value> keepCopy(QString id, Current current);
  QCoro::Task<core::json::Value> dismiss(QString id, Current current);

 private:
  QCoro::Task<core::json::Value> call(core::json::Value command, Current current);

  NotebookApi& backend_;
};

// The sentence the review screens show for a failure.
QString reviewError(const std::exception_ptr& failure);

}  // namespace zelvan::ui
