/*
 * Pages through the account service's lists and turns one JSON request of the host into one
 * service call or a joined list. Pages are decoded by constant records, and a page's cursor has to
 * pass is_next_cursor before it goes into the next path, so a paging loop only moves forward. A
 * host request is first reduced to a SharingCall or a failure kind, and only then sent. The loops
 * keep their state in their own coroutine frames and share nothing.
 */
#include "account_sharing.h"

#include <algorithm>
#include <cctype>
#include <iterator>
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

// Members that a record does not name are ignored, so a page with an added "extra" member still
// reads. A value that is not an object, such as [], is refused.
constexpr json::Form kOpenObject{.shapes = json::Shapes::ObjectOnly, .unknown = json::Unknown::Ignore};

// Serves both reading and writing of a peer. Only sync_token may be missing, and a peer without
// one is written with the member left out.
constexpr auto kSharedPeerRecord = json::record<SharedPeer>(
    kOpenObject, required("owner_account", &SharedPeer::owner_account, kind::text),
    optional("sync_token", &SharedPeer::sync_token, kind::text, json::Write::OmitWhenNone),
    required("share_id", &SharedPeer::share_id, kind::text), required("device_id", &SharedPeer::device_id, kind::text),
    required("endpoint_id", &SharedPeer::endpoint_id, kind::text));

// The custom kind below takes a pair of functions, one to read and one to write. This is the
// reading half and shared_peer_value the writing one.
json::Decoded<SharedPeer> read_shared_peer(const json::Value& value) { return kSharedPeerRecord.read(value); }

// A peer that fails to read, for example one with no share_id, fails the whole page and is not
// skipped.
constexpr auto kSharedPeersRecord = json::record<SharedPeers>(
    kOpenObject,
    required("peers", &SharedPeers::peers, kind::list(kind::custom<SharedPeer>(&read_shared_peer, &shared_peer_value))),
    optional("next", &SharedPeers::next, kind::text));

// Entries are taken as any JSON value, so a number in "shares" does not fail the page.
constexpr auto kSharesPageRecord = json::record<SharesPage>(
    kOpenObject, required("shares", &SharesPage::shares, kind::list(kind::any)),
    optional("next", &SharesPage::next, kind::text));

// A cursor part: hyphenated, 32 digits or braced; the URN form holds ':'
// itself and never gets here whole.
bool is_cursor_uuid(std::string_view part) {
  // 36 is 32 digits with four hyphens, and 38 adds two braces. An empty part, as in a cursor that
  // starts with ':', ends here too.
  if (part.size() != 32 && part.size() != 36 && part.size() != 38) return false;
  return core::domain::parse_uuid(part).has_value();
}

}  // namespace

json::Decoded<SharedPeers> read_shared_peers(const json::Value& value) { return kSharedPeersRecord.read(value); }
json::Value shared_peer_value(const SharedPeer& peer) { return kSharedPeerRecord.write(peer); }

std::string with_after_cursor(std::string_view path, const std::optional<std::string>& cursor) {
  std::string out(path);
  // The cursor may hold ':' or braces, which must be encoded in a query: ':' goes out as %3A. The
  // '?' is added without a look at the path, so the path must have no query yet.
  if (cursor) out += "?after=" + core::url::form_encode(*cursor);
  return out;
}

json::Decoded<SharesPage> read_shares_page(const json::Value& value) { return kSharesPageRecord.read(value); }

bool is_next_cursor(std::string_view cursor, const std::optional<std::string>& previous, std::size_t extra_parts) {
  std::string_view rest = cursor;
  for (std::size_t part = 0; part <= extra_parts; ++part) {
    const std::size_t colon = rest.find(':');
    const bool last = part == extra_parts;
    // A colon must follow each part but the last. With extra_parts 1, a single id fails in the
    // first round for want of a colon, and three ids fail in the second because one is left over.
    if ((colon == std::string_view::npos) != last) return false;
    // In the last round colon is npos, and substr then takes all that is left.
    if (!is_cursor_uuid(rest.substr(0, colon))) return false;
    if (!last) rest.remove_prefix(colon + 1);
  }
  // Compares the texts byte by byte, not the ids they stand for. Being strict, it also refuses a
  // repeated cursor, which would otherwise make the paging loops ask for the same page for ever.
  return !previous || std::string_view(*previous) < cursor;
}

