/*
 * Polls the reader by one-shot timers, each armed after the previous check ends, so readings never
 * overlap and the interval excludes the reading time.
 */
#include "app/memory_warnings.h"

#include <utility>

#include "engine/lifetime.h"
#include "engine/waits.h"

namespace zelvan::ui {

ResourceMemoryWarnings::ResourceMemoryWarnings(ResourceReader reader, channel::Clock& clock, QObject* parent)
    : MemoryWarnings(parent), reader_(std::move(reader)), clock_(clock) {
  schedule();
}

ResourceMemoryWarnings::~ResourceMemoryWarnings() {
  if (timer_) clock_.stop(*timer_);
}

void ResourceMemoryWarnings::schedule() {
  timer_ = clock_.oneShot(kInterval, [this] {
    timer_.reset();
    runDetached(check());
  });
}

QCoro::Task<> ResourceMemoryWarnings::check() {
  const Lifetime life(this);
  std::optional<bool> low;
  try {
    const core::json::Value reading = co_await reader_();
    const core::json::Value* flag = reading.find("low_memory");
    // A missing or non-boolean flag reads as false and clears low_; only an exception leaves low
    // empty.
    low = flag && flag->is_bool() && flag->as_bool();
  } catch (...) {
    logCaught();
  }
  if (!life) co_return;
  if (low) {
    const bool turned = *low && !low_;
    low_ = *low;
    if (turned) emit warning();
  }
  // A slot of warning() may delete this object, so life is tested again.
  if (life) schedule();
}

}  // namespace zelvan::ui
