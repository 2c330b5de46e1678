/*
 * Tests codes, proofs and decoding on their own, then whole pairings between two notebooks in
 * temporary folders. The fixture signs both in to one account as different devices and sends JSON
 * text through decode_command and dispatch_command. The tests play the account service: they build
 * each view from the answers of earlier commands and hand it to the next. Time is just the now_ms
 * of a command, so expiry is tested without waiting. Refusals are checked by the error and, where
 * state matters, by comparing the stored bytes and rows before and after.
 */
#include "pairing/pairing_command.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "account_session/testing/session_fixture.h"
#include "command/decode.h"
#include "command/dispatch.h"
#include "json/parse.h"
#include "json/testing/json_text.h"
#include "pairing/pairing_state.h"
#include "recordings/testing/capture_fixture.h"
#include "store/testing/notebook_fixture.h"
#include "text/digest.h"
#include "trust/peer_roster.h"

namespace zelvan::pairing {
namespace {

using core::json::Value;
using test_support::error_of;
using core::json::testing::written_sorted;

// Given to the claimer in place of the device id session_of supplies, since join refuses an offer
// from its own device. Another test looks for this text inside a claim to swap it.
constexpr std::string_view kOtherDevice = "0b1d7a3e-51c4-4f6e-8a8f-2d6c9e0f1a22";

std::string field(const Value& value, std::string_view name) {
  // A missing member and one that is not a string both give an empty string, so an expected word
  // fails in the comparison and no null pointer is followed.
  const Value* found = value.find(name);
  return found != nullptr && found->is_string() ? found->as_string() : std::string();
}

// ---- Codes, ids and proofs ---------------------------------------------------

Secret sample_secret() {
  // The two hex digits of each byte differ, so swapped digits would show in the code. The first
  // byte, 0x0a, also shows that a leading zero is written.
  return Secret({0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71, 0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9});
}

TEST(PairingCodes, DisplayCodeAndLinkReadBackAndOtherSpellingsToo) {
  const Secret secret = sample_secret();
  const std::string code = display_code(secret);
  EXPECT_EQ(code, "QD1-0A1B-2C3D-4E5F-6071-8293-A4B5-C6D7-E8F9");
  EXPECT_EQ(pair_uri(secret), "quadrel://pair/v1/0a1b2c3d4e5f60718293a4b5c6d7e8f9");
  struct Case {
    std::string text;
    bool reads;
  };
  // The accepted texts differ in digit case, separators and outer white space. Each refused one
  // breaks a single rule: a lower-case prefix, 31 digits, 33 digits, a G, no prefix, a vertical
  // tab between digits, and the length limit.
  const Case cases[] = {
      {code, true},
      {pair_uri(secret), true},
      {"quadrel://pair/v1/0A1B2C3D4E5F60718293A4B5C6D7E8F9", true},
      {"QD1-0a1b 2c3d 4e5f 6071\r\n8293 a4b5 c6d7 e8f9", true},
      {" \n QD1-0A1B2C3D4E5F60718293A4B5C6D7E8F9\t", true},
      {"qd1-0A1B-2C3D-4E5F-6071-8293-A4B5-C6D7-E8F9", false},
      {"QD1-0A1B-2C3D-4E5F-6071-8293-A4B5-C6D7-E8F", false},
      {"QD1-0A1B-2C3D-4E5F-6071-8293-A4B5-C6D7-E8F90", false},
      {"QD1-0A1B-2C3D-4E5F-6071-8293-A4B5-C6D7-E8FG", false},
      {"0A1B-2C3D-4E5F-6071-8293-A4B5-C6D7-E8F9", false},
      {"QD1-0A1B\v2C3D-4E5F-6071-8293-A4B5-C6D7-E8F9", false},
      {std::string(86, ' ') + code, false},  // 129 bytes, though valid once trimmed
  };
  for (const Case& c : cases) {
    auto parsed = parse_code(c.text);
    EXPECT_EQ(bool(parsed), c.reads) << c.text;
    if (parsed) {
      EXPECT_EQ(*parsed, secret) << c.text;
    } else {
      // Whatever rule is broken, the kind of error is the same.
      EXPECT_EQ(parsed.error().variant, EngineError::InvalidConfig);
    }
  }
}

TEST(PairingCodes, LookupIdAndProofsAreTheDigestsBothDevicesCompute) {
  const Secret secret = sample_secret();
  std::string label = "quadrel.pairing.lookup.v1";
  // Added on its own because a zero byte inside the literal would end the string when it is
  // assigned from a C string.
  label.push_back('\0');
  label.append(reinterpret_cast<const char*>(secret.bytes().data()), secret.bytes().size());
  EXPECT_EQ(lookup_id(secret), core::text::sha256_hex(label));

  // The proof can stay empty: it is not part of the tuple, so it has no effect on the digests
  // below.
  const PairingOffer offer{"f00d", {"acc", "dev", "end"}, 1300000, ""};
  const peers::PeerScope claimer{"acc", "dev2", "end2"};
  // Written out by hand so that any change to the order, the labels or the number format shows.
  // The service address contains a quotation mark, which must appear escaped in the JSON, and the
  // expiry is a bare number.
  const std::string tuple =
      R"(["quadrel.pairing.v1","claim","https://a.example/x\"y","f00d",)"
      R"({"account_id":"acc","device_id":"dev","endpoint_id":"end"},1300000,)"
      R"({"account_id":"acc","device_id":"dev2","endpoint_id":"end2"}])";
  // The expected value comes straight from libsodium and not from proof_text, so the test does not
  // compare the code with itself.
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, secret.bytes().data(), secret.bytes().size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(tuple.data()), tuple.size());
  crypto_auth_hmacsha256_final(&state, mac.data());
  const std::string proof = proof_text(secret, "https://a.example/x\"y", offer, ProofRole::Claim, claimer);
  EXPECT_EQ(proof, core::text::to_hex(mac));
  EXPECT_TRUE(verify_proof(secret, "https://a.example/x\"y", offer, ProofRole::Claim, claimer, proof));

