/*
 * Answers one command about a notebook's generated overview: report its state, page through its
 * versions, choose or edit a version, switch automatic updating, or build a map. A capture gate is
 * opened first, then the command variant picks one handler. State, choice, edit and setting
 * commands all end in the same state report, so a caller sees the stored result of its own change.
 * An edit never alters the version in force: it saves a new version and makes that the chosen one.
 * Staleness is worked out on each read by comparing the inputs recorded in a version with the
 * notebook's present entries.
 */
#include "notebook_overview/overview_handler.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "capture_gate/capture_gate.h"
#include "documents/documents.h"
#include "documents/folders.h"
#include "generation/job_records/job_records.h"
#include "generation_store/overview_store.h"
#include "notebook_overview/overview_helpers.h"
#include "notebook_overview/overview_map.h"
#include "recordings/notes.h"
#include "sharing/shared_library.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/unicode.h"

namespace zelvan::notebook_overview {
namespace {

using core::domain::format_uuid;
using core::json::Array;
using core::json::Member;
using core::json::Object;
using core::json::Value;
namespace action = overview_action;

// The sections an edit may change, in the byte order the patch is applied.
constexpr std::array<std::string_view, 4> kEditableSections = {"decisions", "outline", "questions", "summary"};

Value uuid_or_null(const std::optional<Uuid>& id) { return id ? Value(format_uuid(*id)) : Value(); }

// Equal as JSON values, whatever order their objects list their keys in.
bool same_value(const Value& a, const Value& b) {
  // Both sides are brought to one member order first, so {"a":1,"b":2} equals {"b":2,"a":1}.
  // Staleness and edit conflicts both rest on this, as a mere reordering of keys must not count as
  // a change.
  return generation_jobs::sorted_members(a) == generation_jobs::sorted_members(b);
}

// A missing key, a null member and a value that is no object all give null, so callers can't tell
// them apart and need no check of their own.
Value member_or_null(const Value& object, std::string_view key) {
  const Value* value = object.is_object() ? object.find(key) : nullptr;
  return value != nullptr ? *value : Value();
}

EngineResult<bool> auto_update_enabled(NotebookStore& store, const Uuid& notebook_id) {
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<std::int64_t>(
                                    store.db, sql::Sql("SELECT enabled FROM notebook_overview_settings WHERE notebook_id=?1"),
                                    {format_uuid(notebook_id)})));
  // A notebook without a settings row counts as switched off.
  return row && std::get<0>(*row) != 0;
}

// Whether the version no longer matches the notebook's entries and name.
bool is_stale(const Overview& version, const Array& entries, const std::string& notebook_name) {
  // The size test comes first because the loop below indexes the inputs by the entries' positions.
  // A renamed notebook is stale even when its notes are unchanged.
  if (version.inputs.size() != entries.size() || version.draft.title != notebook_name) return true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Entries are compared position by position, so the same notes in another order also make the
    // version stale.
    if (!same_value(version.inputs[i], entries[i])) return true;
  }
  return false;
}

// Counts entries whose document the version was not built from. Only the document id is compared,
// so a changed note makes a version stale without being new: inputs A, B against entries A
// (changed), B, C give stale and a count of 1, while removing B alone gives stale and 0.
std::uint64_t count_new_notes(const Overview& version, const Array& entries) {
  std::uint64_t count = 0;
  for (const Value& entry : entries) {
    const Value document = member_or_null(entry, "document_id");
    const bool covered = std::any_of(version.inputs.begin(), version.inputs.end(),
                                     [&](const Value& input) { return member_or_null(input, "document_id") == document; });
    if (!covered) ++count;
  }
  return count;
}

