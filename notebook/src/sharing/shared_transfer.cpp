/*
 * Moves a snapshot of a share from the owner's store to the recipient's in parts, so that an
 * interrupted transfer can go on where it stopped. On the owner's side a snapshot step fixes
 * version, digest and sealed text in shared_outgoing, and part steps serve slices of that text. On
 * the recipient's side begin opens or resumes a row in shared_incoming, receive appends to it
 * strictly in order, and finish checks the whole and turns it into the row in shared_copies.
 * run_transfer is the way in to them: it admits a step first and then hands it on. Progress
 * between steps lives in those rows and the grant.
 */
#include "sharing/shared_transfer.h"

#include <algorithm>
#include <limits>
#include <span>

#include "capture_gate/capture_gate.h"
#include "domain/share_descriptor.h"
#include "exports/export_guard.h"
#include "sharing/media_store.h"
#include "sharing/media_transfer.h"
#include "sharing/shared_documents.h"
#include "sharing/shared_library.h"
#include "sharing/sharing_store.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "text/base64.h"
#include "text/digest.h"
#include "text/secure.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::sharing {
namespace {

using core::json::Value;

// Says which end of the share a step runs at. A step type missing from this list counts as the
// recipient's, so a new owner step has to be added here, or admits would test it against the wrong
// half of the scope.
bool is_owner_side(const SharedTransfer& transfer) {
  return std::holds_alternative<transfer::Snapshot>(transfer) || std::holds_alternative<transfer::Part>(transfer) ||
         std::holds_alternative<transfer::MediaInventory>(transfer) ||
         std::holds_alternative<transfer::MediaPart>(transfer);
}

// Lets a step through when the grant, the signed-in session and the peer agree with the scope the
// step names. The checks up to the endpoint hold for both ends. The two after them mirror each
// other: the session has to be the scope's owner and the peer its recipient, or the reverse.
bool admits(const Grant& grant, const account_session::AccountSession& session, const peers::PeerScope& peer,
            const SharedScope& scope, bool owner_side) {
  // A grant is for one end of the share, so a device holding a recipient's grant refuses snapshot
  // and part even when the ids match.
  if (grant.revoked || grant.owner != owner_side || grant.account != session.account_id) return false;
  if (grant.owner_account != scope.owner_account || grant.resource_id != scope.resource_id ||
      grant.resource_kind != scope.resource_kind || grant.include_media != scope.include_media) {
    return false;
  }
  // The generation may stay or rise but not fall. With 4 in the grant, a scope of 4 or 5 goes on
  // and one of 3 is refused.
  if (scope.generation < grant.generation) return false;
  // finish sets this field on the recipient's device. While it is empty the check is skipped; once
  // set, a scope naming another endpoint of the same owner is refused.
  if (grant.publisher_endpoint && *grant.publisher_endpoint != scope.owner_endpoint) return false;
  if (owner_side) {
    return grant.account == scope.owner_account && session.device_id == scope.owner_device &&
           session.endpoint_id == scope.owner_endpoint && peer.account_id == scope.recipient_account &&
           peer.device_id == scope.recipient_device && peer.endpoint_id == scope.recipient_endpoint &&
           grant.recipient_email == scope.recipient_email;
  }
  return grant.account == scope.recipient_account && session.device_id == scope.recipient_device &&
         session.endpoint_id == scope.recipient_endpoint && peer.account_id == scope.owner_account &&
         peer.device_id == scope.owner_device && peer.endpoint_id == scope.owner_endpoint;
}

EngineError refused(std::string detail) { return EngineError(EngineError::AuthenticationFailed, std::move(detail)); }


// Names the vault record of a payload. The prefix keeps the outgoing, incoming and applied
// payloads of one share apart, and a payload has to be opened under the name it was sealed with.
std::string key_of(std::string_view prefix, const SharedScope& scope) { return std::string(prefix) + scope.share_id; }

// Views the bytes without copying them, so the result is good only while the bytes live.
std::string_view as_text(const core::text::SecureBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A received snapshot the copy may become: the share's own scope and
// version, a note share holding only its note, and media sources only in a
// share with media, on a document named by its canonical id.
EngineResult<void> check_received(const Snapshot& snapshot, const SharedScope& scope, std::uint64_t version) {
  // The snapshot carries a scope and version in its own text, written by the sender, so both are
  // held against those of the step. A text made for generation 2 is refused in a step of
  // generation 1.
  if (!(snapshot.scope == scope) || snapshot.version != version) {
    return core::Unexpected<EngineError>{refused("the snapshot names another share or version")};
  }
  const std::string resource = core::domain::format_uuid(scope.resource_id);
  for (const Value& document : snapshot.documents) {
    const Value* id = document.find("id");
    // The id is parsed and formatted again, and has to come out as the same text. A spelling that
    // parses but is written differently does not count as canonical.
    const bool canonical_id = id != nullptr && id->is_string() && core::domain::parse_uuid(id->as_string()) &&
                              core::domain::format_uuid(*core::domain::parse_uuid(id->as_string())) == id->as_string();
    // Ids are compared as text, so the right id in another spelling is refused too. Shares of
    // other kinds skip this rule.
    if (scope.resource_kind == "note" && (id == nullptr || !id->is_string() || id->as_string() != resource)) {
      return core::Unexpected<EngineError>{refused("a note share holds another document")};
    }
    // The presence of the field is what counts, so even an empty list is refused in a share
    // without media.
    if (document.find("media_sources") != nullptr && (!scope.include_media || !canonical_id)) {
      return core::Unexpected<EngineError>{refused("media sources the share cannot hold")};
    }
  }
  return {};
}

// The applied copy's bytes when it is of `version`; none without a copy or
// with an older one; authentication_failed when it is newer.
EngineResult<std::optional<core::text::SecureBytes>> applied_copy(NotebookStore& store, const SharedScope& scope,
                                                                  std::uint64_t version) {
  ZV_TRY_ASSIGN(const auto copy, sql::optional(sql::query_row<std::int64_t, sql::Bytes>(
                                     store.db, sql::Sql("SELECT version,payload FROM shared_copies WHERE id=?1"),
                                     {scope.share_id})));
  if (!copy) return std::optional<core::text::SecureBytes>();
  const auto copy_version = static_cast<std::uint64_t>(std::get<0>(*copy));
  // With version 2 applied, asking for 1 fails, asking for 2 returns the bytes, and asking for 3
  // returns none, which leaves begin and finish free to bring in the replacement.
  if (copy_version > version) return core::Unexpected<EngineError>{refused("an older version")};
  if (copy_version < version) return std::optional<core::text::SecureBytes>();
  ZV_TRY_ASSIGN(auto bytes, vault::open_payload(*store.vault, key_of(kCopyKeyPrefix, scope), std::get<1>(*copy)));
  return std::optional<core::text::SecureBytes>(std::move(bytes));
}

// The stored snapshot is the text this writer made of its scope, version
// and documents, so equal text means an unchanged share, without reading
// the stored text back. Only a difference is read, to tell a changed scope
// from changed content.
bool same_text(const Snapshot& live, std::string_view stored) {
  // Compares piece by piece as the writer produces them, so the live text is not built as a second
  // whole copy. After the first difference `same` stays false and cuts the condition short, so
  // substr is not called with a start past the end, where it would throw.
  std::size_t at = 0;
  bool same = true;
  write_snapshot(live, [&](std::string_view piece) {
    same = same && at <= stored.size() && stored.substr(at, piece.size()) == piece;
    at += piece.size();
  });
  // The length check catches a stored text that merely starts with the live one: against "abcd",
  // the pieces "ab" and "c" match but end at 3, not 4.
  return same && at == stored.size();
}

// A stored text that does not read ends the step with an error. Treating it as changed content
// instead would raise the version in snapshot and hide the damage.
EngineResult<Snapshot> read_stored(std::string_view stored) {
  auto snapshot = read_snapshot_text(stored);
  if (!snapshot) return engine_failure(EngineError::Json, "the stored snapshot does not read");
  return std::move(*snapshot);
}

// Answers with the same three values that a begin step announces: version, length and digest.
Value snapshot_reply(std::uint64_t version, std::uint64_t bytes, std::string digest) {
  Value out = reply("snapshot");
  out.set("version", version);
  out.set("bytes", bytes);
  out.set("digest", std::move(digest));
  return out;
}

// Publishes the share's present content. The documents are built anew on every call and compared
// with the stored row: unchanged content keeps its version and digest, so asking twice writes
// nothing, while a difference is sealed and stored as the next version.
JsonResult snapshot(NotebookStore& store, const SharedScope& scope, const CaptureGate& gate) {
  // Version 1 stands for a share that has no outgoing row yet; with a row it is replaced below.
  Snapshot live{scope, 1, {}};
  ZV_TRY_ASSIGN(live.documents, build_shared_documents(store, scope));
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<std::int64_t, std::string, sql::Bytes>(
                                    store.db, sql::Sql("SELECT version,digest,payload FROM shared_outgoing WHERE id=?1"),
                                    {scope.share_id})));
  if (row) {
    const auto version = static_cast<std::uint64_t>(std::get<0>(*row));
    ZV_TRY_ASSIGN(const auto plain,
                  vault::open_payload(*store.vault, key_of(kOutgoingKeyPrefix, scope), std::get<2>(*row)));
    // Has to be set before the comparison, because the version is part of the text that same_text
    // compares.
    live.version = version;
    if (same_text(live, as_text(plain))) return snapshot_reply(version, plain.size(), std::get<1>(*row));
    ZV_TRY_ASSIGN(const Snapshot stored, read_stored(as_text(plain)));
    // Different text can still hold equal content. In that case the old version is kept, so a
    // recipient that has it need not fetch it again.
    if (stored.scope == scope && stored.documents == live.documents) {
      return snapshot_reply(version, snapshot_text(stored).size(), std::get<1>(*row));
    }
    // The row holds a signed integer.
    if (version >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return engine_failure(EngineError::Conflict, "the share's version cannot be raised");
    }
    // The recipient replaces its copy only at a higher version, so a changed scope or document
    // moves the share from 3 to 4, say.
    live.version = version + 1;
  }
  std::string text = snapshot_text(live);
  const std::size_t bytes = text.size();
  // The same limit begin applies, so a snapshot the recipient would turn down is stopped here,
  // before anything is stored.
  if (bytes > kMaxSnapshotBytes) {
    core::text::wipe(text);
    return engine_failure(EngineError::ObjectTooLarge, "snapshot too large");
  }
  // Taken while the plain text still exists. The recipient's finish hashes its received bytes in
  // the same way and compares.
  std::string digest = core::text::sha256_hex(text);
  auto sealed = vault::seal_record(*store.vault, key_of(kOutgoingKeyPrefix, scope), text);
  // Wiped before the result of sealing is looked at, so the plain text is cleared when sealing
  // fails as well.
  core::text::wipe(text);
  if (!sealed) return core::fail(std::move(sealed).error());
  // Asked after the slow building and sealing and right before the write, so a refusal leaves the
  // outgoing row as it was.
  ZV_TRY(gate.check());
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO shared_outgoing VALUES(?1,?2,?3,?4) ON CONFLICT(id) DO UPDATE SET "
                               "version=excluded.version,digest=excluded.digest,payload=excluded.payload"),
                      {scope.share_id, static_cast<std::int64_t>(live.version), digest, *sealed}));
  ZV_TRY(shared_media::retain_published_entries(store, scope.share_id, live.version));
  return snapshot_reply(live.version, bytes, std::move(digest));
}