  // Any element changed gives another proof; malformed proofs never verify.
  PairingOffer later = offer;
  // From here one element changes at a time: the expiry, then the service, then the role.
  later.expires_at_ms += 1;
  EXPECT_NE(proof_text(secret, "https://a.example/x\"y", later, ProofRole::Claim, claimer), proof);
  EXPECT_NE(proof_text(secret, "https://a.example/x\"z", offer, ProofRole::Claim, claimer), proof);
  // An acceptance names the same peer as the claim, so the role word alone makes this proof
  // different.
  EXPECT_NE(proof_text(secret, "https://a.example/x\"y", offer, ProofRole::Accept, claimer), proof);
  std::string upper = proof;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = proof;
  // Replaces the last digit with another valid one, so this proof still decodes and fails in the
  // comparison. The upper-case and the 63-digit proof already fail while decoding.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  for (const std::string& bad : {upper, proof.substr(1), flipped}) {
    auto checked = verify_proof(secret, "https://a.example/x\"y", offer, ProofRole::Claim, claimer, bad);
    // An ASSERT, because the next line reads the error, which exists only on failure.
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().variant, EngineError::AuthenticationFailed);
  }
}

TEST(PairingCommands, ReadStrictlyAndTimeOnlyFormsAlsoAsArrays) {
  struct Case {
    std::string_view command;
    bool reads;
  };
  // The refused times mark the limits of an unsigned 64-bit integer: a negative number, a
  // fraction, an exponent, a string and 2^64 itself, while 2^64 - 1 reads. The others cover
  // missing, unknown and repeated members, wrong case, and an unknown member inside a view or its
  // offer.
  const Case cases[] = {
      {R"({"action":"create","now_ms":0})", true},
      {R"({"now_ms":18446744073709551615,"action":"status"})", true},
      {R"(["show",5])", true},
      {R"({"action":"clear","now_ms":1,"anything":[]})", true},
      {R"({"action":"lookup","code":"x"})", true},
      {R"(["show"])", false},
      {R"(["show",5,6])", false},
      {R"({"action":"create"})", false},
      {R"({"action":"create","now_ms":-1})", false},
      {R"({"action":"create","now_ms":1.5})", false},
      {R"({"action":"create","now_ms":1e3})", false},
      {R"({"action":"create","now_ms":"1"})", false},
      {R"({"action":"create","now_ms":18446744073709551616})", false},
      {R"({"action":"status","now_ms":1,"pairing_id":"p"})", false},
      {R"({"action":"status","now_ms":1,"now_ms":1})", false},
      {R"({"action":"status","action":"status","now_ms":1})", false},
      {R"({"Action":"status","now_ms":1})", false},
      {R"({"action":"Status","now_ms":1})", false},
      {R"({"action":4,"now_ms":1})", false},
      {R"({"action":"join","code":"c","now_ms":1,"view":{"offer":{"id":"i","issuer":{"account_id":"a",)"
       R"("device_id":"d","endpoint_id":"e"},"expires_at_ms":1,"proof":"p"},"claim":null,"generations":[]}})",
       true},
      {R"({"action":"join","code":"c","now_ms":1,"view":{"offer":{"id":"i","issuer":{"account_id":"a",)"
       R"("device_id":"d","endpoint_id":"e"},"expires_at_ms":1,"proof":"p"},"seen":true}})",
       false},
      {R"({"action":"advance","view":{"offer":{"id":"i","issuer":{"account_id":"a","device_id":"d",)"
       R"("endpoint_id":"e"},"expires_at_ms":1,"proof":"p","x":1}},"peer_name":"n","now_ms":1})",
       false},
  };
  for (const Case& c : cases) {
    // The parse result is used unchecked, so every text has to be valid JSON. Repeated keys and
    // the number 2^64 must get through the parser, as their refusal is expected from the decoding.
    EXPECT_EQ(bool(decode_pairing_command(*core::json::parse(c.command))), c.reads) << c.command;
  }
  // Counts from zero to the join whose claim is null and whose generations are an empty list. A
  // case inserted before it shifts this index.
  const auto view = decode_pairing_command(*core::json::parse(cases[19].command));
  const auto& join = std::get<pairing_action::Join>(view->action);
  // Null means absent, but an empty list is present and empty; check_generations passes that
  // difference on.
  EXPECT_FALSE(join.view.claim);
  ASSERT_TRUE(join.view.generations);
  EXPECT_TRUE(join.view.generations->empty());
}