// Collects the state from several separate reads, which agree with one another only if the caller
// holds a transaction around them, as overview_state does.
JsonResult read_overview_state(NotebookStore& store, const Uuid& notebook_id) {
  ZV_TRY_ASSIGN(const notebooks::NotebookFolder folder, notebooks::load_folder(store, notebook_id));
  if (folder.deleted) return engine_failure(EngineError::Conflict, "notebook folder deleted");
  ZV_TRY_ASSIGN(Array entries, current_note_entries(store, notebook_id));
  ZV_TRY_ASSIGN(const std::optional<Overview> in_force, selected_output(store, notebook_id));
  ZV_TRY_ASSIGN(const std::optional<Uuid> chosen, load_output_choice(store, notebook_id));
  ZV_TRY_ASSIGN(const bool auto_update, auto_update_enabled(store, notebook_id));
  Array omissions;
  // Notes without an output revision are listed a second time as omissions. They are copied, since
  // the full list is still needed for the comparisons below.
  for (const Value& entry : entries) {
    if (member_or_null(entry, "output_revision_id").is_null()) omissions.push_back(entry);
  }
  Value state = Value::object();
  state.set("notebook", notebooks::folder_to_value(folder));
  state.set("output", in_force ? overview_record_to_json(*in_force) : Value());
  state.set("selected_revision_id", uuid_or_null(chosen));
  // Automatic means that no choice is stored; an output can still be in force then.
  state.set("automatic", Value(!chosen.has_value()));
  state.set("auto_update", Value(auto_update));
  // This and the count of new notes read the entries, so both must come before the entries are
  // moved into the state. With no version in force the answers are false and 0.
  state.set("stale", Value(in_force && is_stale(*in_force, entries, folder.name)));
  state.set("new_notes", Value(in_force ? count_new_notes(*in_force, entries) : std::uint64_t{0}));
  state.set("notes", Value(std::move(entries)));
  state.set("omissions", Value(std::move(omissions)));
  return state;
}

// Every filed document is read: in one read transaction, not one for each
// statement.
JsonResult overview_state(NotebookStore& store, const Uuid& notebook_id) {
  Value state;
  // A deferred transaction takes no write lock, which is enough as the body only reads.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
    ZV_TRY_ASSIGN(state, read_overview_state(store, notebook_id));
    return {};
  }));
  return state;
}

// Lists one page of versions. The rows give the order and the cursor; each output is then loaded
// by its id, so one that can't be loaded costs its own place and not the page.
JsonResult list_versions(NotebookStore& store, const action::Versions& versions) {
  ZV_TRY(notebooks::require_open_folder(store, versions.notebook_id));
  ZV_TRY_ASSIGN(const auto rows, read_version_rows(store, versions.notebook_id, versions.before));
  constexpr std::size_t kPage = 20;
  Array outputs;
  for (std::size_t i = 0; i < rows.size() && i < kPage; ++i) {
    const auto id = core::domain::parse_uuid(rows[i].second);
    if (!id) return engine_failure(EngineError::InvalidIdentifier, "overview version id");
    auto version = load_output(store, *id);
    if (!version) {
      // A damaged output is left out, so the older versions stay reachable;
      // loading it on its own still answers its failure.
      if (recordings::concerns_the_notebook(version.error())) return core::fail(std::move(version).error());
      continue;
    }
    outputs.push_back(overview_record_to_json(*version));
  }
  Value page = Value::object();
  page.set("outputs", Value(std::move(outputs)));
  // The cursor comes from the last row of the page, not the last output, so skipped versions don't
  // shift it. With 21 rows, 20 are handled and next is taken from rows[19]; with exactly 20, next
  // is null. A page may thus hold fewer than 20 outputs and still have a next one.
  page.set("next", rows.size() > kPage ? Value(rows[kPage - 1].first) : Value());
  return page;
}

