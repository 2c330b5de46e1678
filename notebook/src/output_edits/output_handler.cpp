/*
 * Runs a decoded output command against the store: it reports the output state of a document, pins
 * or unpins an output, compares two outputs, or writes an edit as a new user generation.
 * run_command begins one capture gate for the command, and the paths that write check it as the
 * last step of their transaction. Get, select and edit all answer with output_state, read after
 * any write. Edit and compare share same_field, so both judge a field by the same reduced form.
 */
#include "output_edits/output_handler.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "automations/ready_events.h"
#include "capture_gate/capture_gate.h"
#include "document_generation/document_generation.h"
#include "document_generation/output_choice.h"
#include "documents/documents.h"
#include "generation/note_delta/evidence.h"
#include "json/write.h"
#include "mind_maps/map_sources.h"
#include "sql/transaction.h"

namespace zelvan::output_edits {
namespace {

using core::domain::format_uuid;
using core::json::Array;
using core::json::Value;
using document_generation::DocumentGeneration;

// The editable fields of generated notes, in the order they are compared.
constexpr std::array<std::string_view, 7> kOutputFields = {"title",     "summary", "decisions",   "actions",
                                                           "questions", "outline", "unstructured"};

Value uuid_or_null(const std::optional<Uuid>& id) { return id ? Value(format_uuid(*id)) : Value(); }

JsonResult output_state(NotebookStore& store, const Uuid& document_id) {
  // Called only for its failure: an unknown document ends here with an error instead of an empty
  // state.
  ZV_TRY(documents::load_document(store, document_id));
  ZV_TRY_ASSIGN(const auto choice, load_output_choice(store, document_id));
  ZV_TRY_ASSIGN(const auto current, document_generation::current_generation(store, document_id));
  // A missing choice and a stored choice without a revision, as a select of none leaves it, both
  // count as automatic.
  const std::optional<Uuid> selected = choice ? choice->revision_id : std::nullopt;
  Value output;
  if (current) {
    output = document_generation::generation_to_value(*current);
    // The sources are resolved on each read and set on the answer, not on the generation.
    ZV_TRY_ASSIGN(Value sources, mindmap::resolve_output_sources(store, *current));
    output.set("resolved_sources", std::move(sources));
  }
  Value state = Value::object();
  state.set("automatic", Value(!selected.has_value()));
  state.set("output", std::move(output));
  // Set in either case, as null without a pin, so a reader finds the key every time.
  state.set("selected_revision_id", uuid_or_null(selected));
  return state;
}

// Turns an absent output into NotFound, so a caller past ZV_TRY holds a real generation.
EngineResult<DocumentGeneration> named_output(NotebookStore& store, const Uuid& document_id, const Uuid& id) {
  ZV_TRY_ASSIGN(auto output, document_generation::load_document_output(store, document_id, id));
  if (!output) return engine_failure(EngineError::NotFound, "recording or revision not found");
  return std::move(*output);
}

// A field value as compared: the title as it is, actions by task, owner and
// due date, outline topics by text and their children's texts, other lists
// by their items' texts. Two values are the same when these forms are.
Value comparable(std::string_view field, const Value& value) {
  if (field == "title") return value;
  // A missing member reads as null: two actions without an owner are equal, one with and one
  // without are not.
  const auto text_of = [](const Value& item, std::string_view key) {
    const Value* text = item.find(key);
    return text ? *text : Value();
  };
  Array items;
  // A value that is not a list compares as an empty list.
  if (value.is_array()) {
    for (const Value& item : value.as_array()) {
      if (field == "actions") {
        // {"task":"Do","owner":"Ann","evidence":["x"]} becomes ["Do","Ann",null], so evidence
        // plays no part.
        items.push_back(Value(Array{text_of(item, "task"), text_of(item, "owner"), text_of(item, "due_date")}));
      } else if (field == "outline") {
        Array children;
        // Absent children compare as an empty list: {"text":"topic"} equals
        // {"text":"topic","children":[]}.
        if (const Value* list = item.find("children"); list != nullptr && list->is_array()) {
          for (const Value& child : list->as_array()) children.push_back(text_of(child, "text"));
        }
        items.push_back(Value(Array{text_of(item, "text"), Value(std::move(children))}));
      } else {
        items.push_back(text_of(item, "text"));
      }
    }
  }
  // Items keep their order, so the same texts in another order are a difference.
  return Value(std::move(items));
}

bool same_field(std::string_view field, const Value& left, const Value& right) {
  return comparable(field, left) == comparable(field, right);
}

bool is_output_field(std::string_view field) {
  return std::find(kOutputFields.begin(), kOutputFields.end(), field) != kOutputFields.end();
}

Value field_of(const Value& notes, std::string_view field) {
  const Value* value = notes.find(field);
  if (value != nullptr) return *value;
  // An absent field reads as its empty value, so notes without questions equal notes with an empty
  // list of them.
  return field == "title" ? Value(std::string()) : Value::array();
}

// A field value as the notes would hold it: text items become items with
// that text (an action's task), then the value goes through the notes
// record, which drops unknown item members and fills in missing ones.
EngineResult<Value> normal_form(std::string_view field, Value value) {
  // The name comes from the caller's patch and is set on the notes record below, so other members,
  // such as "outline_origin", must be stopped here.
  if (!is_output_field(field)) return engine_failure(EngineError::InvalidConfig, "not an output field");
  if (field != "title") {
    if (!value.is_array()) return engine_failure(EngineError::InvalidConfig, "output field must be a list");
    const auto as_item = [](Value& item, const char* key) {
      // The new object takes over the string completely before it is assigned back to the item it
      // came from.
      if (item.is_string()) item = Value(core::json::Object{core::json::Member{key, std::move(item)}});
    };
    for (Value& item : value.as_array()) {
      // For actions ["Call Ann"] becomes [{"task":"Call Ann"}]; in the other lists the key is
      // "text".
      as_item(item, field == "actions" ? "task" : "text");
      if (field != "outline" || !item.is_object()) continue;
      if (Value* children = item.find("children"); children != nullptr && children->is_array()) {
        for (Value& child : children->as_array()) as_item(child, "text");
      }
    }
  }
  // The value is set on otherwise empty notes, so a failed read is due to this field: a title of 5
  // ends in the Json error.
  Value notes = note_record::draft_notes_to_value(note_record::DraftNotes{});
  notes.set(field, std::move(value));
  auto read = note_record::read_draft_notes(notes);
  if (!read) return engine_failure(EngineError::Json, "invalid JSON contract");
  // Goes through field_of so that a field the written notes leave out still comes back as its
  // empty value.
  return field_of(note_record::draft_notes_to_value(*read), field);
}

// Pins the choice and lets automations see the output now in force.
EngineResult<void> select_output(NotebookStore& store, const OutputChoice& choice, const CaptureGate& gate) {
  return sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    // Saved before the event is queued, because the event concerns the output that this choice
    // puts in force.
    ZV_TRY(save_output_choice(store, choice.document_id, choice.revision_id));
    ZV_TRY(automations::queue_output_in_force(store, choice.document_id));
    return gate.check();
  });
}

