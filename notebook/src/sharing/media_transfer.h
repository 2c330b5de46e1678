// The seven media steps of a shared transfer. The owner's device answers
// which entries make up its published snapshot ("media_inventory") and
// serves one slice of one listed entry ("media_part"); the recipient's
// device registers the entries page by page, prunes what its copy no longer
// lists, then receives every content slice by slice and keeps it only when
// its length and digest are the entry's.
#pragma once

#include "base/engine_error.h"
#include "json/value.h"
#include "sharing/shared_library.h"
#include "sharing/sharing_records.h"
#include "store/notebook_store.h"

namespace zelvan::shared_media {

inline constexpr std::size_t kRegisterEntries = 32;

// A snapshot row of the share: the owner's outgoing one or the recipient's
// copy, opened and read. A missing row is a database failure. The caller has
// loaded the share's grant, which made the sharing tables.
enum class Side { Owner, Recipient };
struct SnapshotRow {
  std::uint64_t version = 0;
  sharing::Snapshot snapshot;
};
EngineResult<SnapshotRow> load_snapshot_row(NotebookStore& store, Side side, std::string_view share_id);

// One entry as a listing page shows it: the entry with "available".
core::json::Value listed_entry_value(const sharing::SharedMediaChunk& chunk, bool available);

// The SharedReply of a media step; the caller has admitted the scope.
JsonResult run_media_transfer(NotebookStore& store, const sharing::SharedScope& scope,
                              const sharing::SharedTransfer& transfer);

}  // namespace zelvan::shared_media
