/*
 * Turns JSON values into typed assistant commands, tool arguments, grants and receipts, and writes
 * the stored records and tool calls back out. Constant record descriptions pair JSON keys with
 * struct members, and the functions at the end hand values to them. A command is first split by
 * its action and read by the matching description; its tool arguments stay raw until
 * tool_from_call reads them as one alternative of AssistantTool. The descriptions lean on the
 * order of the name tables and variants in the header, so these must change together. Failures
 * come back as Decoded results, and no state is kept between calls.
 */
#include "assistant/assistant_records.h"

#include <utility>

#include "json/record.h"
#include "json/tagged.h"
#include "tasks/task_record.h"

namespace zelvan::assistant {
namespace {

using core::json::Decoded;
using core::json::Form;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;
using core::tasks::TaskStatus;
namespace field = core::json::field;
namespace kind = core::json::kind;
namespace action = assistant_action;

// For the commands: members by key or by position, and a misspelt key fails the read instead of
// being dropped.
constexpr Form kStrict{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Refuse};
// For permissions and task changes, which have no positional form even when the record around them
// is given as an array.
constexpr Form kObjectOnly{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Refuse};
// For records read back from storage, where an undeclared key does not make the record unreadable.
constexpr Form kStored{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore};

// ---- Scope and permissions --------------------------------------------------

constexpr auto kPermissions = core::json::record<AssistantPermissions>(
    kObjectOnly, field::defaulted("read", &AssistantPermissions::read, kind::boolean),
    field::defaulted("transcript", &AssistantPermissions::transcript, kind::boolean),
    field::defaulted("personal", &AssistantPermissions::personal, kind::boolean),
    field::defaulted("write", &AssistantPermissions::write, kind::boolean),
    field::defaulted("create_notes", &AssistantPermissions::create_notes, kind::boolean));
// Commands and stored grants share this reader, so in both an omitted flag keeps its member
// default, false, and an undeclared flag is refused: {"read": true} grants read alone.
Decoded<AssistantPermissions> read_permissions(const Value& value) { return kPermissions.read(value); }
Value permissions_to_value(const AssistantPermissions& permissions) { return kPermissions.write(permissions); }

// Commands may name the scope's kind by its number; stored grants only by its word.
Decoded<AssistantScope> read_command_scope(const Value& value) { return core::read_document_scope(value, true); }
Decoded<AssistantScope> read_stored_scope(const Value& value) { return core::read_document_scope(value, false); }
// Has a reader only, since commands are decoded here but not written. The stored kind below pairs
// its reader with a writer because grants go both ways.
constexpr auto kCommandScope = kind::reader<AssistantScope>(read_command_scope);
constexpr auto kStoredScope = kind::custom<AssistantScope>(read_stored_scope, core::document_scope_value);
constexpr auto kPermissionsKind = kind::custom<AssistantPermissions>(read_permissions, permissions_to_value);

// ---- Stored records -----------------------------------------------------------

constexpr auto kGrant = core::json::record<AssistantGrant>(
    kStored, field::required("id", &AssistantGrant::id, kind::uuid),
    field::required("name", &AssistantGrant::name, kind::text),
    field::required("scope", &AssistantGrant::scope, kStoredScope),
    field::required("permissions", &AssistantGrant::permissions, kPermissionsKind),
    field::required("enabled", &AssistantGrant::enabled, kind::boolean));
// Wraps kGrant in plain functions so that kStoredGrant can nest the grant as the value of one of
// its keys.
Decoded<AssistantGrant> read_grant(const Value& value) { return kGrant.read(value); }
Value write_grant(const AssistantGrant& grant) { return kGrant.write(grant); }

constexpr auto kStoredGrant = core::json::record<StoredGrant>(
    kStored, field::required("grant", &StoredGrant::grant, kind::custom<AssistantGrant>(read_grant, write_grant)),
    field::required("token_hash", &StoredGrant::token_hash, kind::text));

// "result" must be there but may be null, as null is a legitimate JSON answer. The other keys need
// a value of their kind.
constexpr auto kReceipt = core::json::record<Receipt>(
    kStored, field::required("client_id", &Receipt::client_id, kind::uuid),
    field::required("request_id", &Receipt::request_id, kind::uuid),
    field::required("digest", &Receipt::digest, kind::text),
    field::required("document_id", &Receipt::document_id, kind::uuid),
    field::present("result", &Receipt::result, kind::any));

// ---- Commands -----------------------------------------------------------------

constexpr auto kGrantCommand = core::json::record_exact<action::Grant>(
    kStrict, field::required("name", &action::Grant::name, kind::text),
    field::required("scope", &action::Grant::scope, kCommandScope),
    field::required("permissions", &action::Grant::permissions, kind::reader(read_permissions)),
    field::defaulted("enabled", &action::Grant::enabled, kind::boolean));
// Unlike a new grant, where a missing "enabled" means false, an update must state it, so leaving
// it out cannot silently disable the client. There is no "name" member, so an update that carries
// one is refused.
constexpr auto kUpdate = core::json::record_exact<action::Update>(
    kStrict, field::required("id", &action::Update::id, kind::uuid),
    field::required("scope", &action::Update::scope, kCommandScope),
    field::required("permissions", &action::Update::permissions, kind::reader(read_permissions)),
    field::required("enabled", &action::Update::enabled, kind::boolean));
constexpr auto kRevoke =
    core::json::record_exact<action::Revoke>(kStrict, field::required("id", &action::Revoke::id, kind::uuid));
constexpr auto kList = core::json::record_exact<action::List>({.unknown = Unknown::Ignore});
// Tokens go into a SecureString through secure_text, here and in the two actions below, not into
// an ordinary string.
constexpr auto kTools = core::json::record_exact<action::Tools>(
    kStrict, field::required("token", &action::Tools::token, kind::secure_text));
// "tool" is plain text and "arguments" any value at this stage, so an unknown tool or badly formed
// arguments still decode as a command; tool_from_call is what refuses them.
constexpr auto kAuthorize = core::json::record_exact<action::Authorize>(
    kStrict, field::required("token", &action::Authorize::token, kind::secure_text),
    field::required("tool", &action::Authorize::tool, kind::text),
    field::present("arguments", &action::Authorize::arguments, kind::any));
constexpr auto kCall = core::json::record_exact<action::Call>(
    kStrict, field::required("token", &action::Call::token, kind::secure_text),
    field::required("request_id", &action::Call::request_id, kind::uuid),
    field::required("tool", &action::Call::tool, kind::text),
    field::present("arguments", &action::Call::arguments, kind::any),
    field::required("now_ms", &action::Call::now_ms, kind::u64));

// ---- Tool arguments -----------------------------------------------------------
//
// Objects refuse undeclared and repeated keys; the array form carries every
// field up to the defaulted ones at its end (null for an optional value not
// given). Optional fields read null as absent; defaulted ones refuse null.

constexpr Form args_form(std::size_t required_positions) {
  // The minimum concerns the array form only. With 2 for a search, ["x", null] reads with limit 20
  // and offset 0, while ["x"] is too short; as an object, {"query": "x"} is enough.
  return Form{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Refuse, .min_elements = required_positions};
}

constexpr auto kSearchArgs = core::json::record<SearchArgs>(
    args_form(2), field::required("query", &SearchArgs::query, kind::text),
    field::optional("document_id", &SearchArgs::document_id, kind::uuid),
    field::defaulted("limit", &SearchArgs::limit, kind::u64),
    field::defaulted("offset", &SearchArgs::offset, kind::u64));
constexpr auto kReadArgs = core::json::record<ReadArgs>(
    args_form(1), field::required("document_id", &ReadArgs::document_id, kind::uuid),
    field::defaulted("limit", &ReadArgs::limit, kind::u64), field::defaulted("offset", &ReadArgs::offset, kind::u64));
constexpr auto kTranscriptArgs = core::json::record<TranscriptArgs>(
    args_form(2), field::required("document_id", &TranscriptArgs::document_id, kind::uuid),
    field::optional("recording_id", &TranscriptArgs::recording_id, kind::uuid),
    field::defaulted("limit", &TranscriptArgs::limit, kind::u64),
    field::defaulted("offset", &TranscriptArgs::offset, kind::u64));
// No key is required, so {} lists with the default limit, yet the array form still needs both
// leading places: [null, null].
constexpr auto kListTasksArgs = core::json::record<ListTasksArgs>(
    args_form(2), field::optional("document_id", &ListTasksArgs::document_id, kind::uuid),
    field::optional("after", &ListTasksArgs::after, kind::i64),
    field::defaulted("limit", &ListTasksArgs::limit, kind::u64));
constexpr auto kCreateNoteArgs = core::json::record<CreateNoteArgs>(
    args_form(2), field::required("title", &CreateNoteArgs::title, kind::text),
    field::required("text", &CreateNoteArgs::text, kind::text));
// All four places count in the array form, so a task without owner or due date is [id, title,
// null, null]. The due date is taken as text and not checked as a date here.
constexpr auto kCreateTaskArgs = core::json::record<CreateTaskArgs>(
    args_form(4), field::required("document_id", &CreateTaskArgs::document_id, kind::uuid),
    field::required("title", &CreateTaskArgs::title, kind::text),
    field::optional("owner", &CreateTaskArgs::owner, kind::text),
    field::optional("due_date", &CreateTaskArgs::due_date, kind::text));

// The patch of update_task: each change names both the value its caller saw
// and the one it wants; an owner or due date may be null on either side.
using StatusChange = tasks::FieldChange<TaskStatus>;
using TextChange = tasks::FieldChange<std::string>;
using OptionalTextChange = tasks::FieldChange<std::optional<std::string>>;

constexpr auto kStatusWord = kind::enumeration_text<TaskStatus>(core::tasks::kTaskStatusNames);
// A kind that keeps null as a value. Read with field::optional, null would mean that the key was
// absent, and a change could not say that an owner is to be cleared.
struct NullableText {
  using type = std::optional<std::string>;
  Decoded<type> read(const Value& v) const {
    // Null is a successful read of an empty optional, not a failure; a value that is neither null
    // nor text fails in read_text below.
    if (v.is_null()) return type();
    ZV_TRY_ASSIGN(std::string text, core::json::read_text(v));
    return type(std::move(text));
  }
  Value write(const type& t) const { return t ? Value(*t) : Value(nullptr); }
};

constexpr auto kStatusChange = core::json::record<StatusChange>(
    kObjectOnly, field::required("before", &StatusChange::before, kStatusWord),
    field::required("value", &StatusChange::value, kStatusWord));
constexpr auto kTextChange = core::json::record<TextChange>(
    kObjectOnly, field::required("before", &TextChange::before, kind::text),
    field::required("value", &TextChange::value, kind::text));
// Both keys must appear even when null: {"before": null, "value": "lab"} sets an owner where there
// was none, while {"value": "lab"} is refused for not saying what the caller saw.
constexpr auto kOptionalTextChange = core::json::record<OptionalTextChange>(
    kObjectOnly, field::present("before", &OptionalTextChange::before, NullableText{}),
    field::present("value", &OptionalTextChange::value, NullableText{}));

// Taking the description as a template argument gives each record its own plain function with
// nothing captured, which kind::custom can take. This needs kRecord to have static storage, as the
// constants here do.
template <const auto& kRecord>
Decoded<typename std::remove_cvref_t<decltype(kRecord)>::record_type> read_with(const Value& v) {
  return kRecord.read(v);
}
template <const auto& kRecord>
Value write_with(const typename std::remove_cvref_t<decltype(kRecord)>::record_type& r) {
  return kRecord.write(r);
}
// Makes a described record usable as the kind of a field in another one, sparing a handwritten
// pair such as read_grant and write_grant.
template <const auto& kRecord>
constexpr auto nested() {
  using R = typename std::remove_cvref_t<decltype(kRecord)>::record_type;
  return kind::custom<R>(read_with<kRecord>, write_with<kRecord>);
}

// An absent or null entry leaves that part of the task alone. Clearing an owner therefore takes a
// whole change, {"owner": {"before": "lab", "value": null}}, not "owner": null. An empty patch
// passes here.
constexpr auto kPatch = core::json::record<tasks::TaskPatch>(
    kObjectOnly, field::optional("status", &tasks::TaskPatch::status, nested<kStatusChange>()),
    field::optional("title", &tasks::TaskPatch::title, nested<kTextChange>()),
    field::optional("owner", &tasks::TaskPatch::owner, nested<kOptionalTextChange>()),
    field::optional("due_date", &tasks::TaskPatch::due_date, nested<kOptionalTextChange>()));
constexpr auto kUpdateTaskArgs = core::json::record<UpdateTaskArgs>(
    args_form(2), field::required("id", &UpdateTaskArgs::id, kind::uuid),
    field::required("patch", &UpdateTaskArgs::patch, nested<kPatch>()));

template <class Args, class Description>
Decoded<AssistantTool> read_tool(const Description& description, const Value& arguments) {
  ZV_TRY_ASSIGN(Args args, description.read(arguments));
  // The alternative is picked by type, so its index follows from the variant's own order, and
  // tool_name and is_writing_tool work from that index.
  return AssistantTool(std::in_place_type<Args>, std::move(args));
}

}  // namespace

Decoded<AssistantCommand> decode_assistant_command(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kAssistantActionNames, /*by_index=*/true));
  // The descriptions stand in the order of kAssistantActionNames and of the variant in
  // AssistantCommand: "revoke" and 2 both lead to kRevoke. A new action must take the same place
  // in all three.
  return core::json::read_chosen<AssistantCommand>(
      tagged, kGrantCommand, kUpdate, kRevoke, kList, kTools, kAuthorize, kCall);
}