// ---- Two devices of one account ---------------------------------------------

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    issuer_ = test_support::open_notebook(issuer_folder_.path());
    claimer_ = test_support::open_notebook(claimer_folder_.path(), 9);
    test_support::sign_in(*issuer_, test_support::session_of(*issuer_));
    // Changed before signing in, because scope_of and the commands read the device from the stored
    // session.
    auto session = test_support::session_of(*claimer_);
    session.device_id = std::string(kOtherDevice);
    test_support::sign_in(*claimer_, session);
  }

  static JsonResult pairing(NotebookStore& store, std::string_view command) {
    // Wraps the action as the application sends it, so decoding, dispatch and the pairing code are
    // all exercised.
    auto decoded = decode_command(R"({"op":"pairing","command":)" + std::string(command) + "}");
    // A decoding failure becomes a Json error, so that tests can use error_of whichever stage
    // refused.
    if (!decoded) return engine_failure(EngineError::Json, decoded.error().detail);
    return dispatch_command(store, std::move(*decoded));
  }
  static Value ok(const JsonResult& result) {
    // ASSERT_TRUE works only in functions returning void, so a failure is recorded here and a null
    // Value handed back.
    EXPECT_TRUE(result) << (result ? "" : result.error().detail);
    return result ? *result : Value();
  }
  static std::string view_of(const Value& offer, const std::string& claim = "null", const std::string& accepted = "null") {
    // The claim and the acceptance are pasted in as JSON text, which is why null is the default
    // and why callers put quotation marks around an accepted proof.
    return R"({"offer":)" + written_sorted(offer) + R"(,"claim":)" + claim + R"(,"accepted":)" + accepted + "}";
  }
  // The offer as the service keeps it, from a "create" answer.
  static Value offer_of(const Value& created, const peers::PeerScope& issuer) {
    // The create request holds the id, expiry and proof but not the issuer, so the caller supplies
    // that to complete the offer.
    const Value& request = *created.find("request");
    return offer_to_value(PairingOffer{field(request, "id"), issuer, *request.find("expires_at_ms")->to_u64(),
                                       field(request, "proof")});
  }
  static peers::PeerScope scope_of(NotebookStore& store) {
    // Read from the stored session, the same source the commands use for this device.
    return own_scope(*account_session::load_session(store).value());
  }
  // Everything a refusal must leave as it was.
  static std::string stored(NotebookStore& store) {
    // A file that does not exist reads as an empty string, so the snapshot also notices a state
    // file appearing or vanishing.
    std::ifstream file(store.root / kPairingStateFileName, std::ios::binary);
    const std::string state((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Payloads are dumped in hex, so that binary content compares byte for byte as text.
    return state + test_support::dump_rows(store.db, {sql::Sql("SELECT id||hex(payload) FROM device_pairing_receipts"),
                                                      sql::Sql("SELECT endpoint_id||hex(payload) FROM device_peers")});
  }

  // Runs a pairing up to the claimer's "claiming": the issuer's offer and
  // the claim the claimer published.
  struct Claimed {
    Value created;
    Value offer;
    std::string claim;
  };
  // The join comes 10 ms after the create. With the default start of 1000 the offer expires at
  // 301000, the number later tests use.
  Claimed claim_offer(std::uint64_t now_ms = 1000) {
    Claimed run;
    run.created = ok(pairing(*issuer_, R"({"action":"create","now_ms":)" + std::to_string(now_ms) + "}"));
    run.offer = offer_of(run.created, scope_of(*issuer_));
    // The code can be pasted in unescaped, as it consists only of letters, digits and hyphens.
    const Value joined = ok(pairing(*claimer_, R"({"action":"join","code":")" + field(run.created, "code") +
                                                   R"(","view":)" + view_of(run.offer) + R"(,"now_ms":)" +
                                                   std::to_string(now_ms + 10) + "}"));
    // The claim request carries no peer, so the claimer's scope is added to its proof here.
    run.claim = R"({"peer":)" + written_sorted(peers::peer_scope_to_value(scope_of(*claimer_))) + R"(,"proof":")" +
                field(*joined.find("request"), "proof") + R"("})";
    return run;
  }
  // The default time, 1100, falls within the life of an offer created at 1000.
  JsonResult advance(NotebookStore& store, const std::string& view, std::string_view name = "Laptop",
                     std::uint64_t now_ms = 1100) {
    return pairing(store, R"({"action":"advance","view":)" + view + R"(,"peer_name":")" + std::string(name) +
                              R"(","now_ms":)" + std::to_string(now_ms) + "}");
  }

  // Declared before the stores, because members are destroyed in reverse order: the stores must go
  // before the folders they are open in.
  test_support::TempFolder issuer_folder_{"pairing-issuer"};
  test_support::TempFolder claimer_folder_{"pairing-claimer"};
  std::unique_ptr<NotebookStore> issuer_;
  std::unique_ptr<NotebookStore> claimer_;
};

