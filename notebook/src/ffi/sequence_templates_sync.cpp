// The templates of what other devices and the cloud exchange with this
// notebook: pairing, peers, direct records; cloud commands, translations,
// cloud integrations, legacy recovery, review of forked records, sharing.
#include "ffi/sequence_fields.h"

#include "text/digest.h"

namespace zelvan::sequence_fuzz {
namespace {

// Another device of the session's account, decided about in the roster.
constexpr std::string_view kRosterDevice = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";

// A request of the approved desk device over the peer transport.
std::string direct_command(const std::string& body) {
  // `body` is the inside of the command object: at least one member, no outer braces and no
  // leading comma, because the text puts it straight after an opening brace and closes both
  // objects itself. The account, device and endpoint go between hand-written quotes, whereas
  // values from `f.text` and `f.id` are inserted without any because they arrive quoted. There is
  // no Fields parameter, so the asking peer is the same in each request built here, and variation
  // comes from `body` alone.
  return R"({"op":"direct","peer":{"account_id":")" + std::string(kPeerAccount) + R"(","device_id":")" +
         std::string(kPeerDevice) + R"(","endpoint_id":")" + peer_endpoint() + R"("},"command":{)" + body + "}}";
}
// A cloud command of the desk device for the integration its links use.
std::string cloud_object_command(Fields& f, std::string_view action, const std::string& members = "") {
  // Builds two levels: the direct command says "cloud", and its inner command carries the action
  // and the integration id. `members` must come without a leading comma; the comma is added only
  // when there is something to follow, so an empty `members` leaves no trailing comma that would
  // break the JSON. As arguments are evaluated before the body runs, a caller's object id is drawn
  // before the integration id, although it stands after it in the text.
  return direct_command(R"("action":"cloud","command":{"action":")" + std::string(action) +
                        R"(","integration_id":)" + f.id("integration_id") + (members.empty() ? "" : ",") + members +
                        "}");
}
// A cloud_integrations command of this device's signed-in scope.
std::string integrations_command(Fields& f, std::string_view name, const std::string& members = "") {
  // Unlike in `cloud_object_command`, `members` must begin with its own comma, because it is
  // appended directly after the closing brace of the scope. The scope pairs the peer's device id
  // with this notebook's own endpoint, so the endpoint is what sets it apart from the desk device
  // in `direct_command`. The endpoint is read when the request is built, so a later change to it
  // is picked up.
  return family("cloud_integrations", action(name) + R"(,"scope":{"account_id":)" +
                                          f.text(std::string(kPeerAccount)) + R"(,"device_id":)" +
                                          f.text(std::string(kPeerDevice)) + R"(,"endpoint_id":)" +
                                          f.text(g_own_endpoint) + "}" + members);
}
// The id that "configure" gives its integration. The other cloud_integrations templates that need
// an integration ask `f.id` for it, so they are not tied to this constant.
constexpr std::string_view kCloudKitIntegration = "3c8c7b6a-5f4e-4d3c-8b2a-190817161514";
// An iCloud credential of the CloudKit integration at `version`.
std::string cloudkit_credential(Fields& f, const std::string& version) {
  // `version` is a number already rendered as JSON, which lets the caller pass a first version or
  // a raised one. The grant id is the same literal as in `reservation_members`, "configure" and
  // "cloudkit_reserve", so that all of them speak of one grant. The API token is tied to
  // "cloudkit_reserve" too, which sends the digest of this same text: changing the token,
  // container or environment here means changing them there.
  return R"({"grant_id":"0b8f5c3e-2a71-4d6e-8f90-1c2d3e4f5a6b","provider":"icloud","registration_id":"r",)"
         R"("credential_version":)" + version + R"(,"refresh_token":"","cloudkit":{"container":)" +
         f.text("iCloud.app.quadrel") + R"(,"environment":"production","api_token":"api-token","web_auth_token":)" +
         f.text("web-token") + "}}";
}
// The members naming a reservation: generation, integration, request, grant, version.
std::string reservation_members(Fields& f) {
  // The result starts with a comma, so it can go straight into `integrations_command` and be
  // followed by further members, as "cloudkit_settle" does with its outcome. Generation and
  // credential version come from what the sequence has noted, so that a settle or reject can name
  // a reservation made earlier in the same sequence. The grant id is fixed and has to stay equal
  // to the one in `cloudkit_credential`.
  return R"(,"generation":)" + f.number(f.seq().number_of("generation", 1)) + R"(,"integration_id":)" +
         f.id("id", "integration_id") + R"(,"request_id":)" + f.id("request_id") +
         R"(,"grant_id":"0b8f5c3e-2a71-4d6e-8f90-1c2d3e4f5a6b","credential_version":)" +
         f.number(f.seq().number_of("credential_version", 1));
}

// A decision about the roster device; `approved` is the already drawn flag.
std::string roster_decision(Fields& f, const std::string& approved) {
  // `approved` is inserted as it stands, so it must already be JSON text. Callers pass
  // `f.boolean(true)` as the argument, which means the flag is drawn before the fields in this
  // body, though it is written last. The endpoint is the desk device's, so the roster device
  // differs from the desk by its device id.
  return R"({"account_id":)" + f.text(std::string(kPeerAccount)) + R"(,"device_id":)" +
         f.text(std::string(kRosterDevice)) + R"(,"endpoint_id":)" + f.text(peer_endpoint()) + R"(,"name":)" +
         f.text("Desk") + R"(,"approved":)" + approved + "}";
}

// The roster device as a peer scope.
std::string roster_scope(Fields& f) {
  // The same account, device and endpoint as in `roster_decision`, without name and flag. Each
  // call renders its fields anew, so two scopes within one request come from separate `f.text`
  // calls.
  return R"({"account_id":)" + f.text(std::string(kPeerAccount)) + R"(,"device_id":)" +
         f.text(std::string(kRosterDevice)) + R"(,"endpoint_id":)" + f.text(peer_endpoint()) + "}";
}

