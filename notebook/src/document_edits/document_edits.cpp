/*
 * Changes the order, removal state and organization of stored documents and blocks, and answers
 * the filtered library listing. A change loads the sealed record, checks it against what the
 * caller expected, then writes the affected rows in one immediate transaction, raising the
 * document's version with them. Requests whose result already holds return early and write
 * nothing. Removing a block and trashing a document share one check that refuses while a recording
 * is still being captured. The capture gate is checked between reads and again at the end of each
 * transaction.
 */
#include "document_edits/document_edits.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "documents/folders.h"
#include "recordings/notes.h"
#include "sql/transaction.h"
#include "store/record_predicates.h"
#include "text/unicode.h"

namespace zelvan::document_edits {
namespace {

using core::domain::format_uuid;
using documents::LibraryFilter;
using documents::LibraryScope;
using documents::LibrarySort;
using note_record::ManifestState;

// Limits a document's tags, and separately the number of tags in one filter or in either list of a
// patch.
constexpr std::size_t kMaxTags = 64;
// Counts bytes after white space is normalised, not characters.
constexpr std::size_t kMaxTagBytes = 256;
constexpr std::int64_t kStep = documents::kPositionStep;

// An active block reduced to what a move needs to find its neighbours.
struct Placed {
  Uuid id{};
  std::int64_t position = 0;
};

// The position between neighbours, or none when there is no room.
std::optional<std::int64_t> position_between(const Placed* previous, const Placed* next) {
  std::int64_t out = 0;
  if (previous != nullptr && next != nullptr) {
    // n - p > 1 without overflow: p < n - 1.
    if (previous->position >= next->position || next->position - 1 <= previous->position) return std::nullopt;
    // The sum is taken in 128 bits because two large positions of the same sign would overflow 64.
    // With a gap of at least 2, the result stays strictly between both even after rounding: -3 and
    // 0 give -1.
    const __int128 sum = static_cast<__int128>(previous->position) + next->position;
    return static_cast<std::int64_t>(sum / 2);  // toward zero
  }
  if (previous != nullptr) {
    // Near the end of the integer range there is no full step left; answering none makes the
    // caller renumber.
    if (__builtin_add_overflow(previous->position, kStep, &out)) return std::nullopt;
    return out;
  }
  if (next != nullptr) {
    if (__builtin_sub_overflow(next->position, kStep, &out)) return std::nullopt;
    return out;
  }
  return 0;
}

// The stored Unicode lower-case forms of a document's tags.
std::vector<std::string> lowered(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(core::text::lower_case(text));
  return out;
}

// The flag becomes `value` when it holds `before` or already `value`.
EngineResult<void> apply_change(bool& flag, const std::optional<documents::DocumentFieldChange>& change) {
  if (!change) return {};
  // Accepting the wanted value as well lets a repeated request succeed. With before false and
  // value true, a flag that is already true passes and stays true.
  if (flag != change->before && flag != change->value) {
    return engine_failure(EngineError::Conflict, "organization changed meanwhile");
  }
  flag = change->value;
  return {};
}

// Orders by pinned, then the sort key, then the id's bytes.
bool library_before(const Document& a, const std::string& a_title, const Document& b, const std::string& b_title,
                    LibrarySort sort) {
  // When exactly one of the two is pinned, that one comes first, whichever sort is chosen.
  if (a.organization.pinned != b.organization.pinned) return a.organization.pinned;
  switch (sort) {
    case LibrarySort::Updated:
      // Greater comes first, so the newest change leads; creation time below works the same way.
      if (a.updated_at_unix_ms != b.updated_at_unix_ms) return a.updated_at_unix_ms > b.updated_at_unix_ms;
      break;
    case LibrarySort::Created:
      if (a.created_at_unix_ms != b.created_at_unix_ms) return a.created_at_unix_ms > b.created_at_unix_ms;
      break;
    case LibrarySort::Title:
      // The caller passes titles already in lower case, so a plain byte comparison ignores case.
      if (a_title != b_title) return a_title < b_title;
      break;
  }
  // Documents with equal keys still get a fixed order, so the listing does not depend on the order
  // of the rows.
  return a.id < b.id;
}

// Trash outranks the archive: a document with both flags appears under Trash and All, not under
// Archived.
bool in_scope(const documents::Organization& organization, LibraryScope scope) {
  switch (scope) {
    case LibraryScope::Library: return !organization.archived && !organization.trashed;
    case LibraryScope::Archived: return organization.archived && !organization.trashed;
    case LibraryScope::Trash: return organization.trashed;
    case LibraryScope::All: return true;
  }
  return false;
}

}  // namespace

EngineResult<void> require_block_idle(NotebookStore& store, const NoteBlock& block) {
  // A block that is not audio, or that names no recording, has no capture to wait for.
  if (block.kind != documents::kAudioKind || !block.data.is_object()) return {};
  const core::json::Value* recording = block.data.find("recording_id");
  if (recording == nullptr || !recording->is_string()) return {};
  auto note = recordings::get_note(store, recording->as_string());
  if (!note) {
    // A recording that no longer exists cannot be capturing, so the block may go. Other read
    // failures are passed on, since the state is then unknown.
    if (note.error().variant == EngineError::NotFound) return {};
    return core::fail(std::move(note).error());
  }
  const ManifestState state = note->capture.state;
  if (state == ManifestState::Recording || state == ManifestState::Paused || state == ManifestState::Finalizing) {
    return engine_failure(EngineError::Conflict, "recording still being captured");
  }
  return {};
}

EngineResult<NoteBlock> set_block_removed(NotebookStore& store, const Uuid& block_id,
                                          std::uint64_t expected_version, bool removed, std::int64_t now_ms) {
  ZV_TRY_ASSIGN(NoteBlock block, documents::load_note_block(store, block_id));
  // Comes before the version check so that a repeat with the old version answers the block instead
  // of a conflict.
  if (block.removed == removed) return block;
  if (block.version != expected_version) return engine_failure(EngineError::Conflict, "block changed meanwhile");
  // Restoring skips this check; only taking a block away could disturb a running capture.
  if (removed) ZV_TRY(require_block_idle(store, block));
  // Adding one to the largest version would wrap to 0 and make an old version look current.
  if (block.version == std::numeric_limits<std::uint64_t>::max()) {
    return engine_failure(EngineError::Conflict, "block version exhausted");
  }
  block.removed = removed;
  block.version += 1;
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  ZV_TRY(store::require_free_space(store));
  ZV_TRY_ASSIGN(Document document, documents::load_document(store, block.document_id));
  // The new document record is prepared before the transaction starts, and its row is written
  // together with the block's.
  ZV_TRY_ASSIGN(const auto sealed_document, documents::next_document_version(store, document, now_ms));
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(gate.check());
    // Sealed only after removed and version have changed, because a payload that disagrees with
    // the row's columns fails to authenticate when read back.
    ZV_TRY_ASSIGN(const auto sealed, documents::seal_note_block(store, block));
    ZV_TRY_ASSIGN(const std::uint64_t changed,
                  sql::execute(store.db,
                               sql::Sql("UPDATE note_blocks SET position=?1,version=?2,payload=?3 "
                                        "WHERE id=?4 AND document_id=?5"),
                               {block.position, block.version, sealed, format_uuid(block.id),
                                format_uuid(block.document_id)}));
    // No matching row means the block vanished or left this document since it was loaded.
    if (changed != 1) return engine_failure(EngineError::Conflict, "block changed meanwhile");
    ZV_TRY(documents::update_document_row(store.db, document, sealed_document));
    return gate.check();
  }));
  return block;
}

