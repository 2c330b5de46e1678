// Coroutine bodies here hold no lambda, no structured binding and no
// braced list: GCC 12 cannot build those with optimisation and debug
// information.
#include "records/cloud_control.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "account.h"
#include "cloud_sync/credential.h"
#include "lib/branch_race.h"
#include "text/base64.h"

namespace quadrel::records::cloud_control {

namespace {

namespace cloud_actions = core::cloud_sync::cloud_actions;
namespace cloud_results = core::cloud_sync::cloud_results;
using core::cloud_sync::CloudIntegration;
using core::cloud_sync::DirectReceipt;
using core::domain::Uuid;
using core::json::Value;

// Padded base64 writes 4 characters for each started group of 3 bytes: 32 bytes make 11 groups,
// hence 44 characters.
inline constexpr std::size_t kOfferKeyCharacters = 44;
inline constexpr std::size_t kOfferKeyBytes = 32;

Outcome protocol() { return refuse(FailureKind::Protocol); }

// The value's compact text within the control message bound; the value is
// wiped once counted, for it may hold keys and tokens.
Outcome within_bound(Value value) {
  const Outcome counted = account::check_control_message_size(value);
  core::json::wipe_strings(value);
  return counted;
}

// A missing receipt passes, since the field is optional. One that is present must have a valid
// revision id and sequence together.
Outcome check_receipt(const std::optional<DirectReceipt>& receipt) {
  if (!receipt) return {};
  return account::check_numbered_digest(receipt->revision_id, receipt->sequence);
}

// Enabled, with a grant id of 36 characters that reads as a UUID.
Outcome check_integration(const CloudIntegration& integration) {
  if (!integration.enabled) return protocol();
  return account::check_uuid_field(integration.grant_id);
}

std::optional<Uuid> uuid_of(const std::string& text) { return core::domain::parse_uuid(text); }

// The character count alone does not settle the key's size: 44 characters decode to 33, 32 or 31
// bytes with no, one or two padding signs. Only the decoded length proves the 32 bytes.
Outcome check_key(const std::string& key) {
  const auto decoded = core::text::decode_base64_secure(key);
  if (!decoded || decoded->size() != kOfferKeyBytes) return protocol();
  return {};
}

}  // namespace

// The direction decides which end of the offer must be the peer. Inbound, the sender must be the
// peer and the recipient this device; outbound, the other way round. Passing the wrong direction
// makes a good offer fail, so each caller has to know who made the offer it holds.
Outcome check_offer(const ExchangeContext& context, const CloudControlOffer& offer, Direction direction) {
  const bool inbound = direction == Direction::Inbound;
  const PeerScope& remote = inbound ? offer.sender : offer.recipient;
  const PeerScope& own = inbound ? offer.recipient : offer.sender;
  if (remote != context.peer) return protocol();
  // The account is compared with the peer's because both devices must belong to the same one. The
  // context holds no endpoint id for this device, so the offer's own endpoint id is only required
  // to be well formed and different from the peer's.
  if (own.account_id != context.peer.account_id || own.device_id != context.own_device_id) return protocol();
  if (!account::is_endpoint_key_text(own.endpoint_id) || own.endpoint_id == context.peer.endpoint_id) {
    return protocol();
  }
  if (offer.version != core::cloud_sync::kOfferVersion) return protocol();
  ZV_TRY(check_integration(offer.integration));
  const std::string namespaces[] = {offer.data_namespace, offer.receipt_namespace};
  // The two namespaces must also differ from each other, so one name cannot serve for both data
  // and receipts.
  if (core::cloud_sync::any_not_lower_hex64(namespaces) || offer.data_namespace == offer.receipt_namespace) {
    return protocol();
  }
  if (offer.key.size() != kOfferKeyCharacters) return protocol();
  if (!core::cloud_sync::is_valid_credential(offer.credential, offer.integration)) return protocol();
  ZV_TRY(check_receipt(offer.received_direct));
  ZV_TRY(check_key(offer.key));
  // The bound is measured on a temporary value, which within_bound wipes. The offer itself stays
  // with the caller.
  return within_bound(core::cloud_sync::offer_to_value(offer));
}

// Besides checking the command, this works out which answer will fit it, and check_cloud_answer
// later holds the reply to that. The caller must therefore keep the expectation until the answer
// arrives. Commands other than the four control ones are refused.
core::Expected<Expectation, FailureKind> check_cloud_command(const ExchangeContext& context,
                                                             const CloudCommand& command, Direction direction) {
  Expectation expected;
  if (std::holds_alternative<cloud_actions::ControlList>(command)) {
    expected.kind = Expectation::Kind::Integrations;
  } else if (const auto* offer = std::get_if<cloud_actions::ControlOffer>(&command)) {
    expected.kind = Expectation::Kind::Offer;
    expected.integration_id = offer->integration_id;
  } else if (const auto* accept = std::get_if<cloud_actions::ControlAccept>(&command)) {
    // Both ids come from the offer being accepted, so an acknowledgement that names another
    // integration or another key is refused later.
    const auto id = uuid_of(accept->offer.integration.id);
    if (!id) return refuse(FailureKind::Protocol);
    expected.kind = Expectation::Kind::AcceptAck;
    expected.integration_id = *id;
    expected.key_id = accept->offer.key_id;
  } else if (std::holds_alternative<cloud_actions::ControlConfirm>(command)) {
    expected.kind = Expectation::Kind::ConfirmAck;
  } else {
    return refuse(FailureKind::Protocol);
  }
  ZV_TRY(within_bound(core::cloud_sync::cloud_command_to_value(command)));
  if (const auto* accept = std::get_if<cloud_actions::ControlAccept>(&command)) {
    ZV_TRY(check_offer(context, accept->offer, direction));
  }
  // Only the receipt's form can be checked here. Whether the confirmation belongs to an offer that
  // was really made is decided by the pending pairs in serve_cloud_control.
  if (const auto* confirm = std::get_if<cloud_actions::ControlConfirm>(&command)) {
    ZV_TRY(check_receipt(confirm->ack.received_direct));
  }
  return expected;
}

Outcome check_cloud_answer(const ExchangeContext& context, const Expectation& expected, const CloudReply& reply,
                           Direction direction) {
  ZV_TRY(within_bound(core::cloud_sync::cloud_reply_to_value(reply)));
  switch (expected.kind) {
    case Expectation::Kind::Integrations: {
      const auto* list = std::get_if<cloud_results::Integrations>(&reply);
      if (list == nullptr || list->integrations.size() > kMaxIntegrations) return protocol();
      // A repeated id is refused here because merge_lists would otherwise let the later entry
      // silently replace the earlier one. The linear search stays short, as the list's length has
      // just been bounded.
      std::vector<std::string> seen;
      for (const CloudIntegration& integration : list->integrations) {
        ZV_TRY(check_integration(integration));
        if (std::find(seen.begin(), seen.end(), integration.id) != seen.end()) return protocol();
        seen.push_back(integration.id);
      }
      return {};
    }
    case Expectation::Kind::Offer: {
      const auto* answer = std::get_if<cloud_results::Offer>(&reply);
      // An id that does not parse gives an empty optional, which equals no id, so it is refused
      // together with an offer for another integration.
      if (answer == nullptr || uuid_of(answer->offer.integration.id) != expected.integration_id) return protocol();
      return check_offer(context, answer->offer, direction);
    }
    case Expectation::Kind::AcceptAck: {
      const auto* answer = std::get_if<cloud_results::ControlAck>(&reply);
      if (answer == nullptr || answer->ack.integration_id != expected.integration_id ||
          answer->ack.key_id != expected.key_id) {
        return protocol();
      }
      return check_receipt(answer->ack.received_direct);
    }
    case Expectation::Kind::ConfirmAck:
      if (!std::holds_alternative<cloud_results::Ack>(reply)) return protocol();
      return {};
  }
  // Each case above returns, so only a kind without a case gets here, and it is refused.
  return protocol();
}

// Who answers each of the three steps of one hand-over, and one entry of
// the merged lists. (Not file-local: they live in coroutines' frames.)
enum class Party : std::uint8_t { Host, Peer };
// The flag is true only for a record that this device alone lists. A record both list carries
// false, which makes the peer offer it first.
struct MergedIntegration {
  core::cloud_sync::CloudIntegration record;
  bool own = false;
};

namespace {

// The host's answer to a command already checked as the peer's.
asio::awaitable<CloudAnswer> run_on_host(ExchangeContext& context, CloudCommand command, Expectation expected) {
  core::direct_records::actions::Cloud cloud;
  cloud.command = std::move(command);
  HostReply answer = co_await ask_record_host(context, std::move(cloud));
  if (!answer) {
    // A storage failure counts as the host declining: a success that holds no reply. The exchange
    // then goes on without this step, while any other failure ends it.
    if (answer.error() == FailureKind::Storage) co_return std::optional<CloudReply>();
    co_return refuse(answer.error());
  }
  const Value* inner = answer->find("reply");
  if (reply_result(*answer) != "cloud" || inner == nullptr) {
    core::json::wipe_strings(*answer);
    co_return refuse(FailureKind::Protocol);
  }
  // The inner value points into the answer, so the typed reply must be read before the wipe. The
  // wipe then comes before the result is looked at, so it happens on success and failure alike.
  auto reply = core::cloud_sync::read_cloud_reply(*inner);
  core::json::wipe_strings(*answer);
  if (!reply) co_return refuse(FailureKind::Protocol);
  // Outbound, because an offer in the host's answer names this device as sender and the peer as
  // recipient.
  const Outcome checked = check_cloud_answer(context, expected, *reply, Direction::Outbound);
  if (!checked) co_return refuse(checked.error());
  co_return std::optional<CloudReply>(std::move(*reply));
}

// The envelope must match what read_peer_answer looks for on the other side: a "result" of "cloud"
// with the cloud reply under "reply".
Message cloud_reply_message(const CloudReply& reply) {
  Value record = Value::object();
  record.append("result", Value("cloud"));
  record.append("reply", core::cloud_sync::cloud_reply_to_value(reply));
  messages::Reply out;
  out.reply = std::move(record);
  return Message(std::move(out));
}

// Sends the message and wipes what it held: an offer's key and tokens.
asio::awaitable<Outcome> send_and_wipe(ExchangeContext& context, Message message) {
  const Outcome sent = co_await send_message(context.session, message);
  if (auto* reply = std::get_if<messages::Reply>(&message)) core::json::wipe_strings(reply->reply);
  co_return sent;
}

// The peer's answer: declined, or its cloud reply as the peer made it.
CloudAnswer read_peer_answer(ExchangeContext& context, Message& answer, const Expectation& expected) {
  // A decline is a success without a reply, the same form run_on_host gives it, so hand_over
  // treats both parties alike. This function leaves the message unwiped on every return;
  // ask_peer_cloud wipes it afterwards.
  if (std::holds_alternative<messages::CloudControlUnavailable>(answer)) return std::optional<CloudReply>();
  auto* reply = std::get_if<messages::Reply>(&answer);
  if (reply == nullptr) return refuse(FailureKind::Protocol);
  const Value* inner = reply->reply.find("reply");
  if (reply_result(reply->reply) != "cloud" || inner == nullptr) return refuse(FailureKind::Protocol);
  auto read = core::cloud_sync::read_cloud_reply(*inner);
  if (!read) return refuse(FailureKind::Protocol);
  const Outcome checked = check_cloud_answer(context, expected, *read, Direction::Inbound);
  if (!checked) return refuse(checked.error());
  return std::optional<CloudReply>(std::move(*read));
}

CloudCommand offer_command(const CloudIntegration& listed) {
  cloud_actions::ControlOffer offer;
  // The records handed over come from merge_lists, which keeps only entries whose id parses, so
  // the fallback is not reached on that path.
  offer.integration_id = uuid_of(listed.id).value_or(Uuid{});
  return CloudCommand(offer);
}

CloudCommand accept_command(CloudControlOffer offer) {
  cloud_actions::ControlAccept accept;
  accept.offer = std::move(offer);
  return CloudCommand(std::move(accept));
}

// The acknowledgement goes back unchanged, because its integration id and key id are what a
// responding peer looks up among its pending pairs.
CloudCommand confirm_command(const core::cloud_sync::CloudControlAck& ack) {
  cloud_actions::ControlConfirm confirm;
  confirm.ack = ack;
  return CloudCommand(std::move(confirm));
}


// Both branches give the same kind of answer, so hand_over can run in either direction with one
// body. They differ in the direction they check: a command for the host is checked as inbound, one
// for the peer as outbound.
asio::awaitable<CloudAnswer> ask_party(ExchangeContext& context, Party party, CloudCommand command) {
  if (party == Party::Host) co_return co_await ask_host_cloud(context, std::move(command));
  co_return co_await ask_peer_cloud(context, std::move(command));
}

// Declined is not a failure: the caller marks the run incomplete and carries on with the next
// integration.
enum class Transfer : std::uint8_t { Confirmed, Declined };

// Offer by `offering`, accept and confirm by the other party, and back.
asio::awaitable<core::Expected<Transfer, FailureKind>> hand_over(ExchangeContext& context,
                                                                const CloudIntegration& listed, Party offering) {
  // With the host offering, the host makes the offer, the peer accepts it and the host receives
  // the confirmation. With the peer offering, the roles swap. The steps must keep this order, as
  // each command is built from the answer before it.
  const Party accepting = offering == Party::Host ? Party::Peer : Party::Host;
  CloudCommand offering_command = offer_command(listed);
  CloudAnswer offered = co_await ask_party(context, offering, std::move(offering_command));
  if (!offered) co_return refuse(offered.error());
  if (!*offered) co_return Transfer::Declined;
  auto* offer = std::get_if<cloud_results::Offer>(&**offered);
  // The whole record must equal the listed one, not just its id. If the offering party changed the
  // integration after listing it, the hand-over stops as a protocol failure.
  if (offer == nullptr || !(offer->offer.integration == listed)) co_return refuse(FailureKind::Protocol);
  // The offer is moved out of the answer, so nothing may read it through the old pointer after
  // this.
  CloudCommand accepting_command = accept_command(std::move(offer->offer));
  CloudAnswer accepted = co_await ask_party(context, accepting, std::move(accepting_command));
  if (!accepted) co_return refuse(accepted.error());
  // A decline here ends the hand-over before any confirmation is sent, so the offering party never
  // learns of an acceptance.
  if (!*accepted) co_return Transfer::Declined;
  const auto* ack = std::get_if<cloud_results::ControlAck>(&**accepted);
  if (ack == nullptr) co_return refuse(FailureKind::Protocol);
  CloudCommand confirming_command = confirm_command(ack->ack);
  CloudAnswer confirmed = co_await ask_party(context, offering, std::move(confirming_command));
  if (!confirmed) co_return refuse(confirmed.error());
  if (!*confirmed) co_return Transfer::Declined;
  co_return Transfer::Confirmed;
}

// The integrations one party lists; none when it declined.
asio::awaitable<core::Expected<std::optional<std::vector<CloudIntegration>>, FailureKind>> list_of(
    ExchangeContext& context, Party party) {
  CloudCommand list_command = cloud_actions::ControlList();
  CloudAnswer answer = co_await ask_party(context, party, std::move(list_command));
  if (!answer) co_return refuse(answer.error());
  if (!*answer) co_return std::optional<std::vector<CloudIntegration>>();
  auto* list = std::get_if<cloud_results::Integrations>(&**answer);
  if (list == nullptr) co_return refuse(FailureKind::Protocol);
  co_return std::optional<std::vector<CloudIntegration>>(std::move(list->integrations));
}

// Both lists by id in ascending byte order; an id the two list with
// different records is dropped and leaves the hand-over incomplete. (Ids
// are unique within each list: the answer check saw to it.)
std::map<Uuid, MergedIntegration> merge_lists(const std::vector<CloudIntegration>& own,
                                              const std::vector<CloudIntegration>& peer, bool& incomplete) {
  // Own entries go in first, and an equal entry from the peer then overwrites them with the flag
  // cleared. For own A and B and peer B and C, with B the same in both, A is marked own while B
  // and C are not. If the two records of B differ, B is removed and only A and C remain. The
  // incomplete flag is only ever raised here, so an earlier true is kept.
  std::map<Uuid, MergedIntegration> merged;
  for (const CloudIntegration& entry : own) {
    const auto id = uuid_of(entry.id);
    if (id) merged.insert_or_assign(*id, MergedIntegration{entry, true});
  }
  for (const CloudIntegration& entry : peer) {
    const auto id = uuid_of(entry.id);
    if (!id) continue;
    const auto found = merged.find(*id);
    if (found != merged.end() && !(found->second.record == entry)) {
      merged.erase(found);
      incomplete = true;
    } else {
      merged.insert_or_assign(*id, MergedIntegration{entry, false});
    }
  }
  return merged;
}

}  // namespace

asio::awaitable<CloudAnswer> ask_host_cloud(ExchangeContext& context, CloudCommand command) {
  // Inbound, because the host is asked on the peer's behalf: an accept for the host carries an
  // offer that the peer sent.
  auto expected = check_cloud_command(context, command, Direction::Inbound);
  if (!expected) co_return refuse(expected.error());
  co_return co_await run_on_host(context, std::move(command), *expected);
}

asio::awaitable<CloudAnswer> ask_peer_cloud(ExchangeContext& context, CloudCommand command) {
  // The flag comes from the last inventory exchange, so one that agreed on the version must come
  // first. Without it nothing is sent.
  if (!context.cloud_control) co_return refuse(FailureKind::Protocol);
  auto expected = check_cloud_command(context, command, Direction::Outbound);
  if (!expected) co_return refuse(expected.error());
  messages::CloudControl control;
  control.command = std::move(command);
  Message request(std::move(control));
  const Outcome sent = co_await send_and_wipe(context, std::move(request));
  if (!sent) co_return refuse(sent.error());
  auto answer = co_await recv_message(context.session);
  if (!answer) co_return refuse(answer.error());
  // The answer is read into its typed form first and its JSON wiped next, whether or not the
  // reading succeeded.
  CloudAnswer read = read_peer_answer(context, *answer, *expected);
  if (auto* reply = std::get_if<messages::Reply>(&*answer)) core::json::wipe_strings(reply->reply);
  co_return read;
}

asio::awaitable<Outcome> run_cloud_control(ExchangeContext& context) {
  auto own = co_await list_of(context, Party::Host);
  if (!own) co_return refuse(own.error());
  // The host is asked first, so when it declines, the peer is not asked at all. A decline by
  // either party ends the run as a success marked incomplete.
  if (!*own) {
    context.progress.cloud_incomplete = true;
    co_return Outcome();
  }
  auto peer = co_await list_of(context, Party::Peer);
  if (!peer) co_return refuse(peer.error());
  if (!*peer) {
    context.progress.cloud_incomplete = true;
    co_return Outcome();
  }
  const std::map<Uuid, MergedIntegration> merged = merge_lists(**own, **peer, context.progress.cloud_incomplete);
  for (const auto& entry : merged) {
    const MergedIntegration& integration = entry.second;
    // First from the device that holds it (the peer when both do), then back.
    const Party first = integration.own ? Party::Host : Party::Peer;
    const auto handed = co_await hand_over(context, integration.record, first);
    // A failure ends the whole run, but the transfers already counted stay in the progress.
    if (!handed) co_return refuse(handed.error());
    // When the first direction is declined, the way back is not tried.
    if (*handed == Transfer::Declined) {
      context.progress.cloud_incomplete = true;
      continue;
    }
    ++context.progress.cloud_transfers;
    const Party second = first == Party::Host ? Party::Peer : Party::Host;
    const auto back = co_await hand_over(context, integration.record, second);
    if (!back) co_return refuse(back.error());
    // The first direction keeps its count even when the way back is declined: such an integration
    // adds 1 to the transfers and marks the run incomplete, while one confirmed both ways adds 2.
    if (*back == Transfer::Declined) {
      context.progress.cloud_incomplete = true;
    } else {
      ++context.progress.cloud_transfers;
    }
    co_await lib::yield_turn();
  }
  co_return Outcome();
}

asio::awaitable<Outcome> serve_cloud_control(ExchangeContext& context, CloudCommand command) {
  auto expected = check_cloud_command(context, command, Direction::Inbound);
  if (!expected) co_return refuse(expected.error());
  // The pair is taken before the host sees the command, so a confirmation without a kept offer, or
  // a repeated one, never reaches the host. The pair stays taken even if the host then fails or
  // declines.
  if (const auto* confirm = std::get_if<cloud_actions::ControlConfirm>(&command)) {
    const PendingConfirmations::Pair pair(confirm->ack.integration_id, confirm->ack.key_id);
    if (!context.pending.take(pair)) co_return refuse(FailureKind::Protocol);
  }
  CloudAnswer answer = co_await run_on_host(context, std::move(command), *expected);
  if (!answer) co_return refuse(answer.error());
  // The peer is told of the decline in a message of its own, so it still gets one answer to its
  // request and can go on.
  if (!*answer) {
    const Message declined = messages::CloudControlUnavailable();
    co_return co_await send_message(context.session, declined);
  }
  // The pair is kept before the offer is sent, so the peer's confirmation will find it. If the
  // pending list is full, the offer is refused and never leaves this device. A pair holds its
  // place until its confirmation arrives, so unconfirmed offers count towards the 32.
  if (const auto* offer = std::get_if<cloud_results::Offer>(&**answer)) {
    const auto id = uuid_of(offer->offer.integration.id);
    if (!id) co_return refuse(FailureKind::Protocol);
    const PendingConfirmations::Pair pair(*id, offer->offer.key_id);
    if (!context.pending.keep(pair)) co_return refuse(FailureKind::Protocol);
  }
  Message reply = cloud_reply_message(**answer);
  co_return co_await send_and_wipe(context, std::move(reply));
}

}  // namespace quadrel::records::cloud_control
