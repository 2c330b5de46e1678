/*
 * Decodes a pairing action from JSON and runs it against the notebook store. Between commands the
 * progress lives in one pending record and in receipts kept by offer id: create and join write the
 * pending record, advance compares the service's view with it and moves it on, and status only
 * reads. These four need a valid session, while lookup and clear work without one. In create, join
 * and advance the checks on the command and the view come before anything is stored, so a refusal
 * there leaves the earlier state in place.
 */
#include "pairing/pairing_command.h"

#include <vector>

#include "account_session/session_store.h"
#include "common/overloaded.h"
#include "json/record.h"
#include "json/tagged.h"
#include "pairing/pairing_state.h"
#include "platform/random.h"
#include "trust/account_trust.h"
#include "trust/peer_roster.h"

namespace zelvan::pairing {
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
namespace action = pairing_action;

// ---- Reading ---------------------------------------------------------------

Decoded<PairingView> read_view_value(const Value& value) { return read_view(value); }
constexpr auto kViewKind = kind::reader<PairingView>(&read_view_value);

// Allows the array form for actions that carry one number: ["show",5] reads, while ["show"] and
// ["show",5,6] do not.
constexpr Form kTimeOnly{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Refuse};
constexpr Form kObjectExact{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Refuse};

constexpr auto kCreate = core::json::record_exact<action::Create>(
    kTimeOnly, field::required("now_ms", &action::Create::now_ms, kind::u64));
constexpr auto kLookup = core::json::record<action::Lookup>(
    kObjectExact, field::required("code", &action::Lookup::code, kind::text));
constexpr auto kJoin = core::json::record<action::Join>(
    kObjectExact, field::required("code", &action::Join::code, kind::text),
    field::required("view", &action::Join::view, kViewKind),
    field::required("now_ms", &action::Join::now_ms, kind::u64));
constexpr auto kAdvance = core::json::record<action::Advance>(
    kObjectExact, field::required("view", &action::Advance::view, kViewKind),
    field::required("peer_name", &action::Advance::peer_name, kind::text),
    field::required("now_ms", &action::Advance::now_ms, kind::u64));
constexpr auto kStatus = core::json::record_exact<action::Status>(
    kTimeOnly, field::required("now_ms", &action::Status::now_ms, kind::u64));
constexpr auto kShow = core::json::record_exact<action::Show>(
    kTimeOnly, field::required("now_ms", &action::Show::now_ms, kind::u64));
// Needs no member besides the action, so {"action":"clear","now_ms":1} reads as well.
constexpr auto kClear =
    core::json::record<action::Clear>(Form{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore});

// ---- Running ---------------------------------------------------------------

// The signed-in session and this device as it names it.
struct Signed {
  AccountSession session;
  PeerScope own;
};

// A missing session is reported as Json and an invalid one as AuthenticationFailed, so callers can
// tell the two apart.
EngineResult<Signed> signed_in(NotebookStore& store) {
  ZV_TRY_ASSIGN(auto session, account_session::load_session(store));
  if (!session) return engine_failure(EngineError::Json, "no account session");
  if (!core::is_valid_account_session(*session)) {
    return engine_failure(EngineError::AuthenticationFailed, "account session is not valid");
  }
  // Taken before the session is moved from, while its ids are still there to copy.
  PeerScope own = own_scope(*session);
  return Signed{std::move(*session), std::move(own)};
}

// An expiry is live when it lies ahead, by at most an offer's lifetime.
bool is_live(std::uint64_t expires_at_ms, std::uint64_t now_ms) {
  // The first comparison keeps the unsigned subtraction from wrapping. An expiry of 301000 is live
  // from 1000 (300000 ahead) to 300999; at 999 it lies 300001 ahead and at 301000 it has passed.
  return now_ms < expires_at_ms && expires_at_ms - now_ms <= kOfferLifetimeMs;
}

// The devices a view names, with the trust generations it reports for them.
EngineResult<void> check_generations(NotebookStore& store, const PairingView& view) {
  std::vector<PeerScope> devices{view.offer.issuer};
  // The issuer is always checked, the claimer only once the view has a claim.
  if (view.claim) devices.push_back(view.claim->peer);
  return account_trust::bindings_are_current(store, devices, view.generations);
}

// Another device of the same account than `other`.
bool is_other_device_of_account(const PeerScope& device, const PeerScope& other, const std::string& account_id) {
  // Device and endpoint must both differ; sharing either one is enough to refuse.
  return device.account_id == account_id && device.device_id != other.device_id &&
         device.endpoint_id != other.endpoint_id;
}

// Whose state it is: the offer's issuer on the issuer, the claimer's own
// claim on the claimer.
bool belongs_to(const Pending& pending, const Signed& me) {
  // A pairing started under one service address is not continued after signing in to another,
  // where its proofs would not verify.
  if (pending.service != me.session.url) return false;
  if (pending.issuer) return pending.offer.issuer == me.own;
  return pending.claim && pending.claim->peer == me.own;
}

// A live pairing without a receipt may not be replaced.
EngineResult<void> check_replaceable(NotebookStore& store, const Pending& pending, std::uint64_t now_ms) {
  // An expired pairing gives way without a look at receipts. A live one gives way only when a
  // receipt shows that it was completed.
  if (!is_live(pending.offer.expires_at_ms, now_ms)) return {};
  ZV_TRY_ASSIGN(const auto receipt, load_receipt(store, pending.offer.id));
  if (!receipt) return engine_failure(EngineError::Conflict, "another pairing is running");
  return {};
}

Value request(std::string_view op, const std::string& id, std::optional<std::uint64_t> expires_at_ms,
              const std::string& proof) {
  Value out = Value::object();
  out.set("op", Value(op));
  out.set("id", Value(id));
  // Only the create request states an expiry; claim and accept pass nullopt and the member is left
  // out.
  if (expires_at_ms) out.set("expires_at_ms", Value(*expires_at_ms));
  out.set("proof", Value(proof));
  return out;
}
Value offer_request(const PairingOffer& offer) { return request("create", offer.id, offer.expires_at_ms, offer.proof); }

Value phase_answer(std::string_view phase, const std::string& id) {
  Value out = Value::object();
  out.set("phase", Value(phase));
  out.set("id", Value(id));
  return out;
}

JsonResult create(NotebookStore& store, const action::Create& command) {
  ZV_TRY_ASSIGN(const Signed me, signed_in(store));
  ZV_TRY_ASSIGN(const auto stored, load_pending(store));
  // Checked before a new secret is made, because saving would overwrite the secret of the running
  // pairing.
  if (stored) ZV_TRY(check_replaceable(store, *stored, command.now_ms));

  Pending pending;
  if (!core::platform::random_bytes(pending.secret.bytes())) return engine_failure(EngineError::RandomUnavailable);
  pending.offer.id = lookup_id(pending.secret);
  // Keeps the sum below from wrapping to a small number. The largest time accepted is
  // 18446744073709251615, whose expiry is exactly UINT64_MAX.
  if (command.now_ms > UINT64_MAX - kOfferLifetimeMs) {
    return engine_failure(EngineError::InvalidConfig, "offer expiry beyond 64 bits");
  }
  pending.offer.issuer = me.own;
  pending.offer.expires_at_ms = command.now_ms + kOfferLifetimeMs;
  // Comes after id, issuer and expiry are set, since the proof covers all three.
  pending.offer.proof = proof_text(pending.secret, me.session.url, pending.offer, ProofRole::Offer, std::nullopt);
  pending.issuer = true;
  pending.service = me.session.url;
  // Saved before the code is handed out: without the stored secret this device could not check the
  // claim that answers it.
  ZV_TRY(save_pending(store, pending));

  Value out = phase_answer("offered", pending.offer.id);
  out.set("request", offer_request(pending.offer));
  out.set("code", Value(display_code(pending.secret)));
  out.set("qr", Value(pair_uri(pending.secret)));
  return out;
}

JsonResult join(NotebookStore& store, const action::Join& command) {
  ZV_TRY_ASSIGN(const Signed me, signed_in(store));
  const PairingView& view = command.view;
  const PairingOffer& offer = view.offer;
  ZV_TRY(check_generations(store, view));
  ZV_TRY_ASSIGN(const Secret secret, parse_code(command.code));
  // Judged by the caller's clock, so an offer expiring more than 300000 ms ahead is refused like
  // an expired one.
  if (!is_live(offer.expires_at_ms, command.now_ms)) return engine_failure(EngineError::Conflict, "offer not live");
  ZV_TRY(peers::check_scope_form(offer.issuer));
  // Ties the typed code to the offer in the view before any proof is computed with it.
  if (lookup_id(secret) != offer.id) return engine_failure(EngineError::AuthenticationFailed, "code of another offer");
  if (!is_other_device_of_account(offer.issuer, me.own, me.own.account_id)) {
    return engine_failure(EngineError::AuthenticationFailed, "offer of this device or another account");
  }
  ZV_TRY(verify_proof(secret, me.session.url, offer, ProofRole::Offer, std::nullopt, offer.proof));
  const std::string claim_proof = proof_text(secret, me.session.url, offer, ProofRole::Claim, me.own);
  // The proof depends only on its inputs, so joining again with the same code and offer gives the
  // same claim and passes. Only a claim by another device, or with another proof, is a conflict.
  if (view.claim && (view.claim->peer != me.own || view.claim->proof != claim_proof)) {
    return engine_failure(EngineError::Conflict, "offer claimed by another device");
  }
  ZV_TRY_ASSIGN(const auto stored, load_pending(store));
  // The same offer may be saved over itself, which lets a join be repeated; a different pending
  // one must first be replaceable.
  if (stored && stored->offer != offer) ZV_TRY(check_replaceable(store, *stored, command.now_ms));

  // The claim is stored at once, because belongs_to recognises a claimer's state by it and status
  // sends its proof again.
  const Pending pending{secret, false, me.session.url, offer, PairingClaim{me.own, claim_proof}};
  ZV_TRY(save_pending(store, pending));
  Value out = phase_answer("claiming", offer.id);
  out.set("request", request("claim", offer.id, std::nullopt, claim_proof));
  return out;
}

JsonResult advance(NotebookStore& store, const action::Advance& command) {
  ZV_TRY_ASSIGN(const Signed me, signed_in(store));
  const PairingView& view = command.view;
  ZV_TRY(check_generations(store, view));
  ZV_TRY_ASSIGN(auto stored, load_pending(store));
  if (!stored) return engine_failure(EngineError::NotFound, "no pairing is running");
  Pending& pending = *stored;
  if (!is_live(pending.offer.expires_at_ms, command.now_ms)) {
    return engine_failure(EngineError::Conflict, "offer not live");
  }
  // The whole offer is compared, expiry and proof included, so from here on the stored offer
  // stands for the one in the view.
  if (pending.offer != view.offer || !belongs_to(pending, me)) {
    return engine_failure(EngineError::AuthenticationFailed, "pairing of another offer, device or service");
  }
  if (!view.claim) return phase_answer("waiting", pending.offer.id);

  const PairingClaim& claim = *view.claim;
  ZV_TRY(peers::check_scope_form(claim.peer));
  // Compared with the issuer and not with this device, because on the claimer the claim's peer is
  // this device itself.
  if (!is_other_device_of_account(claim.peer, pending.offer.issuer, me.own.account_id)) {
    return engine_failure(EngineError::AuthenticationFailed, "claim of the issuer or another account");
  }
  // The claimer has had a claim since join, the issuer since its first advance with one. After
  // that no other claim can take its place.
  if (pending.claim && *pending.claim != claim) {
    return engine_failure(EngineError::AuthenticationFailed, "claim differs from the one accepted");
  }
  ZV_TRY(verify_proof(pending.secret, pending.service, pending.offer, ProofRole::Claim, claim.peer, claim.proof));
  pending.claim = claim;

  if (!view.accepted) {
    // Saved before the acceptance goes out, so the issuer is bound to this claim. Repeating the
    // command gives the same proof.
    ZV_TRY(save_pending(store, pending));
    if (!pending.issuer) return phase_answer("waiting", pending.offer.id);
    Value out = phase_answer("accepting", pending.offer.id);
    out.set("request",
            request("accept", pending.offer.id, std::nullopt,
                    proof_text(pending.secret, pending.service, pending.offer, ProofRole::Accept, claim.peer)));
    return out;
  }
  // Both devices check this, so the issuer too verifies its own acceptance as the service returns
  // it.
  ZV_TRY(verify_proof(pending.secret, pending.service, pending.offer, ProofRole::Accept, claim.peer, *view.accepted));
  // The peer to record is the other side: the claimer on the issuer, the issuer on the claimer.
  const PeerScope& peer = pending.issuer ? claim.peer : pending.offer.issuer;
  // A false result is not an error; it turns the final phase into "revoked".
  ZV_TRY_ASSIGN(const bool trusted, record_pairing(store, pending, peer, command.peer_name, command.now_ms));
  ZV_TRY(save_pending(store, pending));
  Value out = phase_answer(trusted ? "paired" : "revoked", pending.offer.id);
  out.set("peer", peers::peer_scope_to_value(peer));
  return out;
}

JsonResult status(NotebookStore& store, std::uint64_t now_ms, bool show) {
  ZV_TRY_ASSIGN(const Signed me, signed_in(store));
  ZV_TRY_ASSIGN(const auto stored, load_pending(store));
  // No pairing is answered with null, not with an error.
  if (!stored) return Value();
  const Pending& pending = *stored;
  if (!belongs_to(pending, me)) return engine_failure(EngineError::AuthenticationFailed, "pairing of another device");
  ZV_TRY_ASSIGN(const auto receipt, load_receipt(store, pending.offer.id));
  std::string_view phase = "waiting";
  // A receipt outranks the clock, so a completed pairing does not turn into "expired" while its
  // receipt is there.
  if (receipt) {
    phase = is_receipt_peer_revoked(store, *receipt) ? "revoked" : "paired";
  } else if (!is_live(pending.offer.expires_at_ms, now_ms)) {
    phase = "expired";
  }
  Value out = phase_answer(phase, pending.offer.id);
  out.set("issuer", Value(pending.issuer));
  if (receipt) out.set("peer", peers::peer_scope_to_value(receipt->peer));
  // Finished and expired pairings carry neither a request nor the code.
  if (phase != "waiting") return out;
  if (pending.issuer) {
    out.set("request", offer_request(pending.offer));
    // The secret leaves only on the issuer and only for show; status gives the same answer without
    // it.
    if (show) {
      out.set("code", Value(display_code(pending.secret)));
      out.set("qr", Value(pair_uri(pending.secret)));
    }
  } else {
    // The claim is present here, since belongs_to refuses a claimer's state without one.
    out.set("request", request("claim", pending.offer.id, std::nullopt, pending.claim->proof));
  }
  return out;
}

}  // namespace

