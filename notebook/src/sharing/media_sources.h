// The media sources a published snapshot lists and the entries that belong
// to them: gathering and ordering the sources, matching an entry to its
// source, and cutting a content into the slices that travel between the
// owner's and the recipient's devices. Sources stay plain JSON values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "json/value.h"
#include "sharing/shared_library.h"
#include "sharing/sharing_records.h"
#include "sql/statement.h"

namespace zelvan::shared_media {

using core::json::Value;
using sharing::SharedMediaChunk;
using sharing::SharedMediaKind;

inline constexpr std::size_t kSliceBytes = 32'768;
inline constexpr std::uint64_t kSliceLimit = std::uint64_t{1} << 49;
inline constexpr std::size_t kPageEntries = 32;
inline constexpr std::size_t kPageJsonBytes = 60'928;

std::string_view kind_word(SharedMediaKind kind);

// The text a source is ordered by under `key`: its string, or the empty
// text when the key is missing or holds anything else.
std::string_view order_text(const Value& source, std::string_view key);
// One document's sources by kind, then source id; stable.
void sort_document_sources(std::vector<Value>& sources);
// Sources gathered from several documents by kind, source id, then
// document id; stable.
void sort_gathered_sources(std::vector<Value>& sources);

// Every document's "media_sources", in the gathered order. A source whose
// "document_id" is not its document's "id" (as JSON values, a missing
// member being null) spoils the snapshot: authentication_failed.
EngineResult<std::vector<Value>> snapshot_media_sources(const sharing::Snapshot& snapshot);

// Whether the entry belongs to the source: same source and document (as
// lowercase text), kind word, media type and file name, and for an
// attachment a sequence below the source's "chunks".
bool chunk_matches_source(const Value& source, const SharedMediaChunk& chunk);
// The first source of `sources` the entry matches, or null.
const Value* source_of(const std::vector<Value>& sources, const SharedMediaChunk& chunk);

// A received entry that fails its own checks is authentication_failed.
EngineResult<void> validate_media_chunk(const SharedMediaChunk& chunk, std::uint64_t max_object_bytes);

// Slice `part` of a content: invalid_config when it does not exist (part 0
// of an empty content is an empty slice).
EngineResult<std::span<const std::uint8_t>> media_part_slice(std::span<const std::uint8_t> content,
                                                             std::uint64_t part);

// The (ordinal, id) rows of a bound listing query, in the order it yields
// them; the first failing row ends the walk with its database failure.
EngineResult<std::vector<std::pair<std::int64_t, std::string>>> read_entry_ordinals(sql::Statement& statement);

// The "id" texts of the documents, in order; a document whose "id" is not a
// string is passed over.
std::vector<std::string_view> document_ids(const std::vector<Value>& documents);

// A source member that must be a non-negative JSON integer:
// authentication_failed otherwise.
EngineResult<std::uint64_t> source_count(const Value& source, std::string_view key);

}  // namespace zelvan::shared_media
