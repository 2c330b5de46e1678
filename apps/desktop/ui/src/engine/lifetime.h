// Ties a coroutine to the life of the object it works for: a screen, a
// view's state, a dialog. The coroutine's waits go through the tie, and
// the coroutine goes on after a wait only while the object lives (and, if
// given, still wants the work: the same generation of a list, a panel
// still open); otherwise it ends at that wait, its locals freed, as work
// cancelled that nobody logs.
//
//   const Lifetime life(this, [this, generation] { return generation == generation_; });
//   const Value page = co_await life(tasks.query(std::move(query)));
//   receive(page);  // runs only while this lives and the generation holds
//
// A handler that catches everything (`catch (...)`) also takes the end at a
// wait, so it reads `life` before it touches the object; a handler typed
// for the engine's failures never sees it, also when the work failed after
// the object went.
#pragma once

#include <QObject>
#include <QPointer>
#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/waits.h"

namespace zelvan::ui {

class Lifetime {
 public:
  // While `owner` lives.
  explicit Lifetime(const QObject* owner) : owner_(owner) {}
  // While `owner` lives and `wanted()` holds; `wanted` is called only while
  // the owner lives, so it may read the owner.
  Lifetime(const QObject* owner, std::function<bool()> wanted) : owner_(owner), wanted_(std::move(wanted)) {}

  // Whether the object lives and still wants the work.
  explicit operator bool() const { return !owner_.isNull() && (!wanted_ || wanted_()); }

  // Awaits `work`, then goes on only while this holds: otherwise throws
  // `OwnerGone`, whether the work succeeded or failed, so that no handler
  // of the work's failures runs for an object that has gone. While this
  // holds, a failure of the work itself comes through as it is.
  template <class Work>
  auto operator()(Work&& work) const {
    using Result = QCoro::detail::awaitable_return_type_t<std::remove_cvref_t<Work>>;
    return awaited<Result>(*this, std::forward<Work>(work));
  }

  // Throws `OwnerGone` unless this holds: for the first step of a
  // coroutine, or one after a wait that did not go through the tie.
  void check() const {
    if (!*this) throw OwnerGone{};
  }

 private:
  // The tie is copied into the frame: the caller's may be a temporary.
  template <class Result, class Work>
  static QCoro::Task<Result> awaited(Lifetime life, Work work) {
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>) {
      try {
        co_await std::move(work);
      } catch (...) {
        failure = std::current_exception();
      }
      life.check();
      if (failure) std::rethrow_exception(failure);
    } else {
      std::optional<Result> result;
      try {
        result.emplace(co_await std::move(work));
      } catch (...) {
        failure = std::current_exception();
      }
      life.check();
      if (failure) std::rethrow_exception(failure);
      co_return std::move(*result);
    }
  }

  QPointer<const QObject> owner_;
  std::function<bool()> wanted_;
};

// The object the ties of a service are made from, where the service is no
// QObject: the service holds one and ends it first in its destructor, so
// that none of its coroutines or callbacks goes on into its destruction.
//
//   const Lifetime life = life_.tie();
class LifetimeAnchor {
 public:
  LifetimeAnchor() = default;
  LifetimeAnchor(const LifetimeAnchor&) = delete;
  LifetimeAnchor& operator=(const LifetimeAnchor&) = delete;

  // A tie that holds until `end`, or until the anchor goes.
  Lifetime tie() const { return Lifetime(object_.get()); }
  // Ends every tie made from this anchor, before and after this call.
  void end() { object_.reset(); }

 private:
  std::unique_ptr<QObject> object_ = std::make_unique<QObject>();
};

}  // namespace zelvan::ui
