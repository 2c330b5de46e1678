/*
 * Ends a fork by appending one locally signed revision whose parents are the record's current
 * heads. Each automatic path first reads and compares revisions and answers false when its
 * conditions do not hold. The document merge and resolve_record then build a signed revision and
 * hand it to one shared transaction that logs it, writes the local row, selects it and clears the
 * queue. prefer_edited_document picks a head and passes it to resolve_record, while
 * keep_row_under_root runs a smaller transaction of its own because the local row is already the
 * wanted one. A capture gate is checked last inside both transactions, so a capture that begins
 * midway undoes the settlement.
 */
#include "direct/settle.h"

#include <algorithm>
#include <map>
#include <set>

#include "capture_gate/capture_gate.h"
#include "direct/direct_store.h"
#include "direct/document_merge.h"
#include "direct/flush.h"
#include "direct/revision_log.h"
#include "domain/ids.h"
#include "json/parse.h"
#include "json/write.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/base64.h"
#include "text/secure.h"

namespace zelvan::direct {
namespace {

constexpr std::string_view kDocuments = "documents";

// A view into the string, not a copy: the text must stay alive and unchanged for as long as the
// span is used.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

EngineResult<LoadedRecord> load_revision(NotebookStore& store, std::string_view id) {
  ZV_TRY_ASSIGN(LoadedRecord loaded, load_record(store, id));
  loaded.bytes = {};  // only the decoded revision is used; the allocator wipes
  return loaded;
}

// Appends the settling revision, writes its row under the import flag,
// selects it and drops every queued entry of the record, all in one
// transaction that the gate checks before the commit.
EngineResult<RevisionInfo> settle(NotebookStore& store, const CaptureGate& gate, const rows::SyncedKind& kind,
                                  const RecordRevision& revision, const WipedText& stored, const std::string& key) {
  RevisionInfo entry;
  // The flag is raised and lowered inside the same transaction. When a step between the two
  // updates fails, the lowering statement is not reached, and it is the rollback that takes the
  // flag back along with the log entry and the row.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
    ZV_TRY_ASSIGN(entry, append_revision(store, revision, bytes_of(stored.text)));
    ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE direct_control SET importing=1 WHERE id=1")));
    ZV_TRY(rows::write_row(store, kind, revision.key, revision.row));
    // Selecting needs the id that append_revision has just answered, so the append has to come
    // first.
    ZV_TRY(select_revision(store, revision.kind, key, entry.id));
    ZV_TRY(sql::execute(store.db,
                        sql::Sql("DELETE FROM direct_pending WHERE id IN (SELECT id FROM direct_log WHERE kind=?1 AND "
                                 "key=?2)"),
                        {revision.kind, key}));
    ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE direct_control SET importing=0 WHERE id=1")));
    return gate.check();
  }));
  return entry;
}

// A document that still matches its note and was never edited.
bool untouched_copy(const documents::Document& document, const note_record::NotebookNote& note) {
  // All conditions must hold together; failing one makes the copy count as edited, not as invalid.
  // A copy with version 2 and an overridden title "Plan" is therefore a candidate to win in
  // prefer_edited_document.
  return document.version == 1 && document.updated_at_unix_ms == document.created_at_unix_ms &&
         !document.title_overridden && document.title == note.title && document.organization.is_default() &&
         document.extra.empty();
}

// The heads' ancestries through one cache of loaded revisions; false when a
// revision of another record or format stands in them.
struct Ancestry {
  // Shared by all heads, so a common ancestor is loaded once. Map nodes do not move on insertion,
  // which lets merge_document_heads keep pointers to the revisions in it.
  std::map<std::string, LoadedRecord> cache;
  // One set per head, in the order of the heads. A set holds the head itself too, and it is closed
  // under parents: with a revision, its whole ancestry is in the set.
  std::vector<std::set<std::string>> sets;
};