// Stores positions worked out by the caller, under the caller's gate. The document's version rises
// once, however many blocks move.
EngineResult<void> write_block_positions(NotebookStore& store, const Uuid& document_id,
                                         const std::vector<std::pair<Uuid, std::int64_t>>& positions,
                                         std::int64_t now_ms, const CaptureGate& gate) {
  ZV_TRY(store::require_free_space(store));
  ZV_TRY_ASSIGN(Document document, documents::load_document(store, document_id));
  ZV_TRY_ASSIGN(const auto sealed_document, documents::next_document_version(store, document, now_ms));
  return sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    for (const auto& [id, position] : positions) {
      ZV_TRY(gate.check());
      // Read again inside the transaction, because the positions were computed from earlier reads;
      // a block removed or gone to another document since then stops the whole write.
      ZV_TRY_ASSIGN(NoteBlock block, documents::load_note_block(store, id));
      if (block.document_id != document_id || block.removed) {
        return engine_failure(EngineError::Conflict, "block moved meanwhile");
      }
      // Skipping blocks that already stand right keeps their rows untouched, which matters when a
      // renumbering happens to leave some in place.
      if (block.position == position) continue;
      // The block's version stays as it is, so moving does not invalidate an edit that expects the
      // current one.
      block.position = position;
      ZV_TRY_ASSIGN(const auto sealed, documents::seal_note_block(store, block));
      ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE note_blocks SET position=?1,payload=?2 WHERE id=?3"),
                          {position, sealed, format_uuid(id)}));
    }
    ZV_TRY(documents::update_document_row(store.db, document, sealed_document));
    return gate.check();
  });
}

