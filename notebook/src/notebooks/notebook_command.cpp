/*
 * Reads a notebooks command from JSON and runs it against the folder and document rows. The
 * decoder picks one of the action records and run_command hands it to the matching handler.
 * Create, rename and delete meet in save_folder, which validates, seals and writes one folder row,
 * while assign rewrites document rows. Changes check the capture gate as the last step of their
 * transaction, so a recording that takes priority undoes the write. Rename and delete carry the
 * version the caller read, assign the folder each document was in, and a mismatch is a conflict.
 */
#include "notebooks/notebook_command.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "documents/documents.h"
#include "json/record.h"
#include "json/tagged.h"
#include "json/write.h"
#include "recordings/notes.h"
#include "sql/transaction.h"
#include "text/unicode.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::notebooks {
namespace {

using core::domain::format_uuid;
using core::json::Decoded;
using core::json::Form;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;
namespace field = core::json::field;
namespace kind = core::json::kind;
namespace action = notebook_action;

constexpr Form kLenient{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore};

constexpr auto kMembershipChange =
    kind::custom<documents::NotebookMembershipChange>(documents::decode_membership_change, nullptr);

constexpr auto kList = core::json::record<action::List>(kLenient);
constexpr auto kCreate = core::json::record<action::Create>(
    kLenient, field::required("name", &action::Create::name, kind::text),
    field::required("now_ms", &action::Create::now_ms, kind::i64));
constexpr auto kRename = core::json::record<action::Rename>(
    kLenient, field::required("id", &action::Rename::id, kind::uuid),
    field::required("expected_version", &action::Rename::expected_version, kind::u64),
    field::required("name", &action::Rename::name, kind::text),
    field::required("now_ms", &action::Rename::now_ms, kind::i64));
constexpr auto kDelete = core::json::record<action::Delete>(
    kLenient, field::required("id", &action::Delete::id, kind::uuid),
    field::required("expected_version", &action::Delete::expected_version, kind::u64),
    field::required("now_ms", &action::Delete::now_ms, kind::i64));
// The order of the fields is also their position in the array form: ["assign",[],null,1] reads as
// no changes, no notebook and now_ms 1. Reordering them would change what such a command means.
constexpr auto kAssign = core::json::record<action::Assign>(
    kLenient, field::required("changes", &action::Assign::changes, kind::list(kMembershipChange)),
    field::optional("notebook_id", &action::Assign::notebook_id, kind::uuid),
    field::required("now_ms", &action::Assign::now_ms, kind::i64));

// Both a missing id text and one that does not parse end as RandomUnavailable, so no folder is
// made with a zero id.
EngineResult<Uuid> random_folder_id() {
  const std::optional<std::string> text = core::new_id();
  const std::optional<Uuid> id = text ? core::domain::parse_uuid(*text) : std::nullopt;
  if (!id) return engine_failure(EngineError::RandomUnavailable);
  return *id;
}

EngineResult<Uuid> stored_id(std::string_view text) {
  const std::optional<Uuid> id = core::domain::parse_uuid(text);
  if (!id) return engine_failure(EngineError::InvalidIdentifier, "stored id is not a UUID");
  return *id;
}

// A change of a stored folder may raise its version only from the one the
// caller read, and never past the largest.
EngineResult<void> require_version(const NotebookFolder& folder, std::uint64_t expected_version) {
  // The second test keeps expected_version + 1 from wrapping to 0 in the callers, a version
  // save_folder would refuse as invalid.
  if (folder.version != expected_version || expected_version == std::numeric_limits<std::uint64_t>::max()) {
    return engine_failure(EngineError::Conflict, "notebook folder version changed");
  }
  return {};
}

// Loads the folders first, then passes once over all document rows to count them, so the cost is
// one read of the documents however many folders there are.
JsonResult list_folders(NotebookStore& store) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  ZV_TRY(documents::adopt_orphan_recordings(store));
  struct Entry {
    NotebookFolder folder;
    std::uint64_t count = 0;
  };
  std::vector<Entry> entries;
  // Maps a folder id to its index in entries, which holds only until entries is sorted.
  std::map<Uuid, std::size_t> by_id;
  ZV_TRY_ASSIGN(const std::vector<std::string> folder_ids,
                sql::query_texts(store.db, "SELECT id FROM notebook_folders"));
  for (const std::string& text : folder_ids) {
    ZV_TRY(gate.check());
    // A folder whose row cannot be read is left out; the others are listed.
    const std::optional<Uuid> id = core::domain::parse_uuid(text);
    if (!id) continue;
    auto folder = load_folder(store, *id);
    if (!folder) {
      // An error that concerns the whole notebook ends the listing; skipping it would show a
      // failing store as one with fewer folders.
      if (recordings::concerns_the_notebook(folder.error())) return core::fail(std::move(folder).error());
      continue;
    }
    // A deleted folder gets no index either, so documents that still refer to it are counted
    // nowhere.
    if (folder->deleted) continue;
    by_id.emplace(*id, entries.size());
    entries.push_back(Entry{std::move(*folder), 0});
  }
  forget_unlisted_folders(store);
  // Every document in one read.
  ZV_TRY(documents::for_each_document_row(
      store,
      [&](std::string_view text, std::uint64_t version, std::span<const std::uint8_t> payload) -> EngineResult<void> {
        ZV_TRY(gate.check());
        // Unlike a folder row, a document row that cannot be read fails the whole listing, since
        // leaving it out could make a count too low.
        ZV_TRY_ASSIGN(const Uuid id, stored_id(text));
        ZV_TRY_ASSIGN(const auto document, documents::share_document_row(store, id, version, payload));
        const documents::Organization& organization = document->organization;
        if (organization.archived || organization.trashed || !organization.notebook_id) return {};
        // The folder may be deleted, unreadable or without a row; such a document is passed over
        // without an error.
        if (const auto found = by_id.find(*organization.notebook_id); found != by_id.end()) {
          ++entries[found->second].count;
        }
        return {};
      }));
  // Reached only after the pass has met every row, as a failure above returns first.
  documents::forget_unlisted_documents(store);
  // Sorting has to wait until the counting is done, because by_id holds positions in the unsorted
  // list.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return compare_folders(a.folder, b.folder); });
  Value listed = Value::array();
  for (const Entry& entry : entries) {
    Value value = folder_to_value(entry.folder);
    value.set("count", entry.count);
    listed.push(std::move(value));
  }
  return listed;
}

