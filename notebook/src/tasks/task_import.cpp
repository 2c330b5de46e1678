/*
 * Carries generated action items from two queues into a document's tasks. For a note,
 * record_task_import seals the actions and queue_note_import stores them as a row; for a document
 * output, mark_document_import stores just the generation id and the actions are loaded when the
 * entry is processed. process_next takes the oldest note row, or a document entry once no note row
 * is left, drops it if its generation has been superseded, and otherwise hands a PendingActions to
 * import_pending_actions. There a Candidates index pairs actions with tasks of earlier imports,
 * and what remains becomes new tasks. Tasks and the ImportMarker naming the queue entry go to
 * save_tasks together, so matching must be finished before anything is stored.
 */
#include "tasks/task_import.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "capture_gate/capture_gate.h"
#include "documents/documents.h"
#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"
#include "recordings/capture_journal.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "tasks/task_store.h"
#include "text/secure.h"
#include "text/unicode.h"
#include "vault/vault.h"

namespace zelvan::tasks {
namespace {

using core::domain::format_uuid;
using core::json::Form;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;
using core::tasks::TaskOutputSource;
using core::tasks::TaskSource;
using note_record::DraftAction;
namespace field = core::json::field;
namespace kind = core::json::kind;

// One description serves both read_pending_actions and pending_actions_to_text, so the two
// directions stay in step. Rows already waiting were written with these names: renaming a required
// key would make process_next fail on them.
constexpr auto kPendingActions = core::json::record<PendingActions>(
    Form{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore},
    field::optional("recording_id", &PendingActions::recording_id, kind::uuid),
    field::required("generation_id", &PendingActions::generation_id, kind::uuid),
    field::optional("transcript_revision_id", &PendingActions::transcript_revision_id, kind::uuid),
    field::required("created_at_unix_ms", &PendingActions::created_at_unix_ms, kind::i64),
    field::required("actions", &PendingActions::actions,
                    kind::list(kind::custom<DraftAction>(&note_record::read_draft_action,
                                                         &note_record::draft_action_to_value))));

// Ties a sealed payload to both ids of its row. Sealing builds this from format_uuid and
// process_next from the row's text columns, so prefix, id order and spelling must agree or the
// payload does not open.
std::string import_associated_data(const std::string& generation_id, const std::string& recording_id) {
  return "task-import:" + generation_id + ":" + recording_id;
}

JsonResult answer(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value out = Value::object();
  for (const auto& [name, value] : members) out.set(name, value);
  return out;
}

// ---- What an action and a task are matched by ------------------------------

const Value* extra_member(const core::json::Object& members, std::string_view name) {
  const Value* found = nullptr;
  for (const auto& member : members) {
    if (member.name == name) found = &member.value;  // a repeated key counts as its last value
  }
  return found;
}
// Lets the templates below read an action's member list and a task's stored extras with the same
// call. The pointer refers into the container and lasts no longer than it does.
const Value* extra_member(const core::tasks::Extra& members, std::string_view name) {
  const auto found = members.find(std::string(name));
  return found == members.end() ? nullptr : &found->second;
}

// The key is the member's JSON text, so values of different types can be compared as strings.
// semantic_candidate is consulted just when extraction_occurrence is absent; a member present as
// JSON null still counts as present.
template <class Members>
std::optional<std::string> occurrence_key(const Members& members) {
  const Value* value = extra_member(members, "extraction_occurrence");
  if (value == nullptr) value = extra_member(members, "semantic_candidate");
  if (value == nullptr) return std::nullopt;
  return core::json::write(*value);
}

// A draft that is not a string counts as absent. The text is neither trimmed nor collapsed, and
// by_occurrence compares it exactly.
template <class Members>
std::optional<std::string> draft_text(const Members& members) {
  const Value* value = extra_member(members, "task_requirement_draft");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// The length test comes first and keeps both index expressions in range. "NULL" and "Null" match,
// "nulls" does not; the folding covers ASCII letters and does not depend on the locale.
bool is_ascii_null_word(std::string_view text) {
  if (text.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != "null"[i]) return false;
  }
  return true;
}

// No owner, or one written as the word null, is no owner.
std::optional<std::string> owner_key(const std::optional<std::string>& owner) {
  if (!owner || is_ascii_null_word(core::text::trim_white_space(*owner))) return std::nullopt;
  return core::collapse_whitespace(*owner);
}

// A JSON array keeps title and owner from running together: "Call Bob" owned by Ann gives ["Call
// Bob","Ann"], and without an owner ["Call Bob",null]. The occurrence is left out on purpose of
// the key, since by_identity weighs it separately.
std::string identity_key(const std::string& folded_title, const std::optional<std::string>& owner) {
  core::json::Array pair{Value(folded_title), owner ? Value(*owner) : Value()};
  return *core::json::write(Value(std::move(pair)));
}

// The facts of one action or one candidate's source.
struct Keys {
  std::string title;  // the action's trimmed text, or the source's original title
  // The title after collapse_whitespace, used for comparing; title keeps the wording that gets
  // stored.
  std::string folded;
  // Normalised by owner_key for matching; new_task stores the owner as the action gave it.
  std::optional<std::string> owner;
  std::optional<std::string> occurrence;
  std::optional<std::string> draft;
  std::string identity;
};

// The order matters: folded is computed before title is moved away, and identity needs both folded
// and owner.
template <class Members>
Keys keys_of(std::string title, const std::optional<std::string>& owner, const Members& members) {
  Keys keys;
  keys.folded = core::collapse_whitespace(title);
  keys.title = std::move(title);
  keys.owner = owner_key(owner);
  keys.occurrence = occurrence_key(members);
  keys.draft = draft_text(members);
  keys.identity = identity_key(keys.folded, keys.owner);
  return keys;
}

// The exact contract string decides two things: by_occurrence may then match through the action's
// draft, and a reworded match is refreshed instead of being left as it is.
bool is_task_requirement(const DraftAction& action) {
  const Value* contract = extra_member(action.other_members, "task_requirements_contract");
  return contract != nullptr && contract->is_string() && contract->as_string() == "notes-task-requirements-v1";
}

// Assignment keeps the last value of a repeated key, the same choice extra_member makes, so a
// task's stored extras yield the same keys as the action they came from.
core::tasks::Extra extra_of(const core::json::Object& members) {
  core::tasks::Extra extra;
  for (const auto& member : members) extra[member.name] = member.value;
  return extra;
}

// The tasks an earlier import of this document made, indexed the two ways
// an action finds its task.
class Candidates {
 public:
  // A note import considers tasks made from document outputs and those from its own recording;
  // without a recording id, tasks from every recording qualify. A task with neither source is not
  // indexed. Indexes refer to positions in the caller's vector, which must outlive this object and
  // must not be resized or reordered meanwhile.
  Candidates(std::vector<TaskRecord>& tasks, const std::optional<Uuid>& recording_id) : tasks_(tasks) {
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const TaskRecord& task = tasks[i];
      if (task.document_source) {
        const TaskOutputSource& source = *task.document_source;
        // Keys come from the source's original title and owner, not the task's current ones, so a
        // task the user has edited is still recognised.
        add(i, keys_of(source.original_title, source.original_owner, source.extra));
      } else if (task.source && (!recording_id || task.source->recording_id == *recording_id)) {
        const TaskSource& source = *task.source;
        add(i, keys_of(source.original_title, source.original_owner, source.extra));
      }
    }
  }

