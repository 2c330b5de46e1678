// The revision log: every revision this device holds, its own and received
// ones, in local append order, with its stored bytes in sealed parts of
// 32768 bytes, the heads of each record and the revision the local row
// holds. The log only grows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "direct/formats.h"
#include "store/notebook_store.h"
#include "text/secure.h"
#include "trust/peer_scope.h"

namespace zelvan::direct {

inline constexpr std::uint64_t kPartBytes = 32768;
inline constexpr std::size_t kMaxParents = 256;
inline constexpr std::size_t kLogPage = 32;

// The largest stored revision: 2 x max_object_bytes + 65536, saturating.
std::uint64_t max_revision_bytes(std::uint64_t max_object_bytes);
// "direct-part:" id ":" n.
std::string part_binding(std::string_view id, std::uint64_t part);

// Appends a revision (already signed or verified) with its stored bytes,
// inside the caller's transaction. The same bytes twice give the same entry
// and change nothing. A parent the log does not hold (or holds for another
// record) is invalid_evidence; the caller rolls back on any failure.
EngineResult<RevisionInfo> append_revision(NotebookStore& store, const RecordRevision& revision,
                                           std::span<const std::uint8_t> stored);
// The same for a revision whose row's content hash the caller has just
// computed from the row text it signed.
EngineResult<RevisionInfo> append_revision(NotebookStore& store, const RecordRevision& revision,
                                           std::span<const std::uint8_t> stored, std::string_view row_hash);
// The same for bytes the caller has just checked to hash to `id` (the
// lower-case hexadecimal SHA-256 of `stored`).
EngineResult<RevisionInfo> append_revision_as(NotebookStore& store, const RecordRevision& revision,
                                              std::span<const std::uint8_t> stored, std::string_view row_hash,
                                              std::string_view id);
// Makes `id` the record's selected revision.
EngineResult<void> select_revision(NotebookStore& store, std::string_view kind, std::string_view key,
                                   std::string_view id);
// The entry of `id`, or none; a malformed id is invalid_config.
EngineResult<std::optional<RevisionInfo>> find_log_entry(NotebookStore& store, std::string_view id);
// For a trusted peer: up to 32 entries after `after`, by ascending sequence.
EngineResult<std::vector<RevisionInfo>> list_log_after(NotebookStore& store, const peers::PeerScope& peer,
                                                       std::uint64_t after);
// For a trusted peer: the opened bytes of one stored part.
EngineResult<core::text::SecureBytes> load_part(NotebookStore& store, const peers::PeerScope& peer,
                                                std::string_view id, std::uint64_t part);
// The same for a caller that asked `peers::is_trusted_peer` itself earlier
// in the same engine call (a cloud delta reads many parts for one peer).
EngineResult<core::text::SecureBytes> load_part_for_trusted(NotebookStore& store, std::string_view id,
                                                            std::uint64_t part);

}  // namespace zelvan::direct
