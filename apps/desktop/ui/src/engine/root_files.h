// The small files of a notebook root (preferences and the like): each is
// written whole to "<name>.pending" beside it, flushed to the disk and
// renamed onto its name, so that a reader finds either the old file or the
// new one, never half of one. Saves of one owner run one after another in
// the order they were asked for.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

#include "engine/storage_scheduler.h"

namespace zelvan::ui {

// Writes `bytes` to `name` in the folder `root` through "<name>.pending";
// the disk work runs on a worker thread and the task completes on the main
// worker. A failure is a std::system_error naming the file, and leaves the
// old file as it was. `name` must be a plain file name
// (std::invalid_argument otherwise).
QCoro::Task<> writeRootFile(QString root, QString name, QByteArray bytes);

// Saves that run in the order they were queued, each after the previous one
// has settled; a failed save reaches only its own caller and never blocks
// the next one.
class SaveChain {
 public:
  using Step = std::function<QCoro::Task<>()>;

  // Runs `step` once every earlier step has settled.
  QCoro::Task<> then(Step step);
  // Queues writeRootFile(root, name, bytes).
  QCoro::Task<> save(QString root, QString name, QByteArray bytes);
  // Completes when every step queued so far has settled; never fails.
  QCoro::Task<> settled();

 private:
  std::optional<Latch> last_;
};

}  // namespace zelvan::ui
