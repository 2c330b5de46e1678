/*
 * Finds, downloads and verifies content-addressed objects held in Google Drive or OneDrive, and
 * gives garbage collection its page and item reads. Requests share one path: a URL is built from
 * checked digests or ids, sent as a GET with the session token, and the answer is parsed and
 * compared with what the caller asked for. A download confirms the metadata first, then fetches
 * the bytes and proves their length and digest. Nothing is kept between calls, but the coroutines
 * hold the session and stop check by reference, so both must outlive the awaited operation.
 */
#include "cloud_provider/objects.h"

#include <set>
#include <utility>

#include "cloud_provider/field_checks.h"
#include "cloud_provider/requests.h"
#include "text/digest.h"

namespace quadrel::cloud_provider {

namespace {

// Smaller than the page size of 100 that a find requests, so 33 to 100 matches arrive in one page
// and are refused by their count rather than by a page token.
constexpr std::size_t kFindLimit = 32;
// Must agree with the page size "2" that drive_list_named sends; raising one without the other
// either fails full pages or loosens the check.
constexpr std::size_t kGarbagePageLimit = 2;
constexpr std::size_t kMaxCursorBytes = 8192;
constexpr std::size_t kMaxAddressBytes = 16384;

constexpr std::string_view kFilesPath = "drive/v3/files";
// The trailing slash matters: drive_file_url appends the id straight to the parsed path, and
// without the slash the id would run into "files".
constexpr std::string_view kFilePath = "drive/v3/files/";
constexpr std::string_view kAppFolderPath = "v1.0/me/drive/special/approot:/";
// Drive returns just the fields named here. Without nextPageToken and incompleteSearch in the
// list, a partial result would look complete to read_drive_find, which takes their absence as the
// good case.
constexpr std::string_view kFindFields = "nextPageToken,incompleteSearch,files(id,name,size,spaces,parents,version)";
constexpr std::string_view kGarbageListFields =
    "nextPageToken,incompleteSearch,files(id,name,size,spaces,parents,version,mimeType)";
constexpr std::string_view kMetadataFields = "id,name,size,spaces,parents,version";
constexpr std::string_view kGarbageFileFields = "id,name,size,spaces,parents,version,mimeType";

// The name goes between single quotes unescaped, so a quote or backslash in it would alter the
// query. Callers pass names built from two checked digests.
std::string drive_name_query(std::string_view name) {
  return "trashed = false and name = '" + std::string(name) + "'";
}

// The Drive files collection with the query of a named search; both texts
// must be digests, so nothing in the name can change the query.
ProviderResult<core::url::Url> named_search_url(const ProviderClient& client, std::string_view name_space,
                                                std::string_view digest, std::string_view page_size,
                                                std::string_view fields) {
  if (!core::text::is_lower_hex_digest(name_space) || !core::text::is_lower_hex_digest(digest)) {
    return fail_with(ProviderErrorKind::InvalidData);
  }
  std::optional<core::url::Url> url = core::url::parse(kFilesPath, client.base_url);
  if (!url) return fail_with(ProviderErrorKind::InvalidData);
  // The "appDataFolder" space restricts the search to the application's own hidden data. Several
  // Drive files may carry the same name, so the answer is a list even for an exact name.
  append_query(*url, QueryPairs{{"spaces", "appDataFolder"},
                                {"q", drive_name_query(object_name(name_space, digest))},
                                {"pageSize", std::string(page_size)},
                                {"fields", std::string(fields)}});
  return std::move(*url);
}

ProviderResult<core::url::Url> item_url(const ProviderClient& client, std::string_view name_space,
                                        std::string_view digest) {
  if (!core::text::is_lower_hex_digest(name_space) || !core::text::is_lower_hex_digest(digest)) {
    return fail_with(ProviderErrorKind::InvalidData);
  }
  return graph_item_path(client, object_name(name_space, digest), "");
}

// Layout by offset: "qd1-" fills 0 to 3, the first digest 4 to 67, "-" sits at 68, the second
// digest fills 69 to 132 and ".bin" 133 to 136, which gives 4 + 64 + 1 + 64 + 4 = 137. The length
// is tested first so that index 68 and both substrings exist.
bool is_object_name(std::string_view name) {
  return name.size() == 137 && name.starts_with("qd1-") && name.ends_with(".bin") && name[68] == '-' &&
         core::text::is_lower_hex_digest(name.substr(4, 64)) && core::text::is_lower_hex_digest(name.substr(69, 64));
}

asio::awaitable<ProviderResult<http::Response>> send_get(const ProviderSession& session, const StopCheck& stop,
                                                        core::url::Url url, bool with_token, BodyLimit limit) {
  const HeaderList no_headers;
  // A null token sends the request without credentials, as the redirected OneDrive download needs.
  // Otherwise the pointer refers into the caller's session, which has to stay alive until the
  // request completes.
  const core::text::SecureString* token = nullptr;
  if (with_token) token = &session.token;
  co_return co_await send_provider_request(std::move(url), std::nullopt, http::Method::Get, session.client,
                                           no_headers, stop, token, std::move(limit));
}

// For requests where a missing item has no special meaning. Callers that treat 404 as "absent" use
// send_get and look at the status themselves before parsing.
asio::awaitable<ProviderResult<core::json::Value>> get_json(const ProviderSession& session, const StopCheck& stop,
                                                           core::url::Url url, bool page_cursor) {
  ProviderResult<http::Response> response = co_await send_get(session, stop, std::move(url), true, json_answer_limit());
  if (!response) co_return core::fail(std::move(response).error());
  co_return read_json_response(std::move(response).value(), stop, page_cursor);
}

// Step 7 of a find: the entries of "files", each this namespace's object
// of the sought digest, once.
ProviderResult<std::vector<StoredObject>> read_found(const ProviderClient& client, std::string_view name_space,
                                                     std::string_view digest, const core::json::Array& files) {
  std::vector<StoredObject> found;
  std::set<std::string> ids;
  for (const core::json::Value& file : files) {
    ProviderResult<ListedObject> listed = parse_listed_object(client, name_space, file);
    if (!listed) return core::fail(std::move(listed).error());
    StoredObject* object = std::get_if<StoredObject>(&*listed);
    // One wrong entry fails the whole find instead of being skipped. The id is inserted last, once
    // the entry is known to be the sought object, so a failed insert means the same id was listed
    // twice. The set takes its own copy of the id, which is why the object can be moved out
    // afterwards. An empty array gives an empty list, not an error.
    if (object == nullptr || object->digest != digest || !ids.insert(object->id).second) {
      return fail_with(ProviderErrorKind::Conflict);
    }
    found.push_back(std::move(*object));
  }
  return found;
}

// A Drive search that says it did not look everywhere.
bool search_incomplete(const core::json::Value& answer) {
  const core::json::Value* incomplete = answer.find("incompleteSearch");
  // A missing or non-boolean field counts as a complete search; just an explicit true reports a
  // partial one.
  return incomplete != nullptr && incomplete->is_bool() && incomplete->as_bool();
}

// A Drive search's "files", when it is an array.
const core::json::Array* listed_files(const core::json::Value& answer) {
  const core::json::Value* files = answer.find("files");
  return files != nullptr && files->is_array() ? &files->as_array() : nullptr;
}

ProviderResult<std::vector<StoredObject>> read_drive_find(const ProviderClient& client, std::string_view name_space,
                                                          std::string_view digest, const core::json::Value& answer) {
  // A find has to see the full set of copies, so a further page is a conflict and is not followed.
  // The token's mere presence is enough here, even with a null value, whereas read_garbage_page
  // reads null as "no more pages".
  if (answer.find("nextPageToken") != nullptr || search_incomplete(answer)) {
    return fail_with(ProviderErrorKind::Conflict);
  }
  const core::json::Array* files = listed_files(answer);
  if (files == nullptr) return fail_with(ProviderErrorKind::InvalidData);
  // With the limit of 32, a list of 32 files goes on to read_found and one of 33 ends in Conflict.
  if (files->size() > kFindLimit) return fail_with(ProviderErrorKind::Conflict);
  return read_found(client, name_space, digest, *files);
}

// The OneDrive item under a name as a one-object list.
ProviderResult<std::vector<StoredObject>> read_graph_find(const ProviderClient& client, std::string_view name_space,
                                                          std::string_view digest, const core::json::Value& item) {
  // The item passes through the same checks as Drive entries, so the result is one matching object
  // or an error. Absence is settled earlier, by the caller's 404 test.
  return read_found(client, name_space, digest, core::json::Array{item});
}

// Steps 5 and 6 of a download: the metadata names the very object.
ProviderDone check_metadata(const ProviderClient& client, const StoredObject& object,
                            const core::json::Value& metadata) {
  // Drive files are fetched by id, and an id alone does not tell where the file lives, so its
  // space is checked too. OneDrive items are addressed inside the application folder by their
  // path.
  if (client.provider == CloudProvider::GoogleDrive) {
    const core::json::Value* spaces = metadata.find("spaces");
    if (spaces == nullptr || !spaces->is_array() || !in_app_data_space(spaces->as_array())) {
      return fail_with(ProviderErrorKind::Conflict);
    }
  }
  ProviderResult<ListedObject> listed = parse_listed_object(client, object.name_space, metadata);
  if (!listed) return core::fail(std::move(listed).error());
  const StoredObject* found = std::get_if<StoredObject>(&*listed);
  // Parsing ties the metadata to the namespace; these comparisons tie it to the one object
  // expected. A file replaced or resized since the find is thus refused before its content is
  // requested.
  if (found == nullptr || found->digest != object.digest || found->id != object.id || found->size != object.size) {
    return fail_with(ProviderErrorKind::Conflict);
  }
  return {};
}

// OneDrive is addressed by name, where a path leads to one item; Drive by id, since a name may
// match several files. A provider other than OneDrive takes the Drive branch, so the caller must
// have ruled out unsupported ones, as drive_download_object does.
ProviderResult<core::url::Url> metadata_url(const ProviderClient& client, const StoredObject& object) {
  if (client.provider == CloudProvider::OneDrive) return graph_item_path(client, object.name, "");
  ProviderResult<core::url::Url> url = drive_file_url(client, object.id);
  if (url) append_query(*url, QueryPairs{{"fields", std::string(kMetadataFields)}});
  return url;
}

ProviderResult<core::url::Url> content_url(const ProviderClient& client, const StoredObject& object) {
  if (client.provider == CloudProvider::OneDrive) return graph_item_path(client, object.name, "content");
  ProviderResult<core::url::Url> url = drive_file_url(client, object.id);
  // "alt=media" makes Drive answer with the file's bytes instead of its metadata.
  if (url) append_query(*url, QueryPairs{{"alt", "media"}});
  return url;
}

// Step 8's redirect: the one "Location" a OneDrive content request may
// answer with, tested.
ProviderResult<core::url::Url> redirect_target(const ProviderClient& client, const http::Response& response) {
  const std::optional<std::string_view> location = response.header("location");
  if (!location) return fail_with(ProviderErrorKind::Redirect);
  // The raw header is checked before parsing: tab and printable ASCII pass, other bytes give
  // Redirect. For example, byte 0xC3 becomes 195, above 126, and is refused. The cast makes the
  // comparison the same whether char is signed or not.
  for (const char c : *location) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return fail_with(ProviderErrorKind::Redirect);
  }
  return check_download_url(*location, client.content_domains);
}

// Steps 9 to 12: a 200 whose body is the object.
ProviderResult<std::string> read_content(http::Response response, const StopCheck& stop, const StoredObject& object) {
  ZV_TRY(classify_status(response, stop, false));
  // Other statuses that classify_status lets through are refused as well: a 206, for instance,
  // would carry just part of the object.
  if (response.status != 200) return fail_with(ProviderErrorKind::ContentMismatch);
  // The object's size is also the read limit. validate_object has already bounded it by
  // kMaxObjectBytes, so the cast loses nothing.
  ProviderResult<std::string> body = read_body(std::move(response), stop, static_cast<std::size_t>(object.size));
  if (!body) return body;
  // The length is compared first, which spares hashing a body that is already known to be wrong.
  if (body->size() != object.size || core::text::sha256_hex(*body) != object.digest) {
    return fail_with(ProviderErrorKind::ContentMismatch);
  }
  return body;
}

ProviderResult<garbage::DrivePage> read_garbage_page(const core::json::Value& answer,
                                                     const std::optional<std::string>& cursor) {
  // Gone covers a listing that cannot be continued as it stands: a partial search here, or an
  // unusable cursor below.
  if (search_incomplete(answer)) return fail_with(ProviderErrorKind::Gone);
  const core::json::Array* files = listed_files(answer);
  if (files == nullptr) return fail_with(ProviderErrorKind::InvalidData);
  // More files than the requested page size is an error; the surplus is not cut off, since
  // dropping it would hide files from the collection.
  if (files->size() > kGarbagePageLimit) return fail_with(ProviderErrorKind::LimitExceeded);
  garbage::DrivePage page;
  if (const core::json::Value* next = answer.find("nextPageToken"); next != nullptr && !next->is_null()) {
    // A cursor must be a nonempty string of at most 8192 bytes and differ from the one just sent.
    // If the request used "A" and the answer names "A" again, following it would fetch the same
    // page forever.
    if (!next->is_string() || next->as_string().empty() || next->as_string().size() > kMaxCursorBytes ||
        (cursor && *cursor == next->as_string())) {
      return fail_with(ProviderErrorKind::Gone);
    }
    page.next = next->as_string();
  }
  // The entries are copied because the answer belongs to the caller and ends with it. They stay
  // raw JSON, without the name and namespace checks that read_found makes.
  page.files = *files;
  return page;
}

ProviderResult<std::optional<StoredObject>> read_lookup(const ProviderClient& client, std::string_view name_space,
                                                        std::string_view digest, std::uint64_t expected_size,
                                                        const core::json::Value& item) {
  // OneDrive marks files with a "file" object. A folder under the object name lacks it and is
  // reported as a conflict, not as absent.
  const core::json::Value* file = item.find("file");
  if (file == nullptr || !file->is_object()) return fail_with(ProviderErrorKind::Conflict);
  ProviderResult<ListedObject> listed = parse_listed_object(client, name_space, item);
  if (!listed) return core::fail(std::move(listed).error());
  StoredObject* object = std::get_if<StoredObject>(&*listed);
  // The size comes from the caller, so an item with the right name but another length is a
  // conflict too.
  if (object == nullptr || object->digest != digest || object->size != expected_size) {
    return fail_with(ProviderErrorKind::Conflict);
  }
  return std::optional<StoredObject>(std::move(*object));
}

}  // namespace