// Serves one slice of the stored snapshot. The bytes come from the stored text and not from the
// freshly built one, so the parts together match the digest that snapshot answered. A missing row
// is an error here, since a snapshot step has to come first.
JsonResult part(NotebookStore& store, const SharedScope& scope, const transfer::Part& step) {
  ZV_TRY_ASSIGN(const auto row, (sql::query_row<std::int64_t, sql::Bytes>(
                                    store.db, sql::Sql("SELECT version,payload FROM shared_outgoing WHERE id=?1"),
                                    {scope.share_id})));
  if (static_cast<std::uint64_t>(std::get<0>(row)) != step.version) {
    return engine_failure(EngineError::Conflict, "the share has moved to another version");
  }
  ZV_TRY_ASSIGN(const auto plain,
                vault::open_payload(*store.vault, key_of(kOutgoingKeyPrefix, scope), std::get<1>(row)));
  Snapshot live{scope, step.version, {}};
  ZV_TRY_ASSIGN(live.documents, build_shared_documents(store, scope));
  // The live content is compared again for each part. Once a document has changed, the recipient
  // gets a conflict instead of the rest of an outdated snapshot.
  if (!same_text(live, as_text(plain))) {
    ZV_TRY_ASSIGN(const Snapshot stored, read_stored(as_text(plain)));
    if (!(stored.scope == scope)) return core::Unexpected<EngineError>{refused("the snapshot names another scope")};
    if (stored.documents != live.documents) {
      return engine_failure(EngineError::Conflict, "the shared content changed since the snapshot");
    }
  }
  // Keeps the product below from wrapping: the highest index let through is 2^49 - 1, and times
  // 2^15 bytes that stays under 2^64.
  if (step.part >= kPartLimit) return engine_failure(EngineError::ObjectTooLarge, "part index");
  const std::uint64_t offset = step.part * kPartBytes;
  if (offset >= plain.size()) return engine_failure(EngineError::InvalidConfig, "part beyond the snapshot");
  // The last part may be short. Of 40,100 bytes, part 0 holds 32,768 and part 1 the other 7,332;
  // part 2 would start at 65,536 and is refused above.
  const std::size_t length = std::min<std::uint64_t>(kPartBytes, plain.size() - offset);
  Value out = reply("part");
  out.set("data", core::text::encode_base64(std::span<const std::uint8_t>(plain.data() + offset, length)));
  return out;
}