Decoded<std::any> read_assistant_command(const Value& command) {
  ZV_TRY_ASSIGN(AssistantCommand typed, decode_assistant_command(command));
  // The any holds the outer AssistantCommand, so std::any_cast must name that type and not a
  // single action such as Call.
  return std::any(std::move(typed));
}

// Names are compared exactly, and a tool has no numeric form as actions do. Position n in
// kToolNames must match alternative n of AssistantTool: "create_task" is 5, CreateTaskArgs has
// index 5, and 5 >= 4 makes it a writing tool.
Decoded<AssistantTool> tool_from_call(std::string_view tool, const Value& arguments) {
  if (tool == kToolNames[0]) return read_tool<SearchArgs>(kSearchArgs, arguments);
  if (tool == kToolNames[1]) return read_tool<ReadArgs>(kReadArgs, arguments);
  if (tool == kToolNames[2]) return read_tool<TranscriptArgs>(kTranscriptArgs, arguments);
  if (tool == kToolNames[3]) return read_tool<ListTasksArgs>(kListTasksArgs, arguments);
  if (tool == kToolNames[4]) return read_tool<CreateNoteArgs>(kCreateNoteArgs, arguments);
  if (tool == kToolNames[5]) return read_tool<CreateTaskArgs>(kCreateTaskArgs, arguments);
  if (tool == kToolNames[6]) return read_tool<UpdateTaskArgs>(kUpdateTaskArgs, arguments);
  return core::json::decode_failure("unknown tool");
}

