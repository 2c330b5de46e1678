/*
 * Fetches the list of shared peers page by page and decodes it. fetch_shared_peers runs the loop:
 * with_after_cursor builds each path, read_shared_peers decodes the answer, and is_next_cursor has
 * to accept a cursor before it is used for the next request. Cursors must rise strictly, so the
 * service cannot lead the loop in a circle, and a page limit bounds it as well.
 */
#include "account_sharing.h"

#include <utility>

#include "domain/ids.h"
#include "json/record.h"
#include "url/url.h"

namespace quadrel::account_sharing {

namespace {

namespace json = core::json;
namespace kind = json::kind;
using json::field::optional;
using json::field::required;

constexpr json::Form kOpenObject{.shapes = json::Shapes::ObjectOnly, .unknown = json::Unknown::Ignore};

constexpr auto kSharedPeerRecord = json::record<SharedPeer>(
    kOpenObject, required("owner_account", &SharedPeer::owner_account, kind::text),
    optional("sync_token", &SharedPeer::sync_token, kind::text, json::Write::OmitWhenNone),
    required("share_id", &SharedPeer::share_id, kind::text), required("device_id", &SharedPeer::device_id, kind::text),
    required("endpoint_id", &SharedPeer::endpoint_id, kind::text));

json::Decoded<SharedPeer> read_shared_peer(const json::Value& value) { return kSharedPeerRecord.read(value); }

constexpr auto kSharedPeersRecord = json::record<SharedPeers>(
    kOpenObject,
    required("peers", &SharedPeers::peers, kind::list(kind::custom<SharedPeer>(&read_shared_peer, &shared_peer_value))),
    optional("next", &SharedPeers::next, kind::text));

// A cursor part: hyphenated, 32 digits or braced; the URN form holds ':'
// itself and never gets here whole.
bool is_cursor_uuid(std::string_view part) {
  // The lengths are 32 bare digits, 36 with hyphens and 38 with braces around those; parse_uuid
  // then checks the characters.
  if (part.size() != 32 && part.size() != 36 && part.size() != 38) return false;
  return core::domain::parse_uuid(part).has_value();
}

}  // namespace

json::Decoded<SharedPeers> read_shared_peers(const json::Value& value) { return kSharedPeersRecord.read(value); }
json::Value shared_peer_value(const SharedPeer& peer) { return kSharedPeerRecord.write(peer); }

// The path must not carry a query yet, as "?" is added without looking. The cursor's colon is
// escaped: "a:b" gives "?after=a%3Ab".
std::string with_after_cursor(std::string_view path, const std::optional<std::string>& cursor) {
  std::string out(path);
  if (cursor) out += "?after=" + core::url::form_encode(*cursor);
  return out;
}

bool is_next_cursor(std::string_view cursor, const std::optional<std::string>& previous) {
  const std::size_t colon = cursor.find(':');
  if (colon == std::string_view::npos || cursor.find(':', colon + 1) != std::string_view::npos) return false;
  if (!is_cursor_uuid(cursor.substr(0, colon)) || !is_cursor_uuid(cursor.substr(colon + 1))) return false;
  // Texts are compared, not UUID values: by character code an upper-case digit sorts before its
  // lower-case twin, and "{" after both. A cursor equal to the previous one fails.
  return !previous || std::string_view(*previous) < cursor;
}

// The client is taken by value so that the coroutine keeps its own across suspensions.
asio::awaitable<core::Expected<std::vector<SharedPeer>, FailureKind>> fetch_shared_peers(account::AccountClient client) {
  std::vector<SharedPeer> peers;
  std::optional<std::string> cursor;
  for (std::size_t page = 0;; ++page) {
    if (page == kMaxSharedPeerPages) co_return refuse(FailureKind::Protocol);
    const std::string path = with_after_cursor("v1/shared-peers", cursor);
    auto answer = co_await account::request_json(client, path, std::nullopt);
    if (!answer) co_return refuse(answer.error());
    auto read = read_shared_peers(*answer);
    if (!read) co_return refuse(FailureKind::Protocol);
    for (SharedPeer& peer : read->peers) peers.push_back(std::move(peer));
    // A page without a cursor is the last, and this is the one place a list comes back; an empty
    // page with a cursor goes on.
    if (!read->next) co_return peers;
    if (!is_next_cursor(*read->next, cursor)) co_return refuse(FailureKind::Protocol);
    cursor = std::move(read->next);
  }
}

}  // namespace quadrel::account_sharing