// What a pairing screen last saw: an offer of the roster device, not yet claimed.
std::string pairing_view(Fields& f) {
  // The expiry lies 600'000 ms, ten minutes, after the 1'700'000'000'000 that the pairing
  // templates pass as `now_ms`, so with the unaltered values the offer is still open. If one of
  // these numbers moves, the other has to move with it, or "pairing.join" and "pairing.advance"
  // would start from an expired offer.
  return R"({"offer":{"id":)" + f.text("offer") + R"(,"issuer":)" + roster_scope(f) + R"(,"expires_at_ms":)" +
         f.number(1'700'000'600'000) + R"(,"proof":)" + f.text("proof") + R"(},"claim":null,"generations":[]})";
}

// An entry holds a name, a kind and a captureless lambda. Nothing is rendered when the table is
// built: ids, remembered numbers and this notebook's endpoint are read when the lambda is called,
// so a template can use what earlier calls of the same sequence left behind. The order of entries
// is not an order of calls.
const Template kPeerTemplates[] = {
    // peers (tagged "op"); the roster device is another device of the session's account
    // pairing (a code this notebook made, or one typed in)
    {"pairing.create", Kind::Call, [](Fields& f) {
       // Creating, asking the status and showing all pass the same moment, so the clock stands
       // still between them unless the number itself is varied.
       return family("pairing", action("create") + R"(,"now_ms":)" + f.number(1'700'000'000'000));
     }},
    {"pairing.status", Kind::Call, [](Fields& f) {
       return family("pairing", action("status") + R"(,"now_ms":)" + f.number(1'700'000'000'000));
     }},
    {"pairing.show", Kind::Call, [](Fields& f) {
       return family("pairing", action("show") + R"(,"now_ms":)" + f.number(1'700'000'000'000));
     }},
    {"pairing.lookup", Kind::Call, [](Fields& f) {
       // The same code as in "pairing.join", so that looking up and joining speak of one pairing.
       // Keep the two literals equal.
       return family("pairing", action("lookup") + R"(,"code":)" + f.text("QD1-0A1B-2C3D-4E5F-6071-8293-A4B5-C6D7-E8F9"));
     }},
    {"pairing.clear", Kind::Call, [](Fields&) { return family("pairing", action("clear")); }},
    {"fleet_pairing.pending", Kind::Call, [](Fields& f) {
       return family("fleet_pairing", action("pending") + R"(,"now_ms":)" + f.number(1'700'000'000'000));
     }},
    {"fleet_pairing.dismiss", Kind::Call, [](Fields& f) {
       // The pairing id is 64 times 'c', which is also the grant id in "fleet_pairing.apply" and
       // the id in "fleet_pairing.choice". A sequence can therefore apply an approval and then
       // choose or dismiss under the same id.
       return family("fleet_pairing", action("dismiss") + R"(,"pairing_id":)" + f.text(std::string(64, 'c')));
     }},
    {"fleet_pairing.choice", Kind::Call, [](Fields& f) {
       return family("fleet_pairing", action("choice") + R"(,"pairing_id":)" + f.text(std::string(64, 'c')));
     }},
    {"fleet_pairing.sent", Kind::Call, [](Fields& f) {
       return family("fleet_pairing", action("sent") + R"(,"id":)" + f.id("id", "id"));
     }},
    {"peers.identity", Kind::Call, [](Fields&) { return family("peers", R"("op":"identity")"); }},
    {"peers.list", Kind::Call, [](Fields&) { return family("peers", R"("op":"list")"); }},
    {"peers.decide", Kind::Call, [](Fields& f) {
       // Decides about the same account, device and endpoint that "direct.untrusted" asks with, so
       // a sequence can put a decision before that request or leave it out.
       return family("peers", R"("op":"decide","peer":)" + roster_decision(f, f.boolean(true)));
     }},
    {"peers.decide_from_roster", Kind::Call, [](Fields& f) {
       // The own side names device, endpoint and generation but no account; the account stands in
       // the peer's decision. `peer_generation` sits beside "own", not inside it, so the brace
       // after the own generation has to stay there. Both generations are 0, as in the
       // "peers.reconcile" snapshot, and the service is the same text there, so the two ways of
       // deciding fit one roster.
       return family("peers", R"("op":"decide_from_roster","peer":)" + roster_decision(f, f.boolean(true)) +
                                  R"(,"service":)" + f.text("https://a.example") + R"(,"own":{"device_id":)" +
                                  f.text(std::string(kPeerDevice)) + R"(,"endpoint_id":)" + f.text(g_own_endpoint) +
                                  R"(,"generation":)" + f.number(0) + R"(},"peer_generation":)" + f.number(0));
     }},
    {"peers.reconcile", Kind::Call, [](Fields& f) {
       // The own device appears twice, once under "own" and once as the first entry of "devices",
       // with the same device id, endpoint and generation 0 in its binding; an edit to one place
       // needs the same edit in the other. Its "revoked" is a fixed false, while the roster
       // device's flag is drawn, so the request can revoke the other device but does not ask to
       // revoke this one. The last text closes the device entry, the list and the snapshot.
       return family("peers", R"("op":"reconcile","snapshot":{"version":)" + f.number(1) + R"(,"service":)" +
                                  f.text("https://a.example") + R"(,"account_id":)" +
                                  f.text(std::string(kPeerAccount)) + R"(,"own":{"account_id":)" +
                                  f.text(std::string(kPeerAccount)) + R"(,"device_id":)" +
                                  f.text(std::string(kPeerDevice)) + R"(,"endpoint_id":)" + f.text(g_own_endpoint) +
                                  R"(},"devices":[{"binding":{"device_id":)" + f.text(std::string(kPeerDevice)) +
                                  R"(,"endpoint_id":)" + f.text(g_own_endpoint) + R"(,"generation":)" + f.number(0) +
                                  R"(},"revoked":false},{"binding":{"device_id":)" +
                                  f.text(std::string(kRosterDevice)) + R"(,"endpoint_id":)" +
                                  f.text(peer_endpoint()) + R"(,"generation":)" + f.number(0) +
                                  R"(},"revoked":)" + f.boolean(false) + "}]}");
     }},
    // direct records, asked by the approved desk device (or by a device no one approved)
    {"direct.change_hint", Kind::Call, [](Fields&) { return direct_command(action("change_hint")); }},
    {"direct.flush", Kind::Call, [](Fields&) { return direct_command(action("flush")); }},
    {"direct.inventory", Kind::Call, [](Fields& f) {
       return direct_command(action("inventory") + R"(,"after":)" + f.number(0));
     }},
    {"direct.part", Kind::Call, [](Fields& f) {
       return direct_command(action("part") + R"(,"id":)" + f.id("id") + R"(,"part":)" + f.number(0));
     }},
    {"direct.cursor", Kind::Call, [](Fields&) { return direct_command(action("cursor")); }},
    {"direct.advance", Kind::Call, [](Fields& f) {
       // Passes a position together with a record id, whereas "direct.cursor" takes no members and
       // "direct.inventory" takes a position alone.
       return direct_command(action("advance") + R"(,"sequence":)" + f.number(1) + R"(,"id":)" + f.id("id"));
     }},
    {"direct.receive", Kind::Call, [](Fields& f) {
       return direct_command(action("receive") + R"(,"id":)" + f.id("id") + R"(,"offset":)" + f.number(0) +
                             R"(,"data":)" + f.text("AAAA"));
     }},
    {"direct.project", Kind::Call, [](Fields&) { return direct_command(action("project")); }},
    {"direct.untrusted", Kind::Call, [](Fields& f) {
       // Written out instead of using `direct_command`, because that helper fixes the desk device
       // as the asker. Account and endpoint are the desk's and only the device id is exchanged, so
       // an answer that differs from "direct.cursor" comes down to the device id or to a varied
       // field.
       return R"({"op":"direct","peer":{"account_id":)" + f.text(std::string(kPeerAccount)) +
              R"(,"device_id":)" + f.text(std::string(kRosterDevice)) + R"(,"endpoint_id":)" +
              f.text(peer_endpoint()) + R"(},"command":{)" + action("cursor") + "}}";
     }},
    {"direct.begin", Kind::Call, [](Fields& f) {
       // Uses the same id name as "direct.receive" and "direct.finish", so the three can speak of
       // one record, even though the table lists receiving before beginning.
       return direct_command(action("begin") + R"(,"id":)" + f.id("id") + R"(,"bytes":)" + f.number(3));
     }},
    {"direct.finish", Kind::Call, [](Fields& f) { return direct_command(action("finish") + R"(,"id":)" + f.id("id")); }},
};