// The name is not compared with those of other folders: two creates of "Work" give two folders
// with different ids. An empty or too long name is left for save_folder to refuse.
JsonResult create_folder(NotebookStore& store, const action::Create& create) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  NotebookFolder folder;
  ZV_TRY_ASSIGN(folder.id, random_folder_id());
  folder.version = 1;
  folder.name = std::string(core::text::trim_white_space(create.name));
  folder.created_at_unix_ms = create.now_ms;
  folder.updated_at_unix_ms = create.now_ms;
  ZV_TRY(save_folder(store, folder, /*is_new=*/true, 0, gate));
  return folder_to_value(folder);
}

JsonResult rename_folder(NotebookStore& store, const action::Rename& rename) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  ZV_TRY_ASSIGN(NotebookFolder folder, load_folder(store, rename.id));
  const std::string_view name = core::text::trim_white_space(rename.name);
  if (folder.deleted) return engine_failure(EngineError::Conflict, "notebook folder deleted");
  // This stands before the version check, so a rename sent twice succeeds: with "Other" stored at
  // version 2, a repeat that still expects version 1 is answered with the stored folder and writes
  // nothing.
  if (folder.name == name) return folder_to_value(folder);
  ZV_TRY(require_version(folder, rename.expected_version));
  folder.version = rename.expected_version + 1;
  folder.name = std::string(name);
  // A clock that was set back does not move the time backwards: a folder updated at 100 and
  // renamed at 50 keeps 100.
  folder.updated_at_unix_ms = std::max(folder.updated_at_unix_ms, rename.now_ms);
  ZV_TRY(save_folder(store, folder, /*is_new=*/false, rename.expected_version, gate));
  return folder_to_value(folder);
}

// Deleting only sets a mark and raises the version. The row stays and the documents filed in the
// folder are not touched, so their reference remains.
JsonResult delete_folder(NotebookStore& store, const action::Delete& remove) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  ZV_TRY_ASSIGN(NotebookFolder folder, load_folder(store, remove.id));
  // A repeated delete is answered with the stored folder whatever version it expects.
  if (folder.deleted) return folder_to_value(folder);
  ZV_TRY(require_version(folder, remove.expected_version));
  folder.version = remove.expected_version + 1;
  folder.deleted = true;
  folder.updated_at_unix_ms = std::max(folder.updated_at_unix_ms, remove.now_ms);
  ZV_TRY(save_folder(store, folder, /*is_new=*/false, remove.expected_version, gate));
  return folder_to_value(folder);
}

