// The records of assistant access: a client's grant (its scope and
// permissions), the stored client, the call receipt, the commands of op
// "assistant" and the seven tool argument records, each described once for
// reading and writing. Reading checks form only; the handler checks meaning.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "automations/document_scope.h"
#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"
#include "tasks/task_command.h"
#include "text/secure.h"

namespace zelvan::assistant {

using core::domain::Uuid;

// The most documents a grant may list.
inline constexpr std::size_t kMaxScopeDocuments = 1000;

// The notes a grant reaches: every document, or the listed ones.
using AssistantScope = core::DocumentScope;

struct AssistantPermissions {
  bool read = false;
  bool transcript = false;  // with read
  bool personal = false;    // with read
  bool write = false;
  bool create_notes = false;  // with write
  bool operator==(const AssistantPermissions&) const = default;
};

struct AssistantGrant {
  Uuid id{};
  std::string name;  // as the user gave it
  AssistantScope scope;
  AssistantPermissions permissions;
  bool enabled = false;
  bool operator==(const AssistantGrant&) const = default;
};

// The sealed payload of a client row: the grant and the SHA-256 hex of the
// client's token bytes (the token itself is never kept).
struct StoredGrant {
  AssistantGrant grant;
  std::string token_hash;
};

// One completed writing call: what was asked (its digest), the document it
// wrote to and the answer it gave.
struct Receipt {
  Uuid client_id{};
  Uuid request_id{};
  std::string digest;
  Uuid document_id{};
  core::json::Value result;
};

// ---- Tool arguments ---------------------------------------------------------

inline constexpr std::string_view kToolNames[] = {"search_notes", "read_note",   "read_transcript", "list_tasks",
                                                  "create_note",  "create_task", "update_task"};

struct SearchArgs {
  std::string query;
  std::optional<Uuid> document_id;
  std::uint64_t limit = 20;
  std::uint64_t offset = 0;
};
struct ReadArgs {
  Uuid document_id{};
  std::uint64_t limit = 20;
  std::uint64_t offset = 0;
};
struct TranscriptArgs {
  Uuid document_id{};
  std::optional<Uuid> recording_id;
  std::uint64_t limit = 20;
  std::uint64_t offset = 0;
};
struct ListTasksArgs {
  std::optional<Uuid> document_id;
  std::optional<std::int64_t> after;
  std::uint64_t limit = 20;
};
struct CreateNoteArgs {
  std::string title;
  std::string text;
};
struct CreateTaskArgs {
  Uuid document_id{};
  std::string title;
  std::optional<std::string> owner;
  std::optional<std::string> due_date;
};
struct UpdateTaskArgs {
  Uuid id{};
  tasks::TaskPatch patch;
};

// A tool with its arguments, the alternatives in the order of kToolNames:
// the first four read, the last three write.
using AssistantTool = std::variant<SearchArgs, ReadArgs, TranscriptArgs, ListTasksArgs, CreateNoteArgs,
                                   CreateTaskArgs, UpdateTaskArgs>;
inline bool is_writing_tool(const AssistantTool& tool) { return tool.index() >= 4; }
inline std::string_view tool_name(const AssistantTool& tool) { return kToolNames[tool.index()]; }

// ---- Commands ---------------------------------------------------------------

inline constexpr std::string_view kAssistantActionNames[] = {"grant", "update", "revoke", "list",
                                                             "tools", "authorize", "call"};

namespace assistant_action {
struct Grant {
  std::string name;
  AssistantScope scope;
  AssistantPermissions permissions;
  bool enabled = false;
};
struct Update {
  Uuid id{};
  AssistantScope scope;
  AssistantPermissions permissions;
  bool enabled = false;
};
struct Revoke { Uuid id{}; };
struct List {};
struct Tools { core::text::SecureString token; };
struct Authorize {
  core::text::SecureString token;
  std::string tool;
  core::json::Value arguments;
};
struct Call {
  core::text::SecureString token;
  Uuid request_id{};
  std::string tool;
  core::json::Value arguments;
  std::uint64_t now_ms = 0;
};
}  // namespace assistant_action

struct AssistantCommand {
  std::variant<assistant_action::Grant, assistant_action::Update, assistant_action::Revoke, assistant_action::List,
               assistant_action::Tools, assistant_action::Authorize, assistant_action::Call>
      action;
  std::string_view action_name() const { return kAssistantActionNames[action.index()]; }
};

// The action by its word or its number from 0, its members in any order or
// as an array after the action; members an action does not name refuse it
// ("list" passes over everything).
core::json::Decoded<AssistantCommand> decode_assistant_command(const core::json::Value& command);
// The same for the engine's family table: the std::any holds an AssistantCommand.
core::json::Decoded<std::any> read_assistant_command(const core::json::Value& command);

// The tool a call names, with its arguments read as that tool's record
// (an object, or an array of the values in declared order).
core::json::Decoded<AssistantTool> tool_from_call(std::string_view tool, const core::json::Value& arguments);
// {"tool": name, "arguments": the record with every declared key, a value
// not given as null}: equal calls give equal texts once written compactly.
core::json::Value tool_to_value(const AssistantTool& tool);

// Stored records: every key required, undeclared keys passed over; a scope
// "kind" must be one of the two words.
core::json::Value grant_to_value(const AssistantGrant& grant);
core::json::Value stored_grant_to_value(const StoredGrant& stored);
core::json::Decoded<StoredGrant> read_stored_grant(const core::json::Value& value);
core::json::Value receipt_to_value(const Receipt& receipt);
core::json::Decoded<Receipt> read_receipt(const core::json::Value& value);

}  // namespace zelvan::assistant