// The client is taken by value, so the coroutine frame keeps it alive across each co_await.
asio::awaitable<core::Expected<std::vector<SharedPeer>, FailureKind>> fetch_shared_peers(account::AccountClient client) {
  std::vector<SharedPeer> peers;
  std::optional<std::string> cursor;
  for (;;) {
    const std::string path = with_after_cursor("v1/shared-peers", cursor);
    auto answer = co_await account::request_json(client, path, std::nullopt);
    if (!answer) co_return refuse(answer.error());
    auto read = read_shared_peers(*answer);
    if (!read) co_return refuse(FailureKind::Protocol);
    // Peers are collected before the page's cursor is checked. A bad cursor still returns only a
    // kind, so they do not reach the caller.
    for (SharedPeer& peer : read->peers) peers.push_back(std::move(peer));
    if (!read->next) co_return peers;
    if (!is_next_cursor(*read->next, cursor, 1)) co_return refuse(FailureKind::Protocol);
    // Replaced only after the check above, which needs the cursor that asked for this page as the
    // previous one.
    cursor = std::move(read->next);
  }
}

namespace {

constexpr std::string_view kReportReasons[] = {"spam", "other", "harassment", "inappropriate_content"};
// Counted in bytes: 200 pass and 201 are refused, and a non-ASCII UTF-8 character counts more than
// once.
constexpr std::size_t kMaxRecipientBytes = 200;

// One call to the service, or "list"'s paging when `method` is empty.
struct SharingCall {
  std::optional<http::Method> method;
  std::string path;
  // None sends an empty body, while an empty object is sent as "{}".
  std::optional<json::Value> body;
};

using CheckedCall = core::Expected<SharingCall, FailureKind>;

bool is_invitation_token(std::string_view token) {
  // Both ends are included. The token is put into a URL path without encoding, so the alphabet
  // below matters: it has no '/', '?' or '%' that could change the path.
  if (token.size() < 40 || token.size() > 64) return false;
  for (const char c : token) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    if (!allowed) return false;
  }
  return true;
}

