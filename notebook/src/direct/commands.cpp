/*
 * Decodes the record commands a peer sends and runs them against the notebook store. The "action"
 * member selects one of twelve typed commands, and run_command checks the peer's trust before it
 * visits Runner, whose overloads call the store functions and pass their failures back unchanged.
 * A success is an object whose "result" names the kind of reply, in most cases with one further
 * member. An upload runs through begin, receive and finish, and the first two answer with an
 * offset.
 */
#include "direct/commands.h"

#include "cloud_sync/cloud_handler.h"
#include "direct/direct_store.h"
#include "direct/flush.h"
#include "direct/formats.h"
#include "direct/inbox.h"
#include "direct/projection.h"
#include "direct/revision_log.h"
#include "json/record.h"
#include "json/tagged.h"
#include "peers/peer_roster.h"
#include "sharing/shared_transfer.h"
#include "text/base64.h"

namespace zelvan::direct {
namespace {

using core::json::Decoded;
using core::json::Value;
namespace field = core::json::field;
namespace kind = core::json::kind;

// A name's position selects the record at the same position in decode_record_command, so both
// lists must change together: "part" is at 6 here, and kPart is at 6 there.
constexpr std::string_view kActionNames[] = {"shared", "change_hint", "cloud",   "flush",  "project", "inventory",
                                             "part",   "begin",       "receive", "finish", "cursor",  "advance"};

// Members an action does not name are passed over.
constexpr core::json::Form kForm{.shapes = core::json::Shapes::ObjectOnly, .unknown = core::json::Unknown::Ignore};

// kForm governs the outer object; scope and command go to their own readers, which apply their own
// rules to what is inside.
constexpr auto kShared = core::json::record<actions::Shared>(
    kForm, field::required("scope", &actions::Shared::scope, kind::reader(core::sharing::read_shared_scope)),
    field::required("command", &actions::Shared::command, kind::reader(sharing::read_shared_transfer)));
// With no members to read, the action alone is enough.
constexpr auto kChangeHint = core::json::record<actions::ChangeHint>(kForm);
constexpr auto kCloud = core::json::record<actions::Cloud>(
    kForm, field::required("command", &actions::Cloud::command, kind::reader(cloud_sync::read_cloud_command)));
constexpr auto kFlush = core::json::record<actions::Flush>(kForm);
constexpr auto kProject = core::json::record<actions::Project>(kForm);
// There is no default for "after", so even a first listing has to name a starting point.
constexpr auto kInventory =
    core::json::record<actions::Inventory>(kForm, field::required("after", &actions::Inventory::after, kind::u64));
constexpr auto kPart = core::json::record<actions::Part>(kForm, field::required("id", &actions::Part::id, kind::text),
                                                         field::required("part", &actions::Part::part, kind::u64));
constexpr auto kBegin = core::json::record<actions::Begin>(
    kForm, field::required("id", &actions::Begin::id, kind::text),
    field::required("bytes", &actions::Begin::bytes, kind::u64));
// The data stays base64 text at this point. Runner decodes it, so bad base64 fails when the
// command runs and not when it is read.
constexpr auto kReceive = core::json::record<actions::Receive>(
    kForm, field::required("id", &actions::Receive::id, kind::text),
    field::required("offset", &actions::Receive::offset, kind::u64),
    field::required("data", &actions::Receive::data, kind::text));
constexpr auto kFinish =
    core::json::record<actions::Finish>(kForm, field::required("id", &actions::Finish::id, kind::text));
constexpr auto kCursor = core::json::record<actions::Cursor>(kForm);
constexpr auto kAdvance = core::json::record<actions::Advance>(
    kForm, field::required("sequence", &actions::Advance::sequence, kind::u64),
    field::required("id", &actions::Advance::id, kind::text));

Value reply(std::string_view result) {
  Value out = Value::object();
  out.set("result", result);
  return out;
}

// Adds one named member to the plain reply: ("offset", "bytes", 10) gives
// {"result":"offset","bytes":10}.
Value reply(std::string_view result, std::string_view name, Value value) {
  Value out = reply(result);
  out.set(name, std::move(value));
  return out;
}

// Holds references, so it must not outlive the store and peer of the call. std::visit needs an
// overload for each alternative, so a new action without one does not compile.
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
  // One command runs one step. Flush and project share the reply "step", whose "more" says whether
  // work is left.
  JsonResult operator()(const actions::Flush&) const {
    ZV_TRY_ASSIGN(const FlushStep step, flush_step(store));
    return reply("step", "more", step.more);
  }
  JsonResult operator()(const actions::Project&) const {
    ZV_TRY_ASSIGN(const bool more, project_step(store));
    return reply("step", "more", more);
  }
  JsonResult operator()(const actions::Inventory& inventory) const {
    ZV_TRY_ASSIGN(const std::vector<RevisionInfo> entries, list_log_after(store, peer, inventory.after));
    Value revisions = Value::array();
    // Entries keep the order list_log_after gave them, and an empty list still answers with an
    // empty array.
    for (const RevisionInfo& entry : entries) revisions.push(revision_info_value(entry));
    return reply("inventory", "revisions", std::move(revisions));
  }
  JsonResult operator()(const actions::Part& part) const {
    ZV_TRY_ASSIGN(const core::text::SecureBytes bytes, load_part(store, peer, part.id, part.part));
    return reply("part", "data", core::text::encode_base64(bytes));
  }
  JsonResult operator()(const actions::Begin& begin) const {
    ZV_TRY_ASSIGN(const std::uint64_t offset, reset_inbox(store, peer, begin.id, begin.bytes));
    return reply("offset", "bytes", offset);
  }
  JsonResult operator()(const actions::Receive& receive) const {
    // The limit counts base64 characters, four for every three bytes, and is tested first so that
    // oversized text is refused before any decoding.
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
    // There is no value to report, so the reply is a bare "ack"; a failure returns before it.
    ZV_TRY(advance_peer_cursor(store, peer, advance.sequence, advance.id));
    return reply("ack");
  }
};

}  // namespace

// Actions are matched by name alone and the command must be an object, so a numeric action or an
// array is refused, unlike in desktop job commands.
Decoded<RecordCommand> decode_record_command(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kActionNames, /*by_index=*/false,
                                          core::json::Shapes::ObjectOnly));
  return core::json::read_chosen<RecordCommand>(
      tagged, kShared, kChangeHint, kCloud, kFlush, kProject, kInventory, kPart, kBegin, kReceive, kFinish, kCursor,
      kAdvance);
}

// The any holds the whole variant, so a caller must cast to RecordCommand and not to a single
// action type.
Decoded<std::any> read_record_command(const Value& command) {
  ZV_TRY_ASSIGN(RecordCommand typed, decode_record_command(command));
  return std::any(std::move(typed));
}

JsonResult run_command(NotebookStore& store, const peers::PeerScope& peer, const RecordCommand& command) {
  // Shared commands skip this test, and run_transfer receives the peer together with the scope.
  // For every other action an untrusted peer is refused here, before Runner is reached.
  if (!std::holds_alternative<actions::Shared>(command)) {
    ZV_TRY_ASSIGN(const bool trusted, peers::is_trusted_peer(store, peer));
    if (!trusted) return engine_failure(EngineError::AuthenticationFailed, "peer not trusted");
  }
  return std::visit(Runner{store, peer}, command);
}

}  // namespace zelvan::direct