// Applies the patch to a copy of the notes and stores a new generation if at least one field
// changed. The whole patch is checked before the first write, so one refused field leaves the
// store as it was, even when earlier fields passed.
JsonResult edit_output(NotebookStore& store, const output_action::Edit& edit, const CaptureGate& gate) {
  ZV_TRY_ASSIGN(const auto current, document_generation::load_document_output(store, edit.document_id, std::nullopt));
  if (!current) return engine_failure(EngineError::NotFound, "recording or revision not found");
  Value notes = note_record::draft_notes_to_value(current->draft);
  const Value* origin = notes.find("outline_origin");
  // Settled as a bool now, because origin points into notes and the loop changes the members of
  // notes.
  const bool derived_outline = origin != nullptr && *origin == Value("derived_categories_v1");
  Array edited;
  for (const auto& [field, change] : edit.patch) {  // ascending names
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const Value before, normal_form(field, change.before));
    // Both sides are normalized before any comparison, so a malformed "before" fails even when the
    // value is already in place.
    ZV_TRY_ASSIGN(Value wanted, normal_form(field, change.value));
    const Value now = field_of(notes, field);
    // This test comes before the conflict test, so a value already in place is skipped whatever
    // its "before" says, and sending the same edit twice is no conflict. A value that differs only
    // in evidence counts as in place too.
    if (same_field(field, wanted, now)) continue;
    if (!same_field(field, before, now)) {
      return engine_failure(EngineError::Conflict, "operation conflicts with current state");
    }
    if (field == "outline" && derived_outline) {
      std::erase_if(notes.as_object(), [](const core::json::Member& m) { return m.name == "outline_origin"; });
    }
    // The normalized value is stored, with members such as evidence that the comparison leaves
    // out.
    notes.set(field, std::move(wanted));
    edited.push_back(Value(field));
  }
  // With nothing changed, no revision is written and no pin is set: a document on automatic stays
  // on it.
  if (edited.empty()) return output_state(store, edit.document_id);

  auto draft = note_record::read_draft_notes(notes);
  if (!draft) return engine_failure(EngineError::Json, "invalid JSON contract");
  // An outline still derived from the categories follows their edit; one the
  // user edited lost its marker above and stays as written.
  note_delta::rebuild_derived_outline(*draft);
  // Starting from a copy carries over what is not replaced below, such as the sources that the
  // items cite.
  DocumentGeneration revision = *current;
  ZV_TRY_ASSIGN(revision.id, documents::new_uuid());
  revision.draft = std::move(*draft);
  revision.created_at_unix_ms = edit.now_ms;
  revision.extra["origin"] = Value("user");
  // Written over what the copy brought along: an edit of a user revision names that revision as
  // its parent, and edited_fields lists this edit's fields alone.
  revision.extra["parent_revision_id"] = Value(format_uuid(current->id));
  revision.extra["edited_fields"] = Value(std::move(edited));
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    // The pin and the generation it names share one transaction, so a failed write cannot leave a
    // pin to a generation that was never stored.
    ZV_TRY(save_output_choice(store, edit.document_id, revision.id));
    ZV_TRY(document_generation::write_generation(store, revision, gate));
    ZV_TRY(automations::queue_document_output_event(store, revision.id));
    return gate.check();
  }));
  return output_state(store, edit.document_id);
}

}  // namespace

