#include "cloud_provider/icloud/upload.h"

#include <utility>

#include "cloud_provider/icloud/answers.h"
#include "cloud_provider/icloud/assets.h"
#include "cloud_provider/icloud/lookup.h"
#include "cloud_provider/icloud/records.h"
#include "cloud_provider/icloud/request.h"
#include "text/digest.h"

namespace quadrel::cloud_provider::icloud {

namespace {

using core::json::Value;

constexpr std::string_view kAssetField = "ciphertext";
constexpr std::size_t kMaxReceiptBytes = 16384;
constexpr std::size_t kPostAnswerLimit = 262144;

Value one_element_array(Value element) {
  Value array = Value::array();
  array.as_array().push_back(std::move(element));
  return array;
}

// {"tokens":[{"recordName","recordType","fieldName"}]}
Value upload_address_request(const std::string& name) {
  Value token = Value::object();
  token.set("recordName", name);
  token.set("recordType", std::string(kRecordType));
  token.set("fieldName", std::string(kAssetField));
  Value body = Value::object();
  body.set("tokens", one_element_array(std::move(token)));
  return body;
}

bool text_member_is(const Value& object, std::string_view key, std::string_view text) {
  const Value* member = object.find(key);
  return member != nullptr && member->is_string() && member->as_string() == text;
}

// The upload address of the one token answered for the record's asset.
ProviderResult<core::url::Url> upload_address(const Value& answer, const std::string& name,
                                              const std::vector<std::string>& domains) {
  const Value* tokens = answer.is_object() ? answer.find("tokens") : nullptr;
  if (tokens == nullptr || !tokens->is_array() || tokens->as_array().size() != 1) {
    return fail_with(ProviderErrorKind::InvalidData);
  }
  const Value& token = tokens->as_array().front();
  const Value* url = token.is_object() ? token.find("url") : nullptr;
  if (url == nullptr || !url->is_string() || !text_member_is(token, "recordName", name) ||
      !text_member_is(token, "fieldName", kAssetField)) {
    return fail_with(ProviderErrorKind::InvalidData);
  }
  return check_asset_url(url->as_string(), domains);
}

// The asset value of the save: the post's four receipt texts, as
// received, and the size.
ProviderResult<Value> asset_value(const Value& answer, std::size_t size) {
  const Value* file = answer.is_object() ? answer.find("singleFile") : nullptr;
  if (file == nullptr || !file->is_object()) return fail_with(ProviderErrorKind::InvalidData);
  const Value* answered_size = file->find("size");
  if (answered_size == nullptr || answered_size->to_u64() != std::optional<std::uint64_t>(size)) {
    return fail_with(ProviderErrorKind::ContentMismatch);
  }
  Value value = Value::object();
  for (const char* key : {"fileChecksum", "referenceChecksum", "wrappingKey", "receipt"}) {
    const Value* text = file->find(key);
    if (text == nullptr || !text->is_string() || !is_clean_text(text->as_string(), kMaxReceiptBytes)) {
      return fail_with(ProviderErrorKind::InvalidData);
    }
    value.set(key, text->as_string());
  }
  value.set("size", Value(static_cast<std::uint64_t>(size)));
  return value;
}

Value typed_field(Value value, const char* type) {
  Value field = Value::object();
  field.set("value", std::move(value));
  field.set("type", std::string(type));
  return field;
}

// {"operations":[{"operationType":"create","record":{...}}]}
Value save_request(const std::string& name, const std::string& name_space, const std::string& digest,
                   std::size_t size, Value asset) {
  Value ciphertext = Value::object();
  ciphertext.set("value", std::move(asset));
  Value fields = Value::object();
  fields.set("namespace", typed_field(Value(name_space), "STRING"));
  fields.set("digest", typed_field(Value(digest), "STRING"));
  fields.set("bytes", typed_field(Value(static_cast<std::uint64_t>(size)), "INT64"));
  fields.set("ciphertext", std::move(ciphertext));
  Value record = Value::object();
  record.set("recordName", name);
  record.set("recordType", std::string(kRecordType));
  record.set("fields", std::move(fields));
  Value operation = Value::object();
  operation.set("operationType", std::string("create"));
  operation.set("record", std::move(record));
  Value body = Value::object();
  body.set("operations", one_element_array(std::move(operation)));
  return body;
}

// The saved record, which must hold this digest and size.
ProviderResult<StoredObject> read_saved(const Value& answer, const std::string& name, const std::string& name_space,
                                        const std::string& digest, std::size_t size) {
  auto record = select_record(answer, name);
  if (!record) return core::fail(record.error());
  if (std::optional<ProviderError> error = read_error_body(*record)) return core::fail(*error);
  auto object = read_record(name_space, *record);
  if (!object) return object;
  if (object->digest != digest || object->size != size) return fail_with(ProviderErrorKind::ContentMismatch);
  return object;
}

ProviderResult<StoredObject> judge_save(const ProviderResult<Value>& saved, const std::string& name,
                                        const std::string& name_space, const std::string& digest, std::size_t size) {
  if (!saved) return core::fail(saved.error());
  return read_saved(*saved, name, name_space, digest, size);
}

// The receipt of a post that answered.
ProviderResult<Value> read_post_answer(http::Response response, const StopCheck& stop, std::size_t size) {
  const std::optional<std::uint32_t> delay = retry_after(response.headers);
  ZV_TRY(classify_asset_status(response));
  ProviderResult<std::string> body = read_body(std::move(response), stop, kPostAnswerLimit);
  if (!body) return core::fail(body.error());
  ProviderResult<Value> answer = classify_answer(200, delay, *body);
  if (!answer) return answer;
  return asset_value(*answer, size);
}

http::Request asset_post(core::url::Url url, std::string bytes) {
  http::Request request;
  request.method = http::Method::Post;
  request.url = std::move(url);
  request.headers.push_back(http::Header{"content-type", core::text::SecureString("application/octet-stream")});
  request.body = std::move(bytes);
  request.body_limit = [](long status) -> std::size_t { return status == 200 ? kPostAnswerLimit : 0; };
  return request;
}

// Step 17: after a conflicting save, what is there now must hold the
// bytes.
asio::awaitable<ProviderResult<StoredObject>> accept_after_conflict(
    const cloud_transfer::CloudKitSession& session, std::shared_ptr<cloudkit_credentials::CloudKitContext> broker,
    const std::string& name_space, const std::string& digest, const std::string& bytes, const StopCheck& stop) {
  auto found = co_await find_object(session, broker, name_space, digest, stop);
  if (!found) co_return core::fail(found.error());
  if (!*found) co_return fail_with(ProviderErrorKind::Conflict);
  StoredObject existing = std::move(**found);
  co_return co_await verify_existing_record(session, std::move(broker), std::move(existing), bytes, stop);
}

}  // namespace

asio::awaitable<StepResult> post_asset_bytes(core::url::Url url, const cloud_transfer::CloudKitSession& session,
                                             std::string bytes) {
  PreparedRequest prepared{session.http, asset_post(std::move(url), std::move(bytes))};
  co_return co_await send_prepared_request(std::move(prepared));
}

asio::awaitable<ProviderResult<StoredObject>> verify_existing_record(
    const cloud_transfer::CloudKitSession& session, std::shared_ptr<cloudkit_credentials::CloudKitContext> broker,
    StoredObject existing, const std::string& bytes, StopCheck stop) {
  if (existing.size != bytes.size()) co_return fail_with(ProviderErrorKind::Conflict);
  StoredObject wanted = existing;
  auto stored = co_await download_object(session, std::move(broker), std::move(wanted), std::move(stop));
  if (!stored) co_return core::fail(stored.error());
  if (*stored != bytes) co_return fail_with(ProviderErrorKind::Conflict);
  co_return ProviderResult<StoredObject>(std::move(existing));
}

asio::awaitable<ProviderResult<StoredObject>> upload_asset(
    const cloud_transfer::CloudKitSession& session, std::shared_ptr<cloudkit_credentials::CloudKitContext> broker,
    std::string name_space, std::string digest, std::string bytes, StopCheck stop) {
  if (!core::text::is_lower_hex_digest(name_space) || !core::text::is_lower_hex_digest(digest)) {
    co_return fail_with(ProviderErrorKind::InvalidData);
  }
  const ProviderDone go_on = may_continue(stop);
  if (!go_on) co_return core::fail(go_on.error());
  if (bytes.size() > kMaxObjectBytes) co_return fail_with(ProviderErrorKind::LimitExceeded);
  if (bytes.empty() || core::text::sha256_hex(bytes) != digest) co_return fail_with(ProviderErrorKind::ContentMismatch);
  const std::string name = object_name(name_space, digest);

  auto found = co_await find_object(session, broker, name_space, digest, stop);
  if (!found) co_return core::fail(found.error());
  if (*found) {
    StoredObject existing = std::move(**found);
    co_return co_await verify_existing_record(session, std::move(broker), std::move(existing), bytes, stop);
  }

  Value reserve_body = upload_address_request(name);
  auto reserved = co_await send_request(session, broker, "assets/upload", std::move(reserve_body), stop);
  if (!reserved) co_return core::fail(reserved.error());
  ProviderResult<core::url::Url> url = upload_address(*reserved, name, session.download_domains);
  if (!url) co_return core::fail(url.error());
  const ProviderDone before_post = may_continue(stop);
  if (!before_post) co_return core::fail(before_post.error());

  const std::size_t size = bytes.size();
  asio::awaitable<StepResult> exchange = post_asset_bytes(std::move(url).value(), session, bytes);
  ProviderResult<http::Response> posted = co_await send_watched(std::move(exchange), stop);
  if (!posted) co_return core::fail(posted.error());
  ProviderResult<Value> asset = read_post_answer(std::move(posted).value(), stop, size);
  if (!asset) co_return core::fail(asset.error());

  Value save_body = save_request(name, name_space, digest, size, std::move(asset).value());
  auto saved = co_await send_request(session, broker, "records/modify", std::move(save_body), stop);
  ProviderResult<StoredObject> object = judge_save(saved, name, name_space, digest, size);
  if (object || object.error().kind != ProviderErrorKind::Conflict) co_return object;
  co_return co_await accept_after_conflict(session, std::move(broker), name_space, digest, bytes, stop);
}

}  // namespace quadrel::cloud_provider::icloud
