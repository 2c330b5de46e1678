/*
 * Pairs the devices of one account by means of signed grants: one device offers its trusted peers,
 * issues grants between a new device and chosen peers, and lists the grants not yet sent; a device
 * named in a grant then applies it. Commands are decoded into typed actions, and run_command opens
 * a Context of capture gate, session and own scope before it hands the action to its handler.
 * Grants, receipts and pairing choices are stored sealed, each under associated data built from
 * its row id, so sealing and opening must build the same string. Create and apply do their writes
 * in one transaction and check the gate as its last step.
 */
#include "fleet_pairing/fleet_command.h"

#include <limits>
#include <set>

#include "account_session/session_store.h"
#include "capture_gate/capture_gate.h"
#include "common/overloaded.h"
#include "domain/ids.h"
#include "identity/device_identity.h"
#include "json/record.h"
#include "json/tagged.h"
#include "pairing/pairing_code.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "sql/value.h"
#include "text/digest.h"
#include "trust/peer_roster.h"
#include "vault/sealed_json.h"

namespace zelvan::fleet_pairing {
namespace {

using core::account_session::AccountSession;
using core::json::Decoded;
using core::json::Form;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;
using peers::PeerScope;
namespace field = core::json::field;
namespace kind = core::json::kind;
namespace action = fleet_action;

// ---- Reading ---------------------------------------------------------------

constexpr Form kObjectExact{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Refuse};
constexpr auto kScope = peers::kPeerScopeKind;

constexpr auto kOptions = core::json::record<action::Options>(
    kObjectExact, field::required("new_peer", &action::Options::new_peer, kScope),
    field::required("devices", &action::Options::devices,
                    kind::list(kind::reader<account_trust::AccountDevice>(&account_trust::read_account_device))));
// Without pairing_id the grants are still made, but no choice is recorded.
constexpr auto kCreate = core::json::record<action::Create>(
    kObjectExact, field::required("new_peer", &action::Create::new_peer, kScope),
    field::required("peers", &action::Create::peers, kind::list(kScope)),
    field::required("now_ms", &action::Create::now_ms, kind::u64),
    field::optional("pairing_id", &action::Create::pairing_id, kind::text));
constexpr auto kChoice = core::json::record<action::Choice>(
    kObjectExact, field::required("pairing_id", &action::Choice::pairing_id, kind::text));
constexpr auto kDismiss = core::json::record<action::Dismiss>(
    kObjectExact, field::required("pairing_id", &action::Dismiss::pairing_id, kind::text));
// Unlike the other actions, this one may also arrive as an array.
constexpr auto kPending = core::json::record_exact<action::Pending>(
    Form{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Refuse},
    field::required("now_ms", &action::Pending::now_ms, kind::u64));
constexpr auto kSent =
    core::json::record<action::Sent>(kObjectExact, field::required("id", &action::Sent::id, kind::text));
// Reading the approval only gives it its type; apply verifies it before any use.
constexpr auto kApply = core::json::record<action::Apply>(
    kObjectExact, field::required("approval", &action::Apply::approval, kind::reader<SignedPairGrant>(&read_signed_grant)),
    field::required("peer_name", &action::Apply::peer_name, kind::text),
    field::required("now_ms", &action::Apply::now_ms, kind::u64));

// ---- Running ---------------------------------------------------------------

// Every action starts under the capture gate with the signed-in session.
struct Context {
  // Long handlers check this again between steps, so work can stop after the action has begun.
  CaptureGate gate;
  AccountSession session;
  PeerScope own;
};

// The gate is begun before the session is read. A missing session is an error for each action,
// even those whose handlers never look at the Context, such as Choice and Sent.
EngineResult<Context> start(NotebookStore& store) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(auto session, account_session::load_session(store));
  if (!session) return engine_failure(EngineError::Json, "no account session");
  PeerScope own = pairing::own_scope(*session);
  return Context{gate, std::move(*session), std::move(own)};
}

// Whether a device may be a party to a grant: another device of this
// account that this device trusts.
EngineResult<void> check_peer(NotebookStore& store, const AccountSession& session, const PeerScope& scope) {
  // Form is checked first, then account and device, and the store is asked last. This device
  // itself is refused, so it can be neither the new peer nor a chosen peer in create.
  ZV_TRY(peers::check_scope_form(scope));
  if (scope.account_id != session.account_id || scope.device_id == session.device_id) {
    return engine_failure(EngineError::AuthenticationFailed, "not another device of this account");
  }
  ZV_TRY_ASSIGN(const bool trusted, peers::is_trusted_peer(store, scope));
  if (!trusted) return engine_failure(EngineError::AuthenticationFailed, "not a trusted peer");
  return {};
}

// Builds the row id as this device's endpoint id, a colon and the pairing id. A choice saved under
// one device identity is therefore not found under another. The digest check runs first, so
// malformed ids never reach the store.
EngineResult<std::string> choice_id(NotebookStore& store, const std::string& pairing_id) {
  if (!core::text::is_lower_hex_digest(pairing_id)) return engine_failure(EngineError::InvalidConfig, "pairing id");
  ZV_TRY_ASSIGN(const pairing::DeviceIdentity identity, pairing::load_device_identity(store));
  return identity.endpoint_id() + ":" + pairing_id;
}

// One row is kept per pairing, and a later choice replaces the earlier one. The id is also part of
// the associated data, so a payload moved to another row would not match it.
EngineResult<void> save_choice(NotebookStore& store, const std::string& pairing_id, const Value& choice) {
  ZV_TRY_ASSIGN(const std::string id, choice_id(store, pairing_id));
  ZV_TRY_ASSIGN(const auto sealed, vault::seal_json(*store.vault, "pair-choice:" + id, choice));
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO device_pair_choices(id,payload) VALUES(?1,?2) "
                               "ON CONFLICT(id) DO UPDATE SET payload=excluded.payload"),
                      {id, sealed}));
  return {};
}

