#include "cloud_provider/icloud/lookup.h"

#include "cloud_provider/icloud/answers.h"
#include "cloud_provider/icloud/records.h"
#include "cloud_provider/icloud/request.h"
#include "text/digest.h"

namespace quadrel::cloud_provider::icloud {

namespace {

// {"records":[{"recordName":name}],"desiredKeys":[...]}, no zone.
core::json::Value lookup_body(const std::string& name) {
  core::json::Value wanted = core::json::Value::object();
  wanted.set("recordName", name);
  core::json::Value records = core::json::Value::array();
  records.as_array().push_back(std::move(wanted));
  core::json::Value keys = core::json::Value::array();
  for (const char* key : {"namespace", "digest", "bytes", "ciphertext"})
    keys.as_array().push_back(core::json::Value(key));
  core::json::Value body = core::json::Value::object();
  body.set("records", std::move(records));
  body.set("desiredKeys", std::move(keys));
  return body;
}

// What the one record of the answer says: none for NOT_FOUND, its error,
// or the record once read.
ProviderResult<std::optional<core::json::Value>> judge_lookup(const core::json::Value& answer,
                                                              std::string_view name_space, const std::string& name) {
  auto record = select_record(answer, name);
  if (!record) return core::fail(record.error());
  if (const core::json::Value* code = record->find("serverErrorCode");
      code != nullptr && code->is_string() && code->as_string() == "NOT_FOUND") {
    return std::optional<core::json::Value>();
  }
  if (std::optional<ProviderError> error = read_error_body(*record)) return core::fail(*error);
  auto object = read_record(name_space, *record);
  if (!object) return core::fail(object.error());
  return std::optional<core::json::Value>(std::move(*record));
}

}  // namespace

asio::awaitable<ProviderResult<std::optional<core::json::Value>>> lookup_record(
    const cloud_transfer::CloudKitSession& session, std::shared_ptr<cloudkit_credentials::CloudKitContext> broker,
    std::string name_space, std::string digest, StopCheck stop) {
  if (!core::text::is_lower_hex_digest(name_space) || !core::text::is_lower_hex_digest(digest)) {
    co_return fail_with(ProviderErrorKind::InvalidData);
  }
  const ProviderDone go_on = may_continue(stop);
  if (!go_on) co_return core::fail(go_on.error());
  const std::string name = object_name(name_space, digest);
  core::json::Value body = lookup_body(name);
  auto answer = co_await send_request(session, std::move(broker), "records/lookup", std::move(body), stop);
  if (!answer) co_return core::fail(answer.error());
  co_return judge_lookup(*answer, name_space, name);
}

asio::awaitable<ProviderResult<std::optional<StoredObject>>> find_object(
    const cloud_transfer::CloudKitSession& session, std::shared_ptr<cloudkit_credentials::CloudKitContext> broker,
    std::string name_space, std::string digest, StopCheck stop) {
  auto record = co_await lookup_record(session, std::move(broker), name_space, std::move(digest), std::move(stop));
  if (!record) co_return core::fail(record.error());
  if (!*record) co_return std::optional<StoredObject>();
  auto object = read_record(name_space, **record);
  if (!object) co_return core::fail(object.error());
  co_return std::optional<StoredObject>(std::move(*object));
}

}  // namespace quadrel::cloud_provider::icloud