// Opens a transfer at the recipient and answers where to go on: "applied" when the copy is already
// there, the count of bytes held when the same transfer was cut off, or 0 for a new one.
JsonResult begin(NotebookStore& store, const SharedScope& scope, const transfer::Begin& step) {
  // The digest is 64 characters because it is compared with SHA-256 in hex.
  if (step.version == 0 || step.bytes == 0 || step.bytes > kMaxSnapshotBytes || step.digest.size() != 64) {
    return engine_failure(EngineError::ObjectTooLarge, "snapshot limits");
  }
  ZV_TRY_ASSIGN(const auto copy, applied_copy(store, scope, step.version));
  if (copy) {
    // One version stands for one content, so the applied version with another digest is refused
    // rather than fetched again.
    if (core::text::sha256_hex(as_text(*copy)) != step.digest) {
      return core::Unexpected<EngineError>{refused("another snapshot of the applied version")};
    }
    return applied_reply(step.version);
  }
  ZV_TRY_ASSIGN(const auto incoming,
                sql::optional(sql::query_row<std::int64_t, std::string, std::int64_t, sql::Bytes>(
                    store.db, sql::Sql("SELECT version,digest,expected,payload FROM shared_incoming WHERE id=?1"),
                    {scope.share_id})));
  // Version, digest and length all have to match to resume. Otherwise the held bytes may belong to
  // another text, and the write below starts the row over with an empty payload.
  if (incoming && static_cast<std::uint64_t>(std::get<0>(*incoming)) == step.version &&
      std::get<1>(*incoming) == step.digest && static_cast<std::uint64_t>(std::get<2>(*incoming)) == step.bytes) {
    ZV_TRY_ASSIGN(const auto held,
                  vault::open_payload(*store.vault, key_of(kIncomingKeyPrefix, scope), std::get<3>(*incoming)));
    return offset_reply(held.size());
  }
  ZV_TRY_ASSIGN(const auto empty, vault::seal_payload(*store.vault, key_of(kIncomingKeyPrefix, scope), {}));
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO shared_incoming VALUES(?1,?2,?3,?4,?5) ON CONFLICT(id) DO UPDATE SET "
                               "version=excluded.version,digest=excluded.digest,expected=excluded.expected,"
                               "payload=excluded.payload"),
                      {scope.share_id, static_cast<std::int64_t>(step.version), step.digest,
                       static_cast<std::int64_t>(step.bytes), empty}));
  return offset_reply(0);
}