  // The first unmatched candidate sharing the action's occurrence that says
  // the same thing, or none.
  std::optional<std::size_t> by_occurrence(const Keys& action, bool task_requirement) const {
    if (!action.occurrence) return std::nullopt;
    const auto found = by_occurrence_.find(*action.occurrence);
    if (found == by_occurrence_.end()) return std::nullopt;
    for (const std::size_t i : found->second) {
      // A task answers at most one action per import.
      if (matched_.contains(i)) continue;
      const Keys& task = keys_.at(i);
      if (task.owner != action.owner) continue;
      // Any of three agreements will do: equal collapsed titles, the task's draft equal to the
      // action's title, or, for a task requirement, the action's draft equal to the task's title
      // or draft. So an action "Send the report to Ann" with draft "Send report" finds the task
      // whose original title is "Send report". Testing action.draft first keeps two absent drafts
      // from comparing as equal.
      const bool same = task.folded == action.folded || task.draft == action.title ||
                        (task_requirement && action.draft && (*action.draft == task.title || action.draft == task.draft));
      if (same) return i;
    }
    return std::nullopt;
  }

  // The first unmatched candidate of the same identity: same occurrence
  // first, then those without one, then any.
  std::optional<std::size_t> by_identity(const Keys& action) const {
    const auto found = by_identity_.find(action.identity);
    if (found == by_identity_.end()) return std::nullopt;
    // Every task listed here already shares title and owner; the occurrence just ranks them. For
    // an action with occurrence A, and task 2 with occurrence B and task 5 with none, task 5 is
    // chosen, and task 2 once 5 is matched.
    const auto& by_occurrence = found->second;
    const auto first_unmatched = [&](const std::optional<std::string>& key) -> std::optional<std::size_t> {
      const auto list = by_occurrence.find(key);
      if (list == by_occurrence.end()) return std::nullopt;
      for (const std::size_t i : list->second) {
        if (!matched_.contains(i)) return i;
      }
      return std::nullopt;
    };
    if (auto hit = first_unmatched(action.occurrence)) return hit;
    if (auto hit = first_unmatched(std::nullopt)) return hit;
    // The map orders occurrences by their text, so this last resort takes the lowest key first,
    // not the earliest task.
    for (const auto& [key, list] : by_occurrence) {
      for (const std::size_t i : list) {
        if (!matched_.contains(i)) return i;
      }
    }
    return std::nullopt;
  }

