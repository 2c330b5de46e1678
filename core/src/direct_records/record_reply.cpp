/*
 * Checks a reply against tables of results and members, and hands back the same JSON value instead
 * of building a typed one. The "result" text picks a row, check_variant pairs the members present
 * with those the row declares, and check_kind tests each value. Nested change hints and shared
 * replies go through the same functions again, which makes them mutually recursive, and the
 * caller's ReplyForm is passed down with them. Revisions, media chunks and cloud replies go to
 * readers that take no form.
 */
#include "direct_records/record_reply.h"

#include <initializer_list>
#include <span>

#include "cloud_sync/sync_reply.h"
#include "direct_records/revision_info.h"
#include "sharing/transfer_steps.h"
#include "json/tagged.h"

namespace core::direct_records {

using namespace core::json;

namespace {

// The members of one result, by their JSON kinds. Nested records are
// checked by their own readers where the core holds them, by kind
// otherwise.
enum class K : std::uint8_t { Bool, U64, Text, U64OrNull, Revision, Revisions, MediaChunks, ChangeHint, Cloud, Shared };

// Shares its short name with core::json::Member, which is why the JSON type is written in full in
// this namespace.
struct Member {
  std::string_view name;
  K kind;
};

// An initializer_list only refers to its elements. They live as long as the tables because each
// row is brace-initialised in place; a list assigned to a Variant later would dangle.
struct Variant {
  std::string_view result;
  std::initializer_list<Member> members;
  bool open = false;  // members it does not name are passed over
};

Decoded<void> check_variant(const Tagged& tagged, const Variant& variant, ReplyForm form);

// Whether a record reads with `read`: alone, or each element of an array.
template <class T>
Decoded<void> reads(const Value& value, Decoded<T> (*read)(const Value&)) {
  // The decoded record is dropped; only whether it could be read matters.
  ZV_TRY(read(value));
  return {};
}
template <class T>
Decoded<void> each_reads(const Value& value, Decoded<T> (*read)(const Value&)) {
  // An empty array passes, and the first element that fails ends the check.
  if (!value.is_array()) return decode_failure("expected an array");
  for (const Value& element : value.as_array()) ZV_TRY(read(element));
  return {};
}

Decoded<void> check_kind(const Value& value, K kind, ReplyForm form);

// A record without a tag, by the members of `variant`.
Decoded<void> check_record(const Value& value, const Variant& variant, ReplyForm form) {
  if (!value.is_object()) return decode_failure("expected an object");
  // With no tag to split off, each member goes into `named`, as pointers into `value`, which must
  // outlive the check.
  Tagged fields;
  for (const core::json::Member& member : value.as_object()) fields.named.push_back(&member);
  return check_variant(fields, variant, form);
}

const Variant kChangeHint{"", {{"token", K::Text}, {"pending", K::Bool}}};

Decoded<void> check_tagged(const Value& value, std::span<const Variant> variants, ReplyForm form) {
  if (!value.is_object()) return decode_failure("expected an object");
  // Holds the row names for split_variant. A table may have at most 24 rows; a longer one needs a
  // larger array here.
  std::string_view names[24];
  for (std::size_t i = 0; i < variants.size(); ++i) names[i] = variants[i].result;
  ZV_TRY_ASSIGN(const Tagged tagged, split_variant(value, "result", std::span<const std::string_view>(names, variants.size()),
                                                   false, Shapes::ObjectOnly));
  // The names were copied in table order, so the position found among them is also the row's index
  // in `variants`.
  return check_variant(tagged, variants[tagged.variant], form);
}

// Only "snapshot" is open here, so it alone passes unknown members over in the engine's form too.
// No row holds a K::Shared member, so this nesting goes one level deep.
const Variant kSharedReplies[] = {
    {"media_inventory", {{"media", K::MediaChunks}, {"next", K::U64OrNull}}},
    {"snapshot", {{"version", K::U64}, {"bytes", K::U64}, {"digest", K::Text}}, true},
    {"part", {{"data", K::Text}}},
    {"offset", {{"bytes", K::U64}}},
    {"applied", {{"version", K::U64}}},
};

// "ack" declares no members and is open, so whatever accompanies it is accepted in both forms.
const Variant kRecordReplies[] = {
    {"shared", {{"reply", K::Shared}}},
    {"change_hint", {{"hint", K::ChangeHint}}},
    {"cloud", {{"reply", K::Cloud}}},
    {"step", {{"more", K::Bool}}},
    {"inventory", {{"revisions", K::Revisions}}},
    {"part", {{"data", K::Text}}},
    {"offset", {{"bytes", K::U64}}},
    {"stored", {{"revision", K::Revision}}},
    {"cursor", {{"sequence", K::U64}}},
    {"ack", {}, true},
};

Decoded<void> check_kind(const Value& value, K kind, ReplyForm form) {
  switch (kind) {
    case K::Bool: return value.is_bool() ? Decoded<void>() : decode_failure("expected a boolean");
    case K::U64:
    // Null never gets this far for U64OrNull, since check_variant has already let it pass; what
    // remains must be a number.
    case K::U64OrNull: return value.to_u64() ? Decoded<void>() : decode_failure("expected an unsigned integer");
    case K::Text: return value.is_string() ? Decoded<void>() : decode_failure("expected a string");
    case K::MediaChunks: return each_reads(value, sharing::read_media_chunk);
    case K::ChangeHint: return check_record(value, kChangeHint, form);
    case K::Revision: return reads(value, read_revision_info);
    case K::Revisions: return each_reads(value, read_revision_info);
    case K::Cloud: return reads(value, cloud_sync::read_cloud_reply);
    case K::Shared: return check_tagged(value, kSharedReplies, form);
  }
  return decode_failure("unknown kind");
}

// Absent and null are treated alike, so this one answer covers both.
bool may_be_absent(K kind) { return kind == K::U64OrNull; }

Decoded<void> check_variant(const Tagged& tagged, const Variant& variant, ReplyForm form) {
  // One slot for each declared member, in declared order. A row may declare at most 8; the longest
  // now, "snapshot", has 3.
  const Value* slots[8] = {};
  const std::size_t count = variant.members.size();
  for (const core::json::Member* member : tagged.named) {
    std::size_t index = 0;
    for (const Member& declared : variant.members) {
      if (declared.name == member->name) break;
      ++index;
    }
    // The search ran to the end, so the row does not declare this member. When passed over it
    // takes no slot, and repeats of it are not noticed.
    if (index == count) {
      if (variant.open || form == ReplyForm::Peer) continue;
      return decode_failure("unknown field " + member->name);
    }
    // A declared member given twice is refused in both forms, even if the first one was null,
    // because the slot holds the address and not the content.
    if (slots[index] != nullptr) return decode_failure("duplicate field " + member->name);
    slots[index] = &member->value;
  }
  std::size_t index = 0;
  for (const Member& declared : variant.members) {
    const Value* value = slots[index++];
    // A null counts as missing: {"result":"part","data":null} fails with "missing field data",
    // while a null "next" in a media inventory passes.
    if (value == nullptr || value->is_null()) {
      if (may_be_absent(declared.kind)) continue;
      return decode_failure("missing field " + std::string(declared.name));
    }
    if (auto checked = check_kind(*value, declared.kind, form); !checked) {
      // Each level puts its member's name in front, so a shared "offset" reply with a bad size
      // reports "reply: bytes: expected an unsigned integer".
      return decode_failure(std::string(declared.name) + ": " + checked.error().detail);
    }
  }
  return {};
}

}  // namespace

Decoded<Value> check_record_reply(const Value& value, ReplyForm form) {
  // The value is returned whole, so members that were passed over are still in it.
  ZV_TRY(check_tagged(value, kRecordReplies, form));
  return value;
}

}  // namespace core::direct_records
