// Carries the growing text of one part to a writer that may be slow: one
// write in flight, in order; while it runs a newer snapshot replaces the
// waiting one; a complete snapshot is the last one taken; a failed write is
// recorded, reported once and thrown back at the producer's next call.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace zelvan::ui {

class GenerationCheckpointQueue {
 public:
  using Writer = std::function<QCoro::Task<>(QString raw, bool complete)>;

  GenerationCheckpointQueue(Writer write, std::function<void()> onFailure);

  // Returns at once; the drain writes the snapshot when its turn comes.
  // Throws the recorded failure, or std::logic_error "Checkpoint part is
  // already complete" after a complete snapshot.
  void add(QString raw, bool complete);
  // Ends when nothing is in flight or waiting; throws the recorded failure.
  QCoro::Task<> flush();

 private:
  struct State;
  static QCoro::Task<> drain(std::shared_ptr<State> state);
  // Shared with a drain that outlives its queue.
  std::shared_ptr<State> state_;
};

}  // namespace zelvan::ui