void append_query(core::url::Url& url, const QueryPairs& pairs) {
  // Pairs are added to an existing query, so calls can be chained. With "pageSize=2" present, the
  // pair "pageToken" and "a b" gives "pageSize=2&pageToken=a+b". Encoding keeps "&" and "=" inside
  // a value from splitting it.
  std::string query = url.query.value_or("");
  for (const auto& pair : pairs) {
    if (!query.empty()) query += '&';
    query += core::url::form_encode(pair.first);
    query += '=';
    query += core::url::form_encode(pair.second);
  }
  url.query = std::move(query);
}

ProviderDone validate_object(const ProviderClient& client, const StoredObject& object) {
  // The name is rebuilt from namespace and digest and compared, because OneDrive requests use the
  // name while the digest proves the bytes; the two must describe the same object.
  if (!core::text::is_lower_hex_digest(object.name_space) || !core::text::is_lower_hex_digest(object.digest) ||
      object.provider != client.provider || object.name != object_name(object.name_space, object.digest) ||
      !valid_item_id(object.id)) {
    return fail_with(ProviderErrorKind::InvalidData);
  }
  // An empty object is outside the limits as well, so size 0 gives LimitExceeded and not
  // InvalidData.
  if (object.size < 1 || object.size > kMaxObjectBytes) return fail_with(ProviderErrorKind::LimitExceeded);
  return {};
}

