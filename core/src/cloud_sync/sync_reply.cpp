/*
 * Converts cloud replies to and from JSON with one constant record per result, used for both
 * directions. Reading splits off the "result" tag, finds its position in kCloudResults and lets
 * the record at that position read the members; writing picks the record by the variant's index.
 * The names, the variant's types and the two record lists below therefore have to stay in the same
 * order.
 */
#include "cloud_sync/sync_reply.h"

#include "json/record.h"
#include "json/tagged.h"
#include "json/write.h"

namespace core::cloud_sync {
namespace {
// Named apart: the command records beside these share their unity unit.
namespace replies {

namespace kind = json::kind;
namespace field = json::field;
namespace r = cloud_results;

// Used for "ack" alone: {"result":"ack","note":1} reads as a plain ack.
constexpr json::Form kIgnoring{.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Ignore};
// An extra member refuses the whole reply, as in {"result":"step","more":true,"note":1}.
constexpr json::Form kStrict{.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Refuse};

// Pairs a reader with its writer, so "prepared", "objects" and "objects_page" all carry an object
// in the same form.
constexpr auto kObjectKind = kind::custom<CloudObject>(&read_cloud_object, &cloud_object_to_value);
constexpr auto kGcObjectKind = kind::custom<CloudGcObject>(&read_host_gc_object, &gc_object_to_value);
constexpr auto kLinkKind = kind::custom<CloudLinkView>(&read_link_view, &link_view_to_value);

constexpr auto kIntegrations = json::record_exact<r::Integrations>(
    kStrict, field::required("integrations", &r::Integrations::integrations, kind::list(kIntegrationKind)));
constexpr auto kOffer = json::record_exact<r::Offer>(
    kStrict, field::required("offer", &r::Offer::offer, kind::custom<CloudControlOffer>(&read_offer, &offer_to_value)));
constexpr auto kControlAck = json::record_exact<r::ControlAck>(
    kStrict, field::required("ack", &r::ControlAck::ack, kind::custom<CloudControlAck>(&read_ack, &ack_to_value)));
constexpr auto kLinks =
    json::record_exact<r::Links>(kStrict, field::required("links", &r::Links::links, kind::list(kLinkKind)));
// The order of the fields is both the written order and the array order: ["status",1,2,3] means 1
// pending, 2 received and 3 waiting.
constexpr auto kStatus = json::record_exact<r::Status>(
    kStrict, field::required("pending_objects", &r::Status::pending_objects, kind::u64),
    field::required("received_objects", &r::Status::received_objects, kind::u64),
    field::required("waiting_records", &r::Status::waiting_records, kind::u64));
// An absent or null object both read as none, and none is written as null. In the array form the
// null has to keep its place: ["prepared",null,true].
constexpr auto kPrepared =
    json::record_exact<r::Prepared>(kStrict, field::optional("object", &r::Prepared::object, kObjectKind),
                                    field::required("more", &r::Prepared::more, kind::boolean));
constexpr auto kObjects =
    json::record_exact<r::Objects>(kStrict, field::required("objects", &r::Objects::objects, kind::list(kObjectKind)));
constexpr auto kObjectsPage = json::record_exact<r::ObjectsPage>(
    kStrict, field::required("objects", &r::ObjectsPage::objects, kind::list(kObjectKind)),
    field::optional("next", &r::ObjectsPage::next, kind::u64));
constexpr auto kKnown = json::record_exact<r::Known>(kStrict, field::required("known", &r::Known::known, kind::boolean),
                                                     field::required("receipt_queued", &r::Known::receipt_queued,
                                                                     kind::boolean));
// "next" may be left out on reading, but the writer still puts "next":null when there is none.
constexpr auto kGarbage = json::record_exact<r::Garbage>(
    kStrict, field::required("objects", &r::Garbage::objects, kind::list(kGcObjectKind)),
    field::optional("next", &r::Garbage::next, kind::u64));
constexpr auto kGarbagePermit =
    json::record_exact<r::GarbagePermit>(kStrict, field::required("object", &r::GarbagePermit::object, kGcObjectKind));
// The data is carried as text; the base64 is not decoded here.
constexpr auto kPart = json::record_exact<r::Part>(kStrict, field::required("data", &r::Part::data, kind::text),
                                                   field::required("eof", &r::Part::eof, kind::boolean));
constexpr auto kOffset = json::record_exact<r::Offset>(kStrict, field::required("bytes", &r::Offset::bytes, kind::u64));
// Both members are booleans, so swapping these lines would still compile and would silently
// exchange their meaning in the array form.
constexpr auto kReceived =
    json::record_exact<r::Received>(kStrict, field::required("duplicate", &r::Received::duplicate, kind::boolean),
                                    field::required("more", &r::Received::more, kind::boolean));
constexpr auto kStep = json::record_exact<r::Step>(kStrict, field::required("more", &r::Step::more, kind::boolean));
constexpr auto kAck = json::record_exact<r::Ack>(kIgnoring);

}  // namespace replies
}  // namespace

// Tags must match to the letter: "Ack" is refused, "ack" is read.
json::Decoded<CloudReply> read_cloud_reply(const json::Value& value) {
  namespace d = replies;
  ZV_TRY_ASSIGN(const json::Tagged tagged,
                json::split_variant(value, "result", kCloudResults, /*by_index=*/false, json::Shapes::ObjectOrArray));
  // Records are chosen by position: "step" is at index 14, so the fifteenth record, kStep, reads
  // it. A new result needs its record at the same place here and in cloud_reply_to_value.
  return json::read_chosen<CloudReply>(tagged, d::kIntegrations, d::kOffer, d::kControlAck, d::kLinks, d::kStatus,
                                       d::kPrepared, d::kObjects, d::kObjectsPage, d::kKnown, d::kGarbage,
                                       d::kGarbagePermit, d::kPart, d::kOffset, d::kReceived, d::kStep, d::kAck);
}

json::Value cloud_reply_to_value(const CloudReply& reply) {
  namespace d = replies;
  // The same list as in read_cloud_reply, indexed by reply.index().
  return json::write_chosen("result", kCloudResults, reply, d::kIntegrations, d::kOffer, d::kControlAck, d::kLinks,
                            d::kStatus, d::kPrepared, d::kObjects, d::kObjectsPage, d::kKnown, d::kGarbage,
                            d::kGarbagePermit, d::kPart, d::kOffset, d::kReceived, d::kStep, d::kAck);
}

// Built from the same value as cloud_reply_to_value gives, so both forms share one member order.
std::string cloud_reply_text(const CloudReply& reply) { return cloud_message_text(cloud_reply_to_value(reply)); }

}  // namespace core::cloud_sync
