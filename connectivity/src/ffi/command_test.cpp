/*
 * Checks which JSON command texts the transport takes and which it refuses, and that a refused one
 * leaves the polled snapshot as it was. Small builders assemble texts with one member replaced,
 * left out or added, so that many cases differ from an accepted text in a single point. The
 * Commands fixture sends them through the exported calls to a new, signed-out transport, while the
 * CommandPayloads and JobMessages tests call ffi::read_command directly and look at the decoded
 * variant. Later tests go past decoding to effects in the snapshot, such as answers on closed
 * channels and the state of a processing target.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cloud_sync/testing/sync_texts.h"
#include "ffi/command.h"
#include "ffi/testing_exports.h"
#include "json/parse.h"

namespace quadrel {
namespace {

using namespace quadrel::testing;

// The normal, lower-case form of the job id. kJobUpper is the same id in capitals, and the
// JobMessages test expects it to be written back in this form.
constexpr const char* kJob = "0f3c2a44-8b1d-4c6e-9a7f-112233445566";
constexpr const char* kJobUpper = "0F3C2A44-8B1D-4C6E-9A7F-112233445566";
constexpr const char* kUuid = "6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff";
// Endpoint "e" is no real endpoint id, which is enough where a command is just decoded; approvals
// checks the ids and so has texts of its own. As a std::string this is built at start-up and must
// stay above kRefusedTexts, which joins it into its entries.
const std::string kPeer = R"({"account_id":"a","device_id":"d","endpoint_id":"e"})";

// The extra text goes in raw before the closing brace, so it must bring its own comma: ,"extra":1
// adds an undeclared member.
std::string note_input(const std::string& extra = "") {
  return std::string(R"({"job_id":")") + kJob +
         R"(","index":2,"model_id":"m","system_prompt":"s","segments":["x"],"context_tokens":2048,)"
         R"("max_output_tokens":10)" + extra + "}";
}

// One refused case calls this twice: it finds "running" in one copy and replaces it at that
// position in the other, so equal arguments must give equal texts. Added members start with a
// comma.
std::string snapshot_reply(const std::string& members) {
  return std::string(R"({"result":"snapshot","job_id":")") + kJob + R"(","index":1,"state":"running","raw":"r",)" +
         R"("offset":0,"next":1,"more":false)" + members + "}";
}

// The inner reply is raw JSON put in unchecked, so a case can carry a broken record inside a
// well-formed command; the refusal then comes from the inner rules.
std::string cloud_reply(const std::string& reply) { return R"({"action":"cloud_reply","id":3,"reply":)" + reply + "}"; }
// No test opens channel 3, so a request that decodes is answered with "closed".
std::string processing_request(const std::string& request) {
  return R"({"action":"processing_request","id":5,"channel":3,"command":)" + request + "}";
}
std::string processing_reply(const std::string& reply) {
  return R"({"action":"processing_reply","id":5,"reply":)" + reply + "}";
}
std::string record_reply(const std::string& reply) { return R"({"action":"reply","id":7,"reply":)" + reply + "}"; }
// A shared media inventory listing one chunk whose `name` member is
// replaced by `value` (an empty name adds `value` as members).
std::string media_listing(const std::string& name = "", const std::string& value = "") {
  // The values are JSON texts: a string carries its own quotes, while numbers and null stand bare.
  // That lets a replacement change a member's type as well as its content.
  const std::pair<std::string, std::string> members[] = {
      {"id", R"("c")"},         {"document_id", std::string("\"") + kUuid + "\""}, {"kind", R"("audio_pcm16")"},
      {"source_id", std::string("\"") + kUuid + "\""}, {"sequence", "0"},    {"bytes", "1"},
      {"sha256", R"("s")"},     {"file_name", "null"},  {"media_type", R"("audio/L16")"}, {"start_ns", "null"},
  };
  std::string chunk = "{";
  for (const auto& [key, text] : members) {
    // Before the first member the text is just "{", of length 1, so no comma is written there.
    if (chunk.size() > 1) chunk += ",";
    chunk += "\"" + key + "\":" + (key == name ? value : text);
  }
  // With an empty name no key matched above, and the value is appended as members of its own:
  // ,"extra":1 makes the chunk end with "start_ns":null,"extra":1.
  if (name.empty()) chunk += value;
  chunk += "}";
  return record_reply(R"({"result":"shared","reply":{"result":"media_inventory","media":[)" + chunk + R"(],"next":null}})");
}

// Payloads that break their action's record: refused by the reader itself.
const std::string kPayloadRefused[] = {
    R"({"action":"browser_login","options":{"url":"u","certificate":null,"website":"w","redirect_uri":"r",)"
    R"("name":"n","platform":"linux","intent":"signin"}})",
    R"({"action":"browser_login","options":["u","","w","r","n","linux"]})",
    R"({"action":"adopt_browser_login","source":"1","id":1,"account_id":"a","service":"s"})",
    R"({"action":"adopt_browser_login","source":1,"id":1,"account_id":"a"})",
    R"({"action":"processing_request","id":-1,"channel":3,"command":{"action":"capabilities","busy":true}})",
    R"({"action":"processing_request","id":1.5,"channel":3,"command":{"action":"capabilities","busy":true}})",
    R"({"action":"processing_request","channel":3,"command":{"action":"capabilities","busy":true}})",
    R"({"action":"cloud","id":7,"request":{"action":"begin","provider":"dropbox"}})",
    R"({"action":"cloud","id":7,"request":{"action":"begin","provider":"OneDrive"}})",
    R"({"action":"cloud","id":7,"request":{"action":"begin"}})",
    R"({"action":"cloud","id":7,"request":{"action":"claim","link_id":"l","provider":"icloud"}})",
    R"({"action":"cloud","id":7,"request":{"action":"rename"}})",
    R"({"action":"cloud","id":7,"request":{"providers":1}})",
    R"({"action":"cloud","id":7,"request":{"action":"disable","integration_id":"6a1b0e64-3c2d-4f7a-8e9b-aabbccddeefg"}})",
};

// Texts that must not decode: each is refused and changes nothing.
const std::string kRefusedTexts[] = {
    "",
    "[]",
    R"({"op":"refresh"})",
    R"({"action":"Refresh"})",
    R"({"action":"refresh"} x)",
    R"({"action":"refresh","action":"logout"})",
    "{\"action\":\"refresh\",\"pad\":\"\xC3\x28\"}",
    R"({"action":"session_saved","id":-1})",
    R"({"action":"session_saved","id":1.0})",
    R"({"action":"session_saved","id":"1"})",
    R"({"action":"session_saved","id":1e0})",
    R"({"action":"session_saved","id":18446744073709551616})",
    R"({"action":"session_saved","id":1,"id":2})",
    R"({"action":"session_saved"})",
    R"({"action":"validate_processing_target","target":{"kind":"peer"}})",
    R"({"action":"validate_processing_target","target":{"peer":{}}})",
    R"({"action":"validate_processing_target","target":{"kind":"desktop","peer":)" + kPeer + R"(,"name":"x"}})",
    R"({"action":"validate_processing_target","target":{"kind":"desktop"}})",
    R"({"action":"preferences","preferences":{"foreground":null}})",
    R"({"action":"preferences","preferences":{"processing_target":null}})",
    R"({"action":"preferences","preferences":{"capturing":1}})",
    R"({"action":"browser_login","options":{"url":"u","website":"w","redirect_uri":"r","name":"n",)"
    R"("platform":"linux","intent":"signin","extra":1}})",
    R"({"action":"browser_login_workspace","claim_unbound":null,"options":{"url":"u","website":"w",)"
    R"("redirect_uri":"r","name":"n","platform":"linux","intent":"signin"}})",
    R"({"action":"login","options":{"url":"u","login":"l","password":"p","name":"n","platform":"p"}})",
    R"({"action":"resume","session":{"url":"u","certificate":"","token":"t","account_id":"a","device_id":"d",)"
    R"("endpoint_id":"e","refresh":{"token":"r","access_expires_at_ms":1,"refresh_expires_at_ms":2,)"
    R"("spent":false,"extra":0}}})",
    R"({"action":"trust_reply","id":1,"reply":{"approved":[],"more":1}})",
    R"({"action":"approvals","peers":[{"account_id":"a","device_id":"d"}]})",
    R"({"action":"approvals","peers":[["a","d","e"]]})",
    R"({"action":"device_access","peer":)" + kPeer + "}",
    R"({"action":"pairing","id":1,"request":{"op":"get","id":"x","proof":"p"}})",
    R"({"action":"pairing","id":1,"request":{"op":"create","id":"x","proof":"p"}})",
    R"({"action":"pairing","id":1,"request":{"op":"fleet","request":{"op":"acknowledge"}}})",
    R"({"action":"pairing","id":1,"request":{"op":"fleet","request":{"op":"publish","approval":)"
    R"({"grant":{"id":"g"},"signature":"s"}}}})",
    R"({"action":"pairing","id":1,"request":{"op":"Get","id":"x"}})",
    R"({"action":"pairing","id":1,"request":{"op":"create","id":"x","expires_at_ms":-1,"proof":"p"}})",
    R"({"action":"pairing","id":1,"request":{"op":"create","id":"x","expires_at_ms":1.5,"proof":"p"}})",
    R"({"action":"pairing","id":1,"request":{"op":"fleet","request":{"op":"cancel","id":"x","extra":1}}})",
    // A grant member the engine does not know.
    R"({"action":"pairing","id":1,"request":{"op":"fleet","request":{"op":"publish","approval":{"grant":)"
    R"({"id":"g","service":"s","issuer":{"account_id":"a","device_id":"d","endpoint_id":"e"},)"
    R"("left":{"account_id":"a","device_id":"d","endpoint_id":"e"},)"
    R"("right":{"account_id":"a","device_id":"d","endpoint_id":"e"},"issued_at_ms":1,"expires_at_ms":2,"note":1},)"
    R"("signature":"s"}}}})",
    R"({"action":"cloud","id":7,"request":{"action":"claim","link_id":"l","more":1}})",
    R"({"action":"cloud","id":7,"request":{"action":"disable","integration_id":"nope"}})",
    cloud_reply(R"({"result":"cloudkit_busy","retry_after_ms":1500,"more":1})"),
    cloud_reply(R"({"result":"cloudkit_reserved","reservation":{}})"),
    cloud_reply(R"({"result":"unknown"})"),
    cloud_reply(R"({"retry_after_ms":1})"),
    R"({"action":"reply","id":7,"reply":{"result":"step"}})",
    record_reply(R"({"result":"Ack"})"),
    record_reply(R"({"result":"cursor","sequence":-1})"),
    record_reply(R"({"result":"cursor","sequence":1.0})"),
    record_reply(R"({"result":"cursor","sequence":18446744073709551616})"),
    record_reply(R"({"result":"cursor","sequence":1,"sequence":2})"),
    record_reply(R"({"result":"cloud","reply":{"result":"integrations","integrations":[{"extra":1}]}})"),
    media_listing("", R"(,"extra":1)"),
    media_listing("kind", R"("video")"),
    media_listing("document_id", R"("6a1b0e64-3c2d-4f7a-8e9b-aabbccddeef")"),
    media_listing("sequence", "-1"),
    R"({"action":"reply","id":7,"reply":{"result":"change_hint","hint":{"token":"t"}}})",
    R"({"action":"reply","id":7,"reply":{"result":"cloud","reply":{"result":"links","links":[{}]}}})",
    R"({"action":"reply","id":7,"reply":{"result":"cloud","reply":{"result":"prepared","object":{},"more":false}}})",
    processing_request(R"({"action":"Submit"})"),
    processing_request(R"({"action":"cancel","job_id":")" + std::string(kJob) + R"(","index":1,"offset":0})"),
    processing_request(R"({"action":"read","job_id":")" + std::string(kJob) + R"(","index":1})"),
    processing_request(R"({"action":"cancel","job_id":")" + std::string(kJob) + R"(","index":4294967296})"),
    processing_request(R"({"action":"cancel","job_id":")" + std::string(kJob) + R"(","index":1.5})"),
    processing_request(R"({"action":"cancel","job_id":"not-a-uuid","index":1})"),
    processing_request(R"({"action":"submit","input":)" + note_input(R"(,"extra":1)") + "}"),
    processing_request(R"({"action":"submit","input":{"job_id":")" + std::string(kJob) + R"("}})"),
    processing_request(R"(["cancel",")" + std::string(kJob) + R"(",1])"),
    processing_reply(R"({"result":"rejected"})"),
    processing_reply(R"({"result":"rejected","code":"x","reason":"y"})"),
    processing_reply(snapshot_reply("") .replace(snapshot_reply("").find("running"), 7, "Complete")),
    processing_reply(R"({"result":"Snapshot"})"),
    processing_reply(R"({"result":"capabilities","busy":false,"models":[{"id":"a","kind":"b",)"
                     R"("context_tokens":0,"chunk_bytes":1,"label":"x"}]})"),
    processing_reply(R"({"result":"capabilities","busy":false,"models":[{"id":"a","kind":"b",)"
                     R"("context_tokens":0,"chunk_bytes":1,"supports_vad":null}]})"),
    processing_reply(R"({"result":"upload","job_id":")" + std::string(kJob) + R"(","index":-1,"next":0})"),
};

// Each test gets a transport of its own, made in SetUp and closed in TearDown, so preferences or
// replies left by one test do not reach the next. No test signs in, and the refusals of account
// operations rest on that.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override { handle_ = create(); }
  void TearDown() override { quadrel_transport_close(handle_); }
  std::uint64_t handle_ = 0;
};

// Notable edges in the two lists are an id of 18446744073709551616, one past the largest 64-bit
// value, whole numbers written as 1.0 or 1e0, a repeated member, trailing text after the object,
// and an action in the wrong letter case.
TEST_F(Commands, MalformedCommandsAreRefusedAndChangeNothing) {
  // Puts a known preference in place first, so that a refused text that took effect after all
  // would have some state to disturb.
  ASSERT_EQ(command(handle_, R"({"action":"preferences","preferences":{"keep_on_device":true}})"), kOk);
  const std::string before = poll(handle_);
  // The two arrays differ in length and so in type; spans give them a common type to loop over.
  for (const std::span<const std::string> texts : {std::span<const std::string>(kRefusedTexts),
                                                    std::span<const std::string>(kPayloadRefused)}) {
    for (const std::string& text : texts) {
      EXPECT_EQ(command(handle_, text), kRefused) << text;
      // Compared after each text and not once at the end, so a failure names the text that changed
      // the state.
      EXPECT_EQ(poll(handle_), before) << text;
    }
  }
}

// Shows how far the rules bend: white space around the object, unknown members of an open record
// and the largest 64-bit id, 18446744073709551615, are fine. A "local" target passes over even a
// "peer" that is no proper peer, and a trust reply may have both "reply" and "error" or neither.
TEST_F(Commands, WellFormedCommandsAreRead) {
  const std::string accepted[] = {
      R"({"action":"refresh","extra":1})",
      R"( {"action":"session_saved","id":18446744073709551615} )",
      R"({"action":"validate_processing_target","target":{"kind":"local","peer":{"x":1}}})",
      R"({"action":"preferences","preferences":{}})",
      R"({"action":"approvals","peers":[]})",
      R"({"action":"trust_reply","id":4,"reply":{"approved":[)" + kPeer + R"(]},"error":"x"})",
      R"({"action":"trust_reply","id":4})",
      R"({"action":"sharing_done","id":1})",
      R"({"action":"pairing_done","id":1})",
      R"({"action":"cloud_done","id":1})",
      R"({"action":"browser_cancel","id":1})",
      R"({"action":"background_sync","duration_ms":30000})",
      R"({"action":"processing_close","channel":3})",
      R"({"action":"reply","id":7,"error":"deferred"})",
      R"({"action":"reply","id":7,"reply":{"result":"ack","x":1}})",
      record_reply(R"({"result":"offset","bytes":18446744073709551615,"x":1})"),
      record_reply(R"({"result":"change_hint","hint":{"token":"t","pending":true,"x":1},"y":2})"),
      record_reply(R"({"result":"shared","reply":{"result":"part","data":"d","x":1}})"),
      media_listing(),
      media_listing("document_id", R"("{6A1B0E64-3C2D-4F7A-8E9B-AABBCCDDEEFF}")"),
      media_listing("source_id", R"("urn:uuid:6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff")"),
      R"({"action":"reply","id":7,"reply":{"result":"change_hint","hint":{"token":"t","pending":false}}})",
      R"({"action":"reply","id":7,"reply":{"result":"inventory","revisions":[{"sequence":1,"id":"r","bytes":2,"x":0}]}})",
      R"({"action":"reply","id":7,"reply":{"result":"cloud","reply":{"result":"garbage","objects":[]}}})",
      R"({"action":"reply","id":7,"reply":{"result":"shared","reply":{"result":"snapshot","version":1,"bytes":2,"digest":"d","x":1}}})",
      cloud_reply(R"({"result":"ack","anything":1})"),
      cloud_reply(R"({"result":"cloudkit_busy","retry_after_ms":1500})"),
      cloud_reply(R"({"result":"integrations","integrations":[]})"),
      cloud_reply(std::string(R"({"result":"cloudkit_reserved","request_id":")") + kUuid +
                  R"(","generation":3,"credential_version":2,"web_auth_token":"w","lease_until_ms":9})"),
      R"({"action":"cloud_reply","id":12,"error":"deferred"})",
      processing_reply(R"({"result":"ack","code":"x"})"),
      processing_reply(snapshot_reply(R"(,"reason":null)")),
      processing_reply(R"({"result":"capabilities","busy":false,"models":[]})"),
      processing_reply(R"({"result":"upload","job_id":")" + std::string(kJob) + R"(","index":4294967295,)"
                       R"("next":18446744073709551615})"),
  };
  for (const std::string& text : accepted) EXPECT_EQ(command(handle_, text), kOk) << text;
}

// A garbage record of a cloud reply with one member replaced (an empty
// value leaves it out).
std::string gc_record(const std::string& name = "", const std::string& value = "") {
  // The given values already sit at edges: "key_id" is a urn in capitals and "bytes" is the
  // largest 64-bit value. The unchanged record is accepted, so a refusal after one change is due
  // to that change.
  const std::pair<std::string, std::string> members[] = {
      {"integration_id", R"("6f9619ff-8b86-d011-b42d-00c04fc964ff")"},
      {"key_id", R"("URN:UUID:0F8FAD5B-D9CB-469F-A165-70867728950E")"},
      {"namespace", R"(")" + std::string(64, 'a') + R"(")"},
      {"channel", R"("receipt")"},
      {"object_id", R"(")" + std::string(64, 'b') + R"(")"},
      {"bytes", "18446744073709551615"}};
  std::string out;
  for (const auto& [key, given] : members) {
    // With the default empty name no key matches and each member keeps its given text; a matching
    // name takes the new value, even an empty one.
    const std::string used = key == name ? value : given;
    // An empty text drops the member: name "namespace" with an empty value makes a record that
    // lacks a required member.
    if (used.empty()) continue;
    // The first member written opens the object and later ones start with a comma, so leaving out
    // the first still gives well-formed JSON. At most one member is dropped, so the brace is
    // written in each case.
    out += (out.empty() ? "{" : ",") + ("\"" + key + "\":" + used);
  }
  return out + "}";
}

// The argument is the inside of the array: several records joined by commas, or nothing for an
// empty list.
std::string garbage_reply(const std::string& objects) {
  return R"({"action":"reply","id":9,"reply":{"result":"cloud","reply":{"result":"garbage","objects":[)" + objects +
         R"(],"next":null}}})";
}

// Carries the same kind of record as garbage_reply, but alone under "object", so both places can
// be held to the same rules.
std::string permit_reply(const std::string& object) {
  return R"({"action":"reply","id":9,"reply":{"result":"cloud","reply":{"result":"garbage_permit","object":)" +
         object + "}}}";
}

// A CloudKit answer of the host with one member replaced (an empty value
// leaves it out) and `extra` added at its end.
std::string cloudkit_answer(const std::string& result, const std::string& name = "", const std::string& value = "",
                            const std::string& extra = "") {
  // Filled by result name in the chain below; the last branch takes whatever else is passed, which
  // in these tests is "credential".
  std::vector<std::pair<std::string, std::string>> members;
  if (result == "cloudkit_reserved") {
    members = {{"request_id", std::string("\"") + kUuid + "\""},
               {"generation", "18446744073709551615"},
               {"credential_version", "2"},
               {"web_auth_token", R"("w+/=")"},
               {"lease_until_ms", "9"}};
  } else if (result == "cloudkit_busy") {
    members = {{"retry_after_ms", "1001"}};
  } else if (result == "cloudkit_settled") {
    members = {{"credential_version", "18446744073709551615"}, {"available", "true"}};
  } else {
    // "environment" lies inside the "credential" object, where the loop below, which compares
    // top-level names, cannot reach it. Its value is therefore put in while the text is built. It
    // can be replaced but not left out, as an empty value there would break the JSON.
    members = {{"integration", std::string(R"({"id":")") + kUuid +
                                   R"(","provider":"icloud","grant_id":"g","enabled":true})"},
               {"credential", R"({"grant_id":"g","provider":"icloud","registration_id":"r","credential_version":1,)"
                              R"("refresh_token":"t","cloudkit":{"container":"iCloud.app.quadrel",)"
                              R"("environment":)" +
                                  (name == "environment" ? value : std::string(R"("development")")) +
                                  R"(,"api_token":"a","web_auth_token":"w"}})"}};
  }
  // Written in reverse: readers go by name, not by order.
  std::string out;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    const std::string used = it->first == name ? value : it->second;
    if (used.empty()) continue;
    // Each member brings a leading comma because "result" stands first. With result
    // "cloudkit_settled" and "available" left empty, the reply holds "result" and then
    // "credential_version":18446744073709551615.
    out += ",\"" + it->first + "\":" + used;
  }
  // The extra text comes last, so it can repeat a member already written: ,"generation":4 makes a
  // duplicate, which must be refused.
  return cloud_reply(R"({"result":")" + result + "\"" + out + extra + "}");
}

// Sends each of the four answers as built and once more with an undeclared member, which has to be
// refused. The single-member changes that follow cover signs, fractions, quoted numbers, overflow
// and missing members.
TEST_F(Commands, CloudKitAnswersOfTheHostAreReadByTheirDeclaredMembers) {
  const std::string results[] = {"cloudkit_reserved", "cloudkit_busy", "cloudkit_settled", "credential"};
  for (const std::string& result : results) {
    EXPECT_EQ(command(handle_, cloudkit_answer(result)), kOk) << result;
    EXPECT_EQ(command(handle_, cloudkit_answer(result, "", "", R"(,"undeclared":1)")), kRefused) << result;
  }
  // Taken after the accepted answers, so that the comparisons below measure the refused texts
  // alone.
  const std::string before = poll(handle_);
  const std::string refused[] = {
      cloudkit_answer("cloudkit_reserved", "generation", "-1"),
      cloudkit_answer("cloudkit_reserved", "generation", "1.5"),
      cloudkit_answer("cloudkit_reserved", "generation", R"("3")"),
      cloudkit_answer("cloudkit_reserved", "generation", "18446744073709551616"),
      cloudkit_answer("cloudkit_reserved", "lease_until_ms", ""),
      cloudkit_answer("cloudkit_reserved", "", "", R"(,"generation":4)"),
      cloudkit_answer("cloudkit_busy", "retry_after_ms", "-5"),
      cloudkit_answer("cloudkit_busy", "retry_after_ms", ""),
      cloudkit_answer("cloudkit_settled", "available", ""),
      cloudkit_answer("cloudkit_settled", "credential_version", "2.0"),
      cloudkit_answer("credential", "environment", R"("Production")"),
      cloudkit_answer("credential", "environment", R"("prod")"),
  };
  for (const std::string& text : refused) {
    EXPECT_EQ(command(handle_, text), kRefused) << text;
    EXPECT_EQ(poll(handle_), before) << text;
  }
  // Lower-case "production" is taken where "Production" and "prod" were refused: the word has to
  // match exactly.
  EXPECT_EQ(command(handle_, cloudkit_answer("credential", "environment", R"("production")")), kOk);
}

// The accepted records show that "namespace" and "object_id" may be empty strings and that ids may
// come in several spellings. Channel words are matched by letter case: "delta" is taken, "Delta"
// is not.
TEST_F(Commands, GarbageRecordsOfCloudRepliesAreReadWhole) {
  const std::string before = poll(handle_);
  const std::string good = gc_record();
  const std::vector<std::string> accepted = {
      garbage_reply(""),
      garbage_reply(good + "," + gc_record("bytes", "0") + "," + gc_record("integration_id", R"("6F9619FF8B86D011B42D00C04FC964FF")")),
      garbage_reply(R"({"bytes":1,"object_id":"","channel":"delta","namespace":"","key_id":"{0f8fad5b-d9cb-469f-a165-70867728950e}","integration_id":"urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff"})"),
      permit_reply(good),
  };
  for (const std::string& text : accepted) EXPECT_EQ(command(handle_, text), kOk) << text;
  // The substr calls cut the closing brace off the good record to append one more member: first an
  // undeclared one, then a second "bytes".
  std::vector<std::string> bad = {
      good.substr(0, good.size() - 1) + R"(,"uploaded":false})",
      good.substr(0, good.size() - 1) + R"(,"bytes":1})",
      gc_record("channel", R"("Delta")"),
      gc_record("bytes", "-1"),
      gc_record("bytes", "1.5"),
      gc_record("bytes", "1e3"),
      gc_record("bytes", R"("10")"),
      gc_record("key_id", "null"),
      gc_record("namespace", ""),
  };
  for (const std::string& record : bad) {
    // The bad record follows a good one, so a reader that checked just the first entry of the list
    // would be caught.
    EXPECT_EQ(command(handle_, garbage_reply(good + "," + record)), kRefused) << record;
    EXPECT_EQ(command(handle_, permit_reply(record)), kRefused) << record;
  }
  // One comparison covers the accepted replies as well: taking them does not show in the snapshot
  // either.
  EXPECT_EQ(poll(handle_), before);
}

// Adds the two outer layers, the "reply" command and its "cloud" result, and leaves the innermost
// object to the caller.
std::string record_reply_of(const std::string& reply) {
  return R"({"action":"reply","id":11,"reply":{"result":"cloud","reply":)" + reply + "}}";
}

// The same text with its top-level members in reverse order.
std::string members_reversed(const std::string& text) {
  auto value = core::json::parse(text);
  // A text that does not parse comes back unchanged, so it is still sent and fails the caller's
  // check instead of dropping out unnoticed.
  if (!value) return text;
  // Reverses the parsed members in place. Nested objects keep their order, as just the top level
  // is touched.
  std::reverse(value->as_object().begin(), value->as_object().end());
  return core::json::testing::written(*value);
}

// Takes its cases from the shared reply texts, each in its given order and again with the members
// reversed, which shows that fields are found by name. The refused texts come from a second list
// of the same source.
TEST_F(Commands, CloudSyncRepliesAreReadWholeByTheirRecordsRules) {
  namespace texts = core::cloud_sync::testing;
  const std::string before = poll(handle_);
  std::vector<std::string> accepted;
  for (const std::string& reply : texts::reply_texts()) {
    accepted.push_back(reply);
    accepted.push_back(members_reversed(reply));
  }
  const std::string id = texts::kId;
  const std::string upper = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  for (const std::string& form : {upper, std::string("6f9619ff8b86d011b42d00c04fc964ff"), "{" + upper + "}",
                                  "urn:uuid:" + id}) {
    // Depends on the order of reply_texts(): the entry at index 6 must contain kId, or the loop
    // below replaces nothing and the four spellings go untested.
    std::string objects = texts::reply_texts()[6];
    // The search resumes after the inserted text. The urn form contains the id itself, nine
    // characters in, so resuming at the same place would find it again and never end.
    for (std::size_t at = objects.find(id); at != std::string::npos; at = objects.find(id, at + form.size())) {
      objects.replace(at, id.size(), form);
    }
    accepted.push_back(objects);
  }
  // Short replies with a stray member or with members left out: "ack" passes over "note", and
  // "prepared" needs no "object", though an empty object there is refused in kRefusedTexts.
  accepted.insert(accepted.end(), {R"({"result":"ack","note":1})", R"({"result":"prepared","more":false})",
                                   R"({"result":"objects_page","objects":[],"next":null})"});
  for (const std::string& reply : accepted) EXPECT_EQ(command(handle_, record_reply_of(reply)), kOk) << reply;
  for (const std::string& reply : texts::refused_reply_texts()) {
    EXPECT_EQ(command(handle_, record_reply_of(reply)), kRefused) << reply;
  }
  EXPECT_EQ(poll(handle_), before);
}

// A signed-out transport refuses every cloud operation, so the cloud
// requests are read by the command reader itself.
TEST(CommandPayloads, ReadByTheirRecordsRules) {
  // No transport is involved, so success here is about decoding alone. "providers" with a stray
  // "provider":"dropbox" is taken because an action without members passes over what else its
  // object holds.
  const std::string accepted[] = {
      R"({"action":"cloud","id":7,"request":{"action":"list","extra":1}})",
      R"({"action":"cloud","id":7,"request":{"action":"providers","provider":"dropbox"}})",
      R"({"action":"cloud","id":7,"request":{"action":"begin","provider":"icloud"}})",
      R"({"action":"cloud","id":7,"request":{"action":"claim","link_id":"l"}})",
      std::string(R"({"action":"cloud","id":7,"request":{"action":"disable","integration_id":")") + kUuid + "\"}}",
      R"({"action":"cloud","id":7,"request":{"action":"disable","integration_id":"6A1B0E643C2D4F7A8E9BAABBCCDDEEFF"}})",
      R"({"action":"cloud","id":7,"request":{"action":"disable","integration_id":"{6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff}"}})",
      R"({"action":"cloud","id":7,"request":{"action":"disable","integration_id":"urn:uuid:6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff"}})",
  };
  for (const std::string& text : accepted) {
    auto read = ffi::read_command(text);
    ASSERT_TRUE(read) << text;
    EXPECT_TRUE(std::holds_alternative<ffi::command::Cloud>(*read)) << text;
  }
  // The payloads that the transport refused are refused here by the reader, which places the
  // refusal in decoding and not in a handler.
  for (const std::string& text : kPayloadRefused) EXPECT_FALSE(ffi::read_command(text)) << text;
  // Relies on the "list" text being the first entry of the array above.
  auto list = ffi::read_command(accepted[0]);
  EXPECT_EQ(std::get<ffi::command::Cloud>(*list).request.action, ffi::CloudRequest::Action::List);
}

// "op" may stand last, so the members cannot be read in one pass by position. An "expires_at_ms"
// of 0 decodes: the reader checks that it is an unsigned number, not that it lies ahead.
TEST(CommandPayloads, PairingRequestsReadInAnyMemberOrder) {
  const std::string accepted[] = {
      R"({"action":"pairing","id":1,"request":{"id":"x","op":"get"}})",
      R"({"action":"pairing","id":1,"request":{"proof":"p","expires_at_ms":0,"op":"create","id":"x"}})",
      R"({"action":"pairing","id":1,"request":{"op":"claim","proof":"p","id":"x"}})",
      R"({"action":"pairing","id":1,"request":{"op":"fleet","request":{"op":"inbox","extra":1}}})",
      R"({"action":"pairing","id":1,"request":{"op":"fleet","request":{"id":"x","op":"acknowledge"}}})",
  };
  for (const std::string& text : accepted) {
    auto read = ffi::read_command(text);
    ASSERT_TRUE(read) << text;
    EXPECT_TRUE(std::holds_alternative<ffi::command::Pairing>(*read)) << text;
  }
}

// The stray member is passed over and the command returns kOk although channel 3 is not open. The
// failure shows up later, as an entry among the job replies that carries the request's id, 9.
TEST_F(Commands, ProcessingRequestPassesOverUnknownMembers) {
  EXPECT_EQ(command(handle_, R"({"action":"processing_request","id":9,"channel":3,"extra":[1],)"
                             R"("command":{"action":"capabilities","busy":true}})"),
            kOk);
  auto snapshot = core::json::parse(poll(handle_));
  ASSERT_TRUE(snapshot);
  // Refers into snapshot, which must stay alive and unchanged while replies is used.
  const auto& replies = snapshot->find("jobs")->find("replies")->as_array();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], *core::json::parse(R"({"error":"closed","id":9})"));
}

// The requests decode at their limits: a job id in capitals, the largest 64-bit offset, a null
// "attempt" and empty audio data. Each has to get past the reader to be answered with "closed".
TEST_F(Commands, RequestsOnAChannelThatIsNotOpenAreReportedClosed) {
  const std::string requests[] = {
      R"({"action":"capabilities","busy":true})",
      R"({"action":"submit","input":)" + note_input() + "}",
      R"({"action":"read","job_id":")" + std::string(kJobUpper) + R"(","index":1,"offset":18446744073709551615,"attempt":null})",
      R"({"action":"audio_part","job_id":")" + std::string(kJob) + R"(","index":0,"offset":0,"data_base64":""})",
  };
  for (const std::string& request : requests) {
    EXPECT_EQ(command(handle_, processing_request(request)), kOk) << request;
    auto snapshot = core::json::parse(poll(handle_));
    ASSERT_TRUE(snapshot);
    const auto* replies = snapshot->find("jobs")->find("replies");
    // Stays at one entry in each of the four rounds, so earlier answers do not pile up in the
    // snapshot.
    ASSERT_EQ(replies->as_array().size(), 1u) << request;
    EXPECT_EQ(replies->as_array()[0], *core::json::parse(R"({"error":"closed","id":5})"));
  }
}

TEST(JobMessages, ReadByNameAndWrittenInTheNormalForm) {
  // A request read from a command and written back: declared order, lower
  // case ids, "attempt" present.
  auto read = ffi::read_command(processing_request(R"({"action":"read","job_id":")" + std::string(kJobUpper) +
                                                   R"(","offset":8,"index":1})"));
  ASSERT_TRUE(read);
  const auto& request = std::get<ffi::command::ProcessingRequest>(*read).command;
  // An exact comparison of text: the input had "offset" before "index", and the output must have
  // them the other way round.
  EXPECT_EQ(*core::json::write(core::processing_devices::job_request_to_value(request)),
            std::string(R"({"action":"read","job_id":")") + kJob + R"(","index":1,"offset":8,"attempt":null})");

  // "supports_vad" is left out and must be written back as false, though an explicit null for it
  // is refused in kRefusedTexts. "busy" comes before "models" here and after it in the written
  // form.
  auto reply = ffi::read_command(processing_reply(R"({"result":"capabilities","busy":false,"models":[{"id":"a",)"
                                                  R"("kind":"b","context_tokens":0,"chunk_bytes":1}]})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*core::json::write(core::processing_devices::job_reply_to_value(
                std::get<ffi::command::ProcessingReply>(*reply).reply)),
            R"({"result":"capabilities","models":[{"id":"a","kind":"b","context_tokens":0,"chunk_bytes":1,)"
            R"("supports_vad":false}],"busy":false})");
}

// Choosing a desktop target and validating it are held apart: validation refuses it while signed
// out, but the same target is stored as a preference and the status then reports
// "sign_in_required".
TEST_F(Commands, DesktopTargetsNeedASignedInAccount) {
  const std::string desktop = R"({"kind":"desktop","peer":)" + kPeer + "}";
  EXPECT_EQ(command(handle_, R"({"action":"validate_processing_target","target":{"kind":"local"}})"), kOk);
  EXPECT_EQ(command(handle_, R"({"action":"validate_processing_target","target":)" + desktop + "}"), kRefused);
  ASSERT_EQ(command(handle_, R"({"action":"preferences","preferences":{"processing_target":)" + desktop + "}}"), kOk);
  auto snapshot = core::json::parse(poll(handle_));
  const auto* processing = snapshot->find("status")->find("processing");
  EXPECT_EQ(processing->find("availability")->as_string(), "sign_in_required");
  // With the same target still set, keep_on_device takes precedence, and the availability goes
  // from "sign_in_required" to "keep_on_device".
  ASSERT_EQ(command(handle_, R"({"action":"preferences","preferences":{"keep_on_device":true,"processing_target":)" +
                                 desktop + "}}"),
            kOk);
  snapshot = core::json::parse(poll(handle_));
  EXPECT_EQ(snapshot->find("status")->find("processing")->find("availability")->as_string(), "keep_on_device");
}

// These texts follow their records' rules, so the refusal comes after decoding, for want of a
// signed-in account. It must also leave no trace of a started operation.
TEST_F(Commands, SignedOutOperationsAreRefusedAndShowNothing) {
  const std::string refused[] = {
      R"({"action":"pairing","id":1,"request":{"op":"cancel","id":"x"}})",
      R"({"action":"device_access","peer":)" + kPeer + R"(,"revoked":true})",
      R"({"action":"cloud","id":7,"request":{"action":"list"}})",
      R"({"action":"sharing","id":1,"account_id":"a","request":{"action":"list"}})",
  };
  for (const std::string& text : refused) EXPECT_EQ(command(handle_, text), kRefused) << text;
  auto snapshot = core::json::parse(poll(handle_));
  const auto& status = *snapshot->find("status");
  // That nothing was started shows in two ways: these members are absent from the status, while
  // "cloud" has its "operation" present with null.
  EXPECT_EQ(status.find("pairing_operation"), nullptr);
  EXPECT_EQ(status.find("sharing_operation"), nullptr);
  EXPECT_EQ(status.find("device_access"), nullptr);
  EXPECT_TRUE(snapshot->find("cloud")->find("operation")->is_null());
}

// Builds count peers with device ids d0, d1 and so on, and gives last_endpoint to the last one.
// With a count of 3 two good ids come before the one under test, so a refusal proves that the
// check goes past the first entry.
std::string approvals(std::size_t count, const std::string& last_endpoint) {
  // A valid endpoint id: the public key of a fixed seed.
  const std::string endpoint = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  std::string peers;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) peers += ",";
    peers += R"({"account_id":"a","device_id":"d)" + std::to_string(i) + R"(","endpoint_id":")" +
             (i + 1 == count ? last_endpoint : endpoint) + "\"}";
  }
  return R"({"action":"approvals","peers":[)" + peers + "]}";
}

// The limit is 64 peers: 65 are refused though each endpoint id is good, so the number alone
// decides.
TEST_F(Commands, ApprovalsCheckTheCountFirstThenEveryEndpointId) {
  const std::string valid = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  EXPECT_EQ(command(handle_, approvals(64, valid)), kOk);
  EXPECT_EQ(command(handle_, approvals(1, "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A")), kOk);
  EXPECT_EQ(command(handle_, approvals(65, valid)), kRefused);
  // 64 hexadecimal digits that are no curve point.
  EXPECT_EQ(command(handle_, approvals(3, std::string(64, 'f'))), kRefused);
  EXPECT_EQ(command(handle_, approvals(3, "not hex")), kRefused);
  // The same key in unpadded base32, in either case; not its padded form.
  const std::string base32 = "25NJQAMCWEFLPVKL73J4SZAHHIHOC4XT3KTCGJNPAINGR5YHKENA";
  EXPECT_EQ(command(handle_, approvals(2, base32)), kOk);
  std::string lower = base32;
  // tolower is undefined for negative values other than EOF, so the character passes through
  // unsigned char first. Digits come out unchanged.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(command(handle_, approvals(2, lower)), kOk);
  // A 32-byte key is 256 bits, which takes 52 base32 characters of 5 bits each; padding fills that
  // up to 56, hence the four signs added here.
  EXPECT_EQ(command(handle_, approvals(2, base32 + "====")), kRefused);
}

}  // namespace
}  // namespace quadrel