// The section rebuilt from the edit's texts: an existing entry of the same
// text is copied whole, a new text becomes a new entry without evidence.
EngineResult<Value> edited_section(const Value& current, const Value& change) {
  const Value* texts = change.is_object() ? change.find("value") : nullptr;
  if (texts == nullptr || !texts->is_array()) return engine_failure(EngineError::InvalidConfig);
  static const Array kNone;
  const Array& existing = current.is_array() ? current.as_array() : kNone;
  Array section;
  for (const Value& element : texts->as_array()) {
    // One element that is not a string fails the whole edit, while blank texts are merely dropped
    // below.
    if (!element.is_string()) return engine_failure(EngineError::InvalidConfig);
    const std::string_view text = core::text::trim_white_space(element.as_string());
    if (text.empty()) continue;
    // An entry is known by its text, or by its task when it has no string text. The match is
    // exact, so changing one character makes a new entry and loses the old evidence. From existing
    // A and B, the texts " B ", "" and "C" give B with its evidence, then a bare C; A is gone
    // because it was not listed.
    const auto same = std::find_if(existing.begin(), existing.end(), [&](const Value& entry) {
      const Value own = member_or_null(entry, "text");
      if (own.is_string()) return own.as_string() == text;
      const Value task = member_or_null(entry, "task");
      return task.is_string() && task.as_string() == text;
    });
    if (same != existing.end()) {
      section.push_back(*same);
    } else {
      section.push_back(Value(Object{{"text", Value(text)}, {"evidence", Value::array()}, {"children", Value::array()}}));
    }
  }
  return Value(std::move(section));
}

// Saves a changed copy of the version in force. All checks and the rebuilding of the draft happen
// in memory before the first write, so a rejected patch stores nothing.
JsonResult edit_overview(NotebookStore& store, const action::Edit& edit, const CaptureGate& gate) {
  ZV_TRY_ASSIGN(const std::optional<Overview> in_force, selected_output(store, edit.notebook_id));
  if (!in_force) return engine_failure(EngineError::NotFound);
  // The caller must name the version it edited; if another came into force meanwhile, the edit is
  // refused rather than applied to a text the caller never saw.
  if (in_force->id != edit.revision_id) return engine_failure(EngineError::Conflict, "not the version in force");
  if (!edit.patch.is_object()) return engine_failure(EngineError::InvalidConfig);
  Value draft = note_record::draft_notes_to_value(in_force->draft);
  // Repeated names are reduced to one first, so each section is changed at most once and its
  // "before" is compared with the stored draft, not with an earlier change of this patch. Sorting
  // then makes the first error reported independent of the order in which the caller listed the
  // sections.
  Object patch = core::json::last_member_wins(edit.patch).as_object();
  std::stable_sort(patch.begin(), patch.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
  for (const Member& change : patch) {
    if (std::find(kEditableSections.begin(), kEditableSections.end(), change.name) == kEditableSections.end()) {
      return engine_failure(EngineError::InvalidConfig);
    }
    const Value current = member_or_null(draft, change.name);
    // A change without "before" compares as null, so it passes only where the section is itself
    // null or absent.
    if (!same_value(member_or_null(change.value, "before"), current)) {
      return engine_failure(EngineError::Conflict, "section changed since it was read");
    }
    ZV_TRY_ASSIGN(Value section, edited_section(current, change.value));
    draft.set(change.name, std::move(section));
  }
  // Reading the patched JSON back into a typed draft is the check on its shape; it has to succeed
  // before anything is saved.
  auto edited = note_record::read_draft_notes(draft);
  if (!edited) return engine_failure(EngineError::Json, edited.error().detail);
  ZV_TRY_ASSIGN(const std::vector<Overview> versions, list_outputs(store, edit.notebook_id));
  // The number follows the highest of all versions, since the one in force may be an older one:
  // with versions 1 to 5 and 3 in force, the edit becomes 6 and its parent is 3.
  std::uint64_t highest = 0;
  for (const Overview& version : versions) highest = std::max(highest, version.version);
  // Starting from a full copy keeps the recorded inputs, so an edit doesn't make a stale overview
  // look current.
  Overview revision = *in_force;
  ZV_TRY_ASSIGN(revision.id, documents::new_uuid());
  revision.origin = std::string(kOriginUser);
  revision.created_at_unix_ms = edit.now_ms;
  revision.draft = std::move(*edited);
  revision.version = highest + 1;
  revision.parent_revision_id = in_force->id;
  // The version and the choice are written together, so the choice can't point to a version that
  // was not saved. The gate is checked last, inside the transaction, so its failure becomes the
  // result of the transaction body instead of arriving after the commit.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(save_output(store, revision));
    ZV_TRY(save_output_choice(store, edit.notebook_id, revision.id));
    return gate.check();
  }));
  return overview_state(store, edit.notebook_id);
}

