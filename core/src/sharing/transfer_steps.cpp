/*
 * Turns media chunks and the twelve steps of a shared transfer into typed records and back, with
 * one field table per record serving both directions. A step is read in two stages: the "action"
 * member picks a table by its place in kTransferActions, then that table reads the remaining
 * members. Writing goes the other way, from the variant's alternative to its name and members. The
 * checks cover the shape and kinds of the data; nothing here keeps track of which step came
 * before.
 */
#include "sharing/transfer_steps.h"

#include "json/record.h"
#include "json/tagged.h"

namespace core::sharing {
namespace {

using namespace core::json;

// Steps and media entries are objects only: no array stands for them.
constexpr Form kStrict{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Refuse};
constexpr Form kPassOver{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore};

// Listed in the order of the SharedMediaKind enumerators: AudioPcm16 is 0 and takes the first
// name, Attachment is 1 and takes the second. A new kind needs its name at the same place.
constexpr std::string_view kMediaKinds[] = {"audio_pcm16", "attachment"};

// Written members follow this order. file_name and start_ns may be absent or null when read, and
// are written as null when empty. The sha256 is checked to be text, not to be a digest: "d" reads.
constexpr auto kChunk = record_exact<SharedMediaChunk>(
    kStrict, field::required("id", &SharedMediaChunk::id, kind::text),
    field::required("document_id", &SharedMediaChunk::document_id, kind::uuid),
    field::required("kind", &SharedMediaChunk::kind, kind::enumeration_text<SharedMediaKind>(kMediaKinds)),
    field::required("source_id", &SharedMediaChunk::source_id, kind::uuid),
    field::required("sequence", &SharedMediaChunk::sequence, kind::u64),
    field::required("bytes", &SharedMediaChunk::bytes, kind::u64),
    field::required("sha256", &SharedMediaChunk::sha256, kind::text),
    field::optional("file_name", &SharedMediaChunk::file_name, kind::text),
    field::required("media_type", &SharedMediaChunk::media_type, kind::text),
    field::optional("start_ns", &SharedMediaChunk::start_ns, kind::u64));

// Goes through the two public functions, so a chunk inside a media list follows the same rules as
// one read alone.
constexpr auto kChunkKind = kind::custom<SharedMediaChunk>(read_media_chunk, media_chunk_value);

namespace t = transfer;
constexpr auto kMediaRegister =
    record_exact<t::MediaRegister>(kStrict, field::required("version", &t::MediaRegister::version, kind::u64),
                                   field::present("media", &t::MediaRegister::media, kind::list(kChunkKind)));
constexpr auto kMediaPrune =
    record_exact<t::MediaPrune>(kStrict, field::required("version", &t::MediaPrune::version, kind::u64));
constexpr auto kMediaInventory =
    record_exact<t::MediaInventory>(kStrict, field::required("version", &t::MediaInventory::version, kind::u64),
                                    field::required("after", &t::MediaInventory::after, kind::u64));
constexpr auto kMediaPart =
    record_exact<t::MediaPart>(kStrict, field::required("version", &t::MediaPart::version, kind::u64),
                               field::required("id", &t::MediaPart::id, kind::text),
                               field::required("part", &t::MediaPart::part, kind::u64));
constexpr auto kMediaBegin =
    record_exact<t::MediaBegin>(kStrict, field::required("version", &t::MediaBegin::version, kind::u64),
                                field::required("id", &t::MediaBegin::id, kind::text));
constexpr auto kMediaReceive =
    record_exact<t::MediaReceive>(kStrict, field::required("version", &t::MediaReceive::version, kind::u64),
                                  field::required("id", &t::MediaReceive::id, kind::text),
                                  field::required("offset", &t::MediaReceive::offset, kind::u64),
                                  field::required("data", &t::MediaReceive::data, kind::text));
constexpr auto kMediaFinish =
    record_exact<t::MediaFinish>(kStrict, field::required("version", &t::MediaFinish::version, kind::u64),
                                 field::required("id", &t::MediaFinish::id, kind::text));
// Has no fields, so {"action":"snapshot","x":1} reads as a Snapshot and is written back without x.
constexpr auto kSnapshot = record<t::Snapshot>(kPassOver);
constexpr auto kPart = record_exact<t::Part>(kStrict, field::required("version", &t::Part::version, kind::u64),
                                             field::required("part", &t::Part::part, kind::u64));
constexpr auto kBegin = record_exact<t::Begin>(kStrict, field::required("version", &t::Begin::version, kind::u64),
                                               field::required("bytes", &t::Begin::bytes, kind::u64),
                                               field::required("digest", &t::Begin::digest, kind::text));
constexpr auto kReceive =
    record_exact<t::Receive>(kStrict, field::required("version", &t::Receive::version, kind::u64),
                             field::required("offset", &t::Receive::offset, kind::u64),
                             field::required("data", &t::Receive::data, kind::text));
constexpr auto kFinish =
    record_exact<t::Finish>(kStrict, field::required("version", &t::Finish::version, kind::u64));

}  // namespace

Decoded<SharedMediaChunk> read_media_chunk(const Value& value) { return kChunk.read(value); }
Value media_chunk_value(const SharedMediaChunk& chunk) { return kChunk.write(chunk); }

Decoded<SharedTransfer> read_shared_transfer(const Value& value) {
  // Splits off the action name first, because the members that are allowed depend on it: "receive"
  // needs an offset and data too, while "finish" needs a version alone.
  ZV_TRY_ASSIGN(const Tagged tagged,
                split_variant(value, "action", kTransferActions, /*by_index=*/false, Shapes::ObjectOnly));
  // The tables must stand in the order of kTransferActions and of the variant's alternatives:
  // "begin", Begin and kBegin are each at index 9. A new step goes into the three lists at the
  // same place.
  return core::json::read_chosen<SharedTransfer>(
      tagged, kMediaRegister, kMediaPrune, kMediaInventory, kMediaPart, kMediaBegin, kMediaReceive, kMediaFinish,
      kSnapshot, kPart, kBegin, kReceive, kFinish);
}

Value shared_transfer_value(const SharedTransfer& transfer) {
  // Same order as in read_shared_transfer, so that what is written reads back as the same step.
  return core::json::write_chosen("action", kTransferActions, transfer, kMediaRegister, kMediaPrune, kMediaInventory,
                                  kMediaPart, kMediaBegin, kMediaReceive, kMediaFinish, kSnapshot, kPart, kBegin,
                                  kReceive, kFinish);
}

}  // namespace core::sharing
