/*
 * Carries out a peer's decoded command against the notebook store and answers with a JSON object.
 * A command is first decoded into a variant, then checked against the peer roster unless it is a
 * shared transfer, then dispatched by its type to one handler. Handlers delegate the work to the
 * store, inbox, sharing and cloud functions and wrap the outcome under a "result" tag; failures
 * are returned as engine errors, not as replies.
 */
#include "peer_requests/commands.h"

#include "cloud_sync/cloud_handler.h"
#include "direct/direct_store.h"
#include "direct/flush.h"
#include "direct/formats.h"
#include "direct/inbox.h"
#include "direct/projection.h"
#include "direct/revision_log.h"
#include "json/record.h"
#include "json/tagged.h"
#include "sharing/shared_transfer.h"
#include "text/base64.h"
#include "trust/peer_roster.h"

namespace zelvan::direct {
namespace {

using core::json::Decoded;
using core::json::Value;
namespace field = core::json::field;
namespace kind = core::json::kind;

Value reply(std::string_view result) {
  Value out = Value::object();
  out.set("result", result);
  return out;
}

// Adds one named field to the tagged object: reply("offset", "bytes", 4096) gives
// {"result":"offset","bytes":4096}.
Value reply(std::string_view result, std::string_view name, Value value) {
  Value out = reply(result);
  out.set(name, std::move(value));
  return out;
}

// Visitor with one overload for each command type. There is no catch-all, so a new variant
// alternative without an overload fails to compile. It holds references only and must not outlive
// the call that builds it.
struct Runner {
  NotebookStore& store;
  const peers::PeerScope& peer;

  JsonResult operator()(const actions::Shared& shared) const {
    ZV_TRY_ASSIGN(Value answer, sharing::run_transfer(store, peer, shared.scope, shared.command));
    return reply("shared", "reply", std::move(answer));
  }
  JsonResult operator()(const actions::ChangeHint&) const {
    ZV_TRY_ASSIGN(const ChangeHint hint, read_change_hint(store));
    return reply("change_hint", "hint", change_hint_value(hint.token, hint.pending));
  }
  JsonResult operator()(const actions::Cloud& cloud) const {
    ZV_TRY_ASSIGN(Value answer, cloud_sync::run_cloud_command(store, peer, cloud.command));
    return reply("cloud", "reply", std::move(answer));
  }
  // Does a single step per command; "more" tells the caller whether to send another. Project
  // answers in the same form.
  JsonResult operator()(const actions::Flush&) const {
    ZV_TRY_ASSIGN(const FlushStep step, flush_step(store));
    return reply("step", "more", step.more);
  }
  JsonResult operator()(const actions::Project&) const {
    ZV_TRY_ASSIGN(const bool more, project_step(store));
    return reply("step", "more", more);
  }
  // Keeps the order of the log listing. With no entries the reply still carries "revisions", as an
  // empty array.
  JsonResult operator()(const actions::Inventory& inventory) const {
    ZV_TRY_ASSIGN(const std::vector<RevisionInfo> entries, list_log_after(store, peer, inventory.after));
    Value revisions = Value::array();
    for (const RevisionInfo& entry : entries) revisions.push(revision_info_value(entry));
    return reply("inventory", "revisions", std::move(revisions));
  }
  JsonResult operator()(const actions::Part& part) const {
    ZV_TRY_ASSIGN(const core::text::SecureBytes bytes, load_part(store, peer, part.id, part.part));
    return reply("part", "data", core::text::encode_base64(bytes));
  }
  // Begin and Receive both answer with an "offset" reply, so the sender learns the position from
  // either in the same way.
  JsonResult operator()(const actions::Begin& begin) const {
    ZV_TRY_ASSIGN(const std::uint64_t offset, reset_inbox(store, peer, begin.id, begin.bytes));
    return reply("offset", "bytes", offset);
  }
  JsonResult operator()(const actions::Receive& receive) const {
    // The limit counts base64 characters, not decoded bytes, and is tested first so that an
    // oversized piece is refused before any decoding.
    if (receive.data.size() > kMaxReceiveCharacters) return engine_failure(EngineError::ObjectTooLarge, "piece");
    const auto piece = core::text::decode_base64_secure(receive.data);
    if (!piece) return engine_failure(EngineError::AuthenticationFailed, "piece base64");
    ZV_TRY_ASSIGN(const std::uint64_t offset, store_inbox_part(store, peer, receive.id, receive.offset, *piece));
    return reply("offset", "bytes", offset);
  }
  JsonResult operator()(const actions::Finish& finish) const {
    ZV_TRY_ASSIGN(const RevisionInfo stored, finish_inbox(store, peer, finish.id));
    return reply("stored", "revision", revision_info_value(stored));
  }
  JsonResult operator()(const actions::Cursor&) const {
    ZV_TRY_ASSIGN(const std::uint64_t sequence, read_peer_cursor(store, peer));
    return reply("cursor", "sequence", sequence);
  }
  JsonResult operator()(const actions::Advance& advance) const {
    ZV_TRY(advance_peer_cursor(store, peer, advance.sequence, advance.id));
    // The only reply without a second field: success is all there is to report.
    return reply("ack");
  }
};

}  // namespace

// The std::any holds exactly a RecordCommand, so a caller must any_cast to that type and not to
// one of its alternatives.
Decoded<std::any> read_record_command(const Value& command) {
  ZV_TRY_ASSIGN(RecordCommand typed, decode_record_command(command));
  return std::any(std::move(typed));
}

JsonResult run_command(NotebookStore& store, const peers::PeerScope& peer, const RecordCommand& command) {
  // Shared commands skip the roster check here and reach sharing::run_transfer with the peer and
  // the command's scope. Every other type needs a trusted peer, and a failed lookup ends the
  // command before a handler runs. The roster is asked on each command, so withdrawn trust takes
  // effect with the next one.
  if (!std::holds_alternative<actions::Shared>(command)) {
    ZV_TRY_ASSIGN(const bool trusted, peers::is_trusted_peer(store, peer));
    if (!trusted) return engine_failure(EngineError::AuthenticationFailed, "peer not trusted");
  }
  return std::visit(Runner{store, peer}, command);
}

}  // namespace zelvan::direct