  void mark(std::size_t i) { matched_.insert(i); }
  // Used when an action's derived id is already stored. An id that belongs to no candidate, such
  // as a task created earlier in this same import, changes nothing.
  void mark(const Uuid& id) {
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
      if (tasks_[i].id == id && keys_.contains(i)) matched_.insert(i);
    }
  }
  const Keys& keys(std::size_t i) const { return keys_.at(i); }
  TaskRecord& task(std::size_t i) { return tasks_[i]; }

 private:
  // A task without an occurrence is missing from the first index but stands under an empty key in
  // the second, where by_identity looks for it. The keys are moved last because both indexes read
  // them.
  void add(std::size_t i, Keys keys) {
    if (keys.occurrence) by_occurrence_[*keys.occurrence].push_back(i);
    by_identity_[keys.identity][keys.occurrence].push_back(i);
    keys_.emplace(i, std::move(keys));
  }

  std::vector<TaskRecord>& tasks_;
  // Holds candidates only, with the keys they had at construction; refresh does not update them.
  std::map<std::size_t, Keys> keys_;
  std::map<std::string, std::vector<std::size_t>> by_occurrence_;
  std::map<std::string, std::map<std::optional<std::string>, std::vector<std::size_t>>> by_identity_;
  std::set<std::size_t> matched_;
};

// A task requirement answer names the task's new wording: the task follows
// it, unless the user retitled it, and its source takes the new text.
void refresh(TaskRecord& task, const DraftAction& action, const std::string& text, const PendingActions& pending) {
  // Needs a task with one of the two sources, which every candidate has. This is a reference into
  // that source, so the title must be compared before original_title is overwritten below.
  const std::string& original =
      task.document_source ? task.document_source->original_title : task.source->original_title;
  // With title and original both "Send report", the title follows the new text. A task retitled
  // "Mail Ann" keeps its title, yet its source still takes the new text, so later imports match
  // against the current wording.
  if (task.title == original) task.title = text;
  if (task.document_source) {
    TaskOutputSource& source = *task.document_source;
    source.original_title = text;
    source.generation_id = pending.generation_id;
    source.input_ids = action.evidence;
    source.extra = extra_of(action.other_members);
  } else {
    TaskSource& source = *task.source;
    source.original_title = text;
    source.generation_id = pending.generation_id;
    source.segment_ids = action.evidence;
    source.extra = extra_of(action.other_members);
  }
  // The time never moves backwards: a task updated at 5000 and a generation created at 4000 leave
  // 5000.
  task.updated_at_unix_ms = std::max(task.updated_at_unix_ms, pending.created_at_unix_ms);
}

// The id depends on document, collapsed title and owner, so importing the same action again leads
// to the same id. An occurrence selects the v2 form but its value is not part of the id. Changing
// a tag or the order of the parts would give known actions new ids.
EngineResult<Uuid> derived_task_id(const Uuid& document_id, const Keys& action) {
  const Value owner = action.owner ? Value(*action.owner) : Value();
  core::json::Array parts;
  if (action.occurrence) {
    parts = {Value("document-action-v2"), Value(format_uuid(document_id)),
             Value(core::json::Array{Value(action.folded), owner})};
  } else {
    parts = {Value("document-action-v1"), Value(format_uuid(document_id)), Value(action.folded), owner};
  }
  const auto id = core::domain::derive_content_id(Value(std::move(parts)));
  if (!id) return engine_failure(EngineError::Json, "task id not derivable");
  return *id;
}