// Files all the documents or none: a failure at any change leaves the transaction with an error,
// and the changes written before it are undone.
JsonResult assign_documents(NotebookStore& store, const action::Assign& assign) {
  if (assign.changes.size() > kMaxAssignChanges) {
    return engine_failure(EngineError::ObjectTooLarge, "too many documents in one assign");
  }
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  if (assign.notebook_id) ZV_TRY(require_open_folder(store, *assign.notebook_id));
  std::uint64_t updated = 0;
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    std::set<Uuid> seen;
    for (const documents::NotebookMembershipChange& change : assign.changes) {
      ZV_TRY(gate.check());
      // Naming a document twice is refused even if both changes agree, so one request holds at
      // most one "before" for a document.
      if (!seen.insert(change.document_id).second) {
        return engine_failure(EngineError::InvalidConfig, "document named twice");
      }
      ZV_TRY_ASSIGN(documents::Document document, documents::load_document(store, change.document_id));
      // The folder is looked up rather than taken from the document as it stands: a reference to a
      // deleted folder counts as no folder, and the caller's "before" must then be none.
      ZV_TRY_ASSIGN(const std::optional<Uuid> current,
                    load_optional_folder(store, document.organization.notebook_id));
      // Comes before the check of "before", so a request sent again after it succeeded passes and
      // reports 0 updated.
      if (current == assign.notebook_id) continue;
      if (change.before != current) return engine_failure(EngineError::Conflict, "document moved meanwhile");
      // Asked once, ahead of the first write; a request that moves nothing is not refused for lack
      // of space.
      if (updated == 0) ZV_TRY(store::require_free_space(store));
      document.organization.notebook_id = assign.notebook_id;
      ZV_TRY_ASSIGN(const auto sealed, documents::next_document_version(store, document, assign.now_ms));
      ZV_TRY(documents::update_document_row(store.db, document, sealed));
      ++updated;
    }
    return gate.check();
  }));
  Value answer = Value::object();
  answer.set("updated", updated);
  return answer;
}

}  // namespace

Decoded<NotebookCommand> decode_notebook_command(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kNotebookActionNames, /*by_index=*/true));
  // The records are given in the order of kNotebookActionNames, which lets an action be named by
  // position: [0] reads as a list.
  return core::json::read_chosen<NotebookCommand>(tagged, kList, kCreate, kRename, kDelete, kAssign);
}

Decoded<std::any> read_notebook_command(const Value& command) {
  ZV_TRY_ASSIGN(NotebookCommand typed, decode_notebook_command(command));
  return std::any(std::move(typed));
}

JsonResult run_command(NotebookStore& store, const NotebookCommand& command) {
  return std::visit(
      [&](const auto& chosen) -> JsonResult {
        using Chosen = std::decay_t<decltype(chosen)>;
        if constexpr (std::is_same_v<Chosen, action::List>) {
          return list_folders(store);
        } else if constexpr (std::is_same_v<Chosen, action::Create>) {
          return create_folder(store, chosen);
        } else if constexpr (std::is_same_v<Chosen, action::Rename>) {
          return rename_folder(store, chosen);
        } else if constexpr (std::is_same_v<Chosen, action::Delete>) {
          return delete_folder(store, chosen);
        } else {
          // The last branch stands for Assign alone. A new action added to the variant would land
          // here and fail to compile, since assign_documents takes no other type.
          return assign_documents(store, chosen);
        }
      },
      command.action);
}

// Writing the JSON and sealing it happen before the transaction opens, so the write lock is held
// for one statement and the gate check only.
EngineResult<void> save_folder(NotebookStore& store, const NotebookFolder& folder, bool is_new,
                               std::uint64_t expected_version, const CaptureGate& gate) {
  if (!folder_is_valid(folder)) return engine_failure(EngineError::InvalidConfig, "folder name or version out of range");
  ZV_TRY(store::require_free_space(store));
  const std::optional<std::string> text = core::json::write(folder_to_value(folder));
  if (!text) return engine_failure(EngineError::Json, "folder does not write as JSON");
  // The folder's id goes into the seal as associated data, so a payload copied to another folder's
  // row does not open there.
  ZV_TRY_ASSIGN(const auto sealed,
                vault::seal_record(*store.vault, folder_associated_data(folder.id), *text));
  const std::string id = format_uuid(folder.id);
  return sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    if (is_new) {
      ZV_TRY(sql::execute(store.db, "INSERT INTO notebook_folders VALUES(?1,?2,?3)", {id, folder.version, sealed}));
    } else {
      // The version in the WHERE clause catches a change made between the caller's load and this
      // write: no row matches, changed is 0 and the answer is a conflict.
      ZV_TRY_ASSIGN(const std::uint64_t changed,
                    sql::execute(store.db, "UPDATE notebook_folders SET version=?1,payload=?2 WHERE id=?3 AND version=?4",
                                 {folder.version, sealed, id, expected_version}));
      if (changed != 1) return engine_failure(EngineError::Conflict, "notebook folder changed meanwhile");
    }
    // A failure here is returned from inside the transaction, which undoes the row just written.
    return gate.check();
  });
}

bool compare_folders(const NotebookFolder& a, const NotebookFolder& b) {
  const std::string key_a = core::text::lower_case(a.name);
  const std::string key_b = core::text::lower_case(b.name);
  // Names that differ only in case have equal keys, and the id then decides, so the order does not
  // depend on how the rows were read.
  if (key_a != key_b) return key_a < key_b;
  return a.id < b.id;
}

}  // namespace zelvan::notebooks