// Without before_id the block goes to the end. The usual move rewrites one block; the others are
// renumbered only when its new neighbours leave no room.
EngineResult<NoteBlock> move_block(NotebookStore& store, const Uuid& block_id, const std::optional<Uuid>& before_id,
                                   std::int64_t now_ms) {
  ZV_TRY_ASSIGN(NoteBlock block, documents::load_note_block(store, block_id));
  if (block.removed) return engine_failure(EngineError::Conflict, "block removed");
  if (before_id == block_id) return block;

  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  ZV_TRY_ASSIGN(const std::vector<Uuid> ids, documents::list_block_ids(store, block.document_id));
  std::vector<Placed> order;
  for (const Uuid& id : ids) {
    ZV_TRY(gate.check());
    // The neighbours are taken from this sequence, so it relies on list_block_ids giving the ids
    // in position order.
    ZV_TRY_ASSIGN(const NoteBlock other, documents::load_note_block(store, id));
    if (!other.removed) order.push_back(Placed{id, other.position});
  }
  const auto moved = std::find_if(order.begin(), order.end(), [&](const Placed& p) { return p.id == block_id; });
  if (moved == order.end()) return engine_failure(EngineError::NotFound);
  const std::size_t old_index = static_cast<std::size_t>(moved - order.begin());
  // From here on, indexes refer to the list without the moved block, which is what makes the
  // comparison with old_index below work.
  order.erase(moved);

  std::size_t index = order.size();
  if (before_id) {
    const auto target = std::find_if(order.begin(), order.end(), [&](const Placed& p) { return p.id == *before_id; });
    // A target that is removed, or belongs to another document, is not in the list and counts as a
    // conflict.
    if (order.empty() || target == order.end()) return engine_failure(EngineError::Conflict, "no such active block");
    index = static_cast<std::size_t>(target - order.begin());
  }
  // The block already stands there. In a, b, c, moving a before b finds b at index 0 once a is
  // taken out, which equals a's old index.
  if (index == old_index) return documents::load_note_block(store, block_id);

  const Placed* previous = index > 0 ? &order[index - 1] : nullptr;
  const Placed* next = index < order.size() ? &order[index] : nullptr;
  std::vector<std::pair<Uuid, std::int64_t>> positions;
  if (const auto position = position_between(previous, next)) {
    positions.emplace_back(block_id, *position);
  } else {
    // Puts the block at its new place and spreads all active blocks a full step apart. With
    // positions 0, 1 and 5, moving the third between the others has no midpoint, so the three
    // become 0, 1024 and 2048. The insertion invalidates previous and next, which must not be read
    // after it.
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(index), Placed{block_id, block.position});
    for (std::size_t k = 0; k < order.size(); ++k) {
      // With a step of 1024, index 2^53 would give position 2^63, one past the largest signed
      // 64-bit value.
      if (k >= (std::size_t{1} << 53)) return engine_failure(EngineError::ObjectTooLarge);
      positions.emplace_back(order[k].id, static_cast<std::int64_t>(k) * kStep);
    }
  }
  ZV_TRY(write_block_positions(store, block.document_id, positions, now_ms, gate));
  // Loaded again because the local copy still holds the old position.
  return documents::load_note_block(store, block_id);
}

