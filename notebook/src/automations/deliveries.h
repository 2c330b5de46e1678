// Deliveries: one rule's copy of one ready event. The sealed record keeps
// what the delivery carries; the row beside it keeps its progress. This
// layer loads and cross-checks a delivery, tells whether its source is
// still the content in force, renders its payload once and reads it back
// in sealed parts of 32768 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "automations/automation_records.h"
#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "store/notebook_store.h"
#include "text/secure.h"

namespace zelvan::automations {

inline constexpr std::uint64_t kPartBytes = 32768;
inline constexpr std::uint64_t kLongestPayload = 10000000;

struct LoadedDelivery {
  Delivery record;
  std::string state;
  std::uint64_t attempts = 0;
  std::int64_t due = 0;
  std::optional<std::string> attempt_id;
  std::optional<std::int64_t> status;
  std::optional<std::string> error;
  std::int64_t updated = 0;
};

std::string delivery_key(const Uuid& id);
std::string part_key(const Uuid& id, std::uint64_t sequence);

// not_found without a row; authentication_failed when the payload does not
// open or disagrees with its row; json when it is no delivery. A delivery
// of a removed rule that is neither delivered nor cancelled reads as
// cancelled with "rule_removed".
EngineResult<LoadedDelivery> load_delivery(NotebookStore& store, const Uuid& id);
// The delivery's rule, which must be enabled, at the delivery's revision and
// still admit the event's document (authentication_failed otherwise).
EngineResult<AutomationRule> check_rule(NotebookStore& store, const LoadedDelivery& delivery);
// Whether the content the event names is still the content in force;
// not_found while a recording's content is not in its document yet.
EngineResult<bool> source_is_current(NotebookStore& store, const ReadyEvent& event, const CaptureGate& gate);
// The payload: the rendering alone for a folder, the six-key envelope
// around it for a web hook. object_too_large past the payload limit.
EngineResult<std::vector<std::uint8_t>> render_payload(NotebookStore& store, const LoadedDelivery& delivery,
                                                       const CaptureGate& gate);
// The opened bytes of the delivery's stored part `sequence`: conflict past
// the last part, authentication_failed for a part of the wrong length.
// Checks nothing of the attempt.
EngineResult<core::text::SecureBytes> read_stored_part(NotebookStore& store, const Delivery& record,
                                                       std::uint64_t sequence);
// The stored part `sequence` of the current attempt, as {"data": base64},
// after every check of the attempt.
JsonResult read_part(NotebookStore& store, const Uuid& id, const Uuid& attempt_id, std::uint64_t sequence,
                     std::int64_t now_ms);
// The record's members and the row's progress.
core::json::Value delivery_view(const LoadedDelivery& delivery);

// min(10000000, the notebook's largest object).
std::uint64_t payload_limit(const NotebookStore& store);

}  // namespace zelvan::automations
