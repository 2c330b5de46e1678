#include "cloud_provider/icloud/records.h"

#include "cloud_provider/field_checks.h"
#include "cloud_provider/objects.h"
#include "text/digest.h"

namespace quadrel::cloud_provider::icloud {

namespace {

// The member "value" of the record's field, when both are there.
const core::json::Value* field_value(const core::json::Value& record, std::string_view name) {
  const core::json::Value* fields = record.find("fields");
  const core::json::Value* field = fields != nullptr && fields->is_object() ? fields->find(name) : nullptr;
  return field != nullptr && field->is_object() ? field->find("value") : nullptr;
}

bool text_equals(const core::json::Value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

}  // namespace

ProviderResult<core::json::Value> select_record(const core::json::Value& answer, std::string_view object_name) {
  const core::json::Value* records = answer.is_object() ? answer.find("records") : nullptr;
  if (records == nullptr || !records->is_array() || records->as_array().size() != 1) {
    return fail_with(ProviderErrorKind::InvalidData);
  }
  const core::json::Value& record = records->as_array().front();
  if (!record.is_object() || !text_equals(record.find("recordName"), object_name)) {
    return fail_with(ProviderErrorKind::InvalidData);
  }
  return record;
}

ProviderResult<StoredObject> read_record(std::string_view name_space, const core::json::Value& record) {
  if (!record.is_object() || !text_equals(record.find("recordType"), kRecordType)) {
    return fail_with(ProviderErrorKind::Conflict);
  }
  if (const core::json::Value* deleted = record.find("deleted");
      deleted != nullptr && !(deleted->is_bool() && !deleted->as_bool())) {
    return fail_with(ProviderErrorKind::Conflict);
  }
  if (!text_equals(field_value(record, "namespace"), name_space)) return fail_with(ProviderErrorKind::Conflict);
  const core::json::Value* digest = field_value(record, "digest");
  if (digest == nullptr || !digest->is_string() || !core::text::is_lower_hex_digest(digest->as_string())) {
    return fail_with(ProviderErrorKind::InvalidData);
  }
  const std::string name = object_name(name_space, digest->as_string());
  if (!text_equals(record.find("recordName"), name)) return fail_with(ProviderErrorKind::Conflict);
  const core::json::Value* bytes = field_value(record, "bytes");
  const std::optional<std::uint64_t> size = bytes != nullptr ? bytes->to_u64() : std::nullopt;
  if (!size) return fail_with(ProviderErrorKind::InvalidData);
  if (*size < 1 || *size > kMaxObjectBytes) return fail_with(ProviderErrorKind::LimitExceeded);
  const core::json::Value* asset = field_value(record, "ciphertext");
  const core::json::Value* asset_size = asset != nullptr && asset->is_object() ? asset->find("size") : nullptr;
  if (asset_size == nullptr || asset_size->to_u64() != size) return fail_with(ProviderErrorKind::ContentMismatch);
  const core::json::Value* tag = record.find("recordChangeTag");
  std::optional<std::string> change_tag =
      tag != nullptr && tag->is_string() ? valid_change_tag(tag->as_string()) : std::nullopt;
  if (!change_tag) return fail_with(ProviderErrorKind::InvalidData);
  StoredObject object;
  object.name_space = std::string(name_space);
  object.digest = digest->as_string();
  object.id = name;
  object.name = name;
  object.etag = std::move(change_tag);
  object.size = *size;
  object.provider = CloudProvider::ICloud;
  return object;
}

ProviderDone validate_object(const StoredObject& object) {
  if (!core::text::is_lower_hex_digest(object.name_space) || !core::text::is_lower_hex_digest(object.digest) ||
      object.provider != CloudProvider::ICloud || object.name != object_name(object.name_space, object.digest) ||
      object.id != object.name || !object.etag || !valid_change_tag(*object.etag)) {
    return fail_with(ProviderErrorKind::InvalidData);
  }
  if (object.size < 1 || object.size > kMaxObjectBytes) return fail_with(ProviderErrorKind::LimitExceeded);
  return {};
}

ProviderResult<core::url::Url> check_asset_url(std::string_view address, const std::vector<std::string>& domains) {
  return check_download_url(address, domains);
}

}  // namespace quadrel::cloud_provider::icloud
