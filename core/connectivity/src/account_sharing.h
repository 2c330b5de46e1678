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

// A fetch asks for at most this many pages; the next page's request is
// not sent and the fetch fails with `protocol`.
inline constexpr std::size_t kMaxSharedPeerPages = 256;

core::json::Decoded<SharedPeers> read_shared_peers(const core::json::Value& value);
core::json::Value shared_peer_value(const SharedPeer& peer);

// The path unchanged without a cursor; with one, "?after=" and the cursor
// form-encoded.
std::string with_after_cursor(std::string_view path, const std::optional<std::string>& cursor);
// Two UUID texts joined by one ':' (each hyphenated, of 32 digits or
// braced), sorting strictly after the previous cursor when there is one.
bool is_next_cursor(std::string_view cursor, const std::optional<std::string>& previous);

// Every page of GET "v1/shared-peers", in service order; any failure drops
// the list and gives its kind alone.
asio::awaitable<core::Expected<std::vector<SharedPeer>, FailureKind>> fetch_shared_peers(account::AccountClient client);

}  // namespace quadrel::account_sharing
