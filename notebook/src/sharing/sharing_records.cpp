/*
 * Turns JSON values into typed share records and back by means of constexpr tables that tie each
 * key to a member and a reader. A command is decoded in two steps, first the action's name and
 * then the record that belongs to it, and read_shared_command wraps the result for callers that
 * take a std::any. Grants are read and written through the same table. The chunk functions derive
 * a media descriptor's id from its own content, so the receiving side can compute it again and
 * compare. Nothing here keeps state between calls or touches the store.
 */
#include "sharing/sharing_records.h"

#include "json/record.h"
#include "json/tagged.h"
#include "json/write.h"
#include "text/digest.h"

namespace zelvan::sharing {
namespace {

using namespace core::json;

// Both forms also take an array, where a value is known by its position alone, so the order of the
// fields in each record below is part of the format.
constexpr Form kStrict{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Refuse};
constexpr Form kPassOver{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore};

// Nine of the eleven fields are required and come first, hence the minimum of 9 elements. A
// shorter array of nine leaves include_media false and publisher_endpoint empty.
constexpr auto kGrant = record<Grant>(
    {.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore, .min_elements = 9},
    field::required("share_id", &Grant::share_id, kind::text),
    field::required("account", &Grant::account, kind::text),
    field::required("owner_account", &Grant::owner_account, kind::text),
    field::required("resource_kind", &Grant::resource_kind, kind::text),
    field::required("resource_id", &Grant::resource_id, kind::uuid),
    field::required("recipient_email", &Grant::recipient_email, kind::text),
    field::required("generation", &Grant::generation, kind::u64),
    field::required("owner", &Grant::owner, kind::boolean),
    field::required("revoked", &Grant::revoked, kind::boolean),
    field::defaulted("include_media", &Grant::include_media, kind::boolean),
    field::optional("publisher_endpoint", &Grant::publisher_endpoint, kind::text));

// The order must match the records passed to read_chosen and the alternatives of SharedCommand:
// "media_list" is fourth here, as kMediaList and actions::MediaList are there. Names match
// exactly, so "Revoke" is refused.
constexpr std::string_view kSharedActions[] = {"authorize",  "accept", "revoke", "media_list",
                                               "media_read", "list",   "get",    "transfer"};

// include_media may be left out and is then false, but an explicit null is refused.
constexpr auto kAuthorize = record<actions::Authorize>(
    kStrict, field::defaulted("include_media", &actions::Authorize::include_media, kind::boolean),
    field::required("share_id", &actions::Authorize::share_id, kind::text),
    field::required("resource_kind", &actions::Authorize::resource_kind, kind::text),
    field::required("resource_id", &actions::Authorize::resource_id, kind::uuid),
    field::required("recipient_email", &actions::Authorize::recipient_email, kind::text));
// Any unsigned 64-bit generation reads, 0 included; it is the accept handler that refuses 0.
constexpr auto kAccept = record<actions::Accept>(
    kStrict, field::defaulted("include_media", &actions::Accept::include_media, kind::boolean),
    field::required("share_id", &actions::Accept::share_id, kind::text),
    field::required("owner_account", &actions::Accept::owner_account, kind::text),
    field::required("resource_kind", &actions::Accept::resource_kind, kind::text),
    field::required("resource_id", &actions::Accept::resource_id, kind::uuid),
    field::required("generation", &actions::Accept::generation, kind::u64));
constexpr auto kRevoke =
    record<actions::Revoke>(kStrict, field::required("share_id", &actions::Revoke::share_id, kind::text));
// "after" has to be sent even for the first call, while expected_version may be absent.
constexpr auto kMediaList = record<actions::MediaList>(
    kStrict, field::required("share_id", &actions::MediaList::share_id, kind::text),
    field::required("document_id", &actions::MediaList::document_id, kind::uuid),
    field::required("after", &actions::MediaList::after, kind::u64),
    field::optional("expected_version", &actions::MediaList::expected_version, kind::u64));
constexpr auto kMediaRead = record<actions::MediaRead>(
    kStrict, field::required("share_id", &actions::MediaRead::share_id, kind::text),
    field::required("document_id", &actions::MediaRead::document_id, kind::uuid),
    field::required("id", &actions::MediaRead::id, kind::text),
    field::required("part", &actions::MediaRead::part, kind::u64),
    field::optional("expected_version", &actions::MediaRead::expected_version, kind::u64));
constexpr auto kList = record<actions::List>(kPassOver);
constexpr auto kGet = record<actions::Get>(
    kStrict, field::required("owner_account", &actions::Get::owner_account, kind::text),
    field::required("document_id", &actions::Get::document_id, kind::uuid));
// Scope and step are read in full although the handler refuses transfers, so an empty scope is a
// malformed command and a complete one reaches that refusal.
constexpr auto kTransfer = record<actions::Transfer>(
    kStrict, field::required("scope", &actions::Transfer::scope, kind::reader(core::sharing::read_shared_scope)),
    field::required("command", &actions::Transfer::command, kind::reader(read_shared_transfer)));

// A SHA-256 digest has 32 bytes, two hex digits each, which makes 64 characters. Upper and lower
// case may be mixed.
bool is_hex_digest_any_case(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

Decoded<Grant> read_grant(const Value& value) { return kGrant.read(value); }
Value grant_value(const Grant& grant) { return kGrant.write(grant); }


std::string media_chunk_id(const SharedMediaChunk& chunk) {
  // Works on a copy with the id cleared, because an id cannot be part of its own input. The result
  // is therefore the same whether the chunk already has an id or not.
  SharedMediaChunk unnamed = chunk;
  unnamed.id.clear();
  // A descriptor holds no float: it always writes.
  return core::text::sha256_hex(write(media_chunk_value(unnamed)).value_or(std::string()));
}

SharedMediaChunk build_chunk(const Uuid& document_id, SharedMediaKind kind, const Uuid& source_id,
                             std::uint64_t sequence, std::string_view data, std::optional<std::string> file_name,
                             std::string media_type, std::optional<std::uint64_t> start_ns) {
  // Size and digest are both taken from data, so they agree with each other. The id stays empty
  // until the other fields are set.
  SharedMediaChunk chunk{{},
                         document_id,
                         kind,
                         source_id,
                         sequence,
                         data.size(),
                         core::text::sha256_hex(data),
                         std::move(file_name),
                         std::move(media_type),
                         start_ns};
  // Comes last because it covers the other fields; a field changed afterwards would make
  // validate_chunk return false.
  chunk.id = media_chunk_id(chunk);
  return chunk;
}

// Looks at the descriptor alone. The chunk's data is not passed in, so the size is checked against
// the limit and the digest for its form, not against the data. The id, which needs hashing, is
// checked last.
bool validate_chunk(const SharedMediaChunk& chunk, std::uint64_t max_object_bytes) {
  if (chunk.bytes > max_object_bytes) return false;
  if (!is_hex_digest_any_case(chunk.sha256)) return false;
  if (chunk.kind == SharedMediaKind::AudioPcm16) {
    // Samples take two bytes, so an odd size would cut one in half: 3200 bytes pass and 3201 do
    // not. Audio also needs a start time, which the other kinds must not carry.
    if (chunk.bytes % 2 != 0 || !chunk.start_ns || chunk.media_type != "audio/pcm") return false;
  } else if (chunk.start_ns) {
    return false;
  }
  return media_chunk_id(chunk) == chunk.id;
}

Decoded<SharedCommand> decode_shared_command(const Value& command) {
  // by_index=false admits the action by its name only, not by its position in the list.
  ZV_TRY_ASSIGN(const Tagged tagged, split_variant(command, "action", kSharedActions, /*by_index=*/false));
  return core::json::read_chosen<SharedCommand>(
      tagged, kAuthorize, kAccept, kRevoke, kMediaList, kMediaRead, kList, kGet, kTransfer);
}

Decoded<std::any> read_shared_command(const Value& command) {
  ZV_TRY_ASSIGN(SharedCommand typed, decode_shared_command(command));
  return std::any(std::move(typed));
}

}  // namespace zelvan::sharing
