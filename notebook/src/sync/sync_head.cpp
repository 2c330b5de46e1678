/*
 * Reads and writes a SyncHead through one field table, so both directions share the same names,
 * kinds and order.
 */
#include "sync/sync_head.h"

#include "json/record.h"

namespace zelvan::sync {
namespace {

namespace json = core::json;

// The array form goes by position, so moving a line here changes which member each element is read
// into.
constexpr auto kSyncHeadRecord = json::record<SyncHead>(
    {}, json::field::required("id", &SyncHead::id, json::kind::text),
    json::field::required("version", &SyncHead::version, json::kind::u64),
    json::field::optional("note_hash", &SyncHead::note_hash, json::kind::text),
    json::field::required("audio", &SyncHead::audio, json::kind::texts),
    json::field::required("deleted", &SyncHead::deleted, json::kind::boolean));

}  // namespace

core::json::Decoded<SyncHead> read_sync_head(const core::json::Value& value) { return kSyncHeadRecord.read(value); }
core::json::Value sync_head_to_value(const SyncHead& head) { return kSyncHeadRecord.write(head); }

}  // namespace zelvan::sync
