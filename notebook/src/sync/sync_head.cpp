#include "sync/sync_head.h"

namespace zelvan::sync {

core::json::Decoded<SyncHead> read_sync_head(const core::json::Value& value) {
  using namespace core::json;
  static constexpr std::string_view kNames[] = {"id", "version", "note_hash", "audio", "deleted"};
  ZV_TRY_ASSIGN(const Fields fields, Fields::read(value, kNames));
  SyncHead out;
  ZV_TRY_ASSIGN(out.id, read_required(fields, 0, read_text));
  ZV_TRY_ASSIGN(out.version, read_required(fields, 1, read_u64));
  ZV_TRY_ASSIGN(out.note_hash, read_optional(fields, 2, read_text));
  ZV_TRY_ASSIGN(out.audio, read_required(fields, 3, [](const Value& v) { return read_list<std::string>(v, read_text); }));
  ZV_TRY_ASSIGN(out.deleted, read_required(fields, 4, read_bool));
  return out;
}

}  // namespace zelvan::sync
