// The shared snapshot record, and the recipient's library of shared notes
// and notebooks built from the copies it applied: one entry per document of
// one owner, showing the freshest copy among the shares that carry it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "json/fields.h"
#include "json/value.h"
#include "sharing/sharing_records.h"
#include "store/notebook_store.h"

namespace zelvan::sharing {

// The largest snapshot text served or taken.
inline constexpr std::size_t kMaxSnapshotBytes = 8'388'608;

struct Snapshot {
  SharedScope scope;
  std::uint64_t version = 0;
  std::vector<core::json::Value> documents;  // kept and compared as values
};

// Keys in any order, unknown keys passed over, each key once, all three
// required; the array form holds exactly the three values.
core::json::Decoded<Snapshot> read_snapshot(const core::json::Value& value);
// One whole JSON text, white space around it allowed.
core::json::Decoded<Snapshot> read_snapshot_text(std::string_view text);
// Compact text: "scope", "version", "documents"; the same text handed to
// `sink` in pieces, without copying the documents.
std::string snapshot_text(const Snapshot& snapshot);
void write_snapshot(const Snapshot& snapshot, const std::function<void(std::string_view)>& sink);

// Which copy of a document is shown: a timestamp beats none, then the later
// one; then shared media; then more available media.
struct DocumentRank {
  std::optional<std::int64_t> timestamp;
  bool media_shared = false;
  std::uint64_t available_media = 0;
};
DocumentRank document_rank(const core::json::Value& document);
bool ranks_higher(const DocumentRank& candidate, const DocumentRank& current);

// {"documents": [entry, ...]} of the signed-in account's unrevoked shares.
JsonResult list_shared(NotebookStore& store);
// The entry of one owner's document; not_found when there is none.
JsonResult get_shared(NotebookStore& store, std::string_view owner_account, const Uuid& document_id);

}  // namespace zelvan::sharing
