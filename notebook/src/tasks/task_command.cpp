/*
 * Turns the JSON commands of the task and column families into typed values. Constant records
 * state, for each action, which members it takes, of what kind, and whether they may be left out.
 * A decode function first splits off the action, then lets the record at that action's place read
 * the rest into the matching variant alternative. The std::any functions wrap the same result for
 * callers that handle both families alike. Only the form of a command is settled here; whether an
 * id exists or a view is stale shows when it runs.
 */
#include "tasks/task_command.h"

#include "json/record.h"
#include "json/tagged.h"

namespace zelvan {
namespace {

using core::json::Decoded;
using core::json::Form;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;
using core::tasks::TaskLocation;
using core::tasks::TaskStatus;
using namespace tasks;  // the records of both families
namespace field = core::json::field;
namespace kind = core::json::kind;
namespace action = task_action;
namespace column = task_columns::column_action;

// Members that the action does not name are passed over; the array form
// carries every member.
constexpr Form kLenient{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore};
// For records where a misspelt member must not slip by: an unknown one refuses the value instead
// of being dropped.
constexpr Form kStrict{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Refuse};
// As strict as above, but without the array form; the patch uses it, so its fields are always
// given by name.
constexpr Form kObjectOnly{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Refuse};

// A status in a command: its word, or a one-member object named by it.
constexpr auto kStatus = kind::enumeration<TaskStatus>(core::tasks::kTaskStatusNames);

// Makes a member kind out of a plain read function, so that one record can be nested as a member
// of another.
template <class T>
constexpr kind::Reader<T> read_with(Decoded<T> (*read_fn)(const Value&)) {
  return kind::reader<T>(read_fn);
}

using StatusChange = FieldChange<TaskStatus>;
using TextChange = FieldChange<std::string>;
using OptionalTextChange = FieldChange<std::optional<std::string>>;

// A change is an object, or the array of its two values: before, then value.
constexpr auto kStatusChange = core::json::record_exact<StatusChange>(
    kStrict, field::required("before", &StatusChange::before, kStatus),
    field::required("value", &StatusChange::value, kStatus));
// Both sides must be present and be text: ["Old","New"] reads, while ["Old"] and [null,"New"] are
// refused.
constexpr auto kTextChange = core::json::record_exact<TextChange>(
    kStrict, field::required("before", &TextChange::before, kind::text),
    field::required("value", &TextChange::value, kind::text));
// Either side left out of the object, or null, reads as none.
constexpr auto kOptionalTextChange = core::json::record_exact<OptionalTextChange>(
    kStrict, field::optional("before", &OptionalTextChange::before, kind::text),
    field::optional("value", &OptionalTextChange::value, kind::text));

// Plain functions around the records, because read_with takes a function pointer and a record's
// read is a member function.
Decoded<StatusChange> read_status_change(const Value& v) { return kStatusChange.read(v); }
Decoded<TextChange> read_text_change(const Value& v) { return kTextChange.read(v); }
Decoded<OptionalTextChange> read_optional_text_change(const Value& v) { return kOptionalTextChange.read(v); }

// A field left out or null means no change. An object with no sides, as in {"owner":{}}, is still
// a change, from none to none.
constexpr auto kPatch = core::json::record<TaskPatch>(
    kObjectOnly, field::optional("status", &TaskPatch::status, read_with(read_status_change)),
    field::optional("title", &TaskPatch::title, read_with(read_text_change)),
    field::optional("owner", &TaskPatch::owner, read_with(read_optional_text_change)),
    field::optional("due_date", &TaskPatch::due_date, read_with(read_optional_text_change)));

Decoded<TaskPatch> read_patch(const Value& v) { return kPatch.read(v); }

// Every member may be left out; any other member refuses the query.
constexpr auto kQuery = core::json::record_exact<TaskQuery>(
    kStrict, field::optional("document_id", &TaskQuery::document_id, kind::uuid),
    field::optional("notebook_id", &TaskQuery::notebook_id, kind::uuid),
    field::defaulted("text", &TaskQuery::text, kind::text), field::optional("status", &TaskQuery::status, kStatus),
    field::defaulted("archived", &TaskQuery::archived, kind::boolean),
    field::optional("owner", &TaskQuery::owner, kind::text),
    field::defaulted("unassigned", &TaskQuery::unassigned, kind::boolean),
    field::defaulted("due", &TaskQuery::due, kind::enumeration_text<DueFilter>(kDueFilterNames)),
    field::optional("today", &TaskQuery::today, kind::text), field::optional("after", &TaskQuery::after, kind::any),
    field::defaulted("limit", &TaskQuery::limit, kind::u64));

// The document id is optional here, so a list may be asked for without naming a document.
constexpr auto kList =
    core::json::record_exact<action::List>(kLenient, field::optional("document_id", &action::List::document_id, kind::uuid));
constexpr auto kSources =
    core::json::record_exact<action::Sources>(kLenient, field::required("id", &action::Sources::id, kind::uuid));
// The order of the members is part of the format, since the array form goes by place:
// ["create",null,null,"t",null,null,1] has the title third after the action and now_ms last.
// Moving a line here would change what such arrays mean.
constexpr auto kCreate = core::json::record_exact<action::Create>(
    kLenient, field::optional("document_id", &action::Create::document_id, kind::uuid),
    field::optional("column_id", &action::Create::column_id, kind::uuid),
    field::required("title", &action::Create::title, kind::text),
    field::optional("owner", &action::Create::owner, kind::text),
    field::optional("due_date", &action::Create::due_date, kind::text),
    field::required("now_ms", &action::Create::now_ms, kind::i64));
// The patch must be given but may be empty: {} reads as an edit that changes nothing, while null
// is refused.
constexpr auto kEdit = core::json::record_exact<action::Edit>(
    kLenient, field::required("id", &action::Edit::id, kind::uuid),
    field::required("patch", &action::Edit::patch, read_with(read_patch)),
    field::required("now_ms", &action::Edit::now_ms, kind::i64));
// A before_id of null reads the same as one left out; an empty text is refused, as it is no id.
constexpr auto kMove = core::json::record_exact<action::Move>(
    kLenient, field::required("id", &action::Move::id, kind::uuid),
    field::required("status", &action::Move::status, kStatus),
    field::optional("before_id", &action::Move::before_id, kind::uuid),
    field::required("now_ms", &action::Move::now_ms, kind::i64));
// The expected location is read by the function of the task records and is required, so null does
// not pass. Inside it unknown members are refused, although this command itself passes them over.
constexpr auto kMoveToColumn = core::json::record_exact<action::MoveToColumn>(
    kLenient, field::required("id", &action::MoveToColumn::id, kind::uuid),
    field::required("column_id", &action::MoveToColumn::column_id, kind::uuid),
    field::required("expected", &action::MoveToColumn::expected, read_with(core::tasks::read_location)),
    field::optional("before_id", &action::MoveToColumn::before_id, kind::uuid),
    field::required("now_ms", &action::MoveToColumn::now_ms, kind::i64));
// The flag must be a JSON boolean; the number 1 is refused.
constexpr auto kArchive = core::json::record_exact<action::Archive>(
    kLenient, field::required("id", &action::Archive::id, kind::uuid),
    field::required("archived", &action::Archive::archived, kind::boolean),
    field::required("now_ms", &action::Archive::now_ms, kind::i64));
// Takes no members. The object form passes over whatever else it holds, but the array may hold
// nothing beside the action.
constexpr auto kProcessNext = core::json::record_exact<action::ProcessNext>(kLenient);
// The document is required, while the generation may be left out or null.
constexpr auto kImportOutput = core::json::record_exact<action::ImportOutput>(
    kLenient, field::required("document_id", &action::ImportOutput::document_id, kind::uuid),
    field::optional("generation_id", &action::ImportOutput::generation_id, kind::uuid));
constexpr auto kImportActions = core::json::record_exact<action::ImportActions>(
    kLenient, field::required("document_id", &action::ImportActions::document_id, kind::uuid));

// The column commands refuse members that their action does not name.
constexpr auto kColumnList = core::json::record_exact<column::List>({.unknown = Unknown::Ignore});
// There is no position member, and an unknown one refuses the command, so the sender can place a
// column only through before_id.
constexpr auto kColumnCreate = core::json::record_exact<column::Create>(
    kStrict, field::required("title", &column::Create::title, kind::text),
    field::required("status", &column::Create::status, kStatus),
    field::optional("before_id", &column::Create::before_id, kind::uuid),
    field::required("now_ms", &column::Create::now_ms, kind::i64));
// The title last seen comes before the wanted one, as in [2,id,"a","b",1]. Whether the first still
// holds is not checked here.
constexpr auto kColumnRename = core::json::record_exact<column::Rename>(
    kStrict, field::required("id", &column::Rename::id, kind::uuid),
    field::required("before", &column::Rename::before, kind::text),
    field::required("value", &column::Rename::value, kind::text),
    field::required("now_ms", &column::Rename::now_ms, kind::i64));
// The position where the sender last saw the column. It is signed because columns placed before
// the first can go below zero, and it must be a whole number: 1.0 is refused.
constexpr auto kColumnMove = core::json::record_exact<column::Move>(
    kStrict, field::required("id", &column::Move::id, kind::uuid),
    field::required("expected_position", &column::Move::expected_position, kind::i64),
    field::optional("before_id", &column::Move::before_id, kind::uuid),
    field::required("now_ms", &column::Move::now_ms, kind::i64));
// Both flags are booleans, so the array form cannot notice if they are swapped; the order, old
// state and then new, must stay.
constexpr auto kColumnArchive = core::json::record_exact<column::Archive>(
    kStrict, field::required("id", &column::Archive::id, kind::uuid),
    field::required("before", &column::Archive::before, kind::boolean),
    field::required("archived", &column::Archive::archived, kind::boolean),
    field::required("now_ms", &column::Archive::now_ms, kind::i64));

}  // namespace

// Reads a task command by name or by number, counted from 0: "create" and 3 choose the same
// action. With eleven actions, 11 is out of range and refused. A failed split returns its error at
// once.
Decoded<TaskCommand> tasks::decode_task_command(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kTaskActionNames, /*by_index=*/true));
  // The records must stand in the order of kTaskActionNames and of the variant's alternatives, as
  // the action's number picks among them: 6 means kMoveToColumn. A new action needs its place in
  // all three.
  return core::json::read_chosen<TaskCommand>(
      tagged, kList, kQuery, kSources, kCreate, kEdit, kMove, kMoveToColumn, kArchive, kProcessNext, kImportOutput,
      kImportActions);
}

// The std::any holds exactly a TaskCommand, so it must be cast back to that type. A refusal is
// passed on unchanged.
Decoded<std::any> tasks::read_task_command(const Value& command) {
  // Not const, so that the value can be moved into the std::any below.
  ZV_TRY_ASSIGN(TaskCommand typed, tasks::decode_task_command(command));
  return std::any(std::move(typed));
}

// Works like the task decoder with the column names. Numbers mean other actions here: 2 is
// "rename", not "sources".
Decoded<task_columns::TaskColumnCommand> task_columns::decode_column_command(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", task_columns::kColumnActionNames, /*by_index=*/true));
  // Same order as kColumnActionNames and the variant, for the same reason as above.
  return core::json::read_chosen<task_columns::TaskColumnCommand>(
      tagged, kColumnList, kColumnCreate, kColumnRename, kColumnMove, kColumnArchive);
}

// Here the std::any holds a TaskColumnCommand; a cast to the other family's type would fail.
Decoded<std::any> task_columns::read_column_command(const Value& command) {
  ZV_TRY_ASSIGN(task_columns::TaskColumnCommand typed, task_columns::decode_column_command(command));
  return std::any(std::move(typed));
}

}  // namespace zelvan
