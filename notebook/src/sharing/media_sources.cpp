/*
 * Handles media sources as raw JSON, reading members through one lookup that turns anything absent
 * into null. Malformed input therefore ends as an empty sort key, a failed match or an
 * authentication failure. Gathering flattens the documents' lists and sorts them, and matching an
 * entry takes the first fitting source in the order given. The slice and listing helpers stand
 * apart from this, and no function keeps state between calls.
 */
#include "sharing/media_sources.h"

#include <algorithm>

#include "domain/ids.h"
#include "json/write.h"
#include "sql/run.h"

namespace zelvan::shared_media {
namespace {

// Lives at namespace scope because member_or_null returns a reference to it, which must outlast
// the call.
const Value kNull;

const Value& member_or_null(const Value& object, std::string_view key) {
  const Value* found = object.is_object() ? object.find(key) : nullptr;
  return found != nullptr ? *found : kNull;
}

bool text_is(const Value& source, std::string_view key, std::string_view expected) {
  const Value& value = member_or_null(source, key);
  return value.is_string() && value.as_string() == expected;
}

// Earlier keys decide first and a later key counts only on a tie. Full ties return false both
// ways, which leaves stable_sort to keep their input order.
template <std::size_t N>
void sort_by(std::vector<Value>& sources, const std::string_view (&keys)[N]) {
  // std::string_view compares as unsigned bytes, a prefix first.
  std::stable_sort(sources.begin(), sources.end(), [&](const Value& a, const Value& b) {
    for (const std::string_view key : keys) {
      const int order = order_text(a, key).compare(order_text(b, key));
      if (order != 0) return order < 0;
    }
    return false;
  });
}

}  // namespace

// The words also set the sort order: "attachment" comes before "audio_pcm16" because 't' is below
// 'u'.
std::string_view kind_word(SharedMediaKind kind) {
  return kind == SharedMediaKind::AudioPcm16 ? "audio_pcm16" : "attachment";
}

// The result is a view into the source's own string, so it holds only while that source is alive
// and unchanged.
std::string_view order_text(const Value& source, std::string_view key) {
  const Value& value = member_or_null(source, key);
  return value.is_string() ? std::string_view(value.as_string()) : std::string_view();
}

void sort_document_sources(std::vector<Value>& sources) {
  static constexpr std::string_view kKeys[] = {"kind", "source_id"};
  sort_by(sources, kKeys);
}

void sort_gathered_sources(std::vector<Value>& sources) {
  static constexpr std::string_view kKeys[] = {"kind", "source_id", "document_id"};
  sort_by(sources, kKeys);
}

EngineResult<std::vector<Value>> snapshot_media_sources(const sharing::Snapshot& snapshot) {
  std::vector<Value> sources;
  for (const Value& document : snapshot.documents) {
    const Value& listed = member_or_null(document, "media_sources");
    // A document with no list, or with something other than an array there, adds nothing and is
    // not an error.
    if (!listed.is_array()) continue;
    const Value& id = member_or_null(document, "id");
    for (const Value& source : listed.as_array()) {
      // Two nulls compare equal, so a document without an id accepts a source without a document
      // id. One mismatch discards everything gathered so far.
      if (!(member_or_null(source, "document_id") == id)) {
        return engine_failure(EngineError::AuthenticationFailed, "a media source of another document");
      }
      sources.push_back(source);
    }
  }
  sort_gathered_sources(sources);
  return sources;
}

bool chunk_matches_source(const Value& source, const SharedMediaChunk& chunk) {
  if (!text_is(source, "source_id", core::domain::format_uuid(chunk.source_id)) ||
      !text_is(source, "document_id", core::domain::format_uuid(chunk.document_id)) ||
      !text_is(source, "kind", kind_word(chunk.kind)) || !text_is(source, "media_type", chunk.media_type)) {
    return false;
  }
  const Value& file_name = member_or_null(source, "file_name");
  // An entry without a file name needs the source's member to be null or missing; an empty string
  // counts as a name and does not match.
  if (chunk.file_name ? !text_is(source, "file_name", *chunk.file_name) : !file_name.is_null()) return false;
  // Audio stops here, so its sequence is never held against the source's "chunks".
  if (chunk.kind == SharedMediaKind::AudioPcm16) return true;
  const auto chunks = member_or_null(source, "chunks").to_u64();
  // Sequences count from zero: with "chunks" at 3, sequences 0 to 2 match and 3 does not. A
  // missing or non-integer count matches nothing.
  return chunks && chunk.sequence < *chunks;
}

const Value* source_of(const std::vector<Value>& sources, const SharedMediaChunk& chunk) {
  const auto found = std::find_if(sources.begin(), sources.end(),
                                  [&](const Value& source) { return chunk_matches_source(source, chunk); });
  // The pointer leads into `sources` and is void once that vector is changed or destroyed.
  return found != sources.end() ? &*found : nullptr;
}

EngineResult<void> validate_media_chunk(const SharedMediaChunk& chunk, std::uint64_t max_object_bytes) {
  if (!sharing::validate_chunk(chunk, max_object_bytes)) {
    return engine_failure(EngineError::AuthenticationFailed, "a media entry that fails its checks");
  }
  return {};
}

EngineResult<std::span<const std::uint8_t>> media_part_slice(std::span<const std::uint8_t> content,
                                                             std::uint64_t part) {
  // The limit is checked before multiplying because 2^49 slices of 2^15 bytes make 2^64, which
  // would wrap to offset 0 and return the first slice.
  if (part >= kSliceLimit) return engine_failure(EngineError::InvalidConfig, "slice number out of range");
  const std::uint64_t offset = part * kSliceBytes;
  // An offset equal to the size is refused, so 32,768 bytes have part 0 only, while 32,769 bytes
  // also have a part 1 of one byte. Empty content is the exception at part 0.
  if (offset < content.size() || (offset == 0 && content.empty())) {
    return content.subspan(offset, std::min<std::uint64_t>(kSliceBytes, content.size() - offset));
  }
  return engine_failure(EngineError::InvalidConfig, "no such slice");
}

EngineResult<std::vector<std::pair<std::int64_t, std::string>>> read_entry_ordinals(sql::Statement& statement) {
  std::vector<std::pair<std::int64_t, std::string>> rows;
  for (;;) {
    ZV_TRY_ASSIGN(const bool more, sql::step(statement));
    if (!more) return rows;
    const sql::Row row(statement.handle());
    auto ordinal = row.integer(0);
    auto id = row.text(1);
    if (!ordinal || !id) {
      // The walk stops partway here, so the statement is reset before the failure is returned. If
      // both columns fail, the ordinal's error is the one reported.
      sql::reset(statement);
      if (!ordinal) ZV_TRY(std::move(ordinal));
      ZV_TRY(std::move(id));
    }
    rows.emplace_back(*ordinal, std::move(*id));
  }
}

// The ids are views into `documents`, which must outlive them. Skipped documents leave no gap, so
// positions in the result need not match positions in the input.
std::vector<std::string_view> document_ids(const std::vector<Value>& documents) {
  std::vector<std::string_view> ids;
  for (const Value& document : documents) {
    const Value& id = member_or_null(document, "id");
    if (id.is_string()) ids.push_back(id.as_string());
  }
  return ids;
}

EngineResult<std::uint64_t> source_count(const Value& source, std::string_view key) {
  const auto count = member_or_null(source, key).to_u64();
  // This tests whether a count was read, not its value, so a count of zero is accepted.
  if (!count) return engine_failure(EngineError::AuthenticationFailed, "a media source without its count");
  return *count;
}

}  // namespace zelvan::shared_media