ProviderResult<core::url::Url> drive_file_url(const ProviderClient& client, std::string_view id) {
  // The id is checked before it is joined to the path, because it is appended after parsing and
  // the parser does not see it.
  if (!valid_item_id(id)) return fail_with(ProviderErrorKind::InvalidData);
  std::optional<core::url::Url> url = core::url::parse(kFilePath, client.base_url);
  if (!url || !url->path.ends_with('/')) return fail_with(ProviderErrorKind::InvalidData);
  // The id's bytes need no percent-encoding in a path segment.
  url->path += id;
  return std::move(*url);
}

ProviderResult<core::url::Url> graph_item_path(const ProviderClient& client, std::string_view name,
                                               std::string_view action) {
  if (!is_object_name(name)) return fail_with(ProviderErrorKind::InvalidData);
  std::string path(kAppFolderPath);
  path += name;
  // In this addressing a colon closes the path and an action follows it: "content" gives
  // "approot:/<name>:/content", and an empty action leaves the address of the item itself.
  if (!action.empty()) {
    path += ":/";
    path += action;
  }
  std::optional<core::url::Url> url = core::url::parse(path, client.base_url);
  if (!url) return fail_with(ProviderErrorKind::InvalidData);
  return std::move(*url);
}

ProviderResult<core::url::Url> check_download_url(std::string_view address, const std::vector<std::string>& domains) {
  // The length is tested before parsing, so an oversized address costs no parsing work.
  if (address.size() > kMaxAddressBytes) return fail_with(ProviderErrorKind::Redirect);
  // No base is given, so a relative "Location" does not resolve against the API address and fails
  // here.
  std::optional<core::url::Url> url = core::url::parse(address);
  if (!url || !url->username.empty() || !url->password.empty() || url->fragment || url->host.empty() ||
      !host_in_domains(domains, url->host) || url->scheme != core::url::Scheme::Https ||
      url->effective_port() != 443) {
    return fail_with(ProviderErrorKind::Redirect);
  }
  return std::move(*url);
}

