#include "cloud_provider/garbage/delete_objects.h"

#include <utility>
#include <vector>

#include "cloud_provider/field_checks.h"
#include "cloud_provider/icloud/answers.h"
#include "cloud_provider/icloud/assets.h"
#include "cloud_provider/icloud/lookup.h"
#include "cloud_provider/icloud/records.h"
#include "cloud_provider/icloud/request.h"
#include "cloud_provider/listing.h"
#include "cloud_provider/objects.h"
#include "cloud_provider/requests.h"
#include "json/fields.h"
#include "json/write.h"
#include "text/digest.h"

namespace quadrel::cloud_provider::garbage {

namespace {

using core::json::Value;

constexpr std::string_view kDeleteCursorNames[] = {"provider", "namespace", "object_id", "bytes", "continuation"};
constexpr std::size_t kMaxVersionDigits = 20;
constexpr std::size_t kMaxETagBytes = 1024;

ProviderResult<std::optional<std::string>> cursor_refused() { return fail_with(ProviderErrorKind::Gone); }

// One path segment: unreserved bytes as they are, every other one
// percent-encoded.
std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// A DELETE with the session's token and the given headers.
asio::awaitable<ProviderResult<http::Response>> send_delete(const ProviderSession& session, const StopCheck& stop,
                                                           core::url::Url url, HeaderList headers) {
  co_return co_await send_provider_request(std::move(url), std::nullopt, http::Method::Delete, session.client,
                                           headers, stop, &session.token, json_answer_limit());
}

// A delete's verdict: true when confirmed (204, or 200 where `ok_counts`),
// false for a 404 (nothing was there), else the failure.
ProviderResult<bool> judge_delete(const http::Response& response, const StopCheck& stop, bool ok_counts) {
  if (response.status == 404) return false;
  ZV_TRY(classify_status(response, stop, false));
  if (response.status == 204 || (ok_counts && response.status == 200)) return true;
  return fail_with(ProviderErrorKind::InvalidData);
}

HeaderList if_match(const std::string& etag) { return HeaderList{{"if-match", etag}}; }

// What the name holds after the work: a cursor from the first page on
// while files remain.
DeleteOutcome drive_remaining(const std::string& name_space, const std::string& object_id, std::uint64_t bytes,
                              const DrivePage& page, DeleteOutcome outcome) {
  if (!page.files.empty()) {
    outcome.cursor = encode_delete_cursor(CloudProvider::GoogleDrive, name_space, object_id, bytes, std::nullopt);
  } else if (page.next) {
    outcome.cursor = encode_delete_cursor(CloudProvider::GoogleDrive, name_space, object_id, bytes, page.next);
  } else {
    outcome.absent = true;
  }
  return outcome;
}

DeleteOutcome unusable(UnusableTag tag, DeleteOutcome outcome) {
  outcome.cursor.reset();
  outcome.absent = false;
  outcome.unusable_tag = tag;
  return outcome;
}

// The metadata read again names the entry's file.
ProviderResult<StoredObject> reread_file(const ProviderClient& client, const std::string& name_space,
                                         const std::string& object_id, std::uint64_t bytes, const Value& metadata,
                                         const std::string& id) {
  ZV_TRY_ASSIGN(StoredObject object, check_drive_file(client, name_space, object_id, bytes, metadata));
  if (object.id != id) return fail_with(ProviderErrorKind::Conflict);
  return object;
}

// One listed copy proved and deleted, or skipped, counted in `outcome`.
// False when an unusable version ended the call (`outcome` then says so).
asio::awaitable<ProviderResult<bool>> collect_drive_entry(const ProviderSession& session, const StopCheck& stop,
                                                          const std::string& name_space, const std::string& object_id,
                                                          std::uint64_t bytes, const DriveEntry& entry,
                                                          DeleteOutcome& outcome) {
  const ProviderClient& client = session.client;
  auto first = co_await drive_file_metadata(session, stop, entry.object.id);
  if (!first) co_return core::fail(first.error());
  if (!*first) co_return true;
  ProviderResult<StoredObject> read = reread_file(client, name_space, object_id, bytes, **first, entry.object.id);
  if (!read) co_return core::fail(read.error());
  const std::optional<std::string> version = drive_version(**first);
  if (!version) {
    outcome = unusable(UnusableTag::DriveVersion, std::move(outcome));
    co_return false;
  }
  if (*version != entry.version) co_return fail_with(ProviderErrorKind::Conflict);

  StoredObject proved = *read;
  auto content = co_await drive_download_object(session, stop, std::move(proved));
  if (!content) {
    if (content.error().kind == ProviderErrorKind::NotFound) co_return true;
    co_return core::fail(content.error());
  }
  ++outcome.verified;

  auto again = co_await drive_file_metadata(session, stop, read->id);
  if (!again) co_return core::fail(again.error());
  if (!*again) co_return true;
  ProviderResult<StoredObject> still = reread_file(client, name_space, object_id, bytes, **again, read->id);
  if (!still) co_return core::fail(still.error());
  if (drive_version(**again) != version) co_return fail_with(ProviderErrorKind::Conflict);

  ProviderResult<core::url::Url> url = drive_file_url(client, read->id);
  if (!url) co_return core::fail(url.error());
  HeaderList no_headers;
  auto response = co_await send_delete(session, stop, std::move(url).value(), std::move(no_headers));
  if (!response) co_return core::fail(response.error());
  ProviderResult<bool> confirmed = judge_delete(*response, stop, true);
  if (!confirmed) co_return core::fail(confirmed.error());
  if (*confirmed) ++outcome.deleted;
  co_return true;
}

asio::awaitable<ProviderResult<DeleteOutcome>> collect_on_drive(const ProviderSession& session, const StopCheck& stop,
                                                                const std::string& name_space,
                                                                const std::string& object_id, std::uint64_t bytes,
                                                                std::optional<std::string> continuation) {
  auto listed = co_await drive_list_named(session, stop, name_space, object_id, std::move(continuation));
  if (!listed) co_return core::fail(listed.error());
  DeleteOutcome outcome;
  if (listed->files.empty()) co_return drive_remaining(name_space, object_id, bytes, *listed, outcome);
  for (const Value& file : listed->files) {
    if (!drive_version(file)) co_return unusable(UnusableTag::DriveVersion, outcome);
  }
  std::vector<DriveEntry> entries;
  std::set<std::string> taken;
  for (const Value& file : listed->files) {
    ProviderResult<DriveEntry> entry = drive_entry(session.client, name_space, object_id, bytes, file, taken);
    if (!entry) co_return core::fail(entry.error());
    entries.push_back(std::move(entry).value());
  }
  for (const DriveEntry& entry : entries) {
    auto went_on = co_await collect_drive_entry(session, stop, name_space, object_id, bytes, entry, outcome);
    if (!went_on) co_return core::fail(went_on.error());
    if (!*went_on) co_return outcome;
  }
  auto after = co_await drive_list_named(session, stop, name_space, object_id, std::nullopt);
  if (!after) co_return core::fail(after.error());
  co_return drive_remaining(name_space, object_id, bytes, *after, outcome);
}

ProviderResult<core::url::Url> onedrive_delete_url(const ProviderClient& client, const std::string& id) {
  ProviderResult<core::url::Url> url = api_url(client.base_url, "v1.0/me/drive/items/");
  if (!url || !url->path.ends_with('/')) return fail_with(ProviderErrorKind::InvalidData);
  url->path += path_segment(id);
  return url;
}

asio::awaitable<ProviderResult<DeleteOutcome>> collect_on_onedrive(const ProviderSession& session,
                                                                   const StopCheck& stop,
                                                                   const std::string& name_space,
                                                                   const std::string& object_id, std::uint64_t bytes) {
  DeleteOutcome outcome;
  auto found = co_await onedrive_lookup_named(session, stop, name_space, object_id, bytes);
  if (!found) co_return core::fail(found.error());
  if (!*found) {
    outcome.absent = true;
    co_return outcome;
  }
  const StoredObject item = std::move(**found);
  if (!item.etag || !is_quoted_etag(*item.etag)) co_return unusable(UnusableTag::OneDriveETag, outcome);
  StoredObject proved = item;
  auto content = co_await drive_download_object(session, stop, std::move(proved));
  if (!content) co_return core::fail(content.error());
  outcome.verified = 1;

  auto second = co_await onedrive_lookup_named(session, stop, name_space, object_id, bytes);
  if (!second) co_return core::fail(second.error());
  if (!*second) {
    outcome.absent = true;
    co_return outcome;
  }
  if (**second != item) co_return fail_with(ProviderErrorKind::Conflict);
  ProviderResult<core::url::Url> url = onedrive_delete_url(session.client, item.id);
  if (!url) co_return core::fail(url.error());
  HeaderList conditional = if_match(*item.etag);
  auto response = co_await send_delete(session, stop, std::move(url).value(), std::move(conditional));
  if (!response) co_return core::fail(response.error());
  ProviderResult<bool> confirmed = judge_delete(*response, stop, false);
  if (!confirmed) co_return core::fail(confirmed.error());
  if (*confirmed) outcome.deleted = 1;

  auto third = co_await onedrive_lookup_named(session, stop, name_space, object_id, bytes);
  if (!third) co_return core::fail(third.error());
  if (*third) {
    outcome.cursor = encode_delete_cursor(CloudProvider::OneDrive, name_space, object_id, bytes, std::nullopt);
  } else {
    outcome.absent = true;
  }
  co_return outcome;
}

Value record_delete_body(const StoredObject& object) {
  Value record = Value::object();
  record.set("recordName", object.name);
  record.set("recordChangeTag", object.etag ? Value(*object.etag) : Value(nullptr));
  Value operation = Value::object();
  operation.set("operationType", std::string("delete"));
  operation.set("record", std::move(record));
  Value operations = Value::array();
  operations.as_array().push_back(std::move(operation));
  Value body = Value::object();
  body.set("operations", std::move(operations));
  return body;
}

// The one record the delete answered, which must say it is deleted.
ProviderDone read_deleted(const Value& answer, const std::string& name) {
  ZV_TRY_ASSIGN(const Value record, icloud::select_record(answer, name));
  if (std::optional<ProviderError> error = icloud::read_error_body(record)) return core::fail(*error);
  const Value* deleted = record.find("deleted");
  if (deleted == nullptr || !deleted->is_bool() || !deleted->as_bool()) {
    return fail_with(ProviderErrorKind::InvalidData);
  }
  return {};
}

bool both_digests(std::string_view name_space, std::string_view object_id) {
  return core::text::is_lower_hex_digest(name_space) && core::text::is_lower_hex_digest(object_id);
}

bool size_fits(std::uint64_t bytes) { return bytes >= 1 && bytes <= kMaxObjectBytes; }

}  // namespace

ProviderResult<std::optional<std::string>> decode_delete_cursor(CloudProvider provider, std::string_view name_space,
                                                                std::string_view object_id, std::uint64_t bytes,
                                                                const std::optional<std::string>& cursor) {
  if (!cursor) return std::optional<std::string>();
  if (cursor->size() > kMaxCursorText) return cursor_refused();
  auto value = core::json::parse_record_text(*cursor);
  if (!value) return cursor_refused();
  auto fields = core::json::Fields::read(*value, kDeleteCursorNames, core::json::Shapes::ObjectOnly);
  if (!fields) return cursor_refused();
  const auto text_is = [&](std::size_t index, std::string_view text) {
    const Value* member = fields->at(index);
    return member != nullptr && member->is_string() && member->as_string() == text;
  };
  const Value* size = fields->at(3);
  if (!text_is(0, provider_word(provider)) || !text_is(1, name_space) || !text_is(2, object_id) || size == nullptr ||
      !size->is_integer() || size->to_u64() != std::optional<std::uint64_t>(bytes)) {
    return cursor_refused();
  }
  const Value* continuation = fields->at(4);
  if (continuation == nullptr || continuation->is_null()) return std::optional<std::string>();
  if (!continuation->is_string() || continuation->as_string().empty() ||
      continuation->as_string().size() > kMaxContinuationBytes) {
    return cursor_refused();
  }
  return std::optional<std::string>(continuation->as_string());
}

std::string encode_delete_cursor(CloudProvider provider, std::string_view name_space, std::string_view object_id,
                                 std::uint64_t bytes, const std::optional<std::string>& continuation) {
  Value cursor = Value::object();
  cursor.set("provider", provider_word(provider));
  cursor.set("namespace", name_space);
  cursor.set("object_id", object_id);
  cursor.set("bytes", Value(bytes));
  cursor.set("continuation", continuation ? Value(*continuation) : Value(nullptr));
  return core::json::write(cursor).value_or(std::string());
}

ProviderResult<StoredObject> check_drive_file(const ProviderClient& client, std::string_view name_space,
                                              std::string_view object_id, std::uint64_t bytes,
                                              const Value& metadata) {
  const Value* mime = metadata.is_object() ? metadata.find("mimeType") : nullptr;
  const Value* spaces = metadata.is_object() ? metadata.find("spaces") : nullptr;
  if (mime == nullptr || !mime->is_string() || mime->as_string() != "application/octet-stream" ||
      spaces == nullptr || !spaces->is_array() || !in_app_data_space(spaces->as_array())) {
    return fail_with(ProviderErrorKind::Conflict);
  }
  return match_drive_file(client, name_space, object_id, bytes, metadata);
}

ProviderResult<StoredObject> match_drive_file(const ProviderClient& client, std::string_view name_space,
                                              std::string_view object_id, std::uint64_t bytes,
                                              const Value& metadata) {
  ZV_TRY_ASSIGN(ListedObject listed, parse_listed_object(client, name_space, metadata));
  StoredObject* object = std::get_if<StoredObject>(&listed);
  if (object == nullptr || object->digest != object_id || object->size != bytes) {
    return fail_with(ProviderErrorKind::Conflict);
  }
  return std::move(*object);
}

ProviderResult<DriveEntry> drive_entry(const ProviderClient& client, std::string_view name_space,
                                       std::string_view object_id, std::uint64_t bytes, const Value& metadata,
                                       std::set<std::string>& taken) {
  ZV_TRY_ASSIGN(StoredObject object, check_drive_file(client, name_space, object_id, bytes, metadata));
  if (!taken.insert(object.id).second) return fail_with(ProviderErrorKind::Conflict);
  std::optional<std::string> version = drive_version(metadata);
  if (!version) return fail_with(ProviderErrorKind::Conflict);
  return DriveEntry{std::move(object), std::move(*version)};
}

std::optional<std::string> drive_version(const Value& metadata) {
  const Value* version = metadata.is_object() ? metadata.find("version") : nullptr;
  if (version == nullptr || !version->is_string()) return std::nullopt;
  const std::string& text = version->as_string();
  if (text.empty() || text.size() > kMaxVersionDigits) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return text;
}

bool is_quoted_etag(std::string_view etag) {
  if (etag.size() < 3 || etag.size() > kMaxETagBytes || etag.front() != '"' || etag.back() != '"') return false;
  for (const char c : etag.substr(1, etag.size() - 2)) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '!' || (b >= 0x23 && b <= 0x7E))) return false;
  }
  return true;
}