// Writing from the typed record levels out how the call was spelt: {"query": "x"} and ["x", null,
// 20, 0] both give query "x", document_id null, limit 20 and offset 0.
Value tool_to_value(const AssistantTool& tool) {
  Value arguments = std::visit(
      [](const auto& args) -> Value {
        using Args = std::decay_t<decltype(args)>;
        // For each alternative one of these returns is compiled and the others are discarded. A
        // new alternative needs its own line, or the lambda would end without returning a value.
        if constexpr (std::is_same_v<Args, SearchArgs>) return kSearchArgs.write(args);
        if constexpr (std::is_same_v<Args, ReadArgs>) return kReadArgs.write(args);
        if constexpr (std::is_same_v<Args, TranscriptArgs>) return kTranscriptArgs.write(args);
        if constexpr (std::is_same_v<Args, ListTasksArgs>) return kListTasksArgs.write(args);
        if constexpr (std::is_same_v<Args, CreateNoteArgs>) return kCreateNoteArgs.write(args);
        if constexpr (std::is_same_v<Args, CreateTaskArgs>) return kCreateTaskArgs.write(args);
        if constexpr (std::is_same_v<Args, UpdateTaskArgs>) return kUpdateTaskArgs.write(args);
      },
      tool);
  Value out = Value::object();
  out.set("tool", Value(tool_name(tool)));
  out.set("arguments", std::move(arguments));
  return out;
}

// Writes the grant without the token hash; stored_grant_to_value is the form that carries it.
Value grant_to_value(const AssistantGrant& grant) { return kGrant.write(grant); }
Value stored_grant_to_value(const StoredGrant& stored) { return kStoredGrant.write(stored); }
Decoded<StoredGrant> read_stored_grant(const Value& value) { return kStoredGrant.read(value); }
Value receipt_to_value(const Receipt& receipt) { return kReceipt.write(receipt); }
Decoded<Receipt> read_receipt(const Value& value) { return kReceipt.read(value); }

}  // namespace zelvan::assistant