// The namespace and digest are taken by value, so they stay in the coroutine's frame while it is
// suspended. Not finding the object is a success with an empty list for both providers.
asio::awaitable<ProviderResult<std::vector<StoredObject>>> drive_find_objects(const ProviderSession& session,
                                                                               const StopCheck& stop,
                                                                               std::string name_space,
                                                                               std::string digest) {
  const ProviderClient& client = session.client;
  if (client.provider == CloudProvider::GoogleDrive) {
    ProviderResult<core::url::Url> url = named_search_url(client, name_space, digest, "100", kFindFields);
    if (!url) co_return core::fail(std::move(url).error());
    ProviderResult<core::json::Value> answer = co_await get_json(session, stop, std::move(url).value(), false);
    if (!answer) co_return core::fail(std::move(answer).error());
    co_return read_drive_find(client, name_space, digest, *answer);
  }
  if (client.provider != CloudProvider::OneDrive) co_return fail_with(ProviderErrorKind::Unsupported);
  ProviderResult<core::url::Url> url = item_url(client, name_space, digest);
  if (!url) co_return core::fail(std::move(url).error());
  ProviderResult<http::Response> response =
      co_await send_get(session, stop, std::move(url).value(), true, json_answer_limit());
  if (!response) co_return core::fail(std::move(response).error());
  // This must come before read_json_response: here a 404 means that nothing is stored under the
  // name, not that the request failed.
  if (response->status == 404) co_return std::vector<StoredObject>();
  ProviderResult<core::json::Value> item = read_json_response(std::move(response).value(), stop, false);
  if (!item) co_return core::fail(std::move(item).error());
  co_return read_graph_find(client, name_space, digest, *item);
}