EngineResult<TaskRecord> new_task(const Uuid& document_id, const DraftAction& action, const Keys& keys,
                                  const PendingActions& pending, std::int64_t position) {
  TaskRecord task;
  if (pending.recording_id) {
    // A recording source must name its transcript revision; failing here ends the import before
    // anything is saved.
    if (!pending.transcript_revision_id) {
      return engine_failure(EngineError::InvalidEvidence, "import names no transcript revision");
    }
    ZV_TRY_ASSIGN(task.id, new_record_id());
    task.source = TaskSource{*pending.recording_id,   pending.generation_id, *pending.transcript_revision_id,
                             action.evidence,         keys.title,            action.owner,
                             extra_of(action.other_members)};
  } else {
    ZV_TRY_ASSIGN(task.id, derived_task_id(document_id, keys));
    task.document_source = TaskOutputSource{pending.generation_id, action.evidence, keys.title, action.owner,
                                            extra_of(action.other_members)};
  }
  task.document_id = document_id;
  // Title and source start with the same wording; that equality is how refresh later tells whether
  // the user has retitled the task.
  task.title = keys.title;
  task.owner = action.owner;
  task.due_date = action.due_date;
  task.position = position;
  task.created_at_unix_ms = pending.created_at_unix_ms;
  task.updated_at_unix_ms = pending.created_at_unix_ms;
  return task;
}

// Retires a queue entry without importing it: save_tasks gets no tasks, just the marker that names
// the row to remove.
EngineResult<void> drop_entry(NotebookStore& store, ImportMarker marker) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  return save_tasks(store, {}, marker, gate);
}

}  // namespace

core::json::Decoded<PendingActions> read_pending_actions(std::string_view text) {
  ZV_TRY_ASSIGN(const Value value, core::json::parse_record_text(text));
  return kPendingActions.read(value);
}

std::string pending_actions_to_text(const PendingActions& pending) {
  return *core::json::write(kPendingActions.write(pending));
}

// Stores nothing itself. The two ids go into the sealed text as well as the associated data, and
// process_next checks both against the row.
EngineResult<QueuedImport> record_task_import(NotebookStore& store, const Uuid& recording_id,
                                              const note_record::Generation& generation) {
  const PendingActions pending{recording_id, generation.id, generation.transcript_revision_id,
                               generation.created_at_unix_ms, generation.draft.actions};
  ZV_TRY_ASSIGN(auto payload,
                seal_text(*store.vault, import_associated_data(format_uuid(generation.id), format_uuid(recording_id)),
                          pending_actions_to_text(pending)));
  return QueuedImport{generation.id, std::move(payload)};
}

EngineResult<void> queue_note_import(NotebookStore& store, const Uuid& recording_id, const QueuedImport& row) {
  // The values are bound by position, so their order must follow the table's columns: id,
  // recording_id, payload.
  ZV_TRY(sql::execute(store.db, sql::Sql("INSERT OR IGNORE INTO task_imports VALUES (?1,?2,?3)"),
                      {format_uuid(row.generation_id), format_uuid(recording_id), row.payload}));
  return {};
}