// A stored grant or receipt, opened and read.
EngineResult<SignedPairGrant> open_grant(NotebookStore& store, const std::string& associated_data,
                                         std::span<const std::uint8_t> sealed) {
  // The opened value is wiped before the read result is examined, so its strings are cleared
  // whether or not the grant could be read.
  ZV_TRY_ASSIGN(Value value, vault::open_json(*store.vault, associated_data, sealed));
  auto grant = read_signed_grant(value);
  core::json::wipe_strings(value);
  if (!grant) return engine_failure(EngineError::Json, grant.error().detail);
  return std::move(*grant);
}

// The order issuer, left, right must match the list given to peer_bindings in create, because the
// stored generations are compared against this list.
std::vector<PeerScope> parties(const PairGrant& grant) { return {grant.issuer, grant.left, grant.right}; }

Value approvals(const std::vector<SignedPairGrant>& grants) {
  Value list = Value::array();
  for (const SignedPairGrant& grant : grants) list.push(signed_grant_to_value(grant));
  Value out = Value::object();
  out.set("approvals", std::move(list));
  return out;
}

// Builds the list of devices that could be paired with the new peer. This device and the new peer
// are left out. A malformed scope fails the whole call, while a device that is merely not trusted
// stays in the list as not eligible.
JsonResult options(NotebookStore& store, const Context& context, const action::Options& command) {
  ZV_TRY(check_peer(store, context.session, command.new_peer));
  if (command.devices.size() > kMaxOptionDevices) return engine_failure(EngineError::ObjectTooLarge);
  Value entries = Value::array();
  for (const account_trust::AccountDevice& device : command.devices) {
    if (device.id == context.own.device_id || device.id == command.new_peer.device_id) continue;
    const PeerScope scope{context.session.account_id, device.id, device.endpoint_id};
    ZV_TRY(peers::check_scope_form(scope));
    // Any failure of check_peer counts as not eligible here and is not returned. Revocation is
    // tested first and also wins in the reason: a revoked device that is still trusted locally
    // reports "revoked", not "pair_first".
    const bool eligible = !device.revoked && check_peer(store, context.session, scope).has_value();
    Value entry = Value::object();
    entry.set("peer", peers::peer_scope_to_value(scope));
    entry.set("name", Value(device.name));
    entry.set("platform", Value(device.platform));
    entry.set("online", Value(device.online));
    entry.set("eligible", Value(eligible));
    entry.set("reason", Value(device.revoked ? "revoked" : eligible ? "ready" : "pair_first"));
    entries.push(std::move(entry));
  }
  Value out = Value::object();
  out.set("devices", std::move(entries));
  return out;
}

