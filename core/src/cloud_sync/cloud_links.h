// The engine's view of one cloud link as the "links" reply carries it, and
// the continuation tokens of a provider listing that the library keeps
// between runs and hands back to the provider when a listing goes on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cloud_sync/cloud_objects.h"
#include "cloud_sync/credential.h"
#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"

namespace core::cloud_sync {

// One transfer link between this device and another of the account through
// one integration. Outgoing: this device writes the data objects and reads
// the receipts; incoming: the other way round.
struct CloudLinkView {
  CloudIntegration integration;
  domain::Uuid key_id{};
  bool outgoing = false;
  bool active = false;
  std::string data_namespace;
  std::string receipt_namespace;
  CloudPosition prepared;
  CloudPosition uploaded;
  CloudPosition acknowledged;
  bool operator==(const CloudLinkView&) const = default;
};

// The namespace a transfer lists for the link: the receipts of an outgoing
// link, the data objects of an incoming one.
const std::string& listed_namespace(const CloudLinkView& link);

// Strict: all nine members, each once, nothing else, the integration read
// whole by its own rules; also the array of the nine values. Written in
// declared order.
json::Decoded<CloudLinkView> read_link_view(const json::Value& value);
json::Value link_view_to_value(const CloudLinkView& link);

// The CloudKit credential a listing ran under: the container, the
// environment (one of its words) and the SHA-256 (lower-case hexadecimal)
// of the API token. Read with members it does not know passed over.
struct CredentialScope {
  std::string container;
  std::string environment;
  std::string api_token_sha256;
  bool operator==(const CredentialScope&) const = default;
};
json::Decoded<CredentialScope> read_credential_scope(const json::Value& value);
json::Value credential_scope_to_value(const CredentialScope& scope);

// A Google Drive or OneDrive listing's continuation.
struct Cursor {
  CloudProvider provider = CloudProvider::GoogleDrive;
  std::string name_space;
  std::string continuation;  // the provider's page token, as it gave it
  bool operator==(const Cursor&) const = default;
};

// A CloudKit listing's continuation.
struct PageCursor {
  CredentialScope scope;
  std::string name_space;
  std::string continuation;  // CloudKit's marker, as it gave it
  bool operator==(const PageCursor&) const = default;
};

// Compact JSON text, members in declared order.
std::string cursor_text(const Cursor& cursor);
std::string page_cursor_text(const PageCursor& cursor);
// The record, with white space only around it; strict as the records
// above, the array form too.
json::Decoded<Cursor> read_cursor_text(std::string_view text);
json::Decoded<PageCursor> read_page_cursor_text(std::string_view text);

// A kept token handed back when a listing continues. No token starts the
// listing at its first page (none); a token longer than 16384 bytes, one
// that does not read, one of another provider (or credential scope) or
// namespace, or a continuation outside 1 to 8192 bytes is refused, and so
// is a CloudKit continuation holding a control character (below U+0020,
// U+007F to U+009F).
inline constexpr std::size_t kMaxTokenBytes = 16384;
inline constexpr std::size_t kMaxContinuationBytes = 8192;
json::Decoded<std::optional<Cursor>> take_back_cursor(const std::optional<std::string>& token,
                                                      CloudProvider provider, std::string_view name_space);
json::Decoded<std::optional<PageCursor>> take_back_page_cursor(const std::optional<std::string>& token,
                                                               const CredentialScope& scope,
                                                               std::string_view name_space);

}  // namespace core::cloud_sync