// The order is deliberate: the object is validated before it shapes a URL or a limit, its metadata
// is confirmed before the content request, and the bytes are returned after the digest matches.
asio::awaitable<ProviderResult<std::string>> drive_download_object(const ProviderSession& session,
                                                                   const StopCheck& stop, StoredObject object) {
  const ProviderClient& client = session.client;
  if (client.provider != CloudProvider::GoogleDrive && client.provider != CloudProvider::OneDrive) {
    co_return fail_with(ProviderErrorKind::Unsupported);
  }
  ProviderDone valid = validate_object(client, object);
  if (!valid) co_return core::fail(std::move(valid).error());
  ProviderDone go_on = may_continue(stop);
  if (!go_on) co_return core::fail(std::move(go_on).error());

  ProviderResult<core::url::Url> info_url = metadata_url(client, object);
  if (!info_url) co_return core::fail(std::move(info_url).error());
  ProviderResult<core::json::Value> metadata = co_await get_json(session, stop, std::move(info_url).value(), false);
  if (!metadata) co_return core::fail(std::move(metadata).error());
  ProviderDone same = check_metadata(client, object, *metadata);
  if (!same) co_return core::fail(std::move(same).error());

  ProviderResult<core::url::Url> bytes_url = content_url(client, object);
  if (!bytes_url) co_return core::fail(std::move(bytes_url).error());
  ProviderResult<http::Response> response =
      co_await send_get(session, stop, std::move(bytes_url).value(), true, content_limit(object.size));
  if (!response) co_return core::fail(std::move(response).error());
  // Just OneDrive may redirect. A 302 from Drive, or a second one from the download host, reaches
  // read_content and fails because it is not a 200.
  if (client.provider == CloudProvider::OneDrive && response->status == 302) {
    // Followed once, by hand, and without the token.
    ProviderResult<core::url::Url> target = redirect_target(client, *response);
    if (!target) co_return core::fail(std::move(target).error());
    // The address comes from the service and points to a content host, not to the API, so the
    // token stays behind. The size limit applies again because this is a new response.
    response = co_await send_get(session, stop, std::move(target).value(), false, content_limit(object.size));
    if (!response) co_return core::fail(std::move(response).error());
  }
  ProviderResult<std::string> body = read_content(std::move(response).value(), stop, object);
  if (!body) co_return core::fail(std::move(body).error());
  // The stop check is asked once more, so a stop that came during the transfer ends in an error
  // and not in returned bytes.
  ProviderDone still = may_continue(stop);
  if (!still) co_return core::fail(std::move(still).error());
  co_return ProviderResult<std::string>(std::move(body).value());
}

