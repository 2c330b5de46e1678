/*
 * Decodes the host's JSON commands into the Command variant by tables of field rules. read_command
 * parses the text and hands the value to read_command_value, which finds the variant by "action"
 * and reads it with the record at the same position. Members with rules of their own go through
 * small reader functions, which the outer tables take in through read_only, so an error deep
 * inside refuses the whole command. The readers keep no state between calls. Order matters in two
 * places: the op and action lists must match the enums their positions are cast to, and the
 * records must match Command.
 */
#include "ffi/command.h"

#include "account_trust/pair_grant.h"
#include "cloud_sync/integration_requests.h"
#include "direct_records/record_reply.h"
#include "json/parse.h"
#include "json/record.h"
#include "json/tagged.h"
#include "text/secure.h"

namespace quadrel::ffi {

using namespace core::json;
using namespace command;

namespace {

namespace account_trust = core::account_trust;
namespace pd = core::processing_devices;

// Members a command does not name are passed over; objects only.
constexpr Form kCommandForm{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore};
// Records marked closed refuse a member they do not name.
constexpr Form kClosed{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Refuse};

// The object form of a peer: a list such as ["a","d","e"] in place of the named members is
// refused, here and in kPeers below.
constexpr auto kPeer = account_trust::kPeerScopeObjectKind;
constexpr auto kPeers = kind::list(kPeer);

// Makes a field kind out of a plain reader function, so a nested record keeps its own form inside
// an outer one: kBrowserLogin passes over stray members while its "options" refuse them. T is
// deduced from the reader's Decoded<T> and must suit the member that the field fills.
template <class T>
constexpr auto read_only(Decoded<T> (*read)(const Value&)) {
  return kind::reader<T>(read);
}

// ---- Nested records ----------------------------------------------------------

constexpr auto kBrowserLoginOptions = record<BrowserLoginOptions>(
    kClosed, field::required("url", &BrowserLoginOptions::url, kind::text),
    field::defaulted("certificate", &BrowserLoginOptions::certificate, kind::text),
    field::required("website", &BrowserLoginOptions::website, kind::text),
    field::required("redirect_uri", &BrowserLoginOptions::redirect_uri, kind::text),
    field::required("name", &BrowserLoginOptions::name, kind::text),
    field::required("platform", &BrowserLoginOptions::platform, kind::text),
    field::required("intent", &BrowserLoginOptions::intent, kind::text));
// read_only takes a function pointer, so the record is wrapped in a function of that shape.
Decoded<BrowserLoginOptions> read_browser_options(const Value& v) { return kBrowserLoginOptions.read(v); }

// Looser than the browser options on stray members, yet stricter on "certificate": a login without
// one does not decode, while browser options may leave it out.
constexpr auto kLoginOptions = record<LoginOptions>(
    kCommandForm, field::required("url", &LoginOptions::url, kind::text),
    field::required("certificate", &LoginOptions::certificate, kind::text),
    field::required("login", &LoginOptions::login, kind::text),
    field::required("password", &LoginOptions::password, kind::text),
    field::required("name", &LoginOptions::name, kind::text),
    field::required("platform", &LoginOptions::platform, kind::text));
Decoded<LoginOptions> read_login_options(const Value& v) { return kLoginOptions.read(v); }

// Stands for the reply object while it is read; read_trust_ack takes the list out of it, so
// TrustReply::reply holds the peers directly.
struct TrustAck {
  std::vector<PeerScope> approved;
};
constexpr auto kTrustAck = record<TrustAck>(kClosed, field::required("approved", &TrustAck::approved, kPeers));
Decoded<std::vector<PeerScope>> read_trust_ack(const Value& v) {
  ZV_TRY_ASSIGN(TrustAck ack, kTrustAck.read(v));
  // A returned member is not moved by itself, so without std::move the peers would be copied.
  return std::move(ack.approved);
}

// Pairing requests are checked here and carried on as the host wrote them.
struct TextId {
  std::string id;
};
// Shared by "claim" and "accept", whose members are the same.
struct Proof {
  std::string id;
  std::string proof;
};
struct Create {
  std::string id;
  std::uint64_t expires_at_ms = 0;
  std::string proof;
};
// Holds the grant just long enough to prove that it decodes; read_fleet_request drops it and
// returns the host's value.
struct Publish {
  account_trust::SignedPairGrant approval;
};
// A target type for a record with no members, so that "inbox" goes through the same kind of read
// as the other ops.
struct Nothing {};
struct Fleet {
  Value request;
};

constexpr auto kTextId = record<TextId>(kClosed, field::required("id", &TextId::id, kind::text));
constexpr auto kProof = record<Proof>(kClosed, field::required("id", &Proof::id, kind::text),
                                      field::required("proof", &Proof::proof, kind::text));
constexpr auto kCreate = record<Create>(kClosed, field::required("id", &Create::id, kind::text),
                                        field::required("expires_at_ms", &Create::expires_at_ms, kind::u64),
                                        field::required("proof", &Create::proof, kind::text));
Decoded<account_trust::SignedPairGrant> read_strict_signed_grant(const Value& value) {
  return account_trust::read_signed_grant(value);
}
// The grant is read as strictly as the engine reads it.
constexpr auto kPublish =
    record<Publish>(kClosed, field::required("approval", &Publish::approval, read_only(read_strict_signed_grant)));
// Uses the open form, unlike its neighbours: {"op":"inbox","extra":1} is taken, while
// {"op":"cancel","id":"x","extra":1} is refused.
constexpr auto kInbox = record<Nothing>(kCommandForm);

// The switch below goes by position here: 0 is "publish", 1 is "inbox", and 2 and 3 share the
// default since both carry just an id. An op put in the middle would shift the cases.
constexpr std::string_view kFleetOps[] = {"publish", "inbox", "acknowledge", "cancel"};
Decoded<Value> read_fleet_request(const Value& value) {
  ZV_TRY_ASSIGN(const Tagged tagged, split_variant(value, "op", kFleetOps, false, Shapes::ObjectOnly));
  switch (tagged.variant) {
    case 0: ZV_TRY(kPublish.read(tagged)); break;
    case 1: ZV_TRY(kInbox.read(tagged)); break;
    default: ZV_TRY(kTextId.read(tagged)); break;
  }
  // What the records decoded is discarded; the value is returned whole, "op" included, once its
  // op's record has accepted it.
  return value;
}
constexpr auto kFleet = record<Fleet>(kClosed, field::required("request", &Fleet::request, read_only(read_fleet_request)));

// Must keep the order of PairingRequest::Op, because the position is cast to that enum: "claim" at
// 3 becomes Op::Claim.
constexpr std::string_view kPairingOps[] = {"fleet", "create", "get", "claim", "accept", "cancel"};
// Goes two levels deep for "fleet": kFleet reads its "request" through read_fleet_request, so a
// bad grant in a nested "publish" refuses the outer pairing request too. "get" and "cancel",
// positions 2 and 5, take the default with just an id.
Decoded<PairingRequest> read_pairing_request(const Value& value) {
  ZV_TRY_ASSIGN(const Tagged tagged, split_variant(value, "op", kPairingOps, false, Shapes::ObjectOnly));
  switch (tagged.variant) {
    case 0: ZV_TRY(kFleet.read(tagged)); break;
    case 1: ZV_TRY(kCreate.read(tagged)); break;
    case 3:
    case 4: ZV_TRY(kProof.read(tagged)); break;
    default: ZV_TRY(kTextId.read(tagged)); break;
  }
  return PairingRequest{static_cast<PairingRequest::Op>(tagged.variant), value};
}

// The cloud requests' members, each required and none beside them; the
// object form or the array of the tag and the members in order.
constexpr Form kCloudMembers{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Refuse};
// Each of the three cloud records fills one field of a CloudRequest and leaves the others at their
// defaults, so provider reads as GoogleDrive after a "claim" and has a meaning only after "begin".
constexpr auto kBegin = record_exact<CloudRequest>(
    kCloudMembers, field::required("provider", &CloudRequest::provider,
                                   kind::enumeration<core::cloud_sync::CloudProvider>(core::cloud_sync::kCloudProviderWords)));
constexpr auto kClaim = record_exact<CloudRequest>(kCloudMembers, field::required("link_id", &CloudRequest::link_id, kind::text));
constexpr auto kDisable =
    record_exact<CloudRequest>(kCloudMembers, field::required("integration_id", &CloudRequest::integration_id, kind::uuid));

// Same order as CloudRequest::Action, for the cast at the end of the reader.
constexpr std::string_view kCloudActions[] = {"providers", "list", "begin", "claim", "disable"};
// Takes a request in either form: {"action":"claim","link_id":"l"} or, by position, ["claim","l"].
Decoded<CloudRequest> read_cloud_request(const Value& value) {
  ZV_TRY_ASSIGN(const Tagged tagged, split_variant(value, "action", kCloudActions, false, Shapes::ObjectOrArray));
  CloudRequest request;
  switch (tagged.variant) {
    case 2: {
      ZV_TRY_ASSIGN(request, kBegin.read(tagged));
      break;
    }
    case 3: {
      ZV_TRY_ASSIGN(request, kClaim.read(tagged));
      break;
    }
    case 4: {
      ZV_TRY_ASSIGN(request, kDisable.read(tagged));
      break;
    }
    default:
      // No members: an object's others are passed over, an array holds
      // the tag alone.
      if (tagged.by_position && !tagged.positional.empty()) return core::json::decode_failure("no members expected");
      break;
  }
  // Set last, because the cases above assign the whole request: an action set earlier would be
  // overwritten with the default, List.
  request.action = static_cast<CloudRequest::Action>(tagged.variant);
  return request;
}

// Fixes the message form to Named, which also gives the one-argument shape that read_only needs. A
// command in array form, such as ["cancel",id,1], is thereby refused.
Decoded<JobRequest> read_job_request_named(const Value& v) {
  return pd::read_job_request(v, pd::MessageForm::Named);
}

// ---- The variants ------------------------------------------------------------

constexpr auto kSharing = record<Sharing>(kCommandForm, field::required("id", &Sharing::id, kind::u64),
                                          field::required("account_id", &Sharing::account_id, kind::text),
                                          field::present("request", &Sharing::request, kind::any));
// Builds the record of a command that carries just an id. The field is bound to R's own member, so
// R needs a std::uint64_t named id.
template <class R>
constexpr auto id_only() {
  return record<R>(kCommandForm, field::required("id", &R::id, kind::u64));
}
constexpr auto kBrowserLogin = record<BrowserLogin>(
    kCommandForm, field::required("options", &BrowserLogin::options, read_only(read_browser_options)));
// claim_unbound is false when left out, but an explicit null is refused: the default covers
// absence, not null.
constexpr auto kBrowserLoginWorkspace = record<BrowserLoginWorkspace>(
    kCommandForm, field::required("options", &BrowserLoginWorkspace::options, read_only(read_browser_options)),
    field::defaulted("claim_unbound", &BrowserLoginWorkspace::claim_unbound, kind::boolean));
constexpr auto kAdopt = record<AdoptBrowserLogin>(
    kCommandForm, field::required("source", &AdoptBrowserLogin::source, kind::u64),
    field::required("id", &AdoptBrowserLogin::id, kind::u64),
    field::required("account_id", &AdoptBrowserLogin::account_id, kind::text),
    field::required("service", &AdoptBrowserLogin::service, kind::text));
constexpr auto kBrowserCallback = record<BrowserCallback>(
    kCommandForm, field::required("id", &BrowserCallback::id, kind::u64),
    field::required("url", &BrowserCallback::url, kind::text));
constexpr auto kLogin =
    record<Login>(kCommandForm, field::required("options", &Login::options, read_only(read_login_options)));
constexpr auto kResume = record<Resume>(
    kCommandForm,
    field::required("session", &Resume::session, read_only(core::account_session::read_account_session)));
// Neither "reply" nor "error" is required and both may come together, so
// {"action":"trust_reply","id":4} decodes and the handler has to deal with none and with both.
constexpr auto kTrustReply = record<TrustReply>(
    kCommandForm, field::required("id", &TrustReply::id, kind::u64),
    field::optional("reply", &TrustReply::reply, read_only(read_trust_ack)),
    field::optional("error", &TrustReply::error, kind::text));
constexpr auto kPreferences = record<SetPreferences>(
    kCommandForm,
    field::required("preferences", &SetPreferences::preferences, read_only(pd::read_preferences)));
constexpr auto kValidate = record<ValidateProcessingTarget>(
    kCommandForm,
    field::required("target", &ValidateProcessingTarget::target, read_only(pd::read_processing_target)));
constexpr auto kApprovals = record<Approvals>(kCommandForm, field::required("peers", &Approvals::peers, kPeers));
constexpr auto kDeviceAccess =
    record<DeviceAccess>(kCommandForm, field::required("peer", &DeviceAccess::peer, kPeer),
                         field::required("revoked", &DeviceAccess::revoked, kind::boolean));
constexpr auto kPairing =
    record<Pairing>(kCommandForm, field::required("id", &Pairing::id, kind::u64),
                    field::required("request", &Pairing::request, read_only(read_pairing_request)));
constexpr auto kCloud = record<Cloud>(kCommandForm, field::required("id", &Cloud::id, kind::u64),
                                      field::required("request", &Cloud::request, read_only(read_cloud_request)));
// The reply stays a Value after its check; CloudReply wipes that value's strings when it is
// destroyed.
constexpr auto kCloudReply = record<CloudReply>(
    kCommandForm, field::required("id", &CloudReply::id, kind::u64),
    field::optional("reply", &CloudReply::reply, read_only(core::cloud_sync::check_integration_reply)),
    field::optional("error", &CloudReply::error, kind::text));
constexpr auto kProcessingOpen =
    record<ProcessingOpen>(kCommandForm, field::required("id", &ProcessingOpen::id, kind::u64),
                           field::required("peer", &ProcessingOpen::peer, kPeer));
constexpr auto kProcessingRequest = record<ProcessingRequest>(
    kCommandForm, field::required("id", &ProcessingRequest::id, kind::u64),
    field::required("channel", &ProcessingRequest::channel, kind::u64),
    field::required("command", &ProcessingRequest::command, read_only(read_job_request_named)));
constexpr auto kProcessingReply = record<ProcessingReply>(
    kCommandForm, field::required("id", &ProcessingReply::id, kind::u64),
    field::required("reply", &ProcessingReply::reply, read_only(pd::read_job_reply)));
constexpr auto kProcessingClose = record<ProcessingClose>(
    kCommandForm, field::required("channel", &ProcessingClose::channel, kind::u64));
constexpr auto kBackgroundSync = record<BackgroundSync>(
    kCommandForm, field::required("duration_ms", &BackgroundSync::duration_ms, kind::u64));
// There are no members to read and stray ones are passed over, so {"action":"refresh","extra":1}
// decodes.
constexpr auto kRefresh = record<Refresh>(kCommandForm);
constexpr auto kLogout = record<Logout>(kCommandForm);
constexpr auto kReply = record<Reply>(
    kCommandForm, field::required("id", &Reply::id, kind::u64),
    field::optional("reply", &Reply::reply, read_only(core::direct_records::check_peer_record_reply)),
    field::optional("error", &Reply::error, kind::text));

}  // namespace

// Picks the record by position, so the arguments must stand in the order of kCommandActions and of
// Command: "refresh" is at index 25 in the action list, in the records and in the variant. A new
// command needs its entry at the same place in all three.
Decoded<Command> read_command_value(const Value& value) {
  ZV_TRY_ASSIGN(const Tagged tagged, split_variant(value, "action", kCommandActions, false, Shapes::ObjectOnly));
  return read_chosen<Command>(tagged, kSharing, id_only<SharingDone>(), kBrowserLogin, kBrowserLoginWorkspace,
                              kAdopt, kBrowserCallback, id_only<BrowserCancel>(), kLogin, kResume, kTrustReply,
                              id_only<SessionSaved>(), kPreferences, kValidate, kApprovals, kDeviceAccess, kPairing,
                              id_only<PairingDone>(), kCloud, id_only<CloudDone>(), kCloudReply, kProcessingOpen,
                              kProcessingRequest, kProcessingReply, kProcessingClose, kBackgroundSync, kRefresh,
                              kLogout, kReply);
}

// A parse failure is passed on by its detail text, so the caller gets the same error type for
// broken JSON and for bad members.
Decoded<Command> read_command(std::string_view text) {
  auto parsed = parse(text, kRecordDepth);
  if (!parsed) return decode_failure(std::move(parsed).error().detail);
  // Kept in a variable so that the wipe below runs before the return whether or not the value
  // decoded. Decoding has to come first, since it reads the strings that the wipe clears.
  auto command = read_command_value(*parsed);
  wipe_strings(*parsed);  // it may hold tokens and passwords
  return command;
}

}  // namespace quadrel::ffi