TEST_F(PairingTest, TwoDevicesPairThroughTheirCommandsAlone) {
  const Value created = ok(pairing(*issuer_, R"({"action":"create","now_ms":1000})"));
  EXPECT_EQ(field(created, "phase"), "offered");
  const std::string code = field(created, "code");
  // Four characters of prefix, 32 digits and seven hyphens.
  ASSERT_EQ(code.size(), 43u);
  EXPECT_TRUE(code.starts_with("QD1-"));
  std::string digits = code.substr(4);
  std::erase(digits, '-');
  for (char& c : digits) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The link has the same digits in lower case and without hyphens, so it can be derived from the
  // code.
  EXPECT_EQ(field(created, "qr"), "quadrel://pair/v1/" + digits);
  const Value& request = *created.find("request");
  EXPECT_EQ(field(request, "op"), "create");
  // The creation time of 1000 plus the lifetime of 300000.
  EXPECT_EQ(*request.find("expires_at_ms"), Value(std::uint64_t{301000}));
  EXPECT_EQ(field(created, "id"), field(request, "id"));

  // The claimer finds the offer by code, link or lower-case digits.
  for (const std::string& typed : {code, field(created, "qr"), "QD1-" + digits + "\n"}) {
    // Written through the JSON writer because one of the spellings ends in a line feed, which must
    // be escaped.
    EXPECT_EQ(field(ok(pairing(*claimer_, R"({"action":"lookup","code":)" + written_sorted(Value(typed)) + "}")), "id"),
              field(created, "id"));
  }

  const Value offer = offer_of(created, scope_of(*issuer_));
  const Value joined = ok(pairing(*claimer_, R"({"action":"join","code":")" + code + R"(","view":)" +
                                                 view_of(offer) + R"(,"now_ms":1010})"));
  EXPECT_EQ(field(joined, "phase"), "claiming");
  const std::string claim = R"({"peer":)" + written_sorted(peers::peer_scope_to_value(scope_of(*claimer_))) +
                            R"(,"proof":")" + field(*joined.find("request"), "proof") + R"("})";

  // The issuer asks before a claim has arrived and is told to wait. With the claim in the view,
  // the same command gives the acceptance.
  EXPECT_EQ(field(ok(advance(*issuer_, view_of(offer))), "phase"), "waiting");
  const Value accepting = ok(advance(*issuer_, view_of(offer, claim)));
  EXPECT_EQ(field(accepting, "phase"), "accepting");
  const std::string accepted = field(*accepting.find("request"), "proof");
  // The claimer sees its own claim without an acceptance; it cannot accept for the issuer and so
  // keeps waiting.
  EXPECT_EQ(field(ok(advance(*claimer_, view_of(offer, claim))), "phase"), "waiting");

  // The finished view is the same text for both devices. Each picks the other as its peer.
  const std::string done = view_of(offer, claim, '"' + accepted + '"');
  const Value claimer_done = ok(advance(*claimer_, done, "Desk"));
  EXPECT_EQ(field(claimer_done, "phase"), "paired");
  EXPECT_EQ(*claimer_done.find("peer"), peers::peer_scope_to_value(scope_of(*issuer_)));
  const Value issuer_done = ok(advance(*issuer_, done, "Laptop"));
  EXPECT_EQ(field(issuer_done, "phase"), "paired");
  EXPECT_EQ(*issuer_done.find("peer"), peers::peer_scope_to_value(scope_of(*claimer_)));

  const auto on_issuer = peers::load_peer(*issuer_, scope_of(*claimer_).endpoint_id);
  // Two checks in one: that the load succeeded and that it found a peer.
  ASSERT_TRUE(on_issuer && *on_issuer);
  EXPECT_EQ((*on_issuer)->name, "Laptop");
  EXPECT_TRUE((*on_issuer)->approved);
  const auto on_claimer = peers::load_peer(*claimer_, scope_of(*issuer_).endpoint_id);
  ASSERT_TRUE(on_claimer && *on_claimer);
  // Each device keeps the name from its own command, so the claimer knows the issuer as "Desk" and
  // the issuer knows the claimer as "Laptop".
  EXPECT_EQ((*on_claimer)->name, "Desk");

  // A repeated acceptance stores nothing new; the phase stays "paired".
  const auto tables = [&] {
    return test_support::dump_rows(issuer_->db, {sql::Sql("SELECT id||hex(payload) FROM device_pairing_receipts"),
                                                 sql::Sql("SELECT endpoint_id||hex(payload) FROM device_peers")});
  };
  const std::string before = tables();
  // The new name must not reach the stored peer, which the comparison of the tables shows.
  EXPECT_EQ(field(ok(advance(*issuer_, done, "Other name")), "phase"), "paired");
  EXPECT_EQ(tables(), before);
  const Value status = ok(pairing(*issuer_, R"(["status",1200])"));
  EXPECT_EQ(field(status, "phase"), "paired");
  EXPECT_EQ(status.find("code"), nullptr);
}

