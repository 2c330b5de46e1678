#include "cloud_provider/listing.h"

#include <set>
#include <utility>

#include "cloud_provider/field_checks.h"
#include "cloud_provider/icloud/answers.h"
#include "cloud_provider/icloud/records.h"
#include "cloud_provider/icloud/request.h"
#include "cloud_provider/objects.h"
#include "cloud_provider/requests.h"
#include "json/fields.h"
#include "json/write.h"
#include "text/digest.h"

namespace quadrel::cloud_provider {

namespace {

using core::json::Value;

constexpr std::string_view kListedFilesPath = "drive/v3/files";
constexpr std::string_view kListedFolderPath = "v1.0/me/drive/special/approot";
constexpr std::string_view kDriveListFields = "nextPageToken,incompleteSearch,files(id,name,size,spaces,parents,version)";
constexpr std::string_view kGraphChildFields = "id,name,size,eTag,file,folder,remoteItem";

constexpr std::string_view kCursorNames[] = {"provider", "namespace", "continuation"};
constexpr std::string_view kPageCursorNames[] = {"scope", "namespace", "continuation"};
constexpr std::string_view kScopeNames[] = {"container", "environment", "api_token_sha256"};

bool continuation_fits(const std::string& text) { return !text.empty() && text.size() <= kMaxContinuationBytes; }

// One JSON object, only white space after it, the declared members each
// at most once and all present as texts; others ignored.
std::optional<std::vector<const Value*>> cursor_members(const Value& value,
                                                        std::span<const std::string_view> names) {
  auto fields = core::json::Fields::read(value, names, core::json::Shapes::ObjectOnly, core::json::Unknown::Ignore);
  if (!fields) return std::nullopt;
  std::vector<const Value*> members;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Value* member = fields->at(i);
    if (member == nullptr) return std::nullopt;
    members.push_back(member);
  }
  return members;
}

std::optional<Value> parse_cursor_text(const std::optional<std::string>& cursor) {
  if (cursor->size() > kMaxCursorText) return std::nullopt;
  auto value = core::json::parse_record_text(*cursor);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

bool is_text(const Value* value, std::string_view text) {
  return value->is_string() && value->as_string() == text;
}

// A cursor text, measured like the reader measures it.
ProviderResult<std::string> write_cursor(const Value& cursor) {
  std::optional<std::string> text = core::json::write(cursor);
  if (!text || text->size() > kMaxCursorText) return fail_with(ProviderErrorKind::Gone);
  return std::move(*text);
}

Value drive_cursor(CloudProvider provider, const std::string& name_space, const std::string& continuation) {
  Value cursor = Value::object();
  cursor.set("provider", std::string(provider_word(provider)));
  cursor.set("namespace", name_space);
  cursor.set("continuation", continuation);
  return cursor;
}

asio::awaitable<ProviderResult<Value>> get_listing_json(const ProviderSession& session, const StopCheck& stop,
                                                        core::url::Url url, bool page_cursor) {
  const HeaderList no_headers;
  ProviderResult<http::Response> response = co_await send_provider_request(
      std::move(url), std::nullopt, http::Method::Get, session.client, no_headers, stop, &session.token,
      json_answer_limit());
  if (!response) co_return core::fail(response.error());
  co_return read_json_response(std::move(response).value(), stop, page_cursor);
}

// The OneDrive application folder's children path.
ProviderResult<std::string> children_path(const Value& folder) {
  const Value* id = folder.is_object() ? folder.find("id") : nullptr;
  const Value* kind = folder.is_object() ? folder.find("folder") : nullptr;
  if (id == nullptr || !id->is_string() || !valid_item_id(id->as_string()) || kind == nullptr || !kind->is_object()) {
    return fail_with(ProviderErrorKind::InvalidData);
  }
  return "/v1.0/me/drive/items/" + id->as_string() + "/children";
}

// Reading a Drive or Graph answer into a page; `children` is the OneDrive
// children path a new link must keep.
ProviderResult<ListingPage> read_oauth_page(const ProviderClient& client, const std::string& name_space,
                                            const Value& answer, const std::optional<std::string>& sent,
                                            const std::string& children) {
  const bool drive = client.provider == CloudProvider::GoogleDrive;
  if (const Value* incomplete = answer.find("incompleteSearch");
      incomplete != nullptr && incomplete->is_bool() && incomplete->as_bool()) {
    return fail_with(ProviderErrorKind::Gone);
  }
  const Value* entries = answer.find(drive ? "files" : "value");
  if (entries == nullptr || !entries->is_array()) return fail_with(ProviderErrorKind::InvalidData);
  if (entries->as_array().size() > kPageEntries) return fail_with(ProviderErrorKind::LimitExceeded);
  ListingPage page;
  for (const Value& entry : entries->as_array()) {
    ProviderResult<ListedObject> listed = parse_listed_object(client, name_space, entry);
    if (!listed) return core::fail(listed.error());
    if (StoredObject* object = std::get_if<StoredObject>(&*listed)) page.objects.push_back(std::move(*object));
  }
  const Value* next = answer.find(drive ? "nextPageToken" : "@odata.nextLink");
  if (next == nullptr || next->is_null()) return page;
  if (!next->is_string() || !continuation_fits(next->as_string()) || next->as_string() == sent) {
    return fail_with(ProviderErrorKind::Gone);
  }
  if (!drive) ZV_TRY(check_next_link(client.base_url, next->as_string(), children));
  ZV_TRY_ASSIGN(std::string text, write_cursor(drive_cursor(client.provider, name_space, next->as_string())));
  page.next = std::move(text);
  return page;
}

}  // namespace

ProviderResult<core::url::Url> api_url(const core::url::Url& base, std::string_view path) {
  std::optional<core::url::Url> url = core::url::parse(path, base);
  if (!url) return fail_with(ProviderErrorKind::InvalidData);
  return std::move(*url);
}

ProviderResult<core::url::Url> check_next_link(const core::url::Url& base, std::string_view link,
                                               std::string_view expected_path) {
  std::optional<core::url::Url> url = core::url::parse(link);
  if (!url || !url->same_origin(base) || !url->username.empty() || !url->password.empty() || url->fragment ||
      url->path != expected_path) {
    return fail_with(ProviderErrorKind::Gone);
  }
  return std::move(*url);
}

ProviderResult<std::optional<std::string>> decode_cursor(const ProviderClient& client, std::string_view name_space,
                                                         const std::optional<std::string>& cursor) {
  if (!cursor) return std::optional<std::string>();
  const std::optional<Value> value = parse_cursor_text(cursor);
  const auto members = value ? cursor_members(*value, kCursorNames) : std::nullopt;
  if (!members || !is_text((*members)[0], provider_word(client.provider)) || !is_text((*members)[1], name_space) ||
      !(*members)[2]->is_string() || !continuation_fits((*members)[2]->as_string())) {
    return fail_with(ProviderErrorKind::Gone);
  }
  return std::optional<std::string>((*members)[2]->as_string());
}

asio::awaitable<ProviderResult<ListingPage>> list_objects(const ProviderSession& session, std::string name_space,
                                                          StopCheck stop, std::optional<std::string> cursor) {
  if (!core::text::is_lower_hex_digest(name_space)) co_return fail_with(ProviderErrorKind::InvalidData);
  const ProviderDone go_on = may_continue(stop);
  if (!go_on) co_return core::fail(go_on.error());
  const ProviderClient& client = session.client;
  ProviderResult<std::optional<std::string>> sent = decode_cursor(client, name_space, cursor);
  if (!sent) co_return core::fail(sent.error());
  const bool continued = sent->has_value();

  std::string children;
  ProviderResult<core::url::Url> url = fail_with(ProviderErrorKind::Unsupported);
  if (client.provider == CloudProvider::GoogleDrive) {
    url = api_url(client.base_url, kListedFilesPath);
    if (url) {
      QueryPairs pairs{{"spaces", "appDataFolder"},
                       {"q", "trashed = false and name contains 'qd1-" + name_space + "-'"},
                       {"pageSize", std::to_string(kPageEntries)},
                       {"fields", std::string(kDriveListFields)}};
      if (continued) pairs.emplace_back("pageToken", **sent);
      append_query(*url, pairs);
    }
  } else if (client.provider == CloudProvider::OneDrive) {
    ProviderResult<core::url::Url> folder_url = api_url(client.base_url, kListedFolderPath);
    if (!folder_url) co_return core::fail(folder_url.error());
    append_query(*folder_url, QueryPairs{{"$select", "id,folder"}});
    ProviderResult<Value> folder = co_await get_listing_json(session, stop, std::move(folder_url).value(), false);
    if (!folder) co_return core::fail(folder.error());
    ProviderResult<std::string> path = children_path(*folder);
    if (!path) co_return core::fail(path.error());
    children = std::move(path).value();
    if (continued) {
      url = check_next_link(client.base_url, **sent, children);
    } else {
      url = api_url(client.base_url, children);
      if (url) append_query(*url, QueryPairs{{"$top", std::to_string(kPageEntries)}, {"$select", std::string(kGraphChildFields)}});
    }
  }
  if (!url) co_return core::fail(url.error());
  ProviderResult<Value> answer = co_await get_listing_json(session, stop, std::move(url).value(), continued);
  if (!answer) co_return core::fail(answer.error());
  ProviderResult<ListingPage> page = read_oauth_page(client, name_space, *answer, *sent, children);
  if (!page) co_return page;
  const ProviderDone still = may_continue(stop);
  if (!still) co_return core::fail(still.error());
  co_return page;
}

namespace icloud {

namespace {

Value scope_value(const cloud_transfer::CloudKitSession& session) {
  Value scope = Value::object();
  scope.set("container", session.container);
  scope.set("environment", session.environment);
  scope.set("api_token_sha256", session.api_token_sha256);
  return scope;
}

bool same_scope(const Value* scope, const cloud_transfer::CloudKitSession& session) {
  const auto members = cursor_members(*scope, kScopeNames);
  return members && is_text((*members)[0], session.container) && is_text((*members)[1], session.environment) &&
         is_text((*members)[2], session.api_token_sha256);
}

bool marker_fits(const Value* marker) {
  return marker->is_string() && is_clean_text(marker->as_string(), kMaxContinuationBytes);
}

Value query_body(const std::string& name_space, const std::optional<std::string>& marker) {
  Value value = Value::object();
  value.set("value", name_space);
  value.set("type", std::string("STRING"));
  Value filter = Value::object();
  filter.set("fieldName", std::string("namespace"));
  filter.set("comparator", std::string("EQUALS"));
  filter.set("fieldValue", std::move(value));
  Value filters = Value::array();
  filters.as_array().push_back(std::move(filter));
  Value query = Value::object();
  query.set("recordType", std::string(kRecordType));
  query.set("filterBy", std::move(filters));
  Value keys = Value::array();
  for (const char* key : {"namespace", "digest", "bytes", "ciphertext"}) keys.as_array().push_back(Value(key));
  Value body = Value::object();
  body.set("query", std::move(query));
  body.set("zoneWide", false);
  body.set("resultsLimit", Value(static_cast<std::uint64_t>(kPageEntries)));
  body.set("desiredKeys", std::move(keys));
  if (marker) body.set("continuationMarker", *marker);
  return body;
}

ProviderResult<ListingPage> read_query_page(const cloud_transfer::CloudKitSession& session,
                                            const std::string& name_space, const Value& answer,
                                            const std::optional<std::string>& sent, const StopCheck& stop) {
  const Value* records = answer.is_object() ? answer.find("records") : nullptr;
  if (records == nullptr || !records->is_array()) return fail_with(ProviderErrorKind::InvalidData);
  if (records->as_array().size() > kPageEntries) return fail_with(ProviderErrorKind::LimitExceeded);
  ListingPage page;
  page.objects.reserve(records->as_array().size());
  std::set<std::string> digests;
  for (const Value& record : records->as_array()) {
    ZV_TRY(may_continue(stop));
    if (std::optional<ProviderError> error = read_error_body(record)) return core::fail(*error);
    ZV_TRY_ASSIGN(StoredObject object, read_record(name_space, record));
    if (!digests.insert(object.digest).second) return fail_with(ProviderErrorKind::InvalidData);
    page.objects.push_back(std::move(object));
  }
  const Value* marker = answer.find("continuationMarker");
  if (marker == nullptr || marker->is_null()) return page;
  if (!marker_fits(marker) || marker->as_string() == sent) return fail_with(ProviderErrorKind::Gone);
  Value cursor = Value::object();
  cursor.set("scope", scope_value(session));
  cursor.set("namespace", name_space);
  cursor.set("continuation", marker->as_string());
  ZV_TRY_ASSIGN(std::string text, write_cursor(cursor));
  page.next = std::move(text);
  return page;
}

}  // namespace

ProviderResult<std::optional<std::string>> decode_page_cursor(const cloud_transfer::CloudKitSession& session,
                                                              std::string_view name_space,
                                                              const std::optional<std::string>& cursor) {
  if (!cursor) return std::optional<std::string>();
  const std::optional<Value> value = parse_cursor_text(cursor);
  const auto members = value ? cursor_members(*value, kPageCursorNames) : std::nullopt;
  if (!members || !same_scope((*members)[0], session) || !is_text((*members)[1], name_space) ||
      !marker_fits((*members)[2])) {
    return fail_with(ProviderErrorKind::Gone);
  }
  return std::optional<std::string>((*members)[2]->as_string());
}

asio::awaitable<ProviderResult<ListingPage>> list_objects(
    const cloud_transfer::CloudKitSession& session, std::shared_ptr<cloudkit_credentials::CloudKitContext> broker,
    std::string name_space, StopCheck stop, std::optional<std::string> cursor) {
  if (!core::text::is_lower_hex_digest(name_space)) co_return fail_with(ProviderErrorKind::InvalidData);
  const ProviderDone go_on = may_continue(stop);
  if (!go_on) co_return core::fail(go_on.error());
  ProviderResult<std::optional<std::string>> sent = decode_page_cursor(session, name_space, cursor);
  if (!sent) co_return core::fail(sent.error());
  Value body = query_body(name_space, *sent);
  auto answer = co_await send_request(session, std::move(broker), "records/query", std::move(body), stop);
  if (!answer) co_return core::fail(answer.error());
  ProviderResult<ListingPage> page = read_query_page(session, name_space, *answer, *sent, stop);
  if (!page) co_return page;
  const ProviderDone still = may_continue(stop);
  if (!still) co_return core::fail(still.error());
  co_return page;
}

}  // namespace icloud

}  // namespace quadrel::cloud_provider