// Walks the parents depth first with an explicit stack, so a long history does not deepen the call
// stack. The answer false leaves the sets incomplete, and the caller must not use them.
EngineResult<bool> walk_ancestries(NotebookStore& store, const CaptureGate& gate, const core::json::Array& key,
                                   const std::vector<std::string>& heads, Ancestry& out) {
  for (const std::string& head : heads) {
    std::set<std::string> visited;
    std::vector<std::string> stack{head};
    while (!stack.empty()) {
      std::string id = std::move(stack.back());
      stack.pop_back();
      // Checked for each popped id, so that a capture starting during a long walk stops it soon
      // instead of at the commit.
      ZV_TRY(gate.check());
      // Reached when two paths lead to one ancestor. A merge revision with parents a and b, both
      // children of r, pushes r twice, and the second r is dropped here.
      if (visited.contains(id)) continue;
      auto cached = out.cache.find(id);
      if (cached == out.cache.end()) {
        ZV_TRY_ASSIGN(LoadedRecord loaded, load_revision(store, id));
        const RecordRevision& revision = loaded.revision;
        if (revision.kind != kDocuments || revision.key != key || revision.format != kRevisionFormat) return false;
        cached = out.cache.emplace(id, std::move(loaded)).first;
      }
      for (const std::string& parent : cached->second.revision.parents) stack.push_back(parent);
      // Moved last, since the lookup and the cache entry above still need the id.
      visited.insert(std::move(id));
    }
    out.sets.push_back(std::move(visited));
  }
  return true;
}

}  // namespace

EngineResult<std::vector<Head>> load_heads(NotebookStore& store, std::string_view kind, const core::json::Array& key) {
  ZV_TRY_ASSIGN(const std::string key_text, write_free(core::json::Value(key)));
  ZV_TRY_ASSIGN(const std::vector<std::string> ids,
                sql::query_texts(store.db, sql::Sql("SELECT id FROM direct_heads WHERE kind=?1 AND key=?2 ORDER BY id"),
                                 {kind, key_text}));
  std::vector<Head> heads;
  heads.reserve(ids.size());
  for (const std::string& id : ids) {
    ZV_TRY_ASSIGN(LoadedRecord loaded, load_revision(store, id));
    // The index row alone is not believed: kind and key are compared with those inside the loaded
    // revision, and a mismatch fails the whole call instead of skipping the head.
    if (loaded.revision.kind != kind || loaded.revision.key != key) {
      return engine_failure(EngineError::AuthenticationFailed, "head of another record");
    }
    heads.push_back(Head{id, std::move(loaded)});
  }
  return heads;
}

EngineResult<bool> merge_document_heads(NotebookStore& store, std::string_view kind, const core::json::Array& key) {
  if (kind != kDocuments) return false;
  // Begun before the heads are read, so the same gate covers the walk and the final transaction.
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const std::string key_text, write_free(core::json::Value(key)));
  ZV_TRY_ASSIGN(const std::vector<std::string> heads, list_heads(store, kind, key_text));
  if (heads.size() < 2) return false;

  Ancestry ancestry;
  ZV_TRY_ASSIGN(const bool walked, walk_ancestries(store, gate, key, heads, ancestry));
  if (!walked) return false;
  // Intersects the ancestor sets. Two independent roots leave it empty; heads x and y that both
  // descend from r leave r and its ancestors.
  std::set<std::string> common = ancestry.sets.front();
  for (std::size_t i = 1; i < ancestry.sets.size(); ++i) {
    std::erase_if(common, [&](const std::string& id) { return !ancestry.sets[i].contains(id); });
  }
  // Keeps the common ancestors that are no parent of another common one. Removing direct parents
  // is enough, because the common set is closed under parents: any older member has a child in it
  // that removes it. For r with children a and b, and two heads that each have both as parents,
  // the common set is {r, a, b}, r is removed, and two candidates remain, so no base can be
  // chosen.
  std::set<std::string> best = common;
  for (const std::string& id : common) {
    for (const std::string& parent : ancestry.cache.at(id).revision.parents) best.erase(parent);
  }
  if (best.size() != 1) return false;

  std::vector<const RecordRevision*> head_revisions;
  for (const std::string& head : heads) head_revisions.push_back(&ancestry.cache.at(head).revision);
  ZV_TRY_ASSIGN(const auto merged, document_merge::merge(ancestry.cache.at(*best.begin()).revision, head_revisions));
  if (!merged) return false;

  auto text = core::json::write(documents::document_to_value(*merged));
  if (!text) return engine_failure(EngineError::Json, "merged document");
  RecordRevision revision;
  // Set up before the row is filled in, so the returns below, failed ones included, pass its
  // destructor once the payload exists.
  const PayloadWiper wiper{revision};
  revision.kind = std::string(kind);
  revision.key = key;
  revision.parents = heads;
  revision.row = PlainRow{{core::json::Value(core::domain::format_uuid(merged->id)), core::json::Value(merged->version)},
                          core::text::encode_base64(bytes_of(*text))};
  // The plain text has been encoded into the row by now and is not needed again.
  core::text::wipe(*text);
  WipedText stored;
  ZV_TRY_ASSIGN(stored.text, sign_revision(store, revision));
  ZV_TRY(settle(store, gate, *rows::kind_by_table(kDocuments), revision, stored, key_text));
  return true;
}

