/*
 * Reads and writes link views, and turns listing continuations into text tokens and back. A token
 * is a JSON record that holds the provider's continuation together with what it belongs to:
 * provider and namespace in a Cursor, credential scope and namespace in a PageCursor. The
 * take_back functions check size, form, owner, namespace and continuation in that order. They have
 * three outcomes: a failure, an empty optional when there was no token, or the cursor.
 */
#include "cloud_sync/cloud_links.h"

#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"
#include "text/utf8.h"

namespace core::cloud_sync {
namespace {

namespace kind = json::kind;
namespace field = json::field;

constexpr auto kPositionKind = kind::custom<CloudPosition>(&read_position, &position_to_value);

// The order of the fields is part of the format: it is the written order and also the place of
// each value in the array form. A member inserted in the middle would shift the later ones and
// misread existing arrays.
constexpr auto kLinkViewRecord = json::record_exact<CloudLinkView>(
    {}, field::required("integration", &CloudLinkView::integration, kIntegrationKind),
    field::required("key_id", &CloudLinkView::key_id, kind::uuid),
    field::required("outgoing", &CloudLinkView::outgoing, kind::boolean),
    field::required("active", &CloudLinkView::active, kind::boolean),
    field::required("data_namespace", &CloudLinkView::data_namespace, kind::text),
    field::required("receipt_namespace", &CloudLinkView::receipt_namespace, kind::text),
    field::required("prepared", &CloudLinkView::prepared, kPositionKind),
    field::required("uploaded", &CloudLinkView::uploaded, kPositionKind),
    field::required("acknowledged", &CloudLinkView::acknowledged, kPositionKind));

// Gives kind::custom a writer to pair with read_environment_word. The environment is already held
// as its word, so writing only wraps it.
json::Value environment_to_value(const std::string& environment) { return json::Value(environment); }

// The three members are required; members it does not know are passed
// over.
constexpr auto kScopeRecord = json::record_exact<CredentialScope>(
    {.unknown = json::Unknown::Ignore}, field::required("container", &CredentialScope::container, kind::text),
    field::required("environment", &CredentialScope::environment,
                    kind::custom<std::string>(&read_environment_word, &environment_to_value)),
    field::required("api_token_sha256", &CredentialScope::api_token_sha256, kind::text));

constexpr auto kCursorRecord = json::record_exact<Cursor>(
    {}, field::required("provider", &Cursor::provider, kind::enumeration_text<CloudProvider>(kCloudProviderWords)),
    field::required("namespace", &Cursor::name_space, kind::text),
    field::required("continuation", &Cursor::continuation, kind::text));

// The strictness differs by level: an undeclared member beside "namespace" is refused, while one
// inside "scope" is passed over by the credential scope's own record.
constexpr auto kPageCursorRecord = json::record_exact<PageCursor>(
    {}, field::required("scope", &PageCursor::scope, kind::custom<CredentialScope>(&read_credential_scope,
                                                                                   &credential_scope_to_value)),
    field::required("namespace", &PageCursor::name_space, kind::text),
    field::required("continuation", &PageCursor::continuation, kind::text));

// Serves both cursors, with the result type taken from the description so that the two cannot be
// mismatched. Text that is not JSON fails here, JSON of the wrong shape in the description's read;
// callers get a decode failure either way.
template <class Description>
json::Decoded<typename Description::record_type> read_token(const Description& description, std::string_view text) {
  auto parsed = json::parse(text, json::kCommandDepth);
  if (!parsed) return json::decode_failure("token does not parse");
  return description.read(*parsed);
}

// The result of write_text is dropped, so this suits only records whose fields cannot fail to
// write. Giving a cursor a field of another kind would mean passing that failure on.
template <class Description>
std::string token_text(const Description& description, const typename Description::record_type& record) {
  std::string out;
  description.write_text(record, out);  // texts and words only: cannot fail
  return out;
}

// Counts bytes, not characters, with the upper limit included: 8192 ASCII letters fit, but only
// 4096 letters of two bytes each.
bool continuation_fits(std::string_view continuation) {
  return !continuation.empty() && continuation.size() <= kMaxContinuationBytes;
}

}  // namespace

// The reference points into `link` and is valid only as long as that view lives, so the result
// must not be kept from a temporary.
const std::string& listed_namespace(const CloudLinkView& link) {
  return link.outgoing ? link.receipt_namespace : link.data_namespace;
}

json::Decoded<CloudLinkView> read_link_view(const json::Value& value) { return kLinkViewRecord.read(value); }
json::Value link_view_to_value(const CloudLinkView& link) { return kLinkViewRecord.write(link); }

json::Decoded<CredentialScope> read_credential_scope(const json::Value& value) { return kScopeRecord.read(value); }
json::Value credential_scope_to_value(const CredentialScope& scope) { return kScopeRecord.write(scope); }

std::string cursor_text(const Cursor& cursor) { return token_text(kCursorRecord, cursor); }
std::string page_cursor_text(const PageCursor& cursor) { return token_text(kPageCursorRecord, cursor); }
json::Decoded<Cursor> read_cursor_text(std::string_view text) { return read_token(kCursorRecord, text); }
json::Decoded<PageCursor> read_page_cursor_text(std::string_view text) { return read_token(kPageCursorRecord, text); }

json::Decoded<std::optional<Cursor>> take_back_cursor(const std::optional<std::string>& token,
                                                      CloudProvider provider, std::string_view name_space) {
  // No token is a success, not a failure: the empty optional tells the caller to begin at the
  // first page.
  if (!token) return std::optional<Cursor>();
  // Tested before parsing, so an overlong token costs no parse. This limit covers the whole JSON
  // text with its escapes, while the continuation is measured after decoding: a quotation mark
  // inside it takes two bytes here and one there.
  if (token->size() > kMaxTokenBytes) return json::decode_failure("listing token too long");
  ZV_TRY_ASSIGN(Cursor cursor, read_cursor_text(*token));
  // A continuation means something only to the provider that gave it, so a token kept from Google
  // Drive must not be sent on to OneDrive. The namespace is tested next for the same reason: the
  // page belongs to one listing.
  if (cursor.provider != provider) return json::decode_failure("listing token of another provider");
  if (cursor.name_space != name_space) return json::decode_failure("listing token of another namespace");
  if (!continuation_fits(cursor.continuation)) return json::decode_failure("continuation out of range");
  return std::optional<Cursor>(std::move(cursor));
}

json::Decoded<std::optional<PageCursor>> take_back_page_cursor(const std::optional<std::string>& token,
                                                               const CredentialScope& scope,
                                                               std::string_view name_space) {
  if (!token) return std::optional<PageCursor>();
  if (token->size() > kMaxTokenBytes) return json::decode_failure("listing token too long");
  ZV_TRY_ASSIGN(PageCursor cursor, read_page_cursor_text(*token));
  // Compares container, environment and the API token's hash together. After a change of API token
  // the hash differs, so a kept listing token is refused even though the container is the same.
  if (cursor.scope != scope) return json::decode_failure("listing token of another credential");
  if (cursor.name_space != name_space) return json::decode_failure("listing token of another namespace");
  if (!continuation_fits(cursor.continuation) || core::text::has_control_character(cursor.continuation)) {
    return json::decode_failure("continuation out of range");
  }
  return std::optional<PageCursor>(std::move(cursor));
}

}  // namespace core::cloud_sync