EngineResult<std::uint64_t> import_pending_actions(NotebookStore& store, const Uuid& document_id,
                                                   const PendingActions& pending) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(TaskList of_document, list_tasks(store, document_id));
  // An unreadable task could not be matched, and its action would be added a second time, so the
  // import stops instead.
  if (of_document.unreadable > 0) {
    return engine_failure(EngineError::AuthenticationFailed, "a task of the document does not open");
  }
  Candidates candidates(of_document.tasks, pending.recording_id);

  // Matching needs the document's tasks alone, but positions and ids are shared with the other
  // documents, so the highest position and the taken ids come from the full list.
  ZV_TRY_ASSIGN(const TaskList all, list_tasks(store, std::nullopt));
  std::int64_t position = 0;
  std::set<Uuid> stored_ids;
  for (const TaskRecord& task : all.tasks) {
    position = std::max(position, task.position);
    stored_ids.insert(task.id);
  }

  std::vector<TaskRecord> created;
  std::vector<std::size_t> refreshed;
  std::set<std::string> seen_identities;
  for (const DraftAction& action : pending.actions) {
    // Stopping between actions leaves no partial result, because saving happens once after the
    // loop.
    ZV_TRY(gate.check());
    const std::string_view trimmed = core::text::trim_white_space(action.task);
    if (trimmed.empty()) continue;
    const Keys keys = keys_of(std::string(trimmed), action.owner, action.other_members);
    // Within one generation the first action of an identity wins, even if a later one has another
    // occurrence. "Call  Bob" with two spaces repeats "Call Bob" when the owner is the same.
    if (!seen_identities.insert(keys.identity).second) continue;

    const bool task_requirement = is_task_requirement(action);
    // The occurrence is tried first because it can recognise a reworded action, which by_identity
    // would miss.
    if (const auto hit = candidates.by_occurrence(keys, task_requirement)) {
      candidates.mark(*hit);
      // Other matches stay out of the save, so their tasks are not rewritten.
      if (task_requirement && keys.title != candidates.keys(*hit).title) {
        refresh(candidates.task(*hit), action, keys.title, pending);
        refreshed.push_back(*hit);
      }
      continue;
    }
    if (const auto hit = candidates.by_identity(keys)) {
      candidates.mark(*hit);
      continue;
    }

    std::int64_t next = 0;
    // position advances only once a task is really created, so an action that turns out to be
    // stored already uses up no position.
    if (__builtin_add_overflow(position, core::tasks::kPositionStep, &next)) {
      return engine_failure(EngineError::ObjectTooLarge);
    }
    ZV_TRY_ASSIGN(TaskRecord task, new_task(document_id, action, keys, pending, next));
    // A document task's id comes from its text: a task that already holds
    // it (its source since reworded) is this action's task, and is never
    // replaced by a fresh one.
    if (!stored_ids.insert(task.id).second) {
      candidates.mark(task.id);
      continue;
    }
    position = next;
    created.push_back(std::move(task));
  }

  // Counted before the refreshed tasks join the list: 3 new and 2 refreshed tasks save 5 records
  // and answer 3.
  const std::uint64_t added = created.size();
  for (const std::size_t i : refreshed) created.push_back(candidates.task(i));
  const ImportMarker marker{
      pending.recording_id ? ImportMarker::Table::NoteImports : ImportMarker::Table::DocumentImports,
      pending.generation_id};
  // Runs even with no tasks to save, since the marker still has to remove the queue entry;
  // otherwise the next call would pick the same one again.
  ZV_TRY(save_tasks(store, created, marker, gate));
  return added;
}

EngineResult<void> mark_document_import(NotebookStore& store, const document_generation::DocumentGeneration& generation,
                                        bool explicit_request) {
  if (generation.draft.actions.empty()) return {};
  // A repeated mark keeps the row and its place in the queue. The flag can rise but not fall: 1
  // followed by 0 gives max(1,0) = 1.
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO document_task_imports(id,explicit) VALUES(?1,?2) "
                               "ON CONFLICT(id) DO UPDATE SET explicit=max(explicit,excluded.explicit)"),
                      {format_uuid(generation.id), std::int64_t{explicit_request ? 1 : 0}}));
  return {};
}

JsonResult process_next_document_import(NotebookStore& store) {
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<std::string, std::int64_t>(
                                    store.db,
                                    sql::Sql("SELECT id,explicit FROM document_task_imports ORDER BY rowid LIMIT 1"),
                                    {})));
  if (!row) return answer({{"processed", Value(false)}});
  const auto& [id_text, explicit_flag] = *row;
  const auto id = core::domain::parse_uuid(id_text);
  if (!id) return engine_failure(EngineError::InvalidIdentifier, "queued generation id is not a UUID");
  ZV_TRY_ASSIGN(const auto generation, document_generation::load_generation(store, *id));
  // An entry nobody asked for is imported only while its generation is still in force. An explicit
  // one skips this test, so a user can import an older output.
  if (explicit_flag == 0) {
    ZV_TRY_ASSIGN(const auto in_force, document_generation::current_generation(store, generation.document_id));
    if (!in_force || in_force->id != generation.id) {
      ZV_TRY(drop_entry(store, ImportMarker{ImportMarker::Table::DocumentImports, generation.id}));
      return answer({{"processed", Value(true)}, {"added", Value(std::uint64_t{0})}});
    }
  }
  // Leaving out the recording id is what makes this a document import: ids are derived from the
  // text, tasks get a document_source, and the marker names the document queue.
  const PendingActions pending{std::nullopt, generation.id, std::nullopt, generation.created_at_unix_ms,
                               generation.draft.actions};
  ZV_TRY_ASSIGN(const std::uint64_t added, import_pending_actions(store, generation.document_id, pending));
  return answer({{"processed", Value(true)}, {"added", Value(added)}});
}