// Compares the heads of the root record first, then those of the child, and only then reads the
// local row. The row is not written back, so unlike settle this needs no import flag.
EngineResult<bool> keep_row_under_root(NotebookStore& store, const rows::SyncedKind& kind,
                                       const core::json::Array& key) {
  ZV_TRY_ASSIGN(const auto scope, rows::row_scope(store, kind, key));
  if (!scope) return false;
  ZV_TRY_ASSIGN(const auto kept, sql::query_row<bool>(
                                     store.db,
                                     sql::Sql("SELECT EXISTS(SELECT 1 FROM direct_kept_roots WHERE kind=?1 AND key=?2)"),
                                     {scope->kind, scope->key}));
  if (!std::get<0>(kept)) return false;
  const auto scope_key = core::json::parse(scope->key);
  if (!scope_key || !scope_key->is_array()) return engine_failure(EngineError::Json, "scope key");
  ZV_TRY_ASSIGN(const std::vector<Head> scope_heads, load_heads(store, scope->kind, scope_key->as_array()));
  if (scope_heads.empty()) return false;
  std::optional<std::string> first_row;
  for (const Head& head : scope_heads) {
    // A root head that deletes the note or document leaves its fate open, so the child stays
    // deleted for now. The same goes for root heads whose rows differ.
    if (!head.loaded.revision.row) return false;
    auto text = row_text(head.loaded.revision.row);
    if (!text) return false;  // a row that cannot be written differs from every other
    if (!first_row) {
      first_row = std::move(*text);
    } else if (*text != *first_row) {
      core::text::wipe(*text);
      core::text::wipe(*first_row);
      return false;
    } else {
      core::text::wipe(*text);
    }
  }
  // Holds a value here: there is at least one head, and the loop either stored the first text or
  // returned.
  core::text::wipe(*first_row);

  ZV_TRY_ASSIGN(const std::vector<Head> own_heads, load_heads(store, kind.table.name, key));
  if (own_heads.empty()) return false;
  for (const Head& head : own_heads) {
    // One head that still carries a row makes this an ordinary fork between a row and a deletion,
    // which is not decided here.
    if (head.loaded.revision.row) return false;
  }
  RecordRevision revision;
  const PayloadWiper wiper{revision};
  ZV_TRY_ASSIGN(revision.row, rows::read_row(store, kind, key));
  if (!revision.row) return false;
  revision.kind = std::string(kind.table.name);
  revision.key = key;
  for (const Head& head : own_heads) revision.parents.push_back(head.id);
  WipedText stored;
  ZV_TRY_ASSIGN(stored.text, sign_revision(store, revision));
  ZV_TRY_ASSIGN(const std::string key_text, write_free(core::json::Value(key)));
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
    ZV_TRY_ASSIGN(const RevisionInfo entry, append_revision(store, revision, bytes_of(stored.text)));
    ZV_TRY(select_revision(store, revision.kind, key_text, entry.id));
    // Unlike settle, which clears the queue for the whole record, this removes just the entries of
    // the deletions being answered.
    for (const std::string& parent : revision.parents) {
      ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM direct_pending WHERE id=?1"), {parent}));
    }
    return gate.check();
  }));
  return true;
}

