// The devices of other accounts this device may sync shared content with,
// as the account service lists them page by page.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "account.h"
#include "json/fields.h"
#include "json/value.h"

namespace quadrel::account_sharing {

// Passed on as the service wrote it; its texts are not checked here.
struct SharedPeer {
  std::string owner_account;
  std::optional<std::string> sync_token;
  std::string share_id;
  std::string device_id;
  std::string endpoint_id;
  bool operator==(const SharedPeer&) const = default;
};

// One page: "peers" required, "next" optional or null, other members
// passed over.
struct SharedPeers {
  std::vector<SharedPeer> peers;
  std::optional<std::string> next;
};

// One page of the share list: "shares" required, each entry kept as
// given; "next" optional or null; other members passed over.
struct SharesPage {
  std::vector<core::json::Value> shares;
  std::optional<std::string> next;
};

core::json::Decoded<SharedPeers> read_shared_peers(const core::json::Value& value);
core::json::Value shared_peer_value(const SharedPeer& peer);
core::json::Decoded<SharesPage> read_shares_page(const core::json::Value& value);

// The path unchanged without a cursor; with one, "?after=" and the cursor
// form-encoded.
std::string with_after_cursor(std::string_view path, const std::optional<std::string>& cursor);
// `extra_parts` + 1 UUID texts joined by ':' (each hyphenated, of 32
// digits or braced), sorting strictly after the previous cursor when there
// is one: one id for the share list, two for the shared peers.
bool is_next_cursor(std::string_view cursor, const std::optional<std::string>& previous, std::size_t extra_parts);

// Every page of GET "v1/shared-peers", in service order; any failure drops
// the list and gives its kind alone.
asio::awaitable<core::Expected<std::vector<SharedPeer>, FailureKind>> fetch_shared_peers(account::AccountClient client);

// One sharing request of the host, by its "action": "list" (every page of
// "v1/shares", joined as {"shares": [...]}), "rules", "create", "report",
// "block", "revoke", "accept_id", "decline_id", "preview", "accept",
// "decline". Share ids follow `account::is_uuid_text`. Its input is checked before anything is sent: an id that is
// no share id is `protocol`, any other bad input `configuration`. The
// service's answer is passed on unread.
asio::awaitable<core::Expected<core::json::Value, FailureKind>> sharing_request(account::AccountClient client,
                                                                              core::json::Value request);

}  // namespace quadrel::account_sharing