// Turns "  Team   Budget " into "Team Budget". Case is kept for display, so callers fold the
// result themselves to compare. Text of white space alone is refused.
EngineResult<std::string> normalize_tag(std::string_view text) {
  std::string out;
  for (const std::string_view word : core::text::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  if (out.empty() || out.size() > kMaxTagBytes) return engine_failure(EngineError::InvalidConfig);
  return out;
}

// Only the text is folded here; the needle must arrive in lower case already, or it can miss.
bool contains_folded(std::string_view needle, std::string_view text) {
  return needle.empty() || core::text::lower_case(text).find(needle) != std::string::npos;
}

EngineResult<std::vector<Document>> list_documents(NotebookStore& store, std::string_view query,
                                                   const LibraryFilter& filter) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  // Contradictory or oversized filters are refused before any row is read.
  if (filter.tags.size() > kMaxTags || (filter.unfiled && filter.notebook_id) ||
      (filter.created_from_ms && filter.created_until_ms && *filter.created_until_ms < *filter.created_from_ms)) {
    return engine_failure(EngineError::InvalidConfig);
  }
  std::vector<std::string> filter_tags;
  for (const std::string& tag : filter.tags) {
    // Filter tags get the same normalisation as stored ones, so spacing and case cannot make them
    // miss.
    ZV_TRY_ASSIGN(const std::string normal, normalize_tag(tag));
    filter_tags.push_back(core::text::lower_case(normal));
  }
  // The folders as shown, each read once for the listing.
  std::map<Uuid, std::optional<Uuid>> shown_folders;
  const std::string folded = core::text::lower_case(core::text::trim_white_space(query));

  // Holds the lower-case title beside the document so that sorting does not fold it at every
  // comparison.
  struct Kept {
    Document document;
    std::string sort_title;
  };
  std::vector<Kept> kept;
  // A recording's title is read from the note that listing the notes has
  // just decoded, while its row is unchanged.
  const std::shared_ptr<recordings::KeptNotes> kept_notes = recordings::kept_notes(store);
  // The records in one read; only those listed are copied.
  ZV_TRY(documents::for_each_document_row(store, [&](std::string_view id_text, std::uint64_t version,
                                                     std::span<const std::uint8_t> payload) -> EngineResult<void> {
    ZV_TRY(gate.check());
    const auto id = core::domain::parse_uuid(id_text);
    // A malformed id ends the whole listing, unlike a record that fails to load, which is passed
    // over.
    if (!id) return engine_failure(EngineError::InvalidIdentifier, "document id");
    // A document, block or recording that cannot be read is left out of
    // the listing and left as it is: the others stay reachable, and "get"
    // still answers its failure. Failures of the notebook as a whole stop.
    auto loaded = documents::share_document_row(store, *id, version, payload);
    if (!loaded) {
      if (recordings::concerns_the_notebook(loaded.error())) return core::fail(std::move(loaded).error());
      return {};
    }
    const Document& stored = **loaded;
    const documents::Organization& organization = stored.organization;
    std::optional<Uuid> notebook_id = organization.notebook_id;
    if (notebook_id) {
      auto known = shown_folders.find(*notebook_id);
      if (known == shown_folders.end()) {
        ZV_TRY_ASSIGN(std::optional<Uuid> folder, notebooks::load_optional_folder(store, notebook_id));
        known = shown_folders.emplace(*notebook_id, folder).first;
      }
      // When the folder resolves to none, the document counts as unfiled for the filters and in
      // the answer; its stored folder id is not changed.
      notebook_id = known->second;
    }
    if (!in_scope(organization, filter.scope)) return {};
    if (filter.unfiled && notebook_id) return {};
    if (filter.notebook_id && notebook_id != filter.notebook_id) return {};
    if (filter.pinned && organization.pinned != *filter.pinned) return {};
    if (filter.created_from_ms && stored.created_at_unix_ms < *filter.created_from_ms) return {};
    if (filter.created_until_ms && stored.created_at_unix_ms > *filter.created_until_ms) return {};
    if (!all_in_lowercased(filter_tags, organization.tags)) return {};

    // Only now is the record copied, after the cheap filters have passed. The shown folder and
    // title are set on the copy, so the shared record keeps its stored values.
    Document document = stored;
    document.organization.notebook_id = notebook_id;
    if (document.legacy_recording_id && !document.title_overridden) {
      auto note = kept_notes->get(store, format_uuid(*document.legacy_recording_id));
      // A note that cannot be read leaves the stored title in place and the document in the
      // running.
      if (note) {
        document.title = std::move(note->title);
      } else if (recordings::concerns_the_notebook(note.error())) {
        return core::fail(std::move(note).error());
      }
    }
    // Taken after the recording's title was filled in, so searching and sorting use the title the
    // caller sees.
    std::string lowered_title = core::text::lower_case(document.title);
    bool text_matches = folded.empty() || lowered_title.find(folded) != std::string::npos ||
                        any_lowercased_contains(folded, document.organization.tags);
    bool kind_matches = !filter.kind;
    // Blocks are read only when title and tags did not settle the query or a kind is asked for; a
    // plain listing loads none.
    if (!text_matches || !kind_matches) {
      ZV_TRY_ASSIGN(const std::vector<Uuid> block_ids, documents::list_block_ids(store, document.id));
      for (const Uuid& block_id : block_ids) {
        ZV_TRY(gate.check());
        auto read = documents::load_note_block(store, block_id);
        if (!read) {
          if (recordings::concerns_the_notebook(read.error())) return core::fail(std::move(read).error());
          continue;
        }
        const NoteBlock& block = *read;
        if (block.removed) continue;
        // Query and kind are tracked apart, so different blocks may satisfy them: a text block can
        // hold the query while an audio block matches the kind.
        if (!text_matches && block.kind == "text" && block.data.is_object()) {
          const core::json::Value* text = block.data.find("text");
          if (text != nullptr && text->is_string() && contains_folded(folded, text->as_string())) text_matches = true;
        }
        if (!kind_matches && block.kind == *filter.kind) kind_matches = true;
        if (text_matches && kind_matches) break;
      }
      if (!text_matches || !kind_matches) return {};
    }
    kept.push_back(Kept{std::move(document), std::move(lowered_title)});
    return {};
  }));
  // Reached only after the pass over the rows has succeeded; a failure above returns before it.
  documents::forget_unlisted_documents(store);
  // The order ends on the ids, so the rows' own order does not show; the
  // records stay in place while it is found.
  std::vector<std::size_t> order(kept.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return library_before(kept[a].document, kept[a].sort_title, kept[b].document, kept[b].sort_title, filter.sort);
  });
  std::vector<Document> out;
  out.reserve(kept.size());
  // Each index occurs once in order, so every record is moved out exactly once.
  for (const std::size_t i : order) out.push_back(std::move(kept[i].document));
  return out;
}

