/*
 * Turns parsed JSON into typed document commands and change records by means of constant tables
 * instead of hand-written parsing. Each table ties member names and value kinds to the fields of
 * one struct, and its field order is also the order of the array form. For a command, the tag is
 * split off first, and its position picks the table that reads the remaining members. Some tables
 * call a public decoder of the same code for a nested object, so nested and separate decoding
 * share their rules. No state passes from one call to the next.
 */
#include "documents/document_command.h"

#include "json/record.h"
#include "json/tagged.h"

namespace zelvan::documents {
namespace {

using core::json::Decoded;
using core::json::Form;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;
namespace field = core::json::field;
namespace kind = core::json::kind;
namespace action = document_action;

// Command members that no field names are passed over.
constexpr Form kLenient{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore};

// A name stands for the enumerator at its position, so the order has to follow LibraryScope:
// "trash" at 2 reads as LibraryScope::Trash. Matching is exact, and "Library" is refused.
constexpr std::string_view kScopeNames[] = {"library", "archived", "trash", "all"};
constexpr std::string_view kSortNames[] = {"updated", "created", "title"};
constexpr std::string_view kAttachmentKindNames[] = {"image", "file"};

// Commands are read, never written: their nested kinds need no writer.
template <class T>
constexpr kind::Custom<T> read_only(Decoded<T> (*read_fn)(const Value&)) {
  return kind::custom<T>(read_fn, nullptr);
}

// Every member stands in the array form, none more (null for no "before").
constexpr auto kFieldChangeRecord = core::json::record<DocumentFieldChange>(
    Form{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore, .min_elements = 2},
    field::required("before", &DocumentFieldChange::before, kind::boolean),
    field::required("value", &DocumentFieldChange::value, kind::boolean));

// An object may leave out "before", but an array may not: min_elements asks for both places, so
// [id, null] is read and [id] is refused. Without that minimum the short array would pass as well.
constexpr auto kMembershipRecord = core::json::record<NotebookMembershipChange>(
    Form{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore, .min_elements = 2},
    field::required("document_id", &NotebookMembershipChange::document_id, kind::uuid),
    field::optional("before", &NotebookMembershipChange::before, kind::uuid));

// Null is a legal value for both members, so presence is checked apart from the value:
// {"before":null,"value":"text"} is read, while {"value":"text"} fails.
constexpr auto kOutputChangeRecord = core::json::record<OutputFieldChange>(
    Form{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore, .min_elements = 2},
    field::present("before", &OutputFieldChange::before, kind::any),
    field::present("value", &OutputFieldChange::value, kind::any));

// A defaulted member that is absent keeps its initializer from LibraryFilter, so {} gives scope
// Library and sort Updated. An optional member has no value when absent or null, which keeps a
// filter that doesn't mention "pinned" apart from one that asks for pinned false.
constexpr auto kFilterRecord = core::json::record<LibraryFilter>(
    kLenient, field::defaulted("scope", &LibraryFilter::scope, kind::enumeration<LibraryScope>(kScopeNames)),
    field::optional("pinned", &LibraryFilter::pinned, kind::boolean),
    field::optional("notebook_id", &LibraryFilter::notebook_id, kind::uuid),
    field::defaulted("unfiled", &LibraryFilter::unfiled, kind::boolean),
    field::defaulted("tags", &LibraryFilter::tags, kind::texts),
    field::optional("kind", &LibraryFilter::kind, kind::text),
    field::optional("created_from_ms", &LibraryFilter::created_from_ms, kind::i64),
    field::optional("created_until_ms", &LibraryFilter::created_until_ms, kind::i64),
    field::defaulted("sort", &LibraryFilter::sort, kind::enumeration<LibrarySort>(kSortNames)));

// The function is defined further down, but its declaration in the header is enough to take its
// address in a constant. All three flags of a patch thus accept a pair such as [false,true].
constexpr auto kFieldChange = read_only<DocumentFieldChange>(decode_document_field_change);

// A flag that is absent or null stays without a value, which is not the same as a change whose
// before and value are equal. Absent tag lists are empty.
constexpr auto kPatchRecord = core::json::record<OrganizationPatch>(
    kLenient, field::optional("pinned", &OrganizationPatch::pinned, kFieldChange),
    field::optional("archived", &OrganizationPatch::archived, kFieldChange),
    field::optional("trashed", &OrganizationPatch::trashed, kFieldChange),
    field::defaulted("add_tags", &OrganizationPatch::add_tags, kind::texts),
    field::defaulted("remove_tags", &OrganizationPatch::remove_tags, kind::texts));

// The fields of each action, in the order of its array form.
constexpr auto kList = core::json::record<action::List>(
    kLenient, field::defaulted("query", &action::List::query, kind::text),
    field::defaulted("filter", &action::List::filter, read_only<LibraryFilter>(decode_library_filter)));
constexpr auto kGet = core::json::record<action::Get>(kLenient, field::required("id", &action::Get::id, kind::uuid));
constexpr auto kForRecording = core::json::record<action::ForRecording>(
    kLenient, field::required("recording_id", &action::ForRecording::recording_id, kind::uuid));
// The optional member comes last, so an array can drop it: ["create","T",-5] reads title "T",
// now_ms -5 and no notebook_id. Negative times are accepted.
constexpr auto kCreate = core::json::record<action::Create>(
    kLenient, field::required("title", &action::Create::title, kind::text),
    field::required("now_ms", &action::Create::now_ms, kind::i64),
    field::optional("notebook_id", &action::Create::notebook_id, kind::uuid));
constexpr auto kRename = core::json::record<action::Rename>(
    kLenient, field::required("id", &action::Rename::id, kind::uuid),
    field::required("expected_title", &action::Rename::expected_title, kind::text),
    field::required("title", &action::Rename::title, kind::text),
    field::required("now_ms", &action::Rename::now_ms, kind::i64));
constexpr auto kOrganize = core::json::record<action::Organize>(
    kLenient, field::required("id", &action::Organize::id, kind::uuid),
    field::required("patch", &action::Organize::patch, read_only<OrganizationPatch>(decode_organization_patch)),
    field::required("now_ms", &action::Organize::now_ms, kind::i64));
// The optional before_id stands between two required members, so an array has to hold its place
// with null: ["move_block",id,null,3] reads now_ms 3, while ["move_block",id,5] fails because 5
// lands on before_id.
constexpr auto kMoveBlock = core::json::record<action::MoveBlock>(
    kLenient, field::required("block_id", &action::MoveBlock::block_id, kind::uuid),
    field::optional("before_id", &action::MoveBlock::before_id, kind::uuid),
    field::required("now_ms", &action::MoveBlock::now_ms, kind::i64));
// Kinds are not converted: the version has to be a whole number from 0 up, so -1 and 1.5 fail, and
// "removed" has to be true or false, so 1 fails.
constexpr auto kRemoveBlock = core::json::record<action::RemoveBlock>(
    kLenient, field::required("block_id", &action::RemoveBlock::block_id, kind::uuid),
    field::required("expected_version", &action::RemoveBlock::expected_version, kind::u64),
    field::required("removed", &action::RemoveBlock::removed, kind::boolean),
    field::required("now_ms", &action::RemoveBlock::now_ms, kind::i64));
constexpr auto kRemovedBlocks = core::json::record<action::RemovedBlocks>(
    kLenient, field::required("id", &action::RemovedBlocks::id, kind::uuid));
constexpr auto kEditText = core::json::record<action::EditText>(
    kLenient, field::required("block_id", &action::EditText::block_id, kind::uuid),
    field::required("before", &action::EditText::before, kind::text),
    field::required("value", &action::EditText::value, kind::text),
    field::required("now_ms", &action::EditText::now_ms, kind::i64));
constexpr auto kAddText = core::json::record<action::AddText>(
    kLenient, field::required("id", &action::AddText::id, kind::uuid),
    field::required("text", &action::AddText::text, kind::text),
    field::required("now_ms", &action::AddText::now_ms, kind::i64));
constexpr auto kUpdateText = core::json::record<action::UpdateText>(
    kLenient, field::required("block_id", &action::UpdateText::block_id, kind::uuid),
    field::required("expected_version", &action::UpdateText::expected_version, kind::u64),
    field::required("text", &action::UpdateText::text, kind::text),
    field::required("now_ms", &action::UpdateText::now_ms, kind::i64));
// An absent or null byte_length leaves no value, which stays distinct from a stated length of 0.
// The kind is required, and "File" fails against the lower-case names.
constexpr auto kBeginAttachment = core::json::record<action::BeginAttachment>(
    kLenient, field::required("id", &action::BeginAttachment::id, kind::uuid),
    field::required("file_name", &action::BeginAttachment::file_name, kind::text),
    field::required("media_type", &action::BeginAttachment::media_type, kind::text),
    field::required("kind", &action::BeginAttachment::kind, kind::enumeration<AttachmentKind>(kAttachmentKindNames)),
    field::optional("byte_length", &action::BeginAttachment::byte_length, kind::u64));
constexpr auto kAppendAttachment = core::json::record<action::AppendAttachment>(
    kLenient, field::required("asset_id", &action::AppendAttachment::asset_id, kind::uuid),
    field::required("sequence", &action::AppendAttachment::sequence, kind::u64),
    field::required("data", &action::AppendAttachment::data, kind::text));
constexpr auto kFinishAttachment = core::json::record<action::FinishAttachment>(
    kLenient, field::required("asset_id", &action::FinishAttachment::asset_id, kind::uuid),
    field::required("now_ms", &action::FinishAttachment::now_ms, kind::i64));
constexpr auto kAbortAttachment = core::json::record<action::AbortAttachment>(
    kLenient, field::required("asset_id", &action::AbortAttachment::asset_id, kind::uuid));
constexpr auto kGetAttachment = core::json::record<action::GetAttachment>(
    kLenient, field::required("asset_id", &action::GetAttachment::asset_id, kind::uuid));
// The resources follow the rules of the processing_devices reader, not of a table here, and may be
// left out.
constexpr auto kAttachmentThumbnail = core::json::record<action::AttachmentThumbnail>(
    kLenient, field::required("asset_id", &action::AttachmentThumbnail::asset_id, kind::uuid),
    field::optional("resources", &action::AttachmentThumbnail::resources,
                    read_only<core::processing_devices::InferenceResources>(
                        core::processing_devices::read_inference_resources)));
constexpr auto kReadAttachmentChunk = core::json::record<action::ReadAttachmentChunk>(
    kLenient, field::required("asset_id", &action::ReadAttachmentChunk::asset_id, kind::uuid),
    field::required("sequence", &action::ReadAttachmentChunk::sequence, kind::u64));

}  // namespace

Decoded<DocumentFieldChange> decode_document_field_change(const Value& value) {
  return kFieldChangeRecord.read(value);
}
Decoded<NotebookMembershipChange> decode_membership_change(const Value& value) {
  return kMembershipRecord.read(value);
}
Decoded<OutputFieldChange> decode_output_field_change(const Value& value) {
  return kOutputChangeRecord.read(value);
}
Decoded<LibraryFilter> decode_library_filter(const Value& value) { return kFilterRecord.read(value); }
Decoded<OrganizationPatch> decode_organization_patch(const Value& value) { return kPatchRecord.read(value); }

Decoded<DocumentCommand> decode_document_command(const Value& command) {
  // With by_index a number can serve as the tag: 1 selects "get" just as the name does, and since
  // positions run from 0 to 18, 19 is refused. On failure the macro returns the error at once,
  // before a table is chosen.
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "op", kDocumentActionNames, /*by_index=*/true));
  // The tag is a position, so the tables have to stand in the order of kDocumentActionNames and of
  // the variant's alternatives: position 1 means "get", action::Get and kGet. A new action needs
  // the same place in all three, or action_name() would report another action's name.
  return core::json::read_chosen<DocumentCommand>(
      tagged, kList, kGet, kForRecording, kCreate, kRename, kOrganize, kMoveBlock, kRemoveBlock, kRemovedBlocks,
      kEditText, kAddText, kUpdateText, kBeginAttachment, kAppendAttachment, kFinishAttachment, kAbortAttachment,
      kGetAttachment, kAttachmentThumbnail, kReadAttachmentChunk);
}

// The caller has to take the value out with std::any_cast to exactly DocumentCommand. A failed
// decode returns its error instead, so a successful result doesn't hold an empty std::any.
Decoded<std::any> read_document_command(const Value& command) {
  ZV_TRY_ASSIGN(DocumentCommand typed, decode_document_command(command));
  return std::any(std::move(typed));
}

}  // namespace zelvan::documents