// Issues one grant per chosen peer, each joining the new peer (left) to that peer (right) with
// this device as issuer. Either the whole batch succeeds or the call returns an error.
JsonResult create(NotebookStore& store, const Context& context, const action::Create& command) {
  ZV_TRY(check_peer(store, context.session, command.new_peer));
  if (command.peers.empty() || command.peers.size() > kMaxGrantPeers) {
    return engine_failure(EngineError::InvalidConfig, "between 1 and 62 peers");
  }
  // Both sets start with the new peer, so naming it again among the peers counts as a duplicate.
  // An endpoint id or a device id that repeats is refused even if the other one differs.
  std::set<std::string> endpoints{command.new_peer.endpoint_id};
  std::set<std::string> devices{command.new_peer.device_id};
  for (const PeerScope& peer : command.peers) {
    ZV_TRY(check_peer(store, context.session, peer));
    if (!endpoints.insert(peer.endpoint_id).second || !devices.insert(peer.device_id).second) {
      return engine_failure(EngineError::InvalidConfig, "a device named twice");
    }
  }
  // The subtraction comes first because the sum could wrap. With a lifetime of 10 and now_ms at
  // the maximum, the sum would be 9 and pass the second test. That second test keeps the expiry
  // within what a column can hold.
  if (command.now_ms > std::numeric_limits<std::uint64_t>::max() - kGrantLifetimeMs ||
      command.now_ms + kGrantLifetimeMs > sql::kLargestStored) {
    return engine_failure(EngineError::InvalidConfig, "grant expiry out of range");
  }

  std::vector<SignedPairGrant> made;
  // An immediate transaction takes SQLite's write lock at the start, so no other writer can add
  // grants between the count and the inserts.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    // Expired rows go first so that they don't use up the limit. Grants already sent still count
    // until they expire.
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM device_pair_grants WHERE expires<=?1"),
                        {sql::saturated_time(command.now_ms)}));
    ZV_TRY_ASSIGN(const auto count,
                  sql::query_row<std::uint64_t>(store.db, sql::Sql("SELECT count(*) FROM device_pair_grants"), {}));
    if (std::get<0>(count) + command.peers.size() > kMaxStoredGrants) {
      return engine_failure(EngineError::ObjectTooLarge);
    }
    ZV_TRY_ASSIGN(const pairing::DeviceIdentity identity, pairing::load_device_identity(store));
    for (const PeerScope& peer : command.peers) {
      ZV_TRY(context.gate.check());
      PairGrant grant;
      // The order own, new peer, peer is the one parties() gives back when the bindings are
      // checked later.
      ZV_TRY_ASSIGN(grant.generations,
                    account_trust::peer_bindings(store, std::vector<PeerScope>{context.own, command.new_peer, peer}));
      const auto id = core::new_id();
      if (!id) return engine_failure(EngineError::RandomUnavailable);
      grant.id = *id;
      grant.service = context.session.url;
      grant.issuer = context.own;
      grant.left = command.new_peer;
      grant.right = peer;
      grant.issued_at_ms = command.now_ms;
      grant.expires_at_ms = command.now_ms + kGrantLifetimeMs;
      // Signing comes after the last field is set; a later change to the grant would not be
      // covered by the signature.
      ZV_TRY_ASSIGN(SignedPairGrant signed_grant, sign_grant(grant, identity));
      // pending rebuilds this associated data from the id column, so the prefix and id must stay
      // the same in both places.
      ZV_TRY_ASSIGN(const auto sealed,
                    vault::seal_json(*store.vault, "pair-grant:" + grant.id, signed_grant_to_value(signed_grant)));
      ZV_TRY(sql::execute(store.db,
                          sql::Sql("INSERT INTO device_pair_grants(id,expires,sent,payload) VALUES(?1,?2,0,?3)"),
                          {grant.id, sql::saturated_time(grant.expires_at_ms), sealed}));
      made.push_back(std::move(signed_grant));
    }
    // The choice is saved in the same transaction as the grants, so a bad pairing id fails the
    // whole create. The peers are taken from the right side, since left is the new peer in each
    // grant.
    if (command.pairing_id) {
      Value chosen = Value::array();
      for (const SignedPairGrant& grant : made) chosen.push(peers::peer_scope_to_value(grant.grant.right));
      Value choice = Value::object();
      choice.set("choice", Value("selected"));
      choice.set("peers", std::move(chosen));
      ZV_TRY(save_choice(store, *command.pairing_id, choice));
    }
    // The last gate check is inside the transaction body, so its failure becomes the body's result
    // and not an error after the work has ended.
    return context.gate.check();
  }));
  return approvals(made);
}