JsonResult process_next(NotebookStore& store) {
  // Checked before either queue is read, so an open capture leaves both as they are.
  ZV_TRY_ASSIGN(const bool capturing, capture_journal::any_open(store));
  if (capturing) return answer({{"processed", Value(false)}, {"paused", Value(true)}});
  ZV_TRY_ASSIGN(const auto row,
                sql::optional(sql::query_row<std::string, std::string, sql::Bytes>(
                    store.db, sql::Sql("SELECT id,recording_id,payload FROM task_imports ORDER BY rowid LIMIT 1"), {})));
  if (!row) return process_next_document_import(store);
  const auto& [id_text, recording_text, payload] = *row;

  ZV_TRY_ASSIGN(const auto plain,
                vault::open_payload(*store.vault, import_associated_data(id_text, recording_text), payload));
  auto pending = read_pending_actions(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!pending) return engine_failure(EngineError::Json, pending.error().detail);
  // The ids inside the payload must repeat those of the row. The test for a missing recording_id
  // has to precede its use, and without it the record would be imported as a document import.
  if (format_uuid(pending->generation_id) != id_text || !pending->recording_id ||
      format_uuid(*pending->recording_id) != recording_text) {
    return engine_failure(EngineError::AuthenticationFailed, "queued actions disagree with their row");
  }

  ZV_TRY_ASSIGN(const note_record::NotebookNote note, recordings::load_note(store, recording_text));
  // Only the recording's newest generation is imported; an entry overtaken by a later one is
  // dropped and answered as processed with 0 added. The empty test guards back().
  if (note.generations.empty() || note.generations.back().id != pending->generation_id) {
    ZV_TRY(drop_entry(store, ImportMarker{ImportMarker::Table::NoteImports, pending->generation_id}));
    return answer({{"processed", Value(true)}, {"added", Value(std::uint64_t{0})}});
  }
  // The document is looked up now, not when the row was queued, so the tasks go to the one that
  // holds the recording at this moment.
  ZV_TRY_ASSIGN(const Uuid document_id, documents::document_for_recording(store, recording_text));
  ZV_TRY_ASSIGN(const std::uint64_t added, import_pending_actions(store, document_id, *pending));
  return answer({{"processed", Value(true)}, {"added", Value(added)}});
}

JsonResult import_output(NotebookStore& store, const Uuid& document_id, const std::optional<Uuid>& generation_id) {
  ZV_TRY_ASSIGN(const auto output, document_generation::load_document_output(store, document_id, generation_id));
  if (!output) return answer({{"queued", Value(false)}});
  // Marked explicit, so the entry is still imported if another output comes into force before its
  // turn.
  ZV_TRY(mark_document_import(store, *output, true));
  return answer({{"queued", Value(true)}});
}

JsonResult import_actions(NotebookStore& store, const Uuid& document_id) {
  ZV_TRY_ASSIGN(const bool capturing, capture_journal::any_open(store));
  if (capturing) return answer({{"queued", Value(false)}, {"paused", Value(true)}});
  // Loaded only for its error: if the document cannot be loaded, the call ends before anything is
  // queued.
  ZV_TRY(documents::load_document(store, document_id));
  ZV_TRY_ASSIGN(const auto in_force, document_generation::current_generation(store, document_id));
  // An output in force takes the place of the recordings' notes, which are then not queued.
  if (in_force) {
    ZV_TRY(mark_document_import(store, *in_force, true));
    return answer({{"queued", Value(true)}});
  }
  ZV_TRY_ASSIGN(const auto recordings,
                sql::query_texts(store.db, sql::Sql("SELECT recording_id FROM document_recordings WHERE document_id=?1"),
                                 {format_uuid(document_id)}));
  for (const std::string& recording : recordings) {
    ZV_TRY_ASSIGN(const note_record::NotebookNote note, recordings::get_note(store, recording));
    if (note.generations.empty()) continue;
    ZV_TRY_ASSIGN(const QueuedImport queued,
                  record_task_import(store, note.capture.recording_id, note.generations.back()));
    // Asking again while a row waits is harmless, because the insert ignores a generation already
    // queued.
    ZV_TRY(queue_note_import(store, note.capture.recording_id, queued));
  }
  return answer({{"queued", Value(true)}});
}

}  // namespace zelvan::tasks