// Appends one part to the bytes held. The whole payload is opened, extended and sealed again each
// time, and the answer is the offset the next part has to name.
JsonResult receive(NotebookStore& store, const SharedScope& scope, const transfer::Receive& step,
                   const CaptureGate& gate) {
  // Checked before decoding. A full part of 32,768 bytes takes 10,923 groups of four characters,
  // which makes 43,692.
  if (step.data.size() > kMaxReceiveCharacters) return engine_failure(EngineError::ObjectTooLarge, "part too long");
  const auto data = core::text::decode_base64(step.data);
  if (!data) return core::Unexpected<EngineError>{refused("a part that is not base64")};
  ZV_TRY_ASSIGN(const auto row, (sql::query_row<std::int64_t, std::int64_t, sql::Bytes>(
                                    store.db, sql::Sql("SELECT version,expected,payload FROM shared_incoming WHERE id=?1"),
                                    {scope.share_id})));
  if (static_cast<std::uint64_t>(std::get<0>(row)) != step.version) {
    return core::Unexpected<EngineError>{refused("a part of another version")};
  }
  ZV_TRY_ASSIGN(const auto held, vault::open_payload(*store.vault, key_of(kIncomingKeyPrefix, scope), std::get<2>(row)));
  const auto expected = static_cast<std::uint64_t>(std::get<1>(row));
  // A part has to start exactly where the held bytes end, so a repeat or a gap is refused. It also
  // has to fit the announced length: with 2 expected and none held, 3 bytes are too many. The min
  // keeps the subtraction from wrapping below zero.
  if (step.offset != held.size() || data->size() > expected - std::min<std::uint64_t>(expected, step.offset)) {
    return core::Unexpected<EngineError>{refused("a part out of place")};
  }
  core::text::SecureBytes grown;
  // Reserved at the final size so that neither append has to move the bytes again.
  grown.reserve(held.size() + data->size());
  grown.insert(grown.end(), held.begin(), held.end());
  grown.insert(grown.end(), data->begin(), data->end());
  ZV_TRY_ASSIGN(const auto sealed, vault::seal_payload(*store.vault, key_of(kIncomingKeyPrefix, scope), grown));
  ZV_TRY(gate.check());
  ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE shared_incoming SET payload=?1 WHERE id=?2"),
                      {sealed, scope.share_id}));
  return offset_reply(grown.size());
}

