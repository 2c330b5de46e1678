// The delivery actions of op "automation": "next" hands out the due
// delivery (rendering and storing its payload on its first attempt),
// "part" reads a stored part, "complete" records how an attempt ended,
// "retry" and "cancel" are the user's controls and "history" pages the
// deliveries newest first. "publish_folder" is in folder_publish.h.
#pragma once

#include "automations/automation_command.h"
#include "base/engine_error.h"
#include "store/notebook_store.h"

namespace zelvan::automations {

inline constexpr std::int64_t kLeaseMs = 60000;
inline constexpr std::int64_t kSourceWaitMs = 15000;
inline constexpr std::uint64_t kMostAttempts = 10;
inline constexpr std::size_t kHistoryPage = 50;

JsonResult next_delivery(NotebookStore& store, const action::Next& next);
JsonResult read_part(NotebookStore& store, const action::Part& part);
JsonResult complete_delivery(NotebookStore& store, const action::Complete& complete);
JsonResult retry_delivery(NotebookStore& store, const action::Retry& retry);
JsonResult cancel_delivery(NotebookStore& store, const action::Cancel& cancel);
JsonResult delivery_history(NotebookStore& store, const action::History& history);
JsonResult publish_folder(NotebookStore& store, const action::PublishFolder& publish);

}  // namespace zelvan::automations
