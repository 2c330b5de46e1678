/*
 * Defines how each cloud sync record maps to and from JSON, one constexpr table per record type,
 * and exposes each table as a read and write pair. A read accepts either an object with named
 * members or a plain array of values, while a write gives an object in declared order. The order
 * of the fields in a table is therefore a stored format: moving one changes which value an array
 * row assigns to it. The tables nest, since the seen record reads its incoming part through the
 * pair built on another table.
 */
#include "cloud_sync/cloud_records.h"

#include "json/record.h"

namespace zelvan::cloud_sync {
namespace {

namespace json = core::json;
namespace kind = core::json::kind;
namespace field = core::json::field;
namespace objects = core::cloud_sync;

// min_elements is the shortest array that still reads. It does not bear on the object form, where
// each field's required, defaulted or optional marking decides what may be absent.
constexpr json::Form lenient(std::size_t min_elements) {
  return {.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Ignore, .min_elements = min_elements};
}

constexpr auto kPosition = kind::custom<CloudPosition>(objects::read_position, objects::position_to_value);
constexpr auto kRecords =
    kind::list(kind::custom<sync::RevisionInfo>(sync::read_revision_info, sync::revision_info_to_value));
constexpr auto kPeer = peers::kPeerScopeKind;

// Five of the six values are enough in an array because the last field has a default. The leniency
// stops at this level: the nested cloud object refuses members it does not know.
constexpr auto kObjectMetaRecord = json::record<ObjectMeta>(
    lenient(5),
    field::required("object", &ObjectMeta::object,
                    kind::custom<CloudObject>(objects::read_cloud_object, objects::cloud_object_to_value)),
    field::required("from", &ObjectMeta::from, kPosition), field::required("to", &ObjectMeta::to, kPosition),
    field::required("records", &ObjectMeta::records, kRecords),
    field::required("acknowledged", &ObjectMeta::acknowledged, kind::boolean),
    field::defaulted("superseded_by_direct", &ObjectMeta::superseded_by_direct, kind::boolean));

// The floor of 0 does not let short arrays through here: an array with only the first value is
// refused, as all six fields are required.
constexpr auto kIncomingMetaRecord = json::record_exact<IncomingMeta>(
    lenient(0), field::required("integration_id", &IncomingMeta::integration_id, kind::uuid),
    field::required("key_id", &IncomingMeta::key_id, kind::uuid),
    field::required("channel", &IncomingMeta::channel,
                    kind::custom<CloudChannel>(objects::read_channel,
                                               [](const CloudChannel& c) { return objects::channel_to_value(c); })),
    field::required("peer", &IncomingMeta::peer, kPeer),
    field::required("object_id", &IncomingMeta::object_id, kind::text),
    field::required("bytes", &IncomingMeta::bytes, kind::u64));

// The floor of 4 counts the receipt, so an array must hold at least a null in that place, whereas
// the object form may leave out both receipt members.
constexpr auto kSeenRecord = json::record<Seen>(
    lenient(4),
    field::required("incoming", &Seen::incoming, kind::custom<IncomingMeta>(read_incoming_meta, incoming_meta_to_value)),
    field::required("records", &Seen::records, kRecords), field::required("to", &Seen::to, kPosition),
    field::optional("receipt", &Seen::receipt, kind::text),
    field::optional("receipt_retry", &Seen::receipt_retry, kind::text));

constexpr auto kGarbageMetaRecord = json::record_exact<GarbageMeta>(
    lenient(0),
    field::required("object", &GarbageMeta::object,
                    kind::custom<CloudGcObject>(objects::read_gc_object, objects::gc_object_to_value)),
    field::required("delta_id", &GarbageMeta::delta_id, kind::text),
    field::required("to", &GarbageMeta::to, kPosition));

// An array of three positions reads with direct_ack unset. A new field can only go after it, or
// existing four-value arrays would be read wrongly.
constexpr auto kProgressRecord = json::record<Progress>(
    lenient(3), field::required("prepared", &Progress::prepared, kPosition),
    field::required("uploaded", &Progress::uploaded, kPosition),
    field::required("acknowledged", &Progress::acknowledged, kPosition),
    field::optional("direct_ack", &Progress::direct_ack,
                    objects::kDirectReceiptKind));

}  // namespace

json::Decoded<ObjectMeta> read_object_meta(const json::Value& value) { return kObjectMetaRecord.read(value); }
json::Value object_meta_to_value(const ObjectMeta& meta) { return kObjectMetaRecord.write(meta); }
json::Decoded<IncomingMeta> read_incoming_meta(const json::Value& value) { return kIncomingMetaRecord.read(value); }
json::Value incoming_meta_to_value(const IncomingMeta& meta) { return kIncomingMetaRecord.write(meta); }
json::Decoded<Seen> read_seen(const json::Value& value) { return kSeenRecord.read(value); }
json::Value seen_to_value(const Seen& seen) { return kSeenRecord.write(seen); }
json::Decoded<GarbageMeta> read_garbage_meta(const json::Value& value) { return kGarbageMetaRecord.read(value); }
json::Value garbage_meta_to_value(const GarbageMeta& meta) { return kGarbageMetaRecord.write(meta); }
json::Decoded<Progress> read_progress(const json::Value& value) { return kProgressRecord.read(value); }
json::Value progress_to_value(const Progress& progress) { return kProgressRecord.write(progress); }

}  // namespace zelvan::cloud_sync
