// The command of op "documents": one of nineteen actions, named by "op" (its
// name, or its position from 0) among the object's members, with the
// action's own members beside it; or an array of the action and its members
// in declared order. Members that the action does not name are passed over;
// a member given twice, a missing required member and a wrong kind fail.
// Also the small change records that commands carry with the state the
// caller last saw: a flag change, a folder membership change and an output
// field change.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "documents/documents.h"
#include "json/fields.h"
#include "json/value.h"
#include "processing_devices/resources.h"

namespace zelvan::documents {

inline constexpr std::string_view kDocumentActionNames[] = {
    "list",         "get",           "for_recording",    "create",            "rename",
    "organize",     "move_block",    "remove_block",     "removed_blocks",    "edit_text",
    "add_text",     "update_text",   "begin_attachment", "append_attachment", "finish_attachment",
    "abort_attachment", "get_attachment", "attachment_thumbnail", "read_attachment_chunk"};

// The old and the wanted value of one organization flag.
struct DocumentFieldChange {
  bool before = false;
  bool value = false;
  bool operator==(const DocumentFieldChange&) const = default;
};

// One document of a folder assignment, with the folder the caller saw it in.
struct NotebookMembershipChange {
  Uuid document_id{};
  std::optional<Uuid> before;
  bool operator==(const NotebookMembershipChange&) const = default;
};

// The old and the wanted value of one field of a generated output.
struct OutputFieldChange {
  core::json::Value before;
  core::json::Value value;
};

core::json::Decoded<DocumentFieldChange> decode_document_field_change(const core::json::Value& value);
core::json::Decoded<NotebookMembershipChange> decode_membership_change(const core::json::Value& value);
core::json::Decoded<OutputFieldChange> decode_output_field_change(const core::json::Value& value);

enum class LibraryScope : std::uint8_t { Library, Archived, Trash, All };
enum class LibrarySort : std::uint8_t { Updated, Created, Title };

struct LibraryFilter {
  LibraryScope scope = LibraryScope::Library;
  std::optional<bool> pinned;
  std::optional<Uuid> notebook_id;
  bool unfiled = false;
  std::vector<std::string> tags;
  std::optional<std::string> kind;
  std::optional<std::int64_t> created_from_ms;
  std::optional<std::int64_t> created_until_ms;
  LibrarySort sort = LibrarySort::Updated;
  bool operator==(const LibraryFilter&) const = default;
};

struct OrganizationPatch {
  std::optional<DocumentFieldChange> pinned;
  std::optional<DocumentFieldChange> archived;
  std::optional<DocumentFieldChange> trashed;
  std::vector<std::string> add_tags;
  std::vector<std::string> remove_tags;
  bool operator==(const OrganizationPatch&) const = default;
};

core::json::Decoded<LibraryFilter> decode_library_filter(const core::json::Value& value);
core::json::Decoded<OrganizationPatch> decode_organization_patch(const core::json::Value& value);

namespace document_action {

struct List {
  std::string query;
  LibraryFilter filter;
};
struct Get { Uuid id{}; };
struct ForRecording { Uuid recording_id{}; };
struct Create {
  std::string title;
  std::int64_t now_ms = 0;
  std::optional<Uuid> notebook_id;
};
struct Rename {
  Uuid id{};
  std::string expected_title;
  std::string title;
  std::int64_t now_ms = 0;
};
struct Organize {
  Uuid id{};
  OrganizationPatch patch;
  std::int64_t now_ms = 0;
};
struct MoveBlock {
  Uuid block_id{};
  std::optional<Uuid> before_id;
  std::int64_t now_ms = 0;
};
struct RemoveBlock {
  Uuid block_id{};
  std::uint64_t expected_version = 0;
  bool removed = false;
  std::int64_t now_ms = 0;
};
struct RemovedBlocks { Uuid id{}; };
struct EditText {
  Uuid block_id{};
  std::string before;
  std::string value;
  std::int64_t now_ms = 0;
};
struct AddText {
  Uuid id{};
  std::string text;
  std::int64_t now_ms = 0;
};
struct UpdateText {
  Uuid block_id{};
  std::uint64_t expected_version = 0;
  std::string text;
  std::int64_t now_ms = 0;
};
struct BeginAttachment {
  Uuid id{};
  std::string file_name;
  std::string media_type;
  AttachmentKind kind = AttachmentKind::File;
  std::optional<std::uint64_t> byte_length;
};
struct AppendAttachment {
  Uuid asset_id{};
  std::uint64_t sequence = 0;
  std::string data;
};
struct FinishAttachment {
  Uuid asset_id{};
  std::int64_t now_ms = 0;
};
struct AbortAttachment { Uuid asset_id{}; };
struct GetAttachment { Uuid asset_id{}; };
struct AttachmentThumbnail {
  Uuid asset_id{};
  std::optional<core::processing_devices::InferenceResources> resources;
};
struct ReadAttachmentChunk {
  Uuid asset_id{};
  std::uint64_t sequence = 0;
};

}  // namespace document_action

struct DocumentCommand {
  // Alternatives in the order of the action names.
  std::variant<document_action::List, document_action::Get, document_action::ForRecording,
               document_action::Create, document_action::Rename, document_action::Organize,
               document_action::MoveBlock, document_action::RemoveBlock, document_action::RemovedBlocks,
               document_action::EditText, document_action::AddText, document_action::UpdateText,
               document_action::BeginAttachment, document_action::AppendAttachment,
               document_action::FinishAttachment, document_action::AbortAttachment,
               document_action::GetAttachment, document_action::AttachmentThumbnail,
               document_action::ReadAttachmentChunk>
      action;

  std::string_view action_name() const { return kDocumentActionNames[action.index()]; }
};

// The strict reading of the command object (or array).
core::json::Decoded<DocumentCommand> decode_document_command(const core::json::Value& command);
// The same for the engine's family table: the std::any holds a DocumentCommand.
core::json::Decoded<std::any> read_document_command(const core::json::Value& command);

}  // namespace zelvan::documents