TEST_F(PairingTest, StatusAndShowAnswerByPhase) {
  // With a session but no pairing the answer is null, not an error.
  EXPECT_TRUE(ok(pairing(*issuer_, R"({"action":"status","now_ms":5})")).is_null());
  // Both devices now have a pending state, but the issuer has not yet seen the claim.
  const auto run = claim_offer();
  const Value shown = ok(pairing(*issuer_, R"({"action":"show","now_ms":1020})"));
  EXPECT_EQ(field(shown, "phase"), "waiting");
  // The code is built again from the stored secret and must match the one first shown.
  EXPECT_EQ(field(shown, "code"), field(run.created, "code"));
  EXPECT_EQ(field(*shown.find("request"), "op"), "create");
  // Same phase and time as the show above, but status keeps the code back.
  EXPECT_EQ(ok(pairing(*issuer_, R"({"action":"status","now_ms":1020})")).find("code"), nullptr);
  const Value claimer_shown = ok(pairing(*claimer_, R"({"action":"show","now_ms":1020})"));
  // The claimer is given its claim request again. Even show does not give it a code.
  EXPECT_EQ(field(*claimer_shown.find("request"), "op"), "claim");
  EXPECT_EQ(claimer_shown.find("code"), nullptr);

  // Exactly the expiry: an offer lives only while the time is below it, so 301000 is already too
  // late.
  const Value expired = ok(pairing(*issuer_, R"({"action":"show","now_ms":301000})"));
  EXPECT_EQ(field(expired, "phase"), "expired");
  EXPECT_EQ(expired.find("code"), nullptr);
  EXPECT_TRUE(ok(pairing(*issuer_, R"({"action":"clear"})")).is_null());
  // Clearing removes the file itself, after which status answers as if no pairing had ever been
  // started.
  EXPECT_FALSE(std::filesystem::exists(issuer_->root / kPairingStateFileName));
  EXPECT_TRUE(ok(pairing(*issuer_, R"({"action":"status","now_ms":5})")).is_null());
}

