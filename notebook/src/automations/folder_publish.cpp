// "publish_folder": the engine writes a folder delivery itself, through the
// safe-folder layer only. The stored parts go into a partial file created
// exclusively, which is flushed and then moved to
// "quadrel-<trigger>-<delivery id>.<md|json>" without replacing anything;
// a file already at that name counts as published only when it holds
// exactly the delivery's bytes. The partial file never outlives the call.
#include <algorithm>
#include <limits>

#include "automations/delivery_actions.h"
#include "automations/deliveries.h"
#include "documents/documents.h"
#include "exports/export_guard.h"
#include "platform/clock.h"
#include "platform/safe_folder.h"
#include "sql/transaction.h"
#include "text/secure.h"

namespace zelvan::automations {
namespace {

using core::domain::format_uuid;
using core::json::Value;
using core::platform::SafeFolder;

// "now_ms" moved on by the time the call has taken so far.
class CallClock {
 public:
  explicit CallClock(std::int64_t now_ms) : now_ms_(now_ms), start_(core::platform::monotonic_ms()) {}
  std::int64_t now() const {
    const std::int64_t elapsed = std::max<std::int64_t>(0, core::platform::monotonic_ms() - start_);
    if (now_ms_ > 0 && elapsed > std::numeric_limits<std::int64_t>::max() - now_ms_) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return now_ms_ + elapsed;
  }

 private:
  std::int64_t now_ms_;
  std::int64_t start_;
};

Value result_answer(DeliveryResult result) { return result_to_value(result); }
Value failed(FailureCode code) { return result_answer(result::Failed{code}); }

EngineResult<LoadedDelivery> check_attempt(NotebookStore& store, const Uuid& id, const Uuid& attempt_id,
                                           std::int64_t clock, const CaptureGate& gate) {
  ZV_TRY(exports::require_export_allowed(store));
  ZV_TRY(gate.check());
  ZV_TRY_ASSIGN(LoadedDelivery delivery, load_delivery(store, id));
  ZV_TRY(check_rule(store, delivery));
  const Delivery& record = delivery.record;
  const bool text_format = record.format == ExportFormat::Markdown || record.format == ExportFormat::Json;
  if (record.destination_kind != DestinationKind::Folder || delivery.state != "sending" ||
      delivery.attempt_id != format_uuid(attempt_id) || clock >= delivery.due || !text_format ||
      record.format != record.selection.format || record.parts == 0) {
    return engine_failure(EngineError::Conflict);
  }
  return delivery;
}

// Part `n` of the attempt that check_attempt accepted at the start of the
// call. The notebook is open in this process only and the call holds the
// engine lock throughout, so the delivery, its rule and the local-only
// setting checked then cannot have changed; what moves meanwhile is the
// clock, checked here against the lease, and capture priority, which the
// caller checks at every part.
EngineResult<core::text::SecureBytes> attempt_part(NotebookStore& store, const LoadedDelivery& delivery,
                                                   std::uint64_t n, const CallClock& clock) {
  if (clock.now() >= delivery.due) return engine_failure(EngineError::Conflict);
  return read_stored_part(store, delivery.record, n);
}

// Whether the file at `name` is exactly the delivery's content, read
// through one descriptor and unchanged from first look to last.
EngineResult<bool> same_content(NotebookStore& store, const SafeFolder& folder, const std::string& name,
                                const LoadedDelivery& delivery, const Uuid& attempt_id, const CallClock& clock,
                                const CaptureGate& gate) {
  const auto before = folder.entry(name);
  if (!before || !before->regular || before->size != delivery.record.bytes) return false;
  auto file = folder.open_existing(name);
  if (!file) return false;
  if (!file->facts()) return engine_failure(EngineError::Io, "facts of the opened file");
  if (*file->facts() != *before) return false;
  bool same = true;
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
    for (std::uint64_t n = 0; n < delivery.record.parts && same; ++n) {
      ZV_TRY(gate.check());
      ZV_TRY_ASSIGN(const core::text::SecureBytes part, attempt_part(store, delivery, n, clock));
      core::text::SecureBytes read(part.size());
      same = file->read_exact(read) && read == part;
    }
    return {};
  }));
  if (!same || !file->at_end()) return false;
  const auto after = folder.entry(name);
  if (!after || *after != *before) return false;
  ZV_TRY(check_attempt(store, delivery.record.id, attempt_id, clock.now(), gate));
  return true;
}

EngineResult<Value> existing_answer(NotebookStore& store, const SafeFolder& folder, const std::string& name,
                                    const LoadedDelivery& delivery, const Uuid& attempt_id, const CallClock& clock,
                                    const CaptureGate& gate) {
  ZV_TRY_ASSIGN(const bool same, same_content(store, folder, name, delivery, attempt_id, clock, gate));
  return same ? result_answer(result::Saved{}) : failed(FailureCode::DestinationChanged);
}

}  // namespace

JsonResult publish_folder(NotebookStore& store, const action::PublishFolder& publish) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
  const CallClock clock(publish.now_ms);
  ZV_TRY_ASSIGN(const LoadedDelivery delivery,
                check_attempt(store, publish.id, publish.attempt_id, clock.now(), gate));
  const auto folder = SafeFolder::open(publish.directory);
  if (!folder) return failed(FailureCode::DestinationUnavailable);

  const std::string id = format_uuid(delivery.record.id);
  const std::string final_name = "quadrel-" + std::string(name_of(delivery.record.event.trigger)) + "-" + id + "." +
                                 std::string(core::export_extension(delivery.record.format));
  if (folder->entry(final_name)) {
    return existing_answer(store, *folder, final_name, delivery, publish.attempt_id, clock, gate);
  }
  ZV_TRY_ASSIGN(const Uuid nonce, documents::new_uuid());
  auto partial = folder->create_partial(".quadrel-" + id + "-" + format_uuid(nonce) + ".partial");
  if (!partial) return failed(FailureCode::DestinationUnavailable);
  // The parts are read in one read transaction (here and in same_content):
  // one snapshot of the notebook, not a read lock taken and dropped per part.
  bool written = true;
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
    for (std::uint64_t n = 0; n < delivery.record.parts && written; ++n) {
      ZV_TRY_ASSIGN(const core::text::SecureBytes part, attempt_part(store, delivery, n, clock));
      ZV_TRY(gate.check());
      written = partial->write(part);
    }
    return {};
  }));
  if (!written || !partial->sync_and_close()) return failed(FailureCode::DestinationUnavailable);
  ZV_TRY(check_attempt(store, publish.id, publish.attempt_id, clock.now(), gate));
  if (!folder->still_at(publish.directory)) return failed(FailureCode::DestinationUnavailable);
  switch (partial->move_to(final_name)) {
    case core::platform::PartialFile::Move::Moved: return result_answer(result::Saved{});
    case core::platform::PartialFile::Move::TargetExists:
      return existing_answer(store, *folder, final_name, delivery, publish.attempt_id, clock, gate);
    case core::platform::PartialFile::Move::Failed: break;
  }
  return failed(FailureCode::DestinationUnavailable);
}

}  // namespace zelvan::automations
