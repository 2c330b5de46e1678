#include "cloud_provider/upload.h"

#include <optional>
#include <utility>
#include <vector>

#include "cloud_provider/objects.h"
#include "cloud_provider/requests.h"
#include "json/write.h"
#include "text/digest.h"

namespace quadrel::cloud_provider {

namespace {

constexpr std::string_view kDriveUploadPath = "upload/drive/v3/files";
constexpr std::string_view kUploadFields = "id,name,size,spaces,parents,version";
constexpr std::string_view kUploadSessionAction = "createUploadSession";

using OptionalObject = std::optional<StoredObject>;

ProviderDone check_names(std::string_view name_space, std::string_view digest) {
  if (!core::text::is_lower_hex_digest(name_space) || !core::text::is_lower_hex_digest(digest)) {
    return fail_with(ProviderErrorKind::InvalidData);
  }
  return {};
}

ProviderDone check_payload(std::string_view digest, std::string_view payload) {
  if (payload.size() > kMaxObjectBytes) return fail_with(ProviderErrorKind::LimitExceeded);
  if (payload.empty() || core::text::sha256_hex(payload) != digest) {
    return fail_with(ProviderErrorKind::ContentMismatch);
  }
  return {};
}

bool refused_as_conflict(long status) { return status == 409 || status == 412; }

// The stored copies under the name, each proved to hold the payload: the
// first of them, or none when nothing is stored there.
asio::awaitable<ProviderResult<OptionalObject>> proved_copy(const ProviderSession& session, const StopCheck& stop,
                                                            const std::string& name_space, const std::string& digest,
                                                            const std::string& payload) {
  ProviderResult<std::vector<StoredObject>> found = co_await drive_find_objects(session, stop, name_space, digest);
  if (!found) co_return core::fail(std::move(found).error());
  if (found->empty()) co_return OptionalObject();
  ProviderResult<StoredObject> proved = co_await verify_upload(session, stop, std::move(found).value(), payload);
  // The payload is what its digest says, so a copy whose bytes do not
  // prove against that digest differs from it.
  if (!proved && proved.error().kind == ProviderErrorKind::ContentMismatch) co_return fail_with(ProviderErrorKind::Conflict);
  if (!proved) co_return core::fail(std::move(proved).error());
  co_return OptionalObject(std::move(proved).value());
}

// The record a successful create answered, which must be the object sent.
ProviderResult<StoredObject> created_record(const ProviderClient& client, const StopCheck& stop,
                                            std::string_view name_space, std::string_view digest,
                                            std::size_t size, http::Response response) {
  ProviderResult<core::json::Value> answer = read_json_response(std::move(response), stop, false);
  if (!answer) return core::fail(std::move(answer).error());
  ProviderResult<ListedObject> listed = parse_listed_object(client, name_space, *answer);
  if (!listed) return core::fail(std::move(listed).error());
  StoredObject* object = std::get_if<StoredObject>(&*listed);
  if (object == nullptr) return fail_with(ProviderErrorKind::InvalidData);
  if (object->digest != digest || object->size != size) return fail_with(ProviderErrorKind::ContentMismatch);
  ZV_TRY(may_continue(stop));
  return std::move(*object);
}

// The create's answer: accepted but not stored, refused as a conflict (the
// name then looked up again), or the stored record.
asio::awaitable<ProviderResult<StoredObject>> settle_create(const ProviderSession& session, const StopCheck& stop,
                                                            const std::string& name_space, const std::string& digest,
                                                            const std::string& payload, http::Response response) {
  if (response.status == 202) co_return fail_with(ProviderErrorKind::ServerError);
  if (refused_as_conflict(response.status)) {
    ProviderResult<OptionalObject> copy = co_await proved_copy(session, stop, name_space, digest, payload);
    if (!copy) co_return core::fail(std::move(copy).error());
    if (!copy->has_value()) co_return fail_with(ProviderErrorKind::Conflict);
    co_return ProviderResult<StoredObject>(std::move(**copy));
  }
  co_return created_record(session.client, stop, name_space, digest, payload.size(), std::move(response));
}

HeaderList content_type(std::string value) {
  HeaderList headers;
  headers.emplace_back("content-type", std::move(value));
  return headers;
}

ProviderResult<core::url::Url> drive_upload_url(const ProviderClient& client) {
  std::optional<core::url::Url> url = core::url::parse(kDriveUploadPath, client.base_url);
  if (!url) return fail_with(ProviderErrorKind::InvalidData);
  append_query(*url, QueryPairs{{"uploadType", "multipart"}, {"fields", std::string(kUploadFields)}});
  return std::move(*url);
}

asio::awaitable<ProviderResult<http::Response>> drive_create(const ProviderSession& session, const StopCheck& stop,
                                                             const std::string& name, const std::string& digest,
                                                             const std::string& payload) {
  ProviderResult<core::url::Url> url = drive_upload_url(session.client);
  if (!url) co_return core::fail(std::move(url).error());
  const std::string boundary = drive_upload_boundary(digest, payload);
  const HeaderList headers = content_type("multipart/related; boundary=" + boundary);
  std::optional<std::string> body = drive_upload_body(boundary, name, payload);
  co_return co_await send_provider_request(std::move(url).value(), std::move(body), http::Method::Post,
                                           session.client, headers, stop, &session.token, json_answer_limit());
}

std::string upload_session_body(const std::string& name) {
  core::json::Object item;
  item.push_back(core::json::Member{"@microsoft.graph.conflictBehavior", core::json::Value("fail")});
  item.push_back(core::json::Member{"name", core::json::Value(name)});
  core::json::Object body;
  body.push_back(core::json::Member{"item", core::json::Value(std::move(item))});
  return core::json::write(core::json::Value(std::move(body)), core::json::MemberOrder::Sorted).value_or("");
}

// The upload address of a OneDrive upload session's answer.
ProviderResult<core::url::Url> session_upload_address(const ProviderClient& client, const StopCheck& stop,
                                              http::Response response) {
  ProviderResult<core::json::Value> answer = read_json_response(std::move(response), stop, false);
  if (!answer) return core::fail(std::move(answer).error());
  const core::json::Value* address = answer->is_object() ? answer->find("uploadUrl") : nullptr;
  if (address == nullptr || !address->is_string()) return fail_with(ProviderErrorKind::InvalidData);
  return check_download_url(address->as_string(), client.content_domains);
}

HeaderList put_headers(std::size_t length) {
  HeaderList headers = content_type("application/octet-stream");
  headers.emplace_back("content-range",
                       "bytes 0-" + std::to_string(length - 1) + "/" + std::to_string(length));
  return headers;
}

// The upload session, then the bytes to its address without the token; a
// session refused as a conflict is answered as the create.
asio::awaitable<ProviderResult<http::Response>> onedrive_create(const ProviderSession& session,
                                                                const StopCheck& stop, const std::string& name,
                                                                const std::string& payload) {
  ProviderResult<core::url::Url> url = graph_item_path(session.client, name, kUploadSessionAction);
  if (!url) co_return core::fail(std::move(url).error());
  const HeaderList json_headers = content_type("application/json");
  std::optional<std::string> body = upload_session_body(name);
  ProviderResult<http::Response> opened =
      co_await send_provider_request(std::move(url).value(), std::move(body), http::Method::Post, session.client,
                                     json_headers, stop, &session.token, json_answer_limit());
  if (!opened || refused_as_conflict(opened->status)) co_return std::move(opened);
  ProviderResult<core::url::Url> address = session_upload_address(session.client, stop, std::move(opened).value());
  if (!address) co_return core::fail(std::move(address).error());
  const HeaderList headers = put_headers(payload.size());
  std::optional<std::string> bytes = payload;
  co_return co_await send_provider_request(std::move(address).value(), std::move(bytes), http::Method::Put,
                                           session.client, headers, stop, nullptr, json_answer_limit());
}

}  // namespace

std::string drive_upload_boundary(std::string_view digest, std::string_view payload) {
  std::string boundary = "qd-" + std::string(digest);
  while (payload.find(boundary) != std::string_view::npos) boundary += 'x';
  return boundary;
}

std::string drive_upload_body(std::string_view boundary, std::string_view name, std::string_view payload) {
  core::json::Object metadata;
  metadata.push_back(core::json::Member{"name", core::json::Value(name)});
  metadata.push_back(core::json::Member{"parents", core::json::Value(core::json::Array{core::json::Value("appDataFolder")})});
  metadata.push_back(core::json::Member{"mimeType", core::json::Value("application/octet-stream")});
  const std::string metadata_text =
      core::json::write(core::json::Value(std::move(metadata)), core::json::MemberOrder::Sorted).value_or("");
  constexpr std::string_view kJsonPart = "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
  constexpr std::string_view kBytesPart = "\r\nContent-Type: application/octet-stream\r\n\r\n";
  std::string body;
  body.reserve(payload.size() + metadata_text.size() + 3 * boundary.size() + kJsonPart.size() + kBytesPart.size() + 16);
  body += "--";
  body += boundary;
  body += kJsonPart;
  body += metadata_text;
  body += "\r\n--";
  body += boundary;
  body += kBytesPart;
  body += payload;
  body += "\r\n--";
  body += boundary;
  body += "--\r\n";
  return body;
}

asio::awaitable<ProviderResult<StoredObject>> upload_object(const ProviderSession& session, const StopCheck& stop,
                                                            std::string name_space, std::string digest,
                                                            std::string payload) {
  ProviderDone checked = check_names(name_space, digest);
  if (checked) checked = may_continue(stop);
  if (checked) checked = check_payload(digest, payload);
  if (!checked) co_return core::fail(std::move(checked).error());

  ProviderResult<OptionalObject> copy = co_await proved_copy(session, stop, name_space, digest, payload);
  if (!copy) co_return core::fail(std::move(copy).error());
  if (copy->has_value()) co_return ProviderResult<StoredObject>(std::move(**copy));

  const std::string name = object_name(name_space, digest);
  ProviderResult<http::Response> created = fail_with(ProviderErrorKind::Unsupported);
  if (session.client.provider == CloudProvider::GoogleDrive) {
    created = co_await drive_create(session, stop, name, digest, payload);
  } else if (session.client.provider == CloudProvider::OneDrive) {
    created = co_await onedrive_create(session, stop, name, payload);
  }
  if (!created) co_return core::fail(std::move(created).error());
  co_return co_await settle_create(session, stop, name_space, digest, payload, std::move(created).value());
}

}  // namespace quadrel::cloud_provider
