// One blocking call on a short-lived thread of its own, awaited on the main
// worker: the thread ends when the call returns, and its result or failure
// comes back as a message.
#pragma once

#include <QCoro/QCoroTask>
#include <QThread>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "engine/backend.h"

namespace zelvan::ui {

namespace worker_call_detail {

template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr failure;
};

template <class T>
Outcome<T> endedEarly() {
  return {std::nullopt, std::make_exception_ptr(std::runtime_error("The worker thread ended without an answer."))};
}

template <class T>
void runCall(const std::function<T()>& work, Port<Outcome<T>>& port) {
  try {
    port.send({work(), nullptr});
  } catch (...) {
    port.send({std::nullopt, std::current_exception()});
  }
}

template <class T>
struct Started {
  std::unique_ptr<QThread> thread;
  OneShot<Outcome<T>> outcome;
};

template <class T>
Started<T> start(std::function<T()> work) {
  auto opened = Port<Outcome<T>>::open(endedEarly<T>);
  auto port = std::make_shared<Port<Outcome<T>>>(std::move(opened.first));
  std::unique_ptr<QThread> thread(
      QThread::create([work = std::move(work), port]() mutable { runCall<T>(work, *port); }));
  thread->start();
  return {std::move(thread), std::move(opened.second)};
}

}  // namespace worker_call_detail

// Runs `work` on a new thread; gives its result or rethrows its failure.
template <class T>
QCoro::Task<T> onShortLivedWorker(std::function<T()> work) {
  worker_call_detail::Started<T> started = worker_call_detail::start<T>(std::move(work));
  worker_call_detail::Outcome<T> outcome = co_await started.outcome;
  started.thread->wait();
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  co_return T(std::move(*outcome.value));
}

}  // namespace zelvan::ui
