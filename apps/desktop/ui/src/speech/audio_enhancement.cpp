/*
 * Runs one noise reduction at a time as a detached coroutine that asks the backend for a job and
 * then for steps until a reply says done. The pause reasons, the shared `CooperativeWork` and the
 * latch tie the public calls to that coroutine: pausing and cancelling act on the work, and the
 * run notices them at its checkpoints. Callers wait on the latch, which the run opens last, after
 * a success, a failure or a cancel.
 */
#include "speech/audio_enhancement.h"

#include "engine/waits.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

Value enhancementCommand(const char* action, std::string_view key, const QString& value) {
  Value command = Value::object();
  command.append("action", action);
  command.append(key, value.toStdString());
  Value call = Value::object();
  call.append("op", "audio");
  call.append("command", std::move(command));
  return call;
}

// A reply that is no object, or whose "done" is missing or no boolean, counts as not done, so the
// run asks for another step.
bool enhancementDone(const Value& answer) {
  const Value* done = answer.is_object() ? answer.find("done") : nullptr;
  return done != nullptr && done->is_bool() && done->as_bool();
}

}  // namespace

AudioEnhancement::AudioEnhancement(NotebookApi& backend, channel::Clock& clock) : backend_(backend), clock_(clock) {}

AudioEnhancement::~AudioEnhancement() { dispose(); }

void AudioEnhancement::dispose() {
  if (work_) work_->cancel();
}

QCoro::Task<> AudioEnhancement::start(QString noteId) {
  if (!running_) {
    work_ = std::make_shared<CooperativeWork>();
    // Reasons can be held before a run exists. The new work starts unpaused, so they are applied
    // here, before the run reaches its first checkpoint.
    if (!reasons_.empty()) work_->pause();
    noteId_ = noteId;
    running_ = true;
    reason_.reset();
    progress_ = 0;
    finished_.emplace();
    runDetached(run(std::move(noteId), work_, *finished_));
    notifyListeners();
  }
  // Copies of a latch share its state. The local copy keeps this caller on its own run even if a
  // later start replaces `finished_`.
  const Latch finished = *finished_;
  co_await finished;
}

void AudioEnhancement::pause(const QString& reason) {
  // The set holds a reason once however often it is paused, so a single resume releases it.
  reasons_.insert(reason);
  if (work_) work_->pause();
  notifyListeners();
}

void AudioEnhancement::resume(const QString& reason) {
  reasons_.erase(reason);
  if (reasons_.empty() && work_) work_->resume();
  notifyListeners();
}

QCoro::Task<> AudioEnhancement::cancel() {
  if (work_) work_->cancel();
  if (!running_) co_return;
  const Latch finished = *finished_;
  co_await finished;
}

QCoro::Task<> AudioEnhancement::run(QString noteId, std::shared_ptr<CooperativeWork> work, Latch finished) {
  std::optional<QString> job;
  try {
    // Waiting here before the first call means a run started while paused sends the engine nothing
    // yet.
    co_await work->checkpoint();
    Value start = enhancementCommand("start", "id", noteId);
    start.find("command")->append("now_ms", clock_.wallMs());
    Value answer = co_await backend_.call(std::move(start));
    const Value* id = answer.find("job_id");
    if (id == nullptr || !id->is_string()) throw std::runtime_error("The noise reduction has no job.");
    job = QString::fromStdString(id->as_string());
    while (!enhancementDone(answer)) {
      co_await work->checkpoint();
      Value step = enhancementCommand("step", "job_id", *job);
      answer = co_await backend_.call(std::move(step));
      const Value* progress = answer.find("progress");
      progress_ = progress != nullptr ? progress->to_double().value_or(progress_) : progress_;
      notifyListeners();
    }
    ++completedRuns_;
    // From here on `job` is empty, which tells the code below that the engine has nothing to
    // cancel.
    job.reset();
  } catch (const StorageFailure& failure) {
    // A cancel is the user's wish, not a failure, so it leaves no reason to show.
    if (failure.code() != "cancelled") {
      reason_ = QStringLiteral("Noise reduction could not finish. The original and previous cleaned tracks are retained.");
    }
  } catch (...) {
    reason_ = QStringLiteral("Noise reduction could not finish. The original and previous cleaned tracks are retained.");
  }
  // This stands after the handlers because C++ allows no `co_await` inside a catch block.
  if (job) {
    Value cancelJob = enhancementCommand("cancel", "job_id", *job);
    try {
      co_await backend_.call(std::move(cancelJob));
    } catch (...) {
      logCaught();
    }
  }
  // The flag falls before the latch opens, so a waiter that goes on finds the service ready for
  // another start.
  running_ = false;
  notifyListeners();
  finished.open();
}

}  // namespace zelvan::ui
