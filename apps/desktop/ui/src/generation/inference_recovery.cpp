/*
 * Reruns local model work after it runs short of memory or context, with a smaller budget each
 * time there is one to shrink. recoverWithSmallerParts runs the operation, sorts its failure by
 * code, lowers the shared InferenceSizing where it can, and after a memory failure waits in
 * waitForMemory before the next run. The sizing and the clock belong to the caller and are held by
 * reference, so both must outlive the coroutine.
 */
#include "generation/inference_recovery.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "engine/waits.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

constexpr std::int64_t kMemoryFloorBytes = 536'870'912;  // 512 MiB
constexpr std::chrono::seconds kRecoveryWait{2};

bool handledBySmallerParts(const QString& code) {
  return code == "memory_pressure" || code == "model_out_of_memory" || code == "context_too_small" ||
         code == "insufficient_memory";
}

// A missing low_memory counts as not low, but a missing available_memory_bytes reads as -1 and
// never passes the floor.
bool memoryRecovered(const Value& reading) {
  const Value* low = reading.find("low_memory");
  if (low != nullptr && low->is_bool() && low->as_bool()) return false;
  const Value* available = reading.find("available_memory_bytes");
  const Value* threshold = reading.find("low_memory_threshold_bytes");
  const std::int64_t floor = std::max(threshold != nullptr ? threshold->to_i64().value_or(0) : 0, kMemoryFloorBytes);
  return available != nullptr && available->to_i64().value_or(-1) >= floor;
}

void tell(const RecoveryNotice& notice) {
  if (notice) notice();
}

}  // namespace

InferenceSizing::InferenceSizing(std::int64_t minimumContext) : minimumContext_(minimumContext) {
  // Keeps both old - 512 and shrunk - 512 positive in shrink.
  if (minimumContext <= 512) throw std::invalid_argument("The minimum context must be above 512 tokens");
}

Value InferenceSizing::admit(const Value& budget) {
  const Value* context = budget.is_object() ? budget.find("context_tokens") : nullptr;
  const Value* chunk = budget.is_object() ? budget.find("note_chunk_bytes") : nullptr;
  const auto contextTokens = context != nullptr && context->is_integer() ? context->to_i64() : std::nullopt;
  const auto chunkBytes = chunk != nullptr && chunk->is_integer() ? chunk->to_i64() : std::nullopt;
  // Throws before constrain, so a refused budget leaves the sizing as it was.
  if (!contextTokens || !chunkBytes) throw resourcesUnavailable();
  constrain(*contextTokens, *chunkBytes);
  Value admitted = budget;
  admitted.set("context_tokens", *contextTokens_);
  admitted.set("note_chunk_bytes", *noteChunkBytes_);
  return admitted;
}

void InferenceSizing::constrain(std::int64_t contextTokens, std::int64_t noteChunkBytes) {
  contextTokens_ = contextTokens_ ? std::min(*contextTokens_, contextTokens) : contextTokens;
  noteChunkBytes_ = noteChunkBytes_ ? std::min(*noteChunkBytes_, noteChunkBytes) : noteChunkBytes;
  if (maxInputTokens_ && *contextTokens_ / 2 < *maxInputTokens_) maxInputTokens_ = *contextTokens_ / 2;
}

bool InferenceSizing::shrink() {
  if (!contextTokens_ || !noteChunkBytes_ || *contextTokens_ <= minimumContext_) return false;
  const std::int64_t old = *contextTokens_;
  // Rounds half the context down to a multiple of 256, then lifts it to the minimum: 3000 gives
  // 1500, 1280 and finally 2048. The bound old - 1 makes every shrink a real step down, so the
  // retries end.
  const std::int64_t shrunk = std::clamp(old / 2 / 256 * 256, minimumContext_, old - 1);
  // The part size scales with the context above 512: from 8192 to 4096, 12000 becomes 12000 * 3584
  // / 7680 = 5600. Capping at the old size keeps a part already below the floor from growing.
  const std::int64_t chunk = *noteChunkBytes_;
  // The old context is above the minimum, so above 512.
  noteChunkBytes_ = std::min(std::max(chunk * (shrunk - 512) / (old - 512), kMinimumPartBytes), chunk);
  contextTokens_ = shrunk;
  return true;
}

bool InferenceSizing::shrinkInput() {
  if (!noteChunkBytes_ || *noteChunkBytes_ <= kMinimumPartBytes) return false;
  noteChunkBytes_ = std::clamp(*noteChunkBytes_ / 2, kMinimumPartBytes, *noteChunkBytes_ - 1);
  std::optional<std::int64_t> base = maxInputTokens_;
  // With no limit yet, half the context is the base, so 8192 gives a first limit of 2048.
  if (!base && contextTokens_) base = *contextTokens_ / 2;
  if (!base) return true;
  // A base of 1 is not halved, as that would make the limit 0.
  if (*base > 1) maxInputTokens_ = std::min(*base / 2, maxInputTokens_.value_or(*base / 2));
  return true;
}

void InferenceSizing::restoreInputLimit(std::optional<std::int64_t> storedContextTokens,
                                        std::optional<std::int64_t> storedLimit) {
  if (!storedLimit) return;
  // A limit stored with 4096 tokens is dropped when the sizing holds 8192; if either context is
  // unknown, the limit still counts.
  if (storedContextTokens && contextTokens_ && *storedContextTokens < *contextTokens_) return;
  std::int64_t limit = *storedLimit;
  if (contextTokens_) limit = std::max<std::int64_t>(std::min(limit, *contextTokens_ / 2), 1);
  if (!maxInputTokens_ || limit < *maxInputTokens_) maxInputTokens_ = limit;
}

StorageFailure localModelMemory() {
  return {"local_model_memory",
          "This model still cannot fit in available memory at its smallest context. Completed parts and unfinished "
          "drafts are saved. In Generate notes, choose Qwen · CPU or Gemma · CPU to retry locally, or select an "
          "approved desktop."};
}

QCoro::Task<> waitForMemory(StopTest stopped, ResourceReader readResources, channel::Clock& clock) {
  for (;;) {
    stopped();
    const Value reading = co_await readResources();
    stopped();
    if (memoryRecovered(reading)) co_return;
    // The delay itself does not look at the stop test, so a stop is noticed when the delay ends.
    co_await afterDelay(clock, kRecoveryWait);
  }
}

QCoro::Task<> recoverWithSmallerParts(RecoverableOperation operation, StopTest stopped, ResourceReader readResources,
                                      RecoveryNotice onShrink, RecoveryNotice onInputShrink, InferenceSizing& sizing,
                                      RecoveryNotice onWait, channel::Clock& clock) {
  for (;;) {
    stopped();
    // C++ forbids co_await inside a catch handler, so the failure is copied out and dealt with
    // after it.
    std::optional<StorageFailure> failure;
    try {
      co_await operation();
      co_return;
    } catch (const StorageFailure& caught) {
      if (!handledBySmallerParts(caught.code())) throw;
      failure = caught;
    }
    stopped();
    if (failure->code() == "context_too_small") {
      if (!sizing.shrinkInput()) throw *failure;
      tell(onInputShrink);
      continue;
    }
    // Before the first admission there is nothing to shrink, so only memory_pressure is worth a
    // wait.
    if (!sizing.contextTokens()) {
      if (failure->code() != "memory_pressure") throw *failure;
      tell(onWait);
      co_await waitForMemory(stopped, readResources, clock);
      continue;
    }
    if (!sizing.shrink()) throw localModelMemory();
    tell(onShrink);
    co_await waitForMemory(stopped, readResources, clock);
  }
}

}  // namespace zelvan::ui