// A pairing with no saved choice is not an error: the result is a default Value.
JsonResult choice(NotebookStore& store, const std::string& pairing_id) {
  ZV_TRY_ASSIGN(const std::string id, choice_id(store, pairing_id));
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<sql::Bytes>(
                                    store.db, sql::Sql("SELECT payload FROM device_pair_choices WHERE id=?1"), {id})));
  if (!row) return Value();
  return vault::open_json(*store.vault, "pair-choice:" + id, std::get<0>(*row));
}

// Lists unsent, unexpired grants, oldest row first. Listing doesn't mark them, so a grant comes
// back on each call until a Sent action names it or it expires.
JsonResult pending(NotebookStore& store, const Context& context, std::uint64_t now_ms) {
  std::vector<std::pair<std::string, sql::Bytes>> rows;
  {
    // Rows are copied out in their own block, so the statement is gone before the loop below opens
    // grants and queries the store again. The limit counts rows read, so grants skipped later make
    // the list shorter.
    ZV_TRY_ASSIGN(sql::Statement statement,
                  sql::prepare(store.db, sql::Sql("SELECT id,payload FROM device_pair_grants WHERE sent=0 AND "
                                                  "expires>?1 ORDER BY rowid LIMIT 256")));
    ZV_TRY(sql::bind_parameters(statement, {sql::saturated_time(now_ms)}));
    while (true) {
      ZV_TRY_ASSIGN(const bool more, sql::step(statement));
      if (!more) break;
      const sql::Row row(statement.handle());
      ZV_TRY_ASSIGN(std::string id, row.text(0));
      ZV_TRY_ASSIGN(sql::Bytes payload, row.bytes(1));
      rows.emplace_back(std::move(id), std::move(payload));
    }
  }
  std::vector<SignedPairGrant> listed;
  for (const auto& [id, payload] : rows) {
    ZV_TRY(context.gate.check());
    ZV_TRY_ASSIGN(SignedPairGrant grant, open_grant(store, "pair-grant:" + id, payload));
    // Grants issued under another identity or service are skipped and stay stored. A grant that
    // can't be opened or verified fails the whole listing, whereas stale bindings or a party no
    // longer trusted only drop that one grant.
    if (grant.grant.issuer != context.own || grant.grant.service != context.session.url) continue;
    ZV_TRY(verify_grant(grant, context.session, now_ms));
    if (!account_trust::bindings_are_current(store, parties(grant.grant), grant.grant.generations)) continue;
    if (!check_peer(store, context.session, grant.grant.left) || !check_peer(store, context.session, grant.grant.right)) {
      continue;
    }
    listed.push_back(std::move(grant));
  }
  return approvals(listed);
}