// Names the notebook to update for a document. Null stands both for a document without a notebook
// and for a notebook with updating switched off.
JsonResult automatic_for_document(NotebookStore& store, const Uuid& document_id) {
  ZV_TRY_ASSIGN(const documents::Document document, documents::load_document(store, document_id));
  ZV_TRY_ASSIGN(const std::optional<Uuid> notebook,
                notebooks::load_optional_folder(store, document.organization.notebook_id));
  bool enabled = false;
  if (notebook) {
    ZV_TRY_ASSIGN(enabled, auto_update_enabled(store, *notebook));
  }
  Value answer = Value::object();
  answer.set("notebook_id", enabled ? uuid_or_null(notebook) : Value());
  return answer;
}

// The map of the overview that another account shares with this one, as its
// copy carries it.
JsonResult shared_map(NotebookStore& store, const overview_action::SharedMap& request) {
  ZV_TRY_ASSIGN(const core::json::Value entry, sharing::get_shared(store, request.owner_account, request.notebook_id));
  const core::json::Value* document = entry.find("document");
  const core::json::Value* shared = document != nullptr ? document->find("notebook_overview") : nullptr;
  // An absent document or overview is passed on as null, which leaves it to the parser to answer
  // for it.
  ZV_TRY_ASSIGN(const Overview overview, overview_from_value(shared != nullptr ? *shared : core::json::Value()));
  // The overview carries its own notebook id inside the shared copy, so it must match the
  // requested one before a map is built from it.
  if (overview.notebook_id != request.notebook_id) {
    return engine_failure(EngineError::AuthenticationFailed, "the shared overview is of another notebook");
  }
  return overview_map(overview, request.command);
}

}  // namespace

JsonResult run_command(NotebookStore& store, const OverviewCommand& command) {
  // The gate opens before the command is looked at, so a failure here refuses reads as well as
  // writes. The edit alone receives the gate and checks it again.
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  return std::visit(
      [&](const auto& chosen) -> JsonResult {
        using Action = std::decay_t<decltype(chosen)>;
        if constexpr (std::is_same_v<Action, action::Get>) {
          return overview_state(store, chosen.notebook_id);
        } else if constexpr (std::is_same_v<Action, action::Versions>) {
          return list_versions(store, chosen);
        } else if constexpr (std::is_same_v<Action, action::Select>) {
          ZV_TRY(notebooks::require_open_folder(store, chosen.notebook_id));
          ZV_TRY(save_output_choice(store, chosen.notebook_id, chosen.revision_id));
          return overview_state(store, chosen.notebook_id);
        } else if constexpr (std::is_same_v<Action, action::Edit>) {
          return edit_overview(store, chosen, gate);
        } else if constexpr (std::is_same_v<Action, action::AutoUpdate>) {
          ZV_TRY(notebooks::require_open_folder(store, chosen.notebook_id));
          // The insert names no columns, so it relies on the table holding the notebook id first
          // and the flag second. Repeating the command overwrites the flag; no overview is
          // generated here.
          ZV_TRY(sql::execute(store.db,
                              sql::Sql("INSERT INTO notebook_overview_settings VALUES(?1,?2) ON CONFLICT(notebook_id) "
                                       "DO UPDATE SET enabled=excluded.enabled"),
                              {format_uuid(chosen.notebook_id), chosen.enabled ? 1 : 0}));
          return overview_state(store, chosen.notebook_id);
        } else if constexpr (std::is_same_v<Action, action::AutomaticForDocument>) {
          return automatic_for_document(store, chosen.document_id);
        } else if constexpr (std::is_same_v<Action, action::Map>) {
          ZV_TRY_ASSIGN(const std::optional<Overview> in_force, selected_output(store, chosen.notebook_id));
          if (!in_force) return engine_failure(EngineError::NotFound);
          return overview_map(*in_force, chosen.command);
        } else {
          // The remaining alternative is the shared map. A new action type needs its own branch
          // above, or it lands here and fails to compile unless it converts to that request.
          return shared_map(store, chosen);
        }
      },
      command.action);
}

}  // namespace zelvan::notebook_overview