EngineResult<bool> prefer_edited_document(NotebookStore& store, std::string_view kind, const core::json::Array& key) {
  if (kind != kDocuments || key.size() != 1 || !key[0].is_string()) return false;
  const std::string& id = key[0].as_string();
  auto note = recordings::get_note(store, id);
  if (!note) {
    // A document without a note is a normal case and answers false; other read errors are passed
    // on, so a failing store is not taken for a missing note.
    if (note.error().variant == EngineError::NotFound) return false;
    return core::fail(std::move(note).error());
  }
  if (note->capture_group_id) return false;
  ZV_TRY_ASSIGN(const std::string key_text, write_free(core::json::Value(key)));
  ZV_TRY_ASSIGN(const std::vector<std::string> heads, list_heads(store, kind, key_text));
  std::size_t untouched = 0;
  std::optional<Head> edited;
  for (const std::string& head : heads) {
    ZV_TRY_ASSIGN(LoadedRecord loaded, load_revision(store, head));
    const RecordRevision& revision = loaded.revision;
    if (!revision.row || !revision.row->payload) return false;
    ZV_TRY_ASSIGN(const auto document, document_merge::decode_document(revision));
    if (!document) return false;
    // The copies must share the note's id, link and creation time; a head that does not fit makes
    // the whole fork ineligible.
    if (core::domain::format_uuid(document->id) != id || document->legacy_recording_id != document->id ||
        document->created_at_unix_ms != note->created_at_unix_ms) {
      return false;
    }
    if (untouched_copy(*document, *note)) {
      ++untouched;
    } else if (!edited) {
      edited = Head{head, std::move(loaded)};
    } else if (!(*edited->loaded.revision.row == *revision.row)) {
      return false;
    }
  }
  if (untouched == 0 || !edited) return false;
  // The heads examined above are passed as the expected ones, so a head arriving in between gives
  // a Conflict error, not a settlement over an unseen revision. A dirty record ends in the same
  // error, not in false.
  ZV_TRY(resolve_record(store, kind, key, heads, edited->id, false));
  return true;
}

EngineResult<RevisionInfo> resolve_record(NotebookStore& store, std::string_view kind, const core::json::Array& key,
                                          std::vector<std::string> expected, std::string_view chosen, bool restore) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  const rows::SyncedKind* synced = rows::kind_by_table(kind);
  if (synced == nullptr) return engine_failure(EngineError::InvalidConfig, "kind not synced");
  ZV_TRY_ASSIGN(const std::string key_text, write_free(core::json::Value(key)));
  ZV_TRY_ASSIGN(const bool dirty, is_dirty(store, kind, key_text));
  // Settling replaces the local row, so an unpublished local change would be lost.
  if (dirty) return engine_failure(EngineError::Conflict, "record changed locally");
  ZV_TRY_ASSIGN(const std::vector<std::string> heads, list_heads(store, kind, key_text));
  std::sort(expected.begin(), expected.end());
  // The comparison below goes element by element and relies on list_heads answering ascending ids:
  // {b, a, b} becomes {a, b} and matches.
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  // The empty case is refused on its own, since an empty expectation would otherwise match and
  // produce a revision without parents.
  if (heads.empty() || heads != expected) return engine_failure(EngineError::Conflict, "heads moved");
  if (!restore && std::find(heads.begin(), heads.end(), chosen) == heads.end()) {
    return engine_failure(EngineError::NotFound, "chosen revision is no head");
  }
  ZV_TRY_ASSIGN(const LoadedRecord loaded, load_revision(store, chosen));
  const RecordRevision& choice = loaded.revision;
  // With restore the id has not been compared with the heads, so it could name a revision of a
  // different record.
  if (choice.kind != kind || choice.key != key) return engine_failure(EngineError::InvalidEvidence, "other record");
  if (choice.format != kRevisionFormat) return engine_failure(EngineError::UnsupportedVersion, "revision format");

  RecordRevision revision;
  const PayloadWiper wiper{revision};
  revision.kind = std::string(kind);
  revision.key = key;
  // The parents are the heads even when an older revision is restored; the chosen one gives only
  // its row. If it has no row, the record is settled as deleted.
  revision.parents = heads;
  revision.row = choice.row;
  WipedText stored;
  ZV_TRY_ASSIGN(stored.text, sign_revision(store, revision));
  return settle(store, gate, *synced, revision, stored, key_text);
}

}  // namespace zelvan::direct