TEST_F(PairingTest, RefusalsLeaveEverythingAsItWas) {
  const auto run = claim_offer();
  // Takes the issuer as far as "accepting", so its state already holds the claim and a valid
  // acceptance is at hand for the cases below.
  const Value accepting = ok(advance(*issuer_, view_of(run.offer, run.claim)));
  const std::string accepted = field(*accepting.find("request"), "proof");
  std::string upper = accepted;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string code = field(run.created, "code");

  struct Case {
    std::string name;
    NotebookStore* store;
    std::string command;
    EngineError::Variant error;
  };
  // Each case is right up to the one check it is meant to fail. Joining at 999 puts the expiry of
  // 301000 exactly 300001 ms ahead, one more than allowed, and advancing at 301000 meets it
  // exactly. The issuer's own code matches its offer, so that join fails only on the device. The
  // overlong name comes with a valid acceptance, so every proof passes before the name is refused.
  const Case cases[] = {
      {"a second live offer", issuer_.get(), R"({"action":"create","now_ms":2000})", EngineError::Conflict},
      {"joining one's own offer", issuer_.get(),
       R"({"action":"join","code":")" + code + R"(","view":)" + view_of(run.offer) + R"(,"now_ms":1010})",
       EngineError::AuthenticationFailed},
      {"a code of the wrong form", claimer_.get(),
       R"({"action":"join","code":"qd1-00","view":)" + view_of(run.offer) + R"(,"now_ms":1010})",
       EngineError::InvalidConfig},
      {"an offer expiring too far ahead", claimer_.get(),
       R"({"action":"join","code":")" + code + R"(","view":)" + view_of(run.offer) + R"(,"now_ms":999})",
       EngineError::Conflict},
      {"an acceptance in upper case", issuer_.get(),
       R"({"action":"advance","view":)" + view_of(run.offer, run.claim, '"' + upper + '"') +
           R"(,"peer_name":"L","now_ms":1100})",
       EngineError::AuthenticationFailed},
      {"a peer name of 257 bytes", issuer_.get(),
       R"({"action":"advance","view":)" + view_of(run.offer, run.claim, '"' + accepted + '"') +
           R"(,"peer_name":")" + std::string(257, 'n') + R"(","now_ms":1100})",
       EngineError::InvalidConfig},
      {"an offer no longer live", issuer_.get(),
       R"({"action":"advance","view":)" + view_of(run.offer, run.claim) + R"(,"peer_name":"L","now_ms":301000})",
       EngineError::Conflict},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, from the store that case uses, so a change is reported under the
    // right name.
    const std::string before = stored(*c.store);
    EXPECT_EQ(error_of(pairing(*c.store, c.command)), c.error) << c.name;
    EXPECT_EQ(stored(*c.store), before) << c.name;
  }
  // The dump ends each query with two hyphens, so this text means that no receipt was written, not
  // even by the case with the valid acceptance.
  EXPECT_EQ(test_support::dump_rows(issuer_->db, {sql::Sql("SELECT id FROM device_pairing_receipts")}), "--\n");
}

TEST_F(PairingTest, AnotherDevicesClaimOrAMissingSessionIsRefused) {
  const auto run = claim_offer();
  // A third device claimed the offer first.
  std::string taken = run.claim;
  // Only the device id is swapped; the proof stays the real claimer's. The claimer sees a
  // stranger's claim and reports a conflict, while on the issuer the proof no longer fits the peer
  // it names.
  taken.replace(taken.find(kOtherDevice), kOtherDevice.size(), "2f8e2c1a-7b3d-4c5e-9f10-aa11bb22cc33");
  EXPECT_EQ(error_of(pairing(*claimer_, R"({"action":"join","code":")" + field(run.created, "code") +
                                            R"(","view":)" + view_of(run.offer, taken) + R"(,"now_ms":1010})")),
            EngineError::Conflict);
  EXPECT_EQ(error_of(advance(*issuer_, view_of(run.offer, taken))), EngineError::AuthenticationFailed);

  ASSERT_TRUE(ok(pairing(*claimer_, R"({"action":"clear"})")).is_null());
  // The session is still there, so it is the cleared state alone that makes this NotFound.
  EXPECT_EQ(error_of(advance(*claimer_, view_of(run.offer, run.claim))), EngineError::NotFound);

  ASSERT_TRUE(account_session::run_command(*claimer_, account_session::actions::Clear{}));
  // Without a session status fails before it looks for a pairing, while lookup and clear below
  // still work.
  EXPECT_EQ(error_of(pairing(*claimer_, R"({"action":"status","now_ms":1})")), EngineError::Json);
  EXPECT_TRUE(pairing(*claimer_, R"({"action":"lookup","code":")" + field(run.created, "code") + R"("})"));
  EXPECT_TRUE(pairing(*claimer_, R"({"action":"clear"})"));
}

