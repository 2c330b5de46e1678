// The records of shares with another account: the grant each device keeps
// about a share, the media chunk descriptor, the family "sharing" and the
// steps of a shared transfer. Everything here that came from the other
// account is read strictly; a record that reads may still be refused by
// the checks of the handlers.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"
#include "sharing/shared_scope.h"
#include "sharing/transfer_steps.h"

namespace zelvan::sharing {

using core::domain::Uuid;
using core::sharing::SharedScope;

// What one device keeps about one share (sealed under "shared-grant:<id>").
struct Grant {
  std::string share_id;
  std::string account;        // the account signed in when it was written
  std::string owner_account;
  std::string resource_kind;  // "notebook" or "note"
  Uuid resource_id{};
  std::string recipient_email;  // the owner's grant only; empty otherwise
  std::uint64_t generation = 0;
  bool owner = false;
  bool revoked = false;
  bool include_media = false;
  std::optional<std::string> publisher_endpoint;

  bool operator==(const Grant&) const = default;
};

// Keys in any order, each at most once; keys it does not know are passed
// over and not kept. The array form may leave off the last two fields.
core::json::Decoded<Grant> read_grant(const core::json::Value& value);
// All eleven keys in declared order, "publisher_endpoint" null when absent.
core::json::Value grant_value(const Grant& grant);

// The media chunk descriptor is the core's record.
using core::sharing::media_chunk_value;
using core::sharing::read_media_chunk;
using core::sharing::SharedMediaChunk;
using core::sharing::SharedMediaKind;

// The id a descriptor must carry: the digest of its written form with an
// empty id.
std::string media_chunk_id(const SharedMediaChunk& chunk);
// A descriptor made on this side from the chunk's bytes.
SharedMediaChunk build_chunk(const Uuid& document_id, SharedMediaKind kind, const Uuid& source_id,
                             std::uint64_t sequence, std::string_view data, std::optional<std::string> file_name,
                             std::string media_type, std::optional<std::uint64_t> start_ns);
// A received descriptor's own checks: size bound, digest form, the rules of
// its kind, and its id. False refuses it.
bool validate_chunk(const SharedMediaChunk& chunk, std::uint64_t max_object_bytes);

// The steps of a shared transfer are the core's records.
namespace transfer = core::sharing::transfer;
using core::sharing::kTransferActions;
using core::sharing::read_shared_transfer;
using core::sharing::SharedTransfer;

// The family "sharing".
namespace actions {
struct Authorize {
  bool include_media = false;
  std::string share_id;
  std::string resource_kind;
  Uuid resource_id{};
  std::string recipient_email;
};
struct Accept {
  bool include_media = false;
  std::string share_id;
  std::string owner_account;
  std::string resource_kind;
  Uuid resource_id{};
  std::uint64_t generation = 0;
};
struct Revoke {
  std::string share_id;
};
struct MediaList {
  std::string share_id;
  Uuid document_id{};
  std::uint64_t after = 0;
  std::optional<std::uint64_t> expected_version;
};
struct MediaRead {
  std::string share_id;
  Uuid document_id{};
  std::string id;
  std::uint64_t part = 0;
  std::optional<std::uint64_t> expected_version;
};
struct List {};
struct Get {
  std::string owner_account;
  Uuid document_id{};
};
struct Transfer {
  SharedScope scope;
  SharedTransfer command;
};
}  // namespace actions

using SharedCommand = std::variant<actions::Authorize, actions::Accept, actions::Revoke, actions::MediaList,
                                   actions::MediaRead, actions::List, actions::Get, actions::Transfer>;

// "list" passes over every other member; the other actions refuse members
// they do not name, repeated members and missing required ones.
core::json::Decoded<SharedCommand> decode_shared_command(const core::json::Value& command);
// The family reader; the std::any holds a SharedCommand.
core::json::Decoded<std::any> read_shared_command(const core::json::Value& command);

}  // namespace zelvan::sharing
