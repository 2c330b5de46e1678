#include "records/message.h"

#include <span>

#include "direct_records/record_reply.h"
#include "json/tagged.h"
#include "lib/peer_frames.h"

namespace quadrel::records {

namespace {

namespace json = core::json;
using json::Decoded;
using json::Value;

constexpr std::string_view kInventoryFields[] = {"after", "cloud_control_version"};
constexpr std::string_view kPartFields[] = {"id", "part"};
constexpr std::string_view kReplyFields[] = {"reply", "cloud_control_version"};
constexpr std::string_view kCloudControlFields[] = {"command"};

Decoded<std::optional<std::uint32_t>> read_version(const json::Fields& fields, std::size_t index) {
  const Value* given = fields.optional(index);
  if (given == nullptr) return std::optional<std::uint32_t>();
  ZV_TRY_ASSIGN(const std::uint32_t version, json::read_u32(*given));
  return std::optional<std::uint32_t>(version);
}

Decoded<Message> read_fields(const json::Tagged& tagged) {
  switch (tagged.variant) {
    case 0: {
      ZV_TRY_ASSIGN(const json::Fields fields, tagged.fields(kInventoryFields, json::Unknown::Ignore));
      messages::Inventory inventory;
      ZV_TRY_ASSIGN(const Value* after, fields.required(0));
      ZV_TRY_ASSIGN(inventory.after, json::read_u64(*after));
      ZV_TRY_ASSIGN(inventory.cloud_control_version, read_version(fields, 1));
      return Message(std::move(inventory));
    }
    case 1: {
      ZV_TRY_ASSIGN(const json::Fields fields, tagged.fields(kPartFields, json::Unknown::Ignore));
      messages::Part part;
      ZV_TRY_ASSIGN(const Value* id, fields.required(0));
      ZV_TRY_ASSIGN(part.id, json::read_text(*id));
      ZV_TRY_ASSIGN(const Value* index, fields.required(1));
      ZV_TRY_ASSIGN(part.part, json::read_u64(*index));
      return Message(std::move(part));
    }
    case 2: {
      ZV_TRY_ASSIGN(const json::Fields fields, tagged.fields(kReplyFields, json::Unknown::Ignore));
      messages::Reply reply;
      ZV_TRY_ASSIGN(const Value* answer, fields.required(0));
      ZV_TRY_ASSIGN(reply.reply, core::direct_records::check_peer_record_reply(*answer));
      ZV_TRY_ASSIGN(reply.cloud_control_version, read_version(fields, 1));
      return Message(std::move(reply));
    }
    case 3: {
      ZV_TRY_ASSIGN(const json::Fields fields, tagged.fields(kCloudControlFields, json::Unknown::Ignore));
      ZV_TRY_ASSIGN(const Value* command, fields.required(0));
      ZV_TRY_ASSIGN(auto read, core::cloud_sync::read_cloud_command(*command));
      return Message(messages::CloudControl{std::move(read)});
    }
    case 4: return Message(messages::CloudControlUnavailable{});
    case 5: return Message(messages::Turn{});
    default: return Message(messages::Done{});
  }
}

void append_version(Value& out, const std::optional<std::uint32_t>& version) {
  if (version) out.append("cloud_control_version", Value(*version));
}

}  // namespace

Decoded<Message> read_message(const Value& value) {
  ZV_TRY_ASSIGN(const json::Tagged tagged,
                json::split_variant(value, "message", kMessageTags, false, json::Shapes::ObjectOnly));
  return read_fields(tagged);
}

Value message_to_value(const Message& message) {
  Value out = Value::object();
  out.append("message", Value(kMessageTags[message.index()]));
  if (const auto* inventory = std::get_if<messages::Inventory>(&message)) {
    out.append("after", Value(inventory->after));
    append_version(out, inventory->cloud_control_version);
  } else if (const auto* part = std::get_if<messages::Part>(&message)) {
    out.append("id", Value(part->id));
    out.append("part", Value(part->part));
  } else if (const auto* reply = std::get_if<messages::Reply>(&message)) {
    out.append("reply", reply->reply);
    append_version(out, reply->cloud_control_version);
  } else if (const auto* control = std::get_if<messages::CloudControl>(&message)) {
    out.append("command", core::cloud_sync::cloud_command_to_value(control->command));
  }
  return out;
}

asio::awaitable<Outcome> send_message(std::shared_ptr<lib::PeerSession> session, const Message& message) {
  // A cloud-control command may carry an offer's key and credential.
  Value value = message_to_value(message);
  co_return co_await lib::send_wiped_message(std::move(session), std::move(value));
}

asio::awaitable<core::Expected<Message, FailureKind>> recv_message(std::shared_ptr<lib::PeerSession> session,
                                                                   std::chrono::milliseconds limit) {
  co_return co_await lib::recv_read_message<Message>(std::move(session), limit, &read_message);
}

}  // namespace quadrel::records
