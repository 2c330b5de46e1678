/*
 * Reads and writes the cloud sync commands, JSON values tagged by "action". Each command has one
 * record description, built directly or from a small template where several commands share the
 * same members, and both directions use it. The reader finds the description by the action's
 * position in kCloudActions, so the lists passed to read_chosen and write_chosen have to follow
 * that table. The text form is made from the value form, so it has no member list of its own to
 * maintain.
 */
#include "cloud_sync/sync_command.h"

#include "json/record.h"
#include "json/tagged.h"
#include "json/write.h"

namespace core::cloud_sync {
namespace {

namespace json = core::json;
namespace kind = core::json::kind;
namespace field = core::json::field;
namespace a = cloud_actions;

// For the two commands without members, kControlList and kLinks: whatever stands beside their
// action is passed over.
constexpr json::Form kIgnoring{.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Ignore};
// For the commands with members, where a name the description does not know makes the read fail.
constexpr json::Form kStrict{.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Refuse};

// The checks on a channel's own members belong to read_channel, which is not governed by the
// kStrict form of the record around it.
constexpr auto kChannel = kind::custom<CloudChannel>(read_channel, [](const CloudChannel& c) { return channel_to_value(c); });

// Takes its member pointers from A, so each command keeps a type of its own and the variant can
// tell apart commands with the same members.
template <class A>
constexpr auto integration_only() {
  return json::record_exact<A>(kStrict, field::required("integration_id", &A::integration_id, kind::uuid));
}
// The id must parse as a UUID, while the object id is taken as text with no check of its shape
// here.
template <class A>
constexpr auto integration_and_object() {
  return json::record_exact<A>(kStrict, field::required("integration_id", &A::integration_id, kind::uuid),
                               field::required("object_id", &A::object_id, kind::text));
}
// `after` may be left out, as when a listing starts from the beginning; `limit` has to be given,
// and no upper bound is set on it here.
template <class A>
constexpr auto page() {
  return json::record_exact<A>(kStrict, field::required("integration_id", &A::integration_id, kind::uuid),
                               field::optional("after", &A::after, kind::u64),
                               field::required("limit", &A::limit, kind::u64));
}

constexpr auto kControlList = json::record_exact<a::ControlList>(kIgnoring);
constexpr auto kControlOffer = integration_only<a::ControlOffer>();
// The offer is a nested record with its own reader and writer, so a change to its members is made
// there and not in this description.
constexpr auto kControlAccept = json::record_exact<a::ControlAccept>(
    kStrict, field::required("offer", &a::ControlAccept::offer, kind::custom<CloudControlOffer>(read_offer, offer_to_value)));
constexpr auto kControlConfirm = json::record_exact<a::ControlConfirm>(
    kStrict, field::required("ack", &a::ControlConfirm::ack, kind::custom<CloudControlAck>(read_ack, ack_to_value)));
constexpr auto kLinks = json::record_exact<a::Links>(kIgnoring);
constexpr auto kStatus = integration_only<a::Status>();
constexpr auto kPrepare = integration_only<a::Prepare>();
constexpr auto kOutgoing = integration_only<a::Outgoing>();
// The first two members match integration_and_object, but that template has no place for a third,
// so the record is spelled out.
constexpr auto kRead = json::record_exact<a::Read>(kStrict,
                                                   field::required("integration_id", &a::Read::integration_id, kind::uuid),
                                                   field::required("object_id", &a::Read::object_id, kind::text),
                                                   field::required("offset", &a::Read::offset, kind::u64));
constexpr auto kUploaded = integration_and_object<a::Uploaded>();
// In the array form the values follow this order, so the channel comes between the key id and the
// object id.
constexpr auto kReceiveBegin = json::record_exact<a::ReceiveBegin>(
    kStrict, field::required("integration_id", &a::ReceiveBegin::integration_id, kind::uuid),
    field::required("key_id", &a::ReceiveBegin::key_id, kind::uuid),
    field::required("channel", &a::ReceiveBegin::channel, kChannel),
    field::required("object_id", &a::ReceiveBegin::object_id, kind::text),
    field::required("bytes", &a::ReceiveBegin::bytes, kind::u64));
// `data` stays text in both directions; nothing in this description decodes it or compares it with
// `offset`.
constexpr auto kReceivePart = json::record_exact<a::ReceivePart>(
    kStrict, field::required("integration_id", &a::ReceivePart::integration_id, kind::uuid),
    field::required("object_id", &a::ReceivePart::object_id, kind::text),
    field::required("offset", &a::ReceivePart::offset, kind::u64),
    field::required("data", &a::ReceivePart::data, kind::text));
constexpr auto kReceiveCancel = integration_and_object<a::ReceiveCancel>();
constexpr auto kReceiveFinish = integration_and_object<a::ReceiveFinish>();
constexpr auto kApply = integration_only<a::Apply>();
constexpr auto kCollectReady = integration_only<a::CollectReady>();
constexpr auto kCollect = integration_and_object<a::Collect>();
// Has a limit but no `after`, which is why it does not use page().
constexpr auto kReconcileDirect = json::record_exact<a::ReconcileDirect>(
    kStrict, field::required("integration_id", &a::ReconcileDirect::integration_id, kind::uuid),
    field::required("limit", &a::ReconcileDirect::limit, kind::u64));
// Names the same things as kReceiveBegin except the channel.
constexpr auto kReplayKnownDelta = json::record_exact<a::ReplayKnownDelta>(
    kStrict, field::required("integration_id", &a::ReplayKnownDelta::integration_id, kind::uuid),
    field::required("key_id", &a::ReplayKnownDelta::key_id, kind::uuid),
    field::required("object_id", &a::ReplayKnownDelta::object_id, kind::text),
    field::required("bytes", &a::ReplayKnownDelta::bytes, kind::u64));
constexpr auto kMaintenanceReceipts = page<a::MaintenanceReceipts>();
constexpr auto kGarbageList = page<a::GarbageList>();
constexpr auto kGarbageAuthorize = integration_and_object<a::GarbageAuthorize>();
constexpr auto kGarbageDeleted = integration_and_object<a::GarbageDeleted>();

}  // namespace

json::Decoded<CloudCommand> read_cloud_command(const json::Value& value) {
  // The action has to be given as its text: by_index is false, so a position number does not
  // select a command, unlike in read_integrations_command.
  ZV_TRY_ASSIGN(const json::Tagged tagged,
                json::split_variant(value, "action", kCloudActions, /*by_index=*/false, json::Shapes::ObjectOrArray));
  // `tagged` carries a position, so the descriptions stand in the order of kCloudActions. A new
  // command goes at the same place in that table, in this list and in the one in
  // cloud_command_to_value.
  return core::json::read_chosen<CloudCommand>(
      tagged, kControlList, kControlOffer, kControlAccept, kControlConfirm, kLinks, kStatus, kPrepare, kOutgoing,
      kRead, kUploaded, kReceiveBegin, kReceivePart, kReceiveCancel, kReceiveFinish, kApply, kCollectReady, kCollect,
      kReconcileDirect, kReplayKnownDelta, kMaintenanceReceipts, kGarbageList, kGarbageAuthorize, kGarbageDeleted);
}

json::Value cloud_command_to_value(const CloudCommand& command) {
  // The same order as in the reader, so that a command is written under the action name it is read
  // by. Swapping two commands with equal members, such as kUploaded and kCollect, would give no
  // error from the members themselves.
  return json::write_chosen("action", kCloudActions, command, kControlList, kControlOffer, kControlAccept,
                            kControlConfirm, kLinks, kStatus, kPrepare, kOutgoing, kRead, kUploaded, kReceiveBegin,
                            kReceivePart, kReceiveCancel, kReceiveFinish, kApply, kCollectReady, kCollect,
                            kReconcileDirect, kReplayKnownDelta, kMaintenanceReceipts, kGarbageList,
                            kGarbageAuthorize, kGarbageDeleted);
}

std::string cloud_command_text(const CloudCommand& command) {
  // Goes through the value form, leaving the layout of the text to cloud_message_text.
  return cloud_message_text(cloud_command_to_value(command));
}

}  // namespace core::cloud_sync
