/*
 * Turns the sealed rows of shared_copies into the list a recipient sees, and reads and writes the
 * snapshot text held in those rows. A listing runs from the session through the rows in id order:
 * readable_copy checks the grant, opens the payload and parses it, then the documents are merged
 * by owner and id. When two shares carry the same document, document_rank and ranks_higher pick
 * the one shown. The list is rebuilt from the store on each call, and get_shared searches that
 * same list, so both hide the same shares.
 */
#include "sharing/shared_library.h"

#include <map>

#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"
#include "sharing/received_media.h"
#include "sharing/sharing_store.h"
#include "sql/run.h"
#include "vault/vault.h"

namespace zelvan::sharing {
namespace {

using namespace core::json;

// The order of the fields is also the order of the array form, [scope, version, documents], so
// moving one changes how arrays are read. write_snapshot spells the same three keys by hand and
// must change together with this table.
constexpr auto kSnapshot = record_exact<Snapshot>(
    {.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore},
    field::required("scope", &Snapshot::scope,
                    kind::custom<SharedScope>(core::sharing::read_shared_scope, core::sharing::shared_scope_value)),
    field::required("version", &Snapshot::version, kind::u64),
    field::present("documents", &Snapshot::documents, kind::list(kind::any)));

// One library entry, keys in ascending byte order.
Value library_entry(std::string_view share_id, std::string_view owner_account, Value document) {
  // list_shared later dereferences "document", "share_id" and "share_ids" of an entry without a
  // null check, so all three must be set here.
  Value entry = Value::object();
  entry.set("document", std::move(document));
  entry.set("owner_account", std::string(owner_account));
  entry.set("share_id", std::string(share_id));
  Value ids = Value::array();
  ids.as_array().push_back(Value(std::string(share_id)));
  entry.set("share_ids", std::move(ids));
  return entry;
}

// The copy of one share as the library may show it: none when it is left
// out (a revoked share, another account's, or a damaged copy or grant).
EngineResult<std::optional<std::pair<Grant, Snapshot>>> readable_copy(NotebookStore& store,
                                                                       const std::string& share_id,
                                                                       const sql::Bytes& sealed,
                                                                       std::string_view account) {
  using Skip = std::optional<std::pair<Grant, Snapshot>>;
  auto grant = load_grant(store, share_id);
  if (!grant) {
    // A database error ends the whole listing, while a grant that fails to load for another reason
    // hides just this share.
    if (grant.error().variant == EngineError::Database) return core::Unexpected<EngineError>{grant.error()};
    return Skip();
  }
  if (grant->revoked || grant->account != account) return Skip();
  // The payload opens under the name built from its own share id, so a payload moved to another
  // share's row fails here and is left out.
  auto plain = vault::open_payload(*store.vault, std::string(kCopyKeyPrefix) + share_id, sealed);
  if (!plain) return Skip();
  auto snapshot = read_snapshot_text(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!snapshot) return Skip();
  return std::make_pair(std::move(*grant), std::move(*snapshot));
}

}  // namespace

Decoded<Snapshot> read_snapshot(const Value& value) { return kSnapshot.read(value); }

Decoded<Snapshot> read_snapshot_text(std::string_view text) {
  ZV_TRY_ASSIGN(Value value, parse_record_text(text));
  auto snapshot = read_snapshot(value);
  // The result is not tested before the wipe, so the parsed strings are wiped for a refused record
  // too. The wipe must stay after read_snapshot, which reads from them.
  wipe_strings(value);
  return snapshot;
}

void write_snapshot(const Snapshot& snapshot, const std::function<void(std::string_view)>& sink) {
  // Values read from JSON text, and entries built from stored records, hold
  // no float that does not write.
  PieceWriter writer(sink);
  writer.punctuation("{\"scope\":");
  // Declared order keeps object members as they stand, so a snapshot that was read writes back the
  // same text.
  writer.value(core::sharing::shared_scope_value(snapshot.scope), MemberOrder::Declared);
  writer.punctuation(",\"version\":" + std::to_string(snapshot.version) + ",\"documents\":[");
  for (std::size_t i = 0; i < snapshot.documents.size(); ++i) {
    if (i > 0) writer.punctuation(",");
    writer.value(snapshot.documents[i], MemberOrder::Declared);
  }
  writer.punctuation("]}");
  writer.flush();
}

std::string snapshot_text(const Snapshot& snapshot) {
  std::string text;
  write_snapshot(snapshot, [&](std::string_view piece) { text += piece; });
  return text;
}

DocumentRank document_rank(const Value& document) {
  DocumentRank rank;
  // Fractions and strings count as no timestamp, and so does an integer beyond the signed 64-bit
  // range, such as 9223372036854775808.
  if (const Value* updated = document.find("updated_at_unix_ms"); updated != nullptr && updated->is_integer()) {
    rank.timestamp = updated->to_i64();
  }
  const Value* shared = document.find("media_shared");
  rank.media_shared = shared != nullptr && shared->is_bool() && shared->as_bool();
  if (const Value* media = document.find("media"); media != nullptr && media->is_array()) {
    for (const Value& item : media->as_array()) {
      const Value* available = item.find("available");
      if (available != nullptr && available->is_bool() && available->as_bool()) ++rank.available_media;
    }
  }
  return rank;
}

bool ranks_higher(const DocumentRank& candidate, const DocumentRank& current) {
  // Past this line both ranks have a timestamp or neither has, which is why testing the candidate
  // alone is enough below.
  if (candidate.timestamp.has_value() != current.timestamp.has_value()) return candidate.timestamp.has_value();
  if (candidate.timestamp && *candidate.timestamp != *current.timestamp) {
    return *candidate.timestamp > *current.timestamp;
  }
  if (candidate.media_shared != current.media_shared) return candidate.media_shared;
  // Equal ranks give false, so in list_shared a tie keeps the copy already shown, the one from the
  // lower share id.
  return candidate.available_media > current.available_media;
}

JsonResult list_shared(NotebookStore& store) {
  ZV_TRY_ASSIGN(const auto session, load_account_session(store));
  ZV_TRY(ensure_tables(store));
  // The row order decides ties between equal ranks and the order of "share_ids".
  ZV_TRY_ASSIGN(auto statement, sql::prepare(store.db, sql::Sql("SELECT id,payload FROM shared_copies ORDER BY id")));
  std::map<std::string, Value> entries;
  for (;;) {
    ZV_TRY_ASSIGN(const bool more, sql::step(statement));
    if (!more) break;
    const sql::Row row(statement.handle());
    ZV_TRY_ASSIGN(const std::string share_id, row.text(0));
    ZV_TRY_ASSIGN(const sql::Bytes sealed, row.bytes(1));
    ZV_TRY_ASSIGN(auto copy, readable_copy(store, share_id, sealed, session.account_id));
    if (!copy) continue;
    const auto& [grant, snapshot] = *copy;
    // Taken by value because the media members are set on the document below, while the snapshot
    // is const.
    for (Value document : snapshot.documents) {
      if (document.find("media_sources") != nullptr) {
        ZV_TRY_ASSIGN(Value media, shared_media::library_media_page(store, grant, snapshot, document));
        // Merged before ranking, since document_rank counts the available items under "media".
        for (core::json::Member& member : media.as_object()) document.set(member.name, std::move(member.value));
      }
      const Value* id = document.find("id");
      // The id is keyed as JSON text, so the string "7" and the number 7 stay apart. The map sorts
      // by this key, which lists entries by owner and then by id.
      const std::string key = grant.owner_account + ":" + write(id != nullptr ? *id : Value()).value_or("null");
      auto found = entries.find(key);
      if (found == entries.end()) {
        entries.emplace(key, library_entry(share_id, grant.owner_account, document));
        continue;
      }
      Value& entry = found->second;
      // The share is recorded even when its copy loses. With timestamps 100 in "a", 200 in "b" and
      // none in "c", the entry shows "b" and lists a, b, c.
      entry.find("share_ids")->as_array().push_back(Value(share_id));
      if (ranks_higher(document_rank(document), document_rank(*entry.find("document")))) {
        *entry.find("document") = document;
        *entry.find("share_id") = Value(share_id);
      }
    }
  }
  Value list = Value::array();
  for (auto& [key, entry] : entries) list.as_array().push_back(std::move(entry));
  Value data = Value::object();
  data.set("documents", std::move(list));
  return data;
}

JsonResult get_shared(NotebookStore& store, std::string_view owner_account, const Uuid& document_id) {
  ZV_TRY_ASSIGN(Value listing, list_shared(store));
  const std::string id = core::domain::format_uuid(document_id);
  for (Value& entry : listing.find("documents")->as_array()) {
    const Value* document_id_value = entry.find("document")->find("id");
    // The id is compared as text with the form format_uuid gives, and a document whose id is not a
    // string never matches.
    if (entry.find("owner_account")->as_string() == owner_account && document_id_value != nullptr &&
        document_id_value->is_string() && document_id_value->as_string() == id) {
      return std::move(entry);
    }
  }
  // A revoked or unreadable share ends here as well, with the same error as a document that was
  // never shared.
  return engine_failure(EngineError::NotFound, "no shared document of that owner");
}

}  // namespace zelvan::sharing