// Turns a complete transfer into the applied copy. The checks run from cheap to deep, length,
// digest, form, content, and come before the first write, so a snapshot they refuse leaves grant,
// copy and transfer row unchanged. The grant is taken by value because it is altered here before
// it is stored.
JsonResult finish(NotebookStore& store, const SharedScope& scope, Grant grant, const transfer::Finish& step,
                  const CaptureGate& gate) {
  ZV_TRY_ASSIGN(const auto row,
                (sql::query_row<std::int64_t, std::string, std::int64_t, sql::Bytes>(
                    store.db, sql::Sql("SELECT version,digest,expected,payload FROM shared_incoming WHERE id=?1"),
                    {scope.share_id})));
  ZV_TRY_ASSIGN(const auto received,
                vault::open_payload(*store.vault, key_of(kIncomingKeyPrefix, scope), std::get<3>(row)));
  if (static_cast<std::uint64_t>(std::get<0>(row)) != step.version ||
      received.size() != static_cast<std::uint64_t>(std::get<2>(row))) {
    return core::Unexpected<EngineError>{refused("the transfer is of another version or length")};
  }
  if (core::text::sha256_hex(as_text(received)) != std::get<1>(row)) {
    return core::Unexpected<EngineError>{refused("the received bytes do not match their digest")};
  }
  auto snapshot = read_snapshot_text(as_text(received));
  if (!snapshot) return engine_failure(EngineError::Json, "the received bytes are not a snapshot");
  ZV_TRY(check_received(*snapshot, scope, step.version));
  ZV_TRY_ASSIGN(const auto copy, applied_copy(store, scope, step.version));
  // The same version may be finished again with identical bytes, but not with others; applied_copy
  // itself refuses a version older than the copy.
  if (copy && as_text(*copy) != as_text(received)) {
    return core::Unexpected<EngineError>{refused("another snapshot of the applied version")};
  }
  // Stored ahead of the transaction below, so the pin stays when a later step fails. Later steps
  // for this share then have to name this owner endpoint, as admits checks.
  grant.publisher_endpoint = scope.owner_endpoint;
  ZV_TRY(store_grant(store, grant));
  ZV_TRY(shared_media::reconcile_received_media(store, *snapshot));
  ZV_TRY_ASSIGN(const auto sealed, vault::seal_payload(*store.vault, key_of(kCopyKeyPrefix, scope), received));
  ZV_TRY(gate.check());
  // The new copy and the removal of the transfer row go together. If either fails, the old copy
  // and the received bytes both remain, and finish can be tried again.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute(store.db,
                        sql::Sql("INSERT INTO shared_copies VALUES(?1,?2,?3) ON CONFLICT(id) DO UPDATE SET "
                                 "version=excluded.version,payload=excluded.payload"),
                        {scope.share_id, static_cast<std::int64_t>(step.version), sealed}));
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM shared_incoming WHERE id=?1"), {scope.share_id}));
    return {};
  }));
  return applied_reply(step.version);
}

}  // namespace