asio::awaitable<ProviderResult<StoredObject>> verify_upload(const ProviderSession& session, const StopCheck& stop,
                                                            std::vector<StoredObject> found, std::string uploaded) {
  // After an upload at least one copy must be visible, so an empty find counts as a conflict.
  if (found.empty()) co_return fail_with(ProviderErrorKind::Conflict);
  // Copied before the loop, which moves the objects out of the list; taken afterwards, it would be
  // a moved-from value.
  StoredObject first = found.front();
  for (StoredObject& object : found) {
    // Copies are fetched in turn, so one downloaded body is held at a time. A single unreadable or
    // differing copy fails the verification, even if the others match.
    ProviderResult<std::string> bytes = co_await drive_download_object(session, stop, std::move(object));
    if (!bytes) co_return core::fail(std::move(bytes).error());
    if (*bytes != uploaded) co_return fail_with(ProviderErrorKind::Conflict);
  }
  co_return ProviderResult<StoredObject>(std::move(first));
}

namespace garbage {

asio::awaitable<ProviderResult<DrivePage>> drive_list_named(const ProviderSession& session, const StopCheck& stop,
                                                            std::string name_space, std::string digest,
                                                            std::optional<std::string> cursor) {
  ProviderResult<core::url::Url> url = named_search_url(session.client, name_space, digest, "2", kGarbageListFields);
  if (!url) co_return core::fail(std::move(url).error());
  // The search parameters are rebuilt the same way for the next page and the cursor is added to
  // them; Drive expects a page token with the query it was issued for. Encoding matters, as the
  // cursor is text from the service.
  if (cursor) append_query(*url, QueryPairs{{"pageToken", *cursor}});
  const bool page_cursor = cursor.has_value();
  ProviderResult<core::json::Value> answer = co_await get_json(session, stop, std::move(url).value(), page_cursor);
  if (!answer) co_return core::fail(std::move(answer).error());
  co_return read_garbage_page(*answer, cursor);
}

asio::awaitable<ProviderResult<std::optional<core::json::Value>>> drive_file_metadata(const ProviderSession& session,
                                                                                      const StopCheck& stop,
                                                                                      std::string id) {
  ProviderResult<core::url::Url> url = drive_file_url(session.client, id);
  if (!url) co_return core::fail(std::move(url).error());
  append_query(*url, QueryPairs{{"fields", std::string(kGarbageFileFields)}});
  ProviderResult<http::Response> response =
      co_await send_get(session, stop, std::move(url).value(), true, json_answer_limit());
  if (!response) co_return core::fail(std::move(response).error());
  // Absence is a successful empty optional, so the caller can tell a file that is gone from a
  // request that failed. A found file's metadata is returned as raw JSON, and the caller must
  // check it.
  if (response->status == 404) co_return std::optional<core::json::Value>();
  ProviderResult<core::json::Value> metadata = read_json_response(std::move(response).value(), stop, false);
  if (!metadata) co_return core::fail(std::move(metadata).error());
  co_return std::optional<core::json::Value>(std::move(metadata).value());
}

// Three outcomes: an error, no value when nothing has the name, or an object whose digest and size
// match. An item that has the name but differs is an error, so it cannot be mistaken for absence.
asio::awaitable<ProviderResult<std::optional<StoredObject>>> onedrive_lookup_named(const ProviderSession& session,
                                                                                   const StopCheck& stop,
                                                                                   std::string name_space,
                                                                                   std::string digest,
                                                                                   std::uint64_t expected_size) {
  ProviderResult<core::url::Url> url = item_url(session.client, name_space, digest);
  if (!url) co_return core::fail(std::move(url).error());
  ProviderResult<http::Response> response =
      co_await send_get(session, stop, std::move(url).value(), true, json_answer_limit());
  if (!response) co_return core::fail(std::move(response).error());
  if (response->status == 404) co_return std::optional<StoredObject>();
  ProviderResult<core::json::Value> item = read_json_response(std::move(response).value(), stop, false);
  if (!item) co_return core::fail(std::move(item).error());
  co_return read_lookup(session.client, name_space, digest, expected_size, *item);
}

}  // namespace garbage

}  // namespace quadrel::cloud_provider