JsonResult run_command(NotebookStore& store, const OutputCommand& command) {
  // Begun before anything is read, so that the later checks cover the reading as well as the
  // writing.
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  return std::visit(
      [&](const auto& action) -> JsonResult {
        using Action = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<Action, output_action::Get>) {
          return output_state(store, action.document_id);
        } else if constexpr (std::is_same_v<Action, output_action::Select>) {
          // Needed above all when no revision is named: unpinning has no other lookup before it
          // writes.
          ZV_TRY(documents::load_document(store, action.document_id));
          // The named output must be found for this document. A NotFound returns before the choice
          // is touched, so an earlier pin stays.
          if (action.revision_id) ZV_TRY(named_output(store, action.document_id, *action.revision_id));
          ZV_TRY(select_output(store, OutputChoice{action.document_id, action.revision_id, {}}, gate));
          return output_state(store, action.document_id);
        } else if constexpr (std::is_same_v<Action, output_action::Compare>) {
          ZV_TRY_ASSIGN(const DocumentGeneration left, named_output(store, action.document_id, action.left_id));
          ZV_TRY_ASSIGN(const DocumentGeneration right, named_output(store, action.document_id, action.right_id));
          const Value left_notes = note_record::draft_notes_to_value(left.draft);
          const Value right_notes = note_record::draft_notes_to_value(right.draft);
          Array changed;
          // Differing names come out in the order of kOutputFields, for example
          // ["title","actions"].
          for (const std::string_view field : kOutputFields) {
            if (!same_field(field, field_of(left_notes, field), field_of(right_notes, field))) {
              changed.push_back(Value(std::string(field)));
            }
          }
          ZV_TRY(gate.check());
          Value result = Value::object();
          result.set("changed_fields", Value(std::move(changed)));
          result.set("left", document_generation::generation_to_value(left));
          result.set("right", document_generation::generation_to_value(right));
          return result;
        } else {
          // Edit is the alternative left over. A new action type without a branch of its own would
          // land here and not compile, as edit_output takes an Edit.
          return edit_output(store, action, gate);
        }
      },
      command.action);
}

}  // namespace zelvan::output_edits