bool is_rules_version(const json::Value& value) {
  if (!value.is_string() || value.as_string().size() != 64) return false;
  for (const char c : value.as_string()) {
    // isxdigit is undefined for negative values other than EOF, hence the cast. Upper and lower
    // case digits both pass.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The member as a text, when it is one.
const std::string* text_member(const json::Value& request, std::string_view name) {
  // A missing member and one of another type both give null. The result points into the request,
  // so it must not outlive it.
  const json::Value* value = request.find(name);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// The share id of "id": not a text is `configuration`, not a share id
// `protocol`.
core::Expected<std::string, FailureKind> share_id_member(const json::Value& request) {
  const std::string* id = text_member(request, "id");
  if (id == nullptr) return refuse(FailureKind::Configuration);
  if (!account::is_uuid_text(*id)) return refuse(FailureKind::Protocol);
  return *id;
}

CheckedCall create_call(const json::Value& request) {
  const std::string* kind = text_member(request, "resource_kind");
  const std::string* resource = text_member(request, "resource_id");
  const std::string* recipient = text_member(request, "recipient_email");
  if (kind == nullptr || resource == nullptr || recipient == nullptr) return refuse(FailureKind::Configuration);
  if (*kind != "notebook" && *kind != "note") return refuse(FailureKind::Configuration);
  if (recipient->size() > kMaxRecipientBytes) return refuse(FailureKind::Configuration);
  // The role may be left out, but a null one is present and not a string, so it is refused.
  if (const json::Value* role = request.find("role"); role != nullptr && !(role->is_string() && role->as_string() == "viewer")) {
    return refuse(FailureKind::Configuration);
  }
  // Comes after the checks above, so a bad id together with a bad role is `configuration`. The
  // rules version is checked later, so there the id's `protocol` wins.
  if (!account::is_uuid_text(*resource)) return refuse(FailureKind::Protocol);
  const json::Value* media = request.find("include_media");
  // Built afresh from known members, so anything else in the request is not forwarded.
  json::Value share = json::Value::object();
  share.append("resource_kind", json::Value(*kind));
  share.append("resource_id", json::Value(*resource));
  share.append("recipient_email", json::Value(*recipient));
  // Anything but a true boolean counts as false: "yes" is not refused, it is sent as false.
  share.append("include_media", json::Value(media != nullptr && media->is_bool() && media->as_bool()));
  share.append("role", json::Value("viewer"));
  if (const json::Value* rules = request.find("accepted_rules_version")) {
    if (!is_rules_version(*rules)) return refuse(FailureKind::Configuration);
    share.append("accepted_rules_version", *rules);
  }
  return SharingCall{http::Method::Post, "v1/shares", std::move(share)};
}

CheckedCall share_call(const json::Value& request, std::string_view action) {
  // A report's reason must be a text before the id's form is looked at.
  const std::string* reason = text_member(request, "reason");
  const bool report = action == "report";
  if (report && reason == nullptr) return refuse(FailureKind::Configuration);
  auto id = share_id_member(request);
  if (!id) return refuse(id.error());
  const std::string share = "v1/shares/" + *id;
  if (report) {
    // Checked after the id: "Spam" with a malformed id is `protocol`, with a good id
    // `configuration`.
    if (std::find(std::begin(kReportReasons), std::end(kReportReasons), *reason) == std::end(kReportReasons)) {
      return refuse(FailureKind::Configuration);
    }
    json::Value body = json::Value::object();
    body.append("reason", json::Value(*reason));
    return SharingCall{http::Method::Post, share + "/report", std::move(body)};
  }
  if (action == "revoke") return SharingCall{http::Method::Delete, share, std::nullopt};
  // Whatever is neither "block" nor "accept_id" becomes a decline. That holds because
  // check_sharing_request lets only "decline_id" get this far, so a new action needs its own
  // branch here.
  const std::string_view step = action == "block" ? "block" : action == "accept_id" ? "accept" : "decline";
  return SharingCall{http::Method::Post, share + "/" + std::string(step), json::Value::object()};
}

CheckedCall invitation_call(const json::Value& request, std::string_view action) {
  const std::string* token = text_member(request, "token");
  if (token == nullptr || !is_invitation_token(*token)) return refuse(FailureKind::Configuration);
  const std::string invitation = "v1/share-invitations/" + *token;
  if (action == "preview") return SharingCall{http::Method::Get, invitation, std::nullopt};
  // The action becomes the last path segment as it stands, so the caller must pass only known
  // names.
  return SharingCall{http::Method::Post, invitation + "/" + std::string(action), json::Value::object()};
}

// The request's call, every input checked in order before anything goes.
CheckedCall check_sharing_request(const json::Value& request) {
  const std::string* action = request.is_object() ? text_member(request, "action") : nullptr;
  if (action == nullptr) return refuse(FailureKind::Configuration);
  // Having no method is what marks the paged list for send_sharing_call.
  if (*action == "list") return SharingCall{std::nullopt, "v1/shares", std::nullopt};
  if (*action == "rules") return SharingCall{http::Method::Get, "v1/sharing-rules", std::nullopt};
  if (*action == "create") return create_call(request);
  if (*action == "report" || *action == "block" || *action == "revoke" || *action == "accept_id" ||
      *action == "decline_id") {
    return share_call(request, *action);
  }
  if (*action == "preview" || *action == "accept" || *action == "decline") return invitation_call(request, *action);
  return refuse(FailureKind::Configuration);
}

// Every page of "v1/shares" joined; a failing page drops what came before.
asio::awaitable<core::Expected<json::Value, FailureKind>> list_shares(account::AccountClient client) {
  json::Array shares;
  std::optional<std::string> cursor;
  for (;;) {
    const std::string path = with_after_cursor("v1/shares", cursor);
    auto answer = co_await account::send_request(client, http::Method::Get, path, std::nullopt);
    if (!answer) co_return refuse(answer.error());
    auto read = read_shares_page(*answer);
    if (!read) co_return refuse(FailureKind::Protocol);
    for (json::Value& entry : read->shares) shares.push_back(std::move(entry));
    if (!read->next) break;
    // No extra parts: a share cursor is a single id.
    if (!is_next_cursor(*read->next, cursor, 0)) co_return refuse(FailureKind::Protocol);
    cursor = std::move(read->next);
  }
  json::Value result = json::Value::object();
  result.append("shares", json::Value(std::move(shares)));
  co_return result;
}

asio::awaitable<core::Expected<json::Value, FailureKind>> send_sharing_call(account::AccountClient client,
                                                                          CheckedCall call) {
  if (!call) co_return refuse(call.error());
  // Must come before the send below, which dereferences the method.
  if (!call->method) co_return co_await list_shares(std::move(client));
  co_return co_await account::send_request(client, *call->method, call->path, std::move(call->body));
}

}  // namespace

// Not a coroutine itself: the checked call lives in the frame of a
// file-local one.
asio::awaitable<core::Expected<json::Value, FailureKind>> sharing_request(account::AccountClient client,
                                                                        json::Value request) {
  // The check runs during this call, before the result is awaited. The request ends with this
  // function, so the SharingCall holds copies and no pointers into it.
  return send_sharing_call(std::move(client), check_sharing_request(request));
}

}  // namespace quadrel::account_sharing