asio::awaitable<ProviderResult<DeleteOutcome>> delete_objects(const ProviderSession& session, std::string name_space,
                                                              std::string object_id, StopCheck stop,
                                                              std::uint64_t bytes, std::optional<std::string> cursor) {
  if (!both_digests(name_space, object_id)) co_return fail_with(ProviderErrorKind::InvalidData);
  if (!size_fits(bytes)) co_return fail_with(ProviderErrorKind::LimitExceeded);
  const ProviderDone go_on = may_continue(stop);
  if (!go_on) co_return core::fail(go_on.error());
  const CloudProvider provider = session.client.provider;
  auto continuation = decode_delete_cursor(provider, name_space, object_id, bytes, cursor);
  if (!continuation) co_return core::fail(continuation.error());
  if (provider == CloudProvider::GoogleDrive) {
    co_return co_await collect_on_drive(session, stop, name_space, object_id, bytes, std::move(*continuation));
  }
  if (provider == CloudProvider::OneDrive) {
    if (*continuation) co_return fail_with(ProviderErrorKind::Gone);
    co_return co_await collect_on_onedrive(session, stop, name_space, object_id, bytes);
  }
  co_return fail_with(ProviderErrorKind::Unsupported);
}

asio::awaitable<ProviderResult<DeleteOutcome>> delete_objects(
    const cloud_transfer::CloudKitSession& session, std::shared_ptr<cloudkit_credentials::CloudKitContext> broker,
    std::string name_space, std::string object_id, StopCheck stop, std::uint64_t bytes,
    std::optional<std::string> cursor) {
  if (cursor) co_return fail_with(ProviderErrorKind::Gone);
  if (!both_digests(name_space, object_id)) co_return fail_with(ProviderErrorKind::InvalidData);
  const ProviderDone go_on = may_continue(stop);
  if (!go_on) co_return core::fail(go_on.error());
  if (!size_fits(bytes)) co_return fail_with(ProviderErrorKind::LimitExceeded);

  DeleteOutcome outcome;
  auto record = co_await icloud::lookup_record(session, broker, name_space, object_id, stop);
  if (!record) co_return core::fail(record.error());
  if (!*record) {
    outcome.absent = true;
    co_return outcome;
  }
  ProviderResult<StoredObject> object = icloud::read_record(name_space, **record);
  if (!object) co_return core::fail(object.error());
  if (object->size != bytes) co_return fail_with(ProviderErrorKind::Conflict);
  auto content = co_await icloud::download_asset(session, std::move(**record), *object, stop);
  if (!content) co_return core::fail(content.error());
  outcome.verified = 1;

  Value body = record_delete_body(*object);
  auto answer = co_await icloud::send_request(session, broker, "records/modify", std::move(body), stop);
  if (!answer) co_return core::fail(answer.error());
  const ProviderDone deleted = read_deleted(*answer, object->name);
  if (!deleted) co_return core::fail(deleted.error());
  outcome.deleted = 1;

  auto left = co_await icloud::find_object(session, std::move(broker), name_space, object_id, stop);
  if (!left) co_return core::fail(left.error());
  outcome.absent = !*left;
  const ProviderDone still = may_continue(stop);
  if (!still) co_return core::fail(still.error());
  co_return outcome;
}

}  // namespace quadrel::cloud_provider::garbage
