// Turning the foreseeable failures of local model work into retries: the
// shrinking budget of one note-generation attempt, and the routine that
// reruns an operation with smaller parts after running short of memory or
// context.
#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <functional>
#include <optional>

#include "channel/src/clock.h"
#include "engine/storage_failure.h"
#include "generation/device_resources.h"
#include "json/value.h"

namespace zelvan::ui {

// An operation to run, or run again, from its saved progress.
using RecoverableOperation = std::function<QCoro::Task<>()>;
// Throws when the job was stopped.
using StopTest = std::function<void()>;
// Shows a status while a routine waits or retries.
using RecoveryNotice = std::function<void()>;

// The context, part size and input limit of one attempt; each only ever
// lowered (or set from none).
class InferenceSizing {
 public:
  static constexpr std::int64_t kMinimumPartBytes = 96;

  // The context shrinking may reach; above 512 (std::invalid_argument otherwise).
  explicit InferenceSizing(std::int64_t minimumContext = 2048);

  // Constrains the sizing with the budget's "context_tokens" and
  // "note_chunk_bytes" and answers the budget with the sizing's values in
  // their place; a budget without both integers is "resources_unavailable".
  core::json::Value admit(const core::json::Value& budget);
  void constrain(std::int64_t contextTokens, std::int64_t noteChunkBytes);
  // Halves the context and scales the part size; false at the minimum context.
  bool shrink();
  // Halves the part size and the input limit; false once the part size is at its floor.
  bool shrinkInput();
  // Carries the input limit stored with a resumed session into the sizing.
  void restoreInputLimit(std::optional<std::int64_t> storedContextTokens, std::optional<std::int64_t> storedLimit);

  std::int64_t minimumContext() const { return minimumContext_; }
  std::optional<std::int64_t> contextTokens() const { return contextTokens_; }
  std::optional<std::int64_t> noteChunkBytes() const { return noteChunkBytes_; }
  std::optional<std::int64_t> maxInputTokens() const { return maxInputTokens_; }

 private:
  std::int64_t minimumContext_;
  std::optional<std::int64_t> contextTokens_;
  std::optional<std::int64_t> noteChunkBytes_;
  std::optional<std::int64_t> maxInputTokens_;
};

// "local_model_memory": the model does not fit even at its smallest context.
StorageFailure localModelMemory();

// Waits on `clock`, two seconds between readings, until memory is not low
// and at least the larger of the low-memory threshold and 512 MiB is
// available; the stop test runs around every reading.
QCoro::Task<> waitForMemory(StopTest stopped, ResourceReader readResources, channel::Clock& clock);

// Runs the operation; on "memory_pressure", "model_out_of_memory",
// "context_too_small" or "insufficient_memory" shrinks the sizing (or only
// waits for memory before the first admission) and runs it again. Every
// other failure passes on.
QCoro::Task<> recoverWithSmallerParts(RecoverableOperation operation, StopTest stopped, ResourceReader readResources,
                                      RecoveryNotice onShrink, RecoveryNotice onInputShrink, InferenceSizing& sizing,
                                      RecoveryNotice onWait, channel::Clock& clock);

}  // namespace zelvan::ui
