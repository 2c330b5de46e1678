#include "cloud_transfer/object_upload.h"

#include <algorithm>

#include "domain/ids.h"
#include "text/base64.h"

namespace quadrel::cloud_transfer {

namespace {

namespace upload_commands = core::cloud_sync::cloud_actions;
namespace upload_replies = core::cloud_sync::cloud_results;
using core::cloud_sync::CloudObject;
using core::cloud_sync::CloudReply;
using UploadReply = std::variant<CloudReply, cloud::TransferFailure>;

cloud::TransferFailure not_as_asked() { return cloud::failure(cloud::kind::kProtocol); }

bool fits_upload(const CloudObject& object, const CloudIntegration& integration) {
  return core::domain::format_uuid(object.integration_id) == integration.id && object.bytes >= 1 &&
         object.bytes <= cloud_provider::kMaxObjectBytes;
}

core::cloud_sync::CloudCommand read_command(const CloudObject& object, std::size_t offset) {
  return upload_commands::Read{object.integration_id, object.object_id, offset};
}

core::cloud_sync::CloudCommand uploaded_command(const CloudObject& object) {
  return upload_commands::Uploaded{object.integration_id, object.object_id};
}

// The part at `offset` appended to `bytes`, or why not.
std::optional<cloud::TransferFailure> take_part(const UploadReply& reply, const CloudObject& object,
                                                std::string& bytes) {
  if (const auto* failure = std::get_if<cloud::TransferFailure>(&reply)) return *failure;
  const auto* part = std::get_if<upload_replies::Part>(&std::get<CloudReply>(reply));
  if (part == nullptr || part->data.size() > kMaxPartText) return not_as_asked();
  const auto decoded = core::text::decode_base64(part->data);
  const std::size_t expected = std::min<std::size_t>(object.bytes - bytes.size(), kPartBytes);
  if (!decoded || decoded->size() != expected) return not_as_asked();
  const bool last = bytes.size() + expected == object.bytes;
  if (part->eof != last) return not_as_asked();
  bytes.append(decoded->begin(), decoded->end());
  return std::nullopt;
}

std::optional<cloud::TransferFailure> acknowledged(const UploadReply& reply) {
  if (const auto* failure = std::get_if<cloud::TransferFailure>(&reply)) return *failure;
  if (!std::holds_alternative<upload_replies::Ack>(std::get<CloudReply>(reply))) return not_as_asked();
  return std::nullopt;
}

TransferOutcome done_uploading(bool uploaded) { return Done{uploaded, false}; }

}  // namespace

asio::awaitable<TransferOutcome> upload_outgoing_objects(const RunScope& scope, std::vector<CloudObject> objects,
                                                         std::size_t limit, StoreObject store) {
  const TransferContext& context = scope.lease.context();
  bool uploaded = false;
  const std::size_t count = std::min(objects.size(), limit);
  for (std::size_t i = 0; i < count; ++i) {
    const CloudObject& object = objects[i];
    if (!fits_upload(object, scope.integration)) co_return not_as_asked();
    std::string bytes;
    bytes.reserve(object.bytes);
    while (bytes.size() < object.bytes) {
      const UploadReply reply = co_await ask_host_under_lease(context, read_command(object, bytes.size()));
      const std::optional<cloud::TransferFailure> refused = take_part(reply, object, bytes);
      if (refused) co_return *refused;
    }
    auto stored = co_await store(scope, object, std::move(bytes));
    if (auto* failure = std::get_if<cloud::TransferFailure>(&stored)) co_return *failure;
    const UploadReply reply = co_await ask_host_under_lease(context, uploaded_command(object));
    const std::optional<cloud::TransferFailure> refused = acknowledged(reply);
    if (refused) co_return *refused;
    uploaded = true;
  }
  co_return done_uploading(uploaded);
}

}  // namespace quadrel::cloud_transfer