Decoded<PairingCommand> decode_pairing_command(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kPairingActionNames, /*by_index=*/false));
  // The records stand in the order of kPairingActionNames and of the variant, so a new action
  // takes the same place in all three.
  return core::json::read_chosen<PairingCommand>(tagged, kCreate, kLookup, kJoin, kAdvance, kStatus, kShow, kClear);
}

Decoded<std::any> read_pairing_command(const Value& command) {
  ZV_TRY_ASSIGN(PairingCommand typed, decode_pairing_command(command));
  // The any holds a PairingCommand, the exact type a later any_cast must name.
  return std::any(std::move(typed));
}

JsonResult run_command(NotebookStore& store, const PairingCommand& command) {
  // std::visit wants one return type from all alternatives, so the lambdas that return a plain
  // Value spell out JsonResult.
  return std::visit(
      core::Overloaded{
          [&](const action::Create& a) { return create(store, a); },
          [&](const action::Lookup& a) -> JsonResult {
            ZV_TRY_ASSIGN(const Secret secret, parse_code(a.code));
            Value out = Value::object();
            out.set("id", Value(lookup_id(secret)));
            return out;
          },
          [&](const action::Join& a) { return join(store, a); },
          [&](const action::Advance& a) { return advance(store, a); },
          [&](const action::Status& a) { return status(store, a.now_ms, false); },
          [&](const action::Show& a) { return status(store, a.now_ms, true); },
          [&](const action::Clear&) -> JsonResult {
            ZV_TRY(clear_pairing_state(store));
            return Value();
          },
      },
      command.action);
}

}  // namespace zelvan::pairing