// The first cloud entries spell their nested command out; the later ones go through
// `cloud_object_command`. "cloud.links" is the exception in shape: its inner command is an array,
// not an object with an action. Some direct and pairing templates stand here and not in the peer
// table, so look through both when searching by name.
const Template kSyncTemplates[] = {
    // cloud commands of the desk device, carried by "direct"
    {"cloud.control_list", Kind::Call, [](Fields&) { return direct_command(R"("action":"cloud","command":{"action":"control_list"})"); }},
    {"cloud.links", Kind::Call, [](Fields&) { return direct_command(R"("action":"cloud","command":["links"])"); }},
    {"cloud.control_offer", Kind::Call, [](Fields& f) {
       // Comes out as the same text that `cloud_object_command` builds for an action without
       // further members.
       return direct_command(R"("action":"cloud","command":{"action":"control_offer","integration_id":)" +
                             f.id("integration_id") + "}");
     }},
    {"cloud.control_accept", Kind::Call, [](Fields& f) {
       // The sender of the offer. It shares account and device id with `own` below, and the two
       // differ in the endpoint alone, so swapping the endpoints would turn the offer round.
       const std::string desk = R"({"account_id":")" + std::string(kPeerAccount) + R"(","device_id":")" +
                                std::string(kPeerDevice) + R"(","endpoint_id":")" + peer_endpoint() + R"("})";
       // The recipient, with this notebook's endpoint as it is at the time of the call. Both
       // scopes are plain text that `f` does not touch.
       const std::string own = R"({"account_id":")" + std::string(kPeerAccount) + R"(","device_id":")" +
                               std::string(kPeerDevice) + R"(","endpoint_id":")" + g_own_endpoint + R"("})";
       // Integration and credential repeat the same grant id and provider and have to be changed
       // together. The two namespaces are 64 characters each but use different letters, so they
       // stay distinct. The final text closes credential, offer and inner command in that order;
       // `direct_command` closes the two levels outside them.
       return direct_command(
           R"("action":"cloud","command":{"action":"control_accept","offer":{"version":)" + f.number(1) +
           R"(,"integration":{"id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","provider":"onedrive","grant_id":"0b8f5c3e-2a71-4d6e-8f90-1c2d3e4f5a6b","enabled":)" +
           f.boolean(true) + R"(},"sender":)" + desk + R"(,"recipient":)" + own + R"(,"key_id":)" + f.id("key_id") +
           R"(,"key":)" + f.text("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=") + R"(,"data_namespace":)" +
           f.text(std::string(64, 'a')) + R"(,"receipt_namespace":)" + f.text(std::string(64, 'b')) +
           R"(,"credential":{"grant_id":"0b8f5c3e-2a71-4d6e-8f90-1c2d3e4f5a6b","provider":"onedrive","registration_id":"r","credential_version":)" +
           f.number(1) + R"(,"refresh_token":)" + f.text("token") + R"(},"received_direct":null}})");
     }},
    {"cloud.control_confirm", Kind::Call, [](Fields& f) {
       // The integration id is the literal from "cloud.control_accept", not a drawn one, so this
       // acknowledges that offer's integration. The key id comes from `f.id` under the same name
       // as there.
       return direct_command(R"("action":"cloud","command":{"action":"control_confirm","ack":{"integration_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","key_id":)" +
                             f.id("key_id") + "}}");
     }},
    {"cloud.status", Kind::Call, [](Fields& f) {
       return direct_command(R"("action":"cloud","command":{"action":"status","integration_id":)" +
                             f.id("integration_id") + "}");
     }},
    // translations
    {"translation.preferences", Kind::Call, [](Fields& f) {
       // One byte decides which of the three members are present, and it is drawn before the text
       // is put together. Bits 1, 2 and 4 stand for target language, automatic and device
       // language: a byte of 5 sends the first and the last, 0 sends the action alone, and 8 does
       // the same because higher bits are not looked at. A member that is left out does not call
       // `f` for its value either.
       const std::uint8_t shape = f.byte();
       return family("translation", action("preferences") +
                                        (shape & 1 ? R"(,"target_language":)" + f.text("fr") : std::string()) +
                                        (shape & 2 ? R"(,"automatic":)" + f.boolean(true) : std::string()) +
                                        (shape & 4 ? R"(,"device_language":)" + f.text("en-US") : std::string()));
     }},
    {"translation.scopes", Kind::Call, [](Fields&) { return family("translation", action("scopes")); }},
    {"translation.view", Kind::Call, [](Fields& f) {
       static constexpr std::string_view scopes[] = {"document", "notebook"};
       // Scope and id are picked independently: the id is asked for under the same names whichever
       // scope is chosen, so a "notebook" scope can come with the id of a document. "prepare" and
       // "retry" do the same, and all three use one target language so that they can meet on the
       // same translation.
       return family("translation", action("view") + R"(,"scope":)" + f.choice(scopes) + R"(,"scope_id":)" +
                                        f.id("document_id", "scope_id") + R"(,"target_language":)" + f.text("fr"));
     }},
    {"translation.prepare", Kind::Call, [](Fields& f) {
       static constexpr std::string_view scopes[] = {"document", "notebook"};
       return family("translation", action("prepare") + R"(,"scope":)" + f.choice(scopes) + R"(,"scope_id":)" +
                                        f.id("document_id", "scope_id") + R"(,"target_language":)" + f.text("fr") +
                                        R"(,"context_tokens":)" + f.number(4096) + R"(,"chunk_bytes":)" +
                                        f.number(2048));
     }},
    {"translation.checkpoint", Kind::Call, [](Fields& f) {
       // `raw` is a JSON document carried as a string, so it has to pass through `f.text`; pasted
       // in directly it would become a nested object. The revision is the one the sequence last
       // noted, which lets a checkpoint follow the job's progress. The index is 0, the first
       // chunk.
       return family("translation", action("checkpoint") + R"(,"job_id":)" + f.id("id") + R"(,"index":)" +
                                        f.number(0) + R"(,"revision":)" + f.number(f.seq().number_of("revision")) +
                                        R"(,"raw":)" + f.text(R"({"items":["Bonjour","Vendredi","Document"]})") +
                                        R"(,"model_id":)" + f.text("llm") + R"(,"now_ms":)" +
                                        f.signed_number(1'700'000'000'000));
     }},
    {"translation.correct", Kind::Call, [](Fields& f) {
       static constexpr std::string_view scopes[] = {"document", "notebook"};
       // `before` is "Bonjour", the first item of the raw answer in "translation.checkpoint", so a
       // correction made after that checkpoint can name text that is really there. The time is one
       // millisecond after the checkpoint's. Change the item there and this text has to follow.
       return family("translation", action("correct") + R"(,"scope":)" + f.choice(scopes) + R"(,"id":)" +
                                        f.id("id") + R"(,"before":)" + f.text("Bonjour") + R"(,"text":)" +
                                        f.text("Salut") + R"(,"now_ms":)" + f.signed_number(1'700'000'000'001));
     }},
    {"translation.pause", Kind::Call, [](Fields& f) {
       static constexpr std::string_view reasons[] = {"output_limit", "provider_failed", "invalid_translation"};
       return family("translation", action("pause") + R"(,"job_id":)" + f.id("id") + R"(,"reason":)" +
                                        f.choice(reasons));
     }},
    {"translation.retry", Kind::Call, [](Fields& f) {
       static constexpr std::string_view scopes[] = {"document", "notebook"};
       return family("translation", action("retry") + R"(,"scope":)" + f.choice(scopes) + R"(,"scope_id":)" +
                                        f.id("document_id", "scope_id") + R"(,"target_language":)" + f.text("fr"));
     }},
    {"translation.repair", Kind::Call, [](Fields& f) {
       // Shares only "output_limit" with the reasons of "translation.pause"; the other two are
       // particular to this list.
       static constexpr std::string_view reasons[] = {"output_limit", "context_too_small", "provider_timeout"};
       return family("translation", action("repair") + R"(,"job_id":)" + f.id("id") + R"(,"reason":)" +
                                        f.choice(reasons));
     }},
    {"translation.contract", Kind::Call, [](Fields& f) {
       return family("translation", action("contract") + R"(,"legacy":)" + f.boolean());
     }},
    {"cloud.prepare", Kind::Call, [](Fields& f) { return cloud_object_command(f, "prepare"); }},
    {"cloud.outgoing", Kind::Call, [](Fields& f) { return cloud_object_command(f, "outgoing"); }},
    {"cloud.read", Kind::Call, [](Fields& f) {
       return cloud_object_command(f, "read", R"("object_id":)" + f.id("object_id") + R"(,"offset":)" + f.number(0));
     }},
    {"cloud.uploaded", Kind::Call, [](Fields& f) {
       return cloud_object_command(f, "uploaded", R"("object_id":)" + f.id("object_id"));
     }},
    {"cloud.receive_begin", Kind::Call, [](Fields& f) {
       const std::string_view channels[] = {"delta", "receipt"};
       // The parts, the cancelling and the finishing ask for their object id under this same name,
       // which is how separate calls can belong to one transfer. Of the receive steps, this one
       // alone also names key, channel and size.
       return cloud_object_command(f, "receive_begin", R"("key_id":)" + f.id("key_id") + R"(,"channel":)" +
                                                           f.choice(channels) + R"(,"object_id":)" +
                                                           f.id("object_id") + R"(,"bytes":)" + f.number(44));
     }},
    {"cloud.receive_part", Kind::Call, [](Fields& f) {
       const auto& data = f.seq().texts["data"];
       // Sends the latest data the sequence has noted, so content read out earlier can be handed
       // back in. When nothing was noted, `back()` on an empty list would be undefined behaviour,
       // so 60 times 'A' is sent instead.
       return cloud_object_command(f, "receive_part", R"("object_id":)" + f.id("object_id") + R"(,"offset":)" +
                                                          f.number(0) + R"(,"data":)" +
                                                          f.text(data.empty() ? std::string(60, 'A') : data.back()));
     }},
    {"cloud.receive_cancel", Kind::Call, [](Fields& f) {
       return cloud_object_command(f, "receive_cancel", R"("object_id":)" + f.id("object_id"));
     }},
    {"cloud.receive_finish", Kind::Call, [](Fields& f) {
       return cloud_object_command(f, "receive_finish", R"("object_id":)" + f.id("object_id"));
     }},
    {"cloud.apply", Kind::Call, [](Fields& f) { return cloud_object_command(f, "apply"); }},
    {"cloud.collect_ready", Kind::Call, [](Fields& f) { return cloud_object_command(f, "collect_ready"); }},
    {"cloud.collect", Kind::Call, [](Fields& f) {
       return cloud_object_command(f, "collect", R"("object_id":)" + f.id("object_id"));
     }},
    {"cloud.reconcile_direct", Kind::Call, [](Fields& f) {
       return cloud_object_command(f, "reconcile_direct", R"("limit":)" + f.number(32));
     }},
    {"cloud.replay_known_delta", Kind::Call, [](Fields& f) {
       // Passes the key and the 44 bytes of "cloud.receive_begin", but no channel, since the
       // action itself speaks of a delta.
       return cloud_object_command(f, "replay_known_delta", R"("key_id":)" + f.id("key_id") + R"(,"object_id":)" +
                                                                f.id("object_id") + R"(,"bytes":)" + f.number(44));
     }},
    {"cloud.maintenance_receipts", Kind::Call, [](Fields& f) {
       // The limit is 2, against 32 in "cloud.garbage_list", so a handful of receipts is enough to
       // reach it.
       return cloud_object_command(f, "maintenance_receipts", R"("after":)" + f.number(0) + R"(,"limit":)" +
                                                                  f.number(2));
     }},
    {"cloud.garbage_list", Kind::Call, [](Fields& f) {
       return cloud_object_command(f, "garbage_list", R"("after":)" + f.number(0) + R"(,"limit":)" + f.number(32));
     }},
    {"cloud.garbage_authorize", Kind::Call, [](Fields& f) {
       return cloud_object_command(f, "garbage_authorize", R"("object_id":)" + f.id("object_id"));
     }},
    {"cloud.garbage_deleted", Kind::Call, [](Fields& f) {
       return cloud_object_command(f, "garbage_deleted", R"("object_id":)" + f.id("object_id"));
     }},
    // cloud_integrations of this device's account: a CloudKit integration and its reservations
    {"cloud_integrations.cleanup_revoked", Kind::Call,
     [](Fields& f) { return integrations_command(f, "cleanup_revoked"); }},
    {"cloud_integrations.list", Kind::Call, [](Fields& f) { return integrations_command(f, "list"); }},
    {"cloud_integrations.configure", Kind::Call, [](Fields& f) {
       // Integration and credential have to agree on provider and grant, and both are literals
       // here. The credential starts at version 1, the same number the later templates pass to
       // `number_of` beside "credential_version", so a sequence that begins with this call lines
       // up with them.
       return integrations_command(
           f, "configure",
           R"(,"integration":{"id":")" + std::string(kCloudKitIntegration) +
               R"(","provider":"icloud","grant_id":"0b8f5c3e-2a71-4d6e-8f90-1c2d3e4f5a6b","enabled":)" +
               f.boolean(true) + R"(},"credential":)" + cloudkit_credential(f, f.number(1)));
     }},
    {"cloud_integrations.disable", Kind::Call, [](Fields& f) {
       return integrations_command(f, "disable", R"(,"integration_id":)" + f.id("id", "integration_id"));
     }},
    {"cloud_integrations.credentials", Kind::Call, [](Fields& f) {
       return integrations_command(f, "credentials", R"(,"integration_id":)" + f.id("id", "integration_id"));
     }},
    {"cloud_integrations.update_credential", Kind::Call, [](Fields& f) {
       // Offers a version one above the current one: when `number_of` gives 1, the credential
       // carries 2. The rest of the credential is the same as in "configure", so the version is
       // what makes it new.
       return integrations_command(
           f, "update_credential",
           R"(,"integration_id":)" + f.id("id", "integration_id") + R"(,"credential":)" +
               cloudkit_credential(f, f.number(f.seq().number_of("credential_version", 1) + 1)));
     }},
    {"cloud_integrations.cloudkit_reserve", Kind::Call, [](Fields& f) {
       // The digest is computed from the very token text that `cloudkit_credential` stores, so the
       // reservation matches the stored credential; container and environment repeat its values
       // for the same reason. The request id is asked for under "none", a name no other template
       // uses. `now_ms` is 1000, far below the times used elsewhere in these tables, so it should
       // not be compared with them.
       return integrations_command(
           f, "cloudkit_reserve",
           R"(,"integration_id":)" + f.id("id", "integration_id") +
               R"(,"grant_id":"0b8f5c3e-2a71-4d6e-8f90-1c2d3e4f5a6b","credential_version":)" +
               f.number(f.seq().number_of("credential_version", 1)) + R"(,"request_id":)" + f.id("none") +
               R"(,"container":"iCloud.app.quadrel","environment":"production","api_token_sha256":)" +
               f.text(core::text::sha256_hex("api-token")) + R"(,"now_ms":)" + f.number(1000));
     }},
    {"cloud_integrations.cloudkit_settle", Kind::Call, [](Fields& f) {
       // "response" is listed twice on purpose of coverage: once with a successor token and once
       // without, since the two are different requests.
       static constexpr std::string_view kOutcomes[] = {
           R"({"kind":"not_sent"})", R"({"kind":"response","successor":"next-token"})",
           R"({"kind":"authentication_rejected"})", R"({"kind":"uncertain"})", R"({"kind":"response"})"};
       // Drawn into a local first, so the outcome is settled before any field of the reservation
       // is drawn.
       const std::uint8_t which = f.byte();
       // The remainder keeps the index inside the table for any byte: with five outcomes, 7 gives
       // index 2, "authentication_rejected", and 4 gives the response without a successor. An
       // outcome is a whole JSON object, so it is inserted without quotes. `reservation_members`
       // brings its own leading comma, which `integrations_command` needs.
       return integrations_command(f, "cloudkit_settle",
                                   reservation_members(f) + R"(,"outcome":)" +
                                       std::string(kOutcomes[which % std::size(kOutcomes)]));
     }},
    {"cloud_integrations.cloudkit_reject", Kind::Call,
     [](Fields& f) { return integrations_command(f, "cloudkit_reject", reservation_members(f)); }},
    // legacy_recovery: heads of the recordings made here, entries by the archive ids answered
    {"legacy_recovery.inspect_head", Kind::Call, [](Fields& f) {
       // The recording id is an argument and so is drawn before `sync_head_json` renders the rest
       // of the head. "retain" builds its head in the same way, so that a head can be inspected
       // and then retained.
       return family("legacy_recovery", action("inspect_head") + R"(,"head":)" +
                                            sync_head_json(f, f.id("recording_id", "id")));
     }},
    {"legacy_recovery.retain", Kind::Call, [](Fields& f) {
       return family("legacy_recovery",
                     action("retain") + R"(,"head":)" + sync_head_json(f, f.id("recording_id", "id")));
     }},
    {"legacy_recovery.list", Kind::Call, [](Fields& f) {
       // A byte of 0 leaves `after` out and asks from the start; each of the other 255 values
       // continues from the `next` the sequence has noted. The cast makes that number the signed
       // type handed to `signed_number`.
       const std::uint8_t b = f.byte();
       return family("legacy_recovery",
                     action("list") + (b == 0 ? "" : R"(,"after":)" + f.signed_number(static_cast<std::int64_t>(
                                                                           f.seq().number_of("next")))));
     }},
    {"legacy_recovery.get", Kind::Call, [](Fields& f) {
       return family("legacy_recovery", action("get") + R"(,"id":)" + f.id("id"));
     }},
    {"legacy_recovery.keep_copy", Kind::Call, [](Fields& f) {
       return family("legacy_recovery", action("keep_copy") + R"(,"id":)" + f.id("id"));
     }},
    {"legacy_recovery.dismiss", Kind::Call, [](Fields& f) {
       return family("legacy_recovery", action("dismiss") + R"(,"id":)" + f.id("id"));
     }},
    // review of forked records
    {"conflicts.list", Kind::Call, [](Fields& f) {
       // Three quarters of the byte values, 0x00 to 0xBF, give null, and the remaining 64 give a
       // number around the signed default 0. Unlike in "legacy_recovery.list", the member is sent
       // in both cases.
       const std::string after = f.byte() < 0xC0 ? std::string("null") : f.signed_number(0);
       return family("conflicts", action("list") + R"(,"after":)" + after + R"(,"history":)" + f.boolean(true));
     }},
    {"conflicts.get", Kind::Call, [](Fields& f) {
       static constexpr std::string_view kinds[] = {"notes", "documents", "task_columns", "audio"};
       // The same split as for `after` in "conflicts.list", drawn before kind and key. The key is
       // sent as a list even though it has one element.
       const std::string before = f.byte() < 0xC0 ? std::string("null") : f.signed_number(0);
       return family("conflicts", action("get") + R"(,"kind":)" + f.choice(kinds) + R"(,"key":[)" + f.id("id") +
                                      R"(],"before":)" + before + R"(,"history":)" + f.boolean(true));
     }},
    {"conflicts.resolve", Kind::Call, [](Fields& f) {
       static constexpr std::string_view kinds[] = {"notes", "documents", "task_columns", "audio"};
       // `expected` is a list of one revision, and `chosen` is asked for under the name "expected"
       // first as well, so that the chosen revision can be the one expected. Kind and key are
       // picked independently, so an id may come with a kind it does not belong to.
       return family("conflicts", action("resolve") + R"(,"kind":)" + f.choice(kinds) + R"(,"key":[)" + f.id("id") +
                                      R"(],"expected":[)" + f.id("expected") + R"(],"chosen":)" +
                                      f.id("expected", "revision") + R"(,"restore":)" + f.boolean());
     }},
    // sharing
    {"sharing.authorize", Kind::Call, [](Fields& f) {
       static constexpr std::string_view shares[] = {"share-a", "share-b"};
       static constexpr std::string_view kinds[] = {"note", "notebook", "folder"};
       // The recipient's address begins with a space and has capitals, while the scopes in
       // "sharing.transfer" and "direct.shared" write it in lower case without the space. The
       // spellings agree only once they are normalised, so tidying this literal would lose that
       // case.
       return family("sharing", action("authorize") + R"(,"share_id":)" + f.choice(shares) +
                                    R"(,"resource_kind":)" + f.choice(kinds) + R"(,"resource_id":)" +
                                    f.id("resource_id", "document_id") +
                                    R"(,"recipient_email":)" + f.text(" Ana@Example.test") +
                                    R"(,"include_media":)" + f.boolean());
     }},
    {"sharing.accept", Kind::Call, [](Fields& f) {
       // The reverse order of "sharing.authorize": the first entry here is "share-b", which the
       // media templates name, and the first there is "share-a", which "sharing.transfer" names.
       static constexpr std::string_view shares[] = {"share-b", "share-a"};
       static constexpr std::string_view kinds[] = {"note", "notebook", "folder"};
       // The owner is the fixed account that is the recipient in "sharing.transfer", so accepting
       // looks at sharing from the other side. The generation is 2, whereas the scope in
       // "sharing.transfer" has 1.
       return family("sharing", action("accept") + R"(,"share_id":)" + f.choice(shares) + R"(,"owner_account":)" +
                                    f.text("9a1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a") + R"(,"resource_kind":)" +
                                    f.choice(kinds) + R"(,"resource_id":)" +
                                    f.id("resource_id", "document_id") + R"(,"generation":)" +
                                    f.number(2) + R"(,"include_media":)" + f.boolean());
     }},
    {"sharing.revoke", Kind::Call, [](Fields& f) {
       // "share-c" is a name that neither authorize nor accept offers, so revoking also covers a
       // share those calls did not set up.
       static constexpr std::string_view shares[] = {"share-a", "share-b", "share-c"};
       return family("sharing", action("revoke") + R"(,"share_id":)" + f.choice(shares));
     }},
    {"sharing.list", Kind::Call, [](Fields&) { return family("sharing", action("list")); }},
    {"sharing.media_list", Kind::Call, [](Fields& f) {
       return family("sharing", action("media_list") + R"(,"share_id":"share-b","document_id":)" +
                                    f.id("document_id", "id") + R"(,"after":)" + f.number(0) +
                                    R"(,"expected_version":)" + f.number(1));
     }},
    {"sharing.media_read", Kind::Call, [](Fields& f) {
       // The media id, 64 times 'a', is the one "direct.shared_media" begins and finishes, and the
       // share is the same "share-b". Reading can therefore follow a transfer within one sequence.
       return family("sharing", action("media_read") + R"(,"share_id":"share-b","document_id":)" +
                                    f.id("document_id", "id") + R"(,"id":)" + f.text(std::string(64, 'a')) +
                                    R"(,"part":)" + f.number(0) + R"(,"expected_version":)" + f.number(1));
     }},
    {"direct.shared_media", Kind::Call, [](Fields& f) {
       static constexpr std::string_view steps[] = {"media_begin", "media_finish"};
       // The desk device asks as the owner: owner account, device and endpoint are those
       // `direct_command` puts in the peer. The scope sets `include_media` to true, a member that
       // the scopes of "sharing.transfer" and "direct.shared" leave out. Both steps send the same
       // version and media id, so begin and finish can meet.
       return direct_command(R"("action":"shared","scope":{"include_media":true,"recipient_email":"ana@example.test",)"
                             R"("share_id":"share-b","owner_account":)" + f.text(std::string(kPeerAccount)) +
                             R"(,"recipient_account":"9a1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a","resource_kind":"note",)"
                             R"("resource_id":)" +
                             f.id("resource_id", "document_id") + R"(,"generation":)" + f.number(2) +
                             R"(,"owner_device":")" + std::string(kPeerDevice) + R"(","owner_endpoint":")" +
                             peer_endpoint() + R"(","recipient_device":"rd","recipient_endpoint":"re"},)"
                             R"("command":{"action":)" + f.choice(steps) + R"(,"version":)" + f.number(1) +
                             R"(,"id":)" + f.text(std::string(64, 'a')) + "}");
     }},
    {"sharing.transfer", Kind::Call, [](Fields& f) {
       // Goes through the sharing family and not through `direct_command`, so no asking peer is
       // named. The inner command is a fixed "snapshot" without version or part.
       return family("sharing", action("transfer") +
                                    R"(,"scope":{"recipient_email":"ana@example.test","share_id":"share-a",)"
                                    R"("owner_account":)" + f.text(std::string(kPeerAccount)) +
                                    R"(,"recipient_account":"9a1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a",)"
                                    R"("resource_kind":"note","resource_id":)" +
                                    f.id("resource_id", "document_id") + R"(,"generation":)" +
                                    f.number(1) + R"(,"owner_device":"od","owner_endpoint":"oe",)"
                                    R"("recipient_device":"rd","recipient_endpoint":"re"},"command":{"action":"snapshot"})");
     }},
    {"direct.shared", Kind::Call, [](Fields& f) {
       // "snapshot" passes over the members of "part".
       static constexpr std::string_view steps[] = {"snapshot", "part"};
       // The roles are the reverse of "direct.shared_media": here the desk device is the
       // recipient, so its account, device and endpoint fill the recipient members and the fixed
       // account is the owner. These must stay equal to the peer in `direct_command` for the
       // request to come from the device the scope names. The resource is a notebook, hence the
       // "notebook_id" name for its id.
       return direct_command(R"("action":"shared","scope":{"recipient_email":"ana@example.test","share_id":)" +
                             f.id("share_id") + R"(,"owner_account":"9a1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a",)"
                             R"("recipient_account":)" + f.text(std::string(kPeerAccount)) +
                             R"(,"resource_kind":"notebook","resource_id":)" +
                             f.id("resource_id", "notebook_id") + R"(,"generation":)" +
                             f.number(1) + R"(,"owner_device":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e",)"
                             R"("owner_endpoint":"oe","recipient_device":")" + std::string(kPeerDevice) +
                             R"(","recipient_endpoint":")" + peer_endpoint() + R"("},"command":{"action":)" +
                             f.choice(steps) + R"(,"version":)" + f.number(1) + R"(,"part":)" + f.number(0) + "}");
     }},
    {"notebook_overview.shared_map", Kind::Call, [](Fields& f) {
       // The owner is the same account as in "sharing.accept", so this can ask about a notebook
       // accepted from it. The nested command is fixed.
       return family("notebook_overview", action("shared_map") + R"(,"owner_account":)" +
                                              f.text("9a1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a") + R"(,"notebook_id":)" +
                                              f.id("notebook_id", "id") + R"(,"command":{"action":"get"})");
     }},
    // Templates added after inputs were stored go here, at the end of the
    // table, so that a stored input's template bytes keep naming the
    // templates they named.
    {"generation_job.begin", Kind::Call, [](Fields& f) {
       // Of the three job beginnings, this is the one that passes a chunk size, and at 200 bytes
       // even a short recording can need several chunks.
       return family("generation_job", action("begin") + R"(,"recording_id":)" + f.id("recording_id", "id") +
                                            R"(,"model_id":)" + f.text("gemma/notes") + R"(,"chunk_bytes":)" +
                                            f.number(200) + R"(,"context_tokens":)" + f.number(4096) +
                                            R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"generation_job.begin_notebook", Kind::Call, [](Fields& f) {
       return family("generation_job", action("begin_notebook") + R"(,"notebook_id":)" +
                                            f.id("notebook_id", "id") + R"(,"model_id":)" +
                                            f.text("desktop/pc/llm/notes") + R"(,"context_tokens":)" +
                                            f.number(4096) + R"(,"now_ms":)" + f.signed_number(1'700'000'000'000));
     }},
    {"generation_job.begin_document_vision", Kind::Call, [](Fields& f) {
       return family("generation_job", action("begin_document_vision") + R"(,"document_id":)" +
                                            f.id("document_id", "id") + R"(,"model_id":)" + f.text("gemma/notes") +
                                            R"(,"context_tokens":)" + f.number(4096) + R"(,"now_ms":)" +
                                            f.signed_number(1'700'000'000'000));
     }},
    {"generation_job.reconciliation_step", Kind::Call, [](Fields& f) {
       // Chunk 0 goes with a null `prior`, as fits a first step that has nothing before it.
       // `prior` is fixed and stays null if the chunk number is varied.
       return family("generation_job", action("reconciliation_step") + R"(,"job_id":)" + f.id("job_id", "id") +
                                            R"(,"chunk":)" + f.number(0) + R"(,"prior":null)");
     }},
    {"generation_job.reconciliation_select_step", Kind::Call, [](Fields& f) {
       return family("generation_job", action("reconciliation_select_step") + R"(,"job_id":)" +
                                            f.id("job_id", "id") + R"(,"chunk":)" + f.number(0) + R"(,"snapshot":)" +
                                            f.text("s") + R"(,"responses":[])");
     }},
    {"attach_sources", Kind::Call, [](Fields& f) {
       // Drawn once and used twice: the draft's evidence and the chunk's segment must name the
       // same id. Two separate calls could give different ids, and the evidence would then point
       // at no segment.
       const std::string segment = f.id("segment_id", "id");
       // The draft is JSON inside a string, so the whole of it, including the quoted segment id,
       // goes through `f.text` for escaping; the chunk takes the same id directly as a JSON value.
       // The operation is not wrapped by `family`, so the braces of the outer object are written
       // here.
       return R"({"op":"attach_sources","drafts":[)" +
              f.text(R"({"title":"Sync","summary":[{"text":"Agreed","evidence":[)" + segment + "]}]}") +
              R"(],"chunks":[{"segments":[{"id":)" + segment + R"(,"text":)" + f.text("We agreed on Friday.") +
              "}]}]}";
     }},
    {"pairing.join", Kind::Call, [](Fields& f) {
       // Hands in the code together with the view the screen last held. The time is ten minutes
       // before the expiry in `pairing_view`.
       return family("pairing", action("join") + R"(,"code":)" +
                                    f.text("QD1-0A1B-2C3D-4E5F-6071-8293-A4B5-C6D7-E8F9") + R"(,"view":)" +
                                    pairing_view(f) + R"(,"now_ms":)" + f.number(1'700'000'000'000));
     }},
    {"pairing.advance", Kind::Call, [](Fields& f) {
       return family("pairing", action("advance") + R"(,"view":)" + pairing_view(f) + R"(,"peer_name":)" +
                                    f.text("Desk") + R"(,"now_ms":)" + f.number(1'700'000'000'000));
     }},
    {"fleet_pairing.options", Kind::Call, [](Fields& f) {
       // The one device in the list is the new peer itself, by id and endpoint. Its revoked flag
       // is drawn while the online, sync and desktop flags are fixed, so a change in the options
       // comes from the revocation or from the varied texts.
       return family("fleet_pairing", action("options") + R"(,"new_peer":)" + roster_scope(f) +
                                          R"(,"devices":[{"id":)" + f.text(std::string(kRosterDevice)) +
                                          R"(,"endpoint_id":)" + f.text(peer_endpoint()) +
                                          R"(,"name":"Desk","platform":"linux","revoked":)" + f.boolean() +
                                          R"(,"online":true,"sync_enabled":true,"desktop_ai":false}])");
     }},
    {"fleet_pairing.create", Kind::Call, [](Fields& f) {
       // The new peer and the single entry of `peers` are the same roster device, so the request
       // asks to pair a device with itself unless a field is varied in one of the two scopes.
       return family("fleet_pairing", action("create") + R"(,"new_peer":)" + roster_scope(f) + R"(,"peers":[)" +
                                          roster_scope(f) + R"(],"now_ms":)" + f.number(1'700'000'000'000) +
                                          R"(,"pairing_id":null)");
     }},
    {"fleet_pairing.apply", Kind::Call, [](Fields& f) {
       // Issuer, left and right are three separate renderings of the roster device. The time is 1
       // ms after the issue and 599'999 ms before the expiry, so the grant is within its period.
       // The signature is a fixed run of 128 characters that does not follow changes to the grant.
       // It stands beside the grant inside `approval`, while the peer's name and the time stand
       // outside it.
       return family("fleet_pairing", action("apply") + R"(,"approval":{"grant":{"id":)" +
                                          f.text(std::string(64, 'c')) +
                                          R"(,"service":"https://a.example","issuer":)" + roster_scope(f) +
                                          R"(,"left":)" + roster_scope(f) + R"(,"right":)" + roster_scope(f) +
                                          R"(,"issued_at_ms":)" + f.number(1'700'000'000'000) +
                                          R"(,"expires_at_ms":)" + f.number(1'700'000'600'000) +
                                          R"(},"signature":)" + f.text(std::string(128, 'a')) +
                                          R"(},"peer_name":)" + f.text("Phone") + R"(,"now_ms":)" +
                                          f.number(1'700'000'000'001));
     }},
    {"sharing.get", Kind::Call, [](Fields& f) {
       // The owner is the account used in "sharing.accept", so a document shared by it can be
       // asked for once accepted.
       return family("sharing", action("get") + R"(,"owner_account":)" +
                                    f.text("9a1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a") + R"(,"document_id":)" +
                                    f.id("document_id", "id"));
     }},
};

}  // namespace

// Gives a view of the table, not a copy. The table has static storage, so the span stays valid
// after the call, and its length follows the array without a count to keep up to date.
std::span<const Template> peer_templates() { return kPeerTemplates; }
// The same kind of view for the second table. The tables themselves are local to this source, so
// these two functions are how other code reaches them.
std::span<const Template> sync_templates() { return kSyncTemplates; }

}  // namespace zelvan::sequence_fuzz