TEST_F(PairingTest, ReceiptsArePrunedAtTheirExpiryAndStateFilesStayOnTheirDevice) {
  // Filled by hand and passed straight to record_pairing, so that the expiries can be chosen
  // freely.
  Pending pending;
  pending.offer.id = "offer-a";
  pending.offer.expires_at_ms = 5000;
  auto peer = scope_of(*claimer_);
  ASSERT_TRUE(record_pairing(*issuer_, pending, peer, "Desk", 10));
  pending.offer.id = "offer-b";
  pending.offer.expires_at_ms = 5001;
  ASSERT_TRUE(record_pairing(*issuer_, pending, peer, "Desk", 10));
  pending.offer.id = "offer-c";
  // Recording at 5000 removes the receipt that expires at 5000 and keeps the one that expires at
  // 5001: a receipt is gone at its expiry, not after it.
  ASSERT_TRUE(record_pairing(*issuer_, pending, peer, "Desk", 5000));
  EXPECT_EQ(test_support::dump_rows(issuer_->db, {sql::Sql("SELECT id FROM device_pairing_receipts ORDER BY id")}),
            "offer-b\noffer-c\n--\n");
  // The same offer completed with another peer is refused.
  peer.device_id = std::string(test_support::kSessionDevice);
  EXPECT_EQ(error_of(record_pairing(*issuer_, pending, peer, "Desk", 5000)), EngineError::AuthenticationFailed);

  // A state sealed on the other device does not open here; an oversized
  // one is refused unread.
  ASSERT_TRUE(claim_offer().offer.is_object());
  // The issuer has a state file of its own by now, and without the overwrite option copy_file
  // would fail on it.
  std::filesystem::copy_file(claimer_->root / kPairingStateFileName, issuer_->root / kPairingStateFileName,
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(error_of(load_pending(*issuer_)), EngineError::AuthenticationFailed);
  // One byte over the limit. The error changes from AuthenticationFailed to ObjectTooLarge, which
  // shows that the size is checked before the content.
  std::filesystem::resize_file(issuer_->root / kPairingStateFileName, kMaxPairingStateBytes + 1);
  EXPECT_EQ(error_of(load_pending(*issuer_)), EngineError::ObjectTooLarge);
}

// A state whose sealed file would be larger than a load reads is refused,
// and the state saved before stays.
TEST_F(PairingTest, AStateTooLargeToLoadIsNotSaved) {
  ASSERT_TRUE(claim_offer().offer.is_object());
  const auto before = load_pending(*claimer_);
  ASSERT_TRUE(before && *before);
  // A copy of a state that saves normally, so that its size is the only reason for the refusal.
  Pending large = **before;
  // The fixed start gives the same text on every run.
  std::uint32_t state = 7;  // letters that do not compress away
  large.service.clear();
  // Each character takes one of 32 values, five bits of information. Packed as tightly as that
  // allows, twice the limit still comes to 1.25 times the limit.
  while (large.service.size() < 2 * kMaxPairingStateBytes) {
    state = state * 1664525u + 1013904223u;
    large.service.push_back(static_cast<char>('a' + (state >> 27)));
  }
  EXPECT_EQ(error_of(save_pending(*claimer_, large)), EngineError::ObjectTooLarge);
  const auto after = load_pending(*claimer_);
  ASSERT_TRUE(after && *after);
  // The service is the field that was enlarged, so finding the old one shows that the failed save
  // did not replace the file.
  EXPECT_EQ((*after)->service, (*before)->service);
  EXPECT_EQ((*after)->offer, (*before)->offer);
}

}  // namespace
}  // namespace zelvan::pairing
