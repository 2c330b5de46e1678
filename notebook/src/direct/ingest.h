// Revisions that another device made reach this one as bytes announced
// under an id, over the peer inbox or through cloud storage. Nothing of
// them is trusted until checked completely: size before hashing, hash
// before parsing, then the JSON shapes, the author's key, the signature,
// the bounds and, for a kind this build knows, the key and row against the
// kind's columns. Everything that later interprets a stored revision reads
// it back through load_record, which checks it again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "direct/formats.h"
#include "store/notebook_store.h"
#include "text/secure.h"
#include "trust/peer_scope.h"

namespace zelvan::direct {

inline constexpr std::size_t kMaxKindBytes = 128;
inline constexpr std::size_t kMaxKeyValues = 8;

// Overwrites the opened payload a revision carries (when it goes away).
void wipe_payload(RecordRevision& revision);
struct PayloadWiper {
  RecordRevision& revision;
  ~PayloadWiper() { wipe_payload(revision); }
};

// Checks `bytes` against the id they were announced under and answers the
// decoded revision. Writes nothing. The caller wipes the revision's payload.
EngineResult<RecordRevision> verify_record(NotebookStore& store, std::string_view id,
                                           std::span<const std::uint8_t> bytes);

struct LoadedRecord {
  RecordRevision revision;
  core::text::SecureBytes bytes;  // the stored bytes, wiped when released
  LoadedRecord() = default;
  LoadedRecord(LoadedRecord&&) = default;
  LoadedRecord& operator=(LoadedRecord&&) = default;
  ~LoadedRecord() { wipe_payload(revision); }
};
// Reads a logged revision from its sealed parts, verifies it again and
// checks it against its log row. not_found when the log lacks the id.
EngineResult<LoadedRecord> load_record(NotebookStore& store, std::string_view id);

// A record the running command has verified whole (its bytes hash to the
// id, its envelope and signature hold, its bounds and row check) before
// appending it to the log: the id and the very bytes verified.
struct VerifiedRecord {
  std::string id;
  core::text::SecureBytes bytes;
};

// load_record, where the stored bytes of `verified->id` that are exactly
// `verified->bytes` are not hashed and their signature not checked a second
// time; they are decoded, their bounds and row checked and compared with
// their log row as always. Any other record, or other bytes, are verified
// in full. A null `verified` is load_record above.
EngineResult<LoadedRecord> load_record(NotebookStore& store, std::string_view id, const VerifiedRecord* verified);

// Takes a revision from a trusted device into the log and queues it for
// projection, in one transaction. A revision already logged answers its
// entry at once. invalid_evidence (a parent not yet logged) writes nothing:
// the same bytes may be offered again once the parent is in.
EngineResult<RevisionInfo> accept_record(NotebookStore& store, const peers::PeerScope& peer, std::string_view id,
                                         std::span<const std::uint8_t> bytes);
// The same for a caller that asked `peers::is_trusted_peer` for the sender
// itself earlier in the same engine call (the cloud apply walk hands over
// many records of one peer).
EngineResult<RevisionInfo> accept_record_for_trusted(NotebookStore& store, std::string_view id,
                                                     std::span<const std::uint8_t> bytes);
// The same, setting `verified` to the id and bytes when this call verified
// and appended them (not for a record already logged, nor on failure).
EngineResult<RevisionInfo> accept_record_for_trusted(NotebookStore& store, std::string_view id,
                                                     std::span<const std::uint8_t> bytes,
                                                     std::optional<VerifiedRecord>& verified);

// Appends a revision that verify_record accepted under `id` and queues it,
// inside the caller's transaction.
EngineResult<RevisionInfo> append_received(NotebookStore& store, const RecordRevision& revision,
                                           std::span<const std::uint8_t> bytes, std::string_view id);

}  // namespace zelvan::direct