EngineResult<Document> organize_document(NotebookStore& store, const Uuid& id,
                                         const documents::OrganizationPatch& patch, std::int64_t now_ms) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  ZV_TRY_ASSIGN(Document document, documents::load_document(store, id));
  // All changes go to a copy, so a refusal halfway leaves nothing half applied, and the original
  // remains for comparison.
  documents::Organization organization = document.organization;
  ZV_TRY(apply_change(organization.pinned, patch.pinned));
  ZV_TRY(apply_change(organization.archived, patch.archived));
  ZV_TRY(apply_change(organization.trashed, patch.trashed));
  // Counts the entries as sent, duplicates included.
  if (patch.add_tags.size() > kMaxTags || patch.remove_tags.size() > kMaxTags) {
    return engine_failure(EngineError::ObjectTooLarge);
  }
  for (const std::string& tag : patch.remove_tags) {
    ZV_TRY_ASSIGN(const std::string normal, normalize_tag(tag));
    const std::string folded = core::text::lower_case(normal);
    // Drops every tag that differs from the requested one only in case.
    std::erase_if(organization.tags, [&](const std::string& t) { return core::text::lower_case(t) == folded; });
  }
  for (const std::string& tag : patch.add_tags) {
    ZV_TRY_ASSIGN(std::string normal, normalize_tag(tag));
    // Computed anew for each addition, so a tag that the same patch has just added is also
    // recognised as present.
    const std::vector<std::string> present = lowered(organization.tags);
    if (std::find(present.begin(), present.end(), core::text::lower_case(normal)) != present.end()) continue;
    organization.tags.push_back(std::move(normal));
  }
  // Checked after removals and additions, so a full document can swap one tag for another in a
  // single patch.
  if (organization.tags.size() > kMaxTags) return engine_failure(EngineError::ObjectTooLarge);
  // Nothing changed means no write and no new version. Spelling and order count as changes:
  // replacing "Work" with "work" is stored.
  if (organization == document.organization) return document;

  // Blocks are examined only on the way into the trash. Changing tags on a document already there,
  // or taking it out, does not read them.
  if (organization.trashed && !document.organization.trashed) {
    ZV_TRY_ASSIGN(const std::vector<Uuid> block_ids, documents::list_block_ids(store, id));
    for (const Uuid& block_id : block_ids) {
      ZV_TRY(gate.check());
      ZV_TRY_ASSIGN(const NoteBlock block, documents::load_note_block(store, block_id));
      ZV_TRY(require_block_idle(store, block));
    }
  }
  ZV_TRY(store::require_free_space(store));
  // The checked copy goes in before the new version is sealed, so the sealed record contains it.
  document.organization = std::move(organization);
  ZV_TRY_ASSIGN(const auto sealed, documents::next_document_version(store, document, now_ms));
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(documents::update_document_row(store.db, document, sealed));
    return gate.check();
  }));
  return document;
}

}  // namespace zelvan::document_edits
