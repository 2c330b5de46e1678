// A keychain job's run: the job lives until it has finished, whatever
// becomes of the coroutine that started it, and what it reported reaches
// that coroutine on a later turn of the event loop, never inside the
// keychain library's callback (where the next job would start, or the
// finished job be destroyed, under the library's feet).
#pragma once

#include <QObject>

#include <memory>
#include <utility>

#include "engine/storage_scheduler.h"
#include "engine/waits.h"

namespace zelvan::ui {

// Starts `job`, which deletes itself once it has finished. The answer holds
// what `read` took from the finished job; nobody awaiting it any more (a
// limit passed) leaves it unread.
template <class Job, class Read>
auto startKeychainJob(Job* job, Read read) -> OneShot<decltype(read(*job))> {
  using Outcome = decltype(read(*job));
  OneShot<Outcome> answer;
  job->setAutoDelete(true);
  QObject::connect(job, &Job::finished, job, [answer, job, read]() mutable {
    auto outcome = std::make_shared<Outcome>(read(*job));
    nextTurn([answer, outcome]() mutable { answer.complete(std::move(*outcome)); });
  });
  job->start();
  return answer;
}

}  // namespace zelvan::ui