// Accepts a grant that names this device and records the other party as an approved peer if the
// issuer is trusted here. Stale bindings are an error in this handler, not a reason to skip.
JsonResult apply(NotebookStore& store, const Context& context, const action::Apply& command) {
  const SignedPairGrant& approval = command.approval;
  const PairGrant& grant = approval.grant;
  ZV_TRY(verify_grant(approval, context.session, command.now_ms));
  ZV_TRY(account_trust::bindings_are_current(store, parties(grant), grant.generations));
  // An untrusted issuer is not an error. The grant still gets a receipt, but no peer is saved on
  // its word.
  const bool issuer_trusted = check_peer(store, context.session, grant.issuer).has_value();
  // The other party is whichever side isn't this device: if own is left, other is right. A grant
  // that names this device only as issuer is refused.
  const PeerScope* other = grant.left == context.own ? &grant.right : grant.right == context.own ? &grant.left : nullptr;
  if (other == nullptr) return engine_failure(EngineError::AuthenticationFailed, "grant does not name this device");
  // The expiry was set by the issuer, so the range check in create can't be relied on here.
  if (grant.expires_at_ms > sql::kLargestStored) return engine_failure(EngineError::InvalidConfig, "grant expiry");

  const std::string receipt_key = "pair-grant-receipt:" + grant.id;
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    // Makes a repeat harmless: the same grant again writes no peer and no second receipt, while a
    // different grant under a used id is refused.
    ZV_TRY_ASSIGN(const auto receipt,
                  sql::optional(sql::query_row<sql::Bytes>(
                      store.db, sql::Sql("SELECT payload FROM device_grant_receipts WHERE id=?1"), {grant.id})));
    if (receipt) {
      ZV_TRY_ASSIGN(const SignedPairGrant applied, open_grant(store, receipt_key, std::get<0>(*receipt)));
      if (applied != approval) return engine_failure(EngineError::AuthenticationFailed, "another grant under this id");
    } else {
      // An existing record that is unapproved, or that ties this endpoint to another account or
      // device, is left as it is. A grant can't overturn a local refusal. With no record, or an
      // approved one that matches, the decision is written with the given name.
      ZV_TRY_ASSIGN(const auto stored, peers::load_peer(store, other->endpoint_id));
      const bool conflicts = stored && !(stored->approved && stored->account_id == other->account_id &&
                                         stored->device_id == other->device_id);
      if (issuer_trusted && !conflicts) {
        ZV_TRY(peers::save_peer_decision(
            store, peers::PeerDecision{other->account_id, other->device_id, other->endpoint_id, command.peer_name, true}));
      }
      ZV_TRY_ASSIGN(const auto sealed, vault::seal_json(*store.vault, receipt_key, signed_grant_to_value(approval)));
      ZV_TRY(sql::execute(store.db, sql::Sql("INSERT INTO device_grant_receipts(id,expires,payload) VALUES(?1,?2,?3)"),
                          {grant.id, sql::saturated_time(grant.expires_at_ms), sealed}));
    }
    ZV_TRY(sql::execute(store.db, sql::Sql("DELETE FROM device_grant_receipts WHERE expires<=?1"),
                        {sql::saturated_time(command.now_ms)}));
    return context.gate.check();
  }));
  // The phase comes from the trust now in the store, not from what this call wrote. A peer
  // approved earlier reports "paired" even if the issuer is untrusted, and a conflicting record
  // can lead to "needs_approval".
  ZV_TRY_ASSIGN(const bool trusted, peers::is_trusted_peer(store, *other));
  Value out = Value::object();
  out.set("phase", Value(trusted ? "paired" : "needs_approval"));
  out.set("peer", peers::peer_scope_to_value(*other));
  out.set("id", Value(grant.id));
  return out;
}

Value saved() {
  Value out = Value::object();
  out.set("saved", Value(true));
  return out;
}

}  // namespace

// The readers carry no action names, so their order here has to follow kFleetActionNames.
Decoded<FleetPairingCommand> decode_fleet_command(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kFleetActionNames, /*by_index=*/false));
  return core::json::read_chosen<FleetPairingCommand>(
      tagged, kOptions, kCreate, kChoice, kDismiss, kPending, kSent, kApply);
}

// Whoever unwraps the result must cast to exactly FleetPairingCommand, since std::any matches only
// the stored type.
Decoded<std::any> read_fleet_command(const Value& command) {
  ZV_TRY_ASSIGN(FleetPairingCommand typed, decode_fleet_command(command));
  return std::any(std::move(typed));
}

// The Context lives until the handler returns, so the gate is held for the whole action.
JsonResult run_command(NotebookStore& store, const FleetPairingCommand& command) {
  ZV_TRY_ASSIGN(const Context context, start(store));
  return std::visit(
      core::Overloaded{
          [&](const action::Options& a) { return options(store, context, a); },
          [&](const action::Create& a) { return create(store, context, a); },
          [&](const action::Choice& a) { return choice(store, a.pairing_id); },
          [&](const action::Dismiss& a) -> JsonResult {
            // Shares its row with the "selected" choice that create saves, so dismissing a pairing
            // replaces an earlier selection and drops its peer list.
            Value only = Value::object();
            only.set("choice", Value("only_this_device"));
            ZV_TRY(save_choice(store, a.pairing_id, only));
            return saved();
          },
          [&](const action::Pending& a) { return pending(store, context, a.now_ms); },
          [&](const action::Sent& a) -> JsonResult {
            // The id must parse as a UUID before the update. Marking a grant twice has no further
            // effect, and an id that matches no row also reports saved.
            if (!core::domain::parse_uuid(a.id)) return engine_failure(EngineError::InvalidIdentifier, "grant id");
            ZV_TRY(sql::execute(store.db, sql::Sql("UPDATE device_pair_grants SET sent=1 WHERE id=?1"), {a.id}));
            return saved();
          },
          [&](const action::Apply& a) { return apply(store, context, a); },
      },
      command.action);
}

}  // namespace zelvan::fleet_pairing