Value reply(std::string_view result) {
  Value out = Value::object();
  out.set("result", std::string(result));
  return out;
}
// The count is also the offset at which the next receive has to start.
Value offset_reply(std::uint64_t bytes) {
  Value out = reply("offset");
  out.set("bytes", bytes);
  return out;
}
Value applied_reply(std::uint64_t version) {
  Value out = reply("applied");
  out.set("version", version);
  return out;
}

// The order matters: the export check comes before the scope is looked at, admission before
// anything from the scope is kept, and the capture gate before the step itself. The session and
// the grant are loaded afresh for each step, so a grant revoked halfway stops the next part.
JsonResult run_transfer(NotebookStore& store, const peers::PeerScope& peer, const SharedScope& scope,
                        const SharedTransfer& transfer) {
  ZV_TRY(ensure_tables(store));
  ZV_TRY(exports::require_export_allowed(store));
  if (!core::domain::validate_share_descriptor(scope)) {
    return core::Unexpected<EngineError>{refused("the scope is not well formed")};
  }
  ZV_TRY_ASSIGN(const auto session, load_account_session(store));
  ZV_TRY_ASSIGN(Grant grant, load_grant(store, scope.share_id));
  if (!admits(grant, session, peer, scope, is_owner_side(transfer))) {
    return core::Unexpected<EngineError>{refused("the scope does not match the grant, session or peer")};
  }
  // admits has already refused a lower generation, so what is left is equal or higher. Storing a
  // raised one at once shuts out steps that still carry the old one.
  if (scope.generation > grant.generation) {
    // Kept even when the step fails below.
    grant.generation = scope.generation;
    ZV_TRY(store_grant(store, grant));
  }
  // One gate serves the whole step. snapshot, receive and finish ask it again just before they
  // write.
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  // The table is read by the variant's index, so its order has to follow the alternatives of
  // SharedTransfer.
  if (kTransferActions[transfer.index()].starts_with("media_")) {
    return shared_media::run_media_transfer(store, scope, transfer);
  }
  return std::visit(
      [&](const auto& step) -> JsonResult {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, transfer::Begin>) {
          return begin(store, scope, step);
        } else if constexpr (std::is_same_v<Step, transfer::Receive>) {
          return receive(store, scope, step, gate);
        } else if constexpr (std::is_same_v<Step, transfer::Snapshot>) {
          return snapshot(store, scope, gate);
        } else if constexpr (std::is_same_v<Step, transfer::Part>) {
          return part(store, scope, step);
        } else if constexpr (std::is_same_v<Step, transfer::Finish>) {
          // This grant already holds a raised generation, so storing it again with the endpoint
          // does not bring the old number back.
          return finish(store, scope, grant, step, gate);
        } else {
          // The media steps went to the shared media transfer above.
          return engine_failure(EngineError::Json, "not a transfer step");
        }
      },
      transfer);
}

}  // namespace zelvan::sharing
