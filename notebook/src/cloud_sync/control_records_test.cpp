#include "cloud_sync/control_records.h"

#include <gtest/gtest.h>

#include <string>

#include "cloud_sync/secrets.h"
#include "json/parse.h"
#include "json/testing/json_text.h"
#include "json/write.h"

namespace zelvan::cloud_sync {
namespace {

using core::json::Value;

using core::json::testing::parsed;
using core::json::testing::written;

const std::string kIntegration =
    R"({"id":"9D8C7B6A5F4E4D3C8B2A190817161514","provider":"google_drive","grant_id":"g","enabled":true})";
const std::string kCredential =
    R"({"grant_id":"g","provider":"google_drive","registration_id":"r","credential_version":3,"refresh_token":"t"})";
const std::string kPeerA = R"({"account_id":"a","device_id":"d1","endpoint_id":"e1"})";
const std::string kPeerB = R"({"account_id":"a","device_id":"d2","endpoint_id":"e2"})";

const std::string kIntegrationKey = "9d8c7b6a-5f4e-4d3c-8b2a-190817161514";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  return text.replace(text.find(from), from.size(), to);
}

std::string offer_text(std::string_view extra = "", std::string_view version = "1") {
  return R"({"version":)" + std::string(version) + R"(,"integration":)" + kIntegration + R"(,"sender":)" + kPeerA +
         R"(,"recipient":)" + kPeerB + R"(,"key_id":"{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}","key":"k",)" +
         R"("data_namespace":"dn","receipt_namespace":"rn","credential":)" + kCredential + std::string(extra) + "}";
}

TEST(ControlRecords, OfferReadsItsFormsAndWritesEveryMemberInOrder) {
  auto offer = read_offer(parsed(offer_text()));
  ASSERT_TRUE(offer);
  EXPECT_FALSE(offer->received_direct);
  EXPECT_EQ(offer->integration.id, "9d8c7b6a-5f4e-4d3c-8b2a-190817161514");
  const std::string text = written(offer_to_value(*offer));
  EXPECT_EQ(text, R"({"version":1,"integration":{"id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514",)"
                  R"("provider":"google_drive","grant_id":"g","enabled":true},"sender":)" +
                      kPeerA + R"(,"recipient":)" + kPeerB +
                      R"(,"key_id":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","key":"k","data_namespace":"dn",)"
                      R"("receipt_namespace":"rn","credential":)" +
                      kCredential + R"(,"received_direct":null})");

  // The array of all ten values reads alike.
  const std::string array = "[1," + kIntegration + "," + kPeerA + "," + kPeerB +
                            R"(,"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","k","dn","rn",)" + kCredential +
                            R"(,{"sequence":4,"revision_id":"x"}])";
  auto from_array = read_offer(parsed(array));
  ASSERT_TRUE(from_array);
  ASSERT_TRUE(from_array->received_direct);
  EXPECT_EQ(from_array->received_direct->sequence, 4u);

  // A later version reads; it is refused only when accepted.
  EXPECT_TRUE(read_offer(parsed(offer_text("", "2"))));

  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"extra member", offer_text(R"(,"note":1)")},
      {"repeated member", offer_text(R"(,"key":"k")")},
      {"version past 32 bits", offer_text("", "4294967296")},
      {"key id no UUID", replaced(offer_text(), "{0F1E2D3C", "{0F1E2D3X")},
      {"nine values", "[1," + kIntegration + "," + kPeerA + "," + kPeerB + R"(,"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","k","dn","rn",)" + kCredential + "]"},
      {"unknown credential member", replaced(offer_text(), R"("refresh_token":"t")", R"("refresh_token":"t","x":1)")},
  };
  for (const auto& c : refused) EXPECT_FALSE(read_offer(parsed(c.text))) << c.name;
}

TEST(ControlRecords, AckIsStrictAndLinkIsLenient) {
  auto ack = read_ack(parsed(R"({"key_id":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","integration_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514"})"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(written(ack_to_value(*ack)),
            R"({"integration_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","key_id":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","received_direct":null})");
  EXPECT_FALSE(read_ack(parsed(
      R"({"key_id":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","integration_id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","more":1})")));

  auto link = read_link(parsed(R"({"offer":)" + offer_text() + R"(,"outgoing":true,"active":false,"revoked":false,"later":7})"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->revocation_epoch, 0u);
  EXPECT_EQ(link_peer(*link).endpoint_id, "e2");
  const std::string text = written(link_to_value(*link));
  EXPECT_TRUE(text.starts_with(R"({"revocation_epoch":0,"offer":{)"));
  EXPECT_EQ(text.find("later"), std::string::npos) << "an undeclared member is dropped on write";
  link->outgoing = false;
  EXPECT_EQ(link_peer(*link).endpoint_id, "e1");
}

TEST(SecretsRecord, ReadsKeysInAnyUuidFormAndWritesThemCanonically) {
  const std::string config = R"({"integration":)" + kIntegration + R"(,"credential":)" + kCredential + "}";
  const std::string text = R"({"scope":)" + kPeerA + R"(,"service":"s","integrations":{"9D8C7B6A5F4E4D3C8B2A190817161514":)" +
                           config + R"(},"links":{}})";
  auto secrets = read_secrets(parsed(text));
  ASSERT_TRUE(secrets);
  ASSERT_EQ(secrets->integrations.count("9d8c7b6a-5f4e-4d3c-8b2a-190817161514"), 1u);
  const Config& read = secrets->integrations.begin()->second;
  EXPECT_FALSE(read.cloudkit_journal);
  EXPECT_EQ(read.cloudkit_recovery, CloudKitRecovery()) << "a missing recovery reads empty";
  EXPECT_EQ(written(secrets_to_value(*secrets)),
            R"({"scope":)" + kPeerA + R"(,"service":"s","integrations":{"9d8c7b6a-5f4e-4d3c-8b2a-190817161514":{"integration":{"id":"9d8c7b6a-5f4e-4d3c-8b2a-190817161514","provider":"google_drive","grant_id":"g","enabled":true},"credential":)" +
                kCredential + R"(,"cloudkit_recovery":{"alternates":[],"rejected":[],"saturated":false}}},"links":{}})");

  const std::string journal =
      R"({"next_generation":18446744073709551615,"completed":[{"pending":{"request_id":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","generation":1,"grant_id":"g","credential_version":1,"lease_until_ms":5,"binding":"b","extra":1},"settled_version":1,"settled_binding":"b","rejected":false}]})";
  const std::string with_journal = R"({"integration":)" + kIntegration + R"(,"credential":)" + kCredential +
                                   R"(,"cloudkit_journal":)" + journal + R"(,"cloudkit_grantor":[)" + kPeerB +
                                   R"(,2],"cloudkit_recovery":{"alternates":[],"rejected":["b","a","b"],"saturated":false}})";
  auto full = read_config(parsed(with_journal));
  ASSERT_TRUE(full);
  ASSERT_TRUE(full->cloudkit_journal);
  EXPECT_EQ(full->cloudkit_journal->next_generation, UINT64_MAX);
  EXPECT_FALSE(full->cloudkit_journal->pending);
  EXPECT_FALSE(full->cloudkit_journal->completed[0].outcome_hash);
  EXPECT_EQ(full->cloudkit_grantor->revocation_epoch, 2u);
  EXPECT_EQ(full->cloudkit_recovery.rejected, (std::vector<std::string>{"a", "b"}));
  const std::string back = written(config_to_value(*full));
  EXPECT_NE(back.find(R"("next_generation":18446744073709551615,"pending":null)"), std::string::npos) << back;
  EXPECT_NE(back.find(R"("outcome_hash":null)"), std::string::npos) << back;

  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"grantor as an object", R"({"integration":)" + kIntegration + R"(,"credential":)" + kCredential +
                                   R"(,"cloudkit_grantor":{"device":)" + kPeerB + R"(,"epoch":2}})"},
      {"grantor of three", R"({"integration":)" + kIntegration + R"(,"credential":)" + kCredential +
                               R"(,"cloudkit_grantor":[)" + kPeerB + R"(,2,3]})"},
      {"negative generation", R"({"integration":)" + kIntegration + R"(,"credential":)" + kCredential +
                                  R"(,"cloudkit_journal":{"next_generation":-1,"completed":[]}})"},
  };
  for (const auto& c : refused) EXPECT_FALSE(read_config(parsed(c.text))) << c.name;
  EXPECT_FALSE(read_secrets(parsed(R"({"scope":null,"service":null,"integrations":{"x":)" + config + R"(},"links":{}})")))
      << "a key that is no UUID";
}

// The stored record read straight from its text and written straight to
// text must agree with parsing it and reading the tree, and with writing the
// record's value: the same record or the same refusal, the same bytes.
std::string rich_secrets(const std::string& integration_key = "9d8c7b6a-5f4e-4d3c-8b2a-190817161514",
                         const std::string& extra = "") {
  const std::string icloud_credential =
      R"({"grant_id":"g2","provider":"icloud","registration_id":"r\u00e9","credential_version":9,"refresh_token":"",)"
      R"("cloudkit":{"container":"iCloud.app.quadrel","environment":"development","api_token":"a\"\\/b",)"
      R"("web_auth_token":"w!~"}})";
  const std::string journal =
      R"({"next_generation":18446744073709551615,"pending":{"request_id":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",)"
      R"("generation":3,"grant_id":"g2","credential_version":9,"lease_until_ms":90000,"binding":"b"},)"
      R"("completed":[{"pending":{"request_id":"1f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","generation":1,"grant_id":"g2",)"
      R"("credential_version":8,"lease_until_ms":5,"binding":"b0"},"outcome_hash":"h","settled_version":8,)"
      R"("settled_binding":"b0","rejected":true}]})";
  const std::string icloud = R"({"integration":{"id":"aaaaaaaa-5f4e-4d3c-8b2a-190817161514","provider":"icloud",)"
                             R"("grant_id":"g2","enabled":false},"credential":)" +
                             icloud_credential + R"(,"cloudkit_journal":)" + journal + R"(,"cloudkit_grantor":[)" +
                             kPeerB + R"(,2],"cloudkit_recovery":{"alternates":[{"token":"t\n1","grantor":[)" + kPeerB +
                             R"(,1]}],"rejected":["b","a","b"],"saturated":true}})";
  const std::string drive = R"({"integration":)" + kIntegration + R"(,"credential":)" + kCredential + "}";
  const std::string link = R"({"revocation_epoch":4,"offer":)" + offer_text(R"(,"received_direct":{"sequence":7,"revision_id":"r7"})") +
                           R"(,"outgoing":true,"active":true,"revoked":false})";
  const std::string older_link = R"({"offer":)" + offer_text() + R"(,"outgoing":false,"active":false,"revoked":true})";
  return R"({"scope":)" + kPeerA + R"(,"service":"s","integrations":{")" + integration_key + R"(":)" + drive +
         R"(,"aaaaaaaa-5f4e-4d3c-8b2a-190817161514":)" + icloud +
         R"(},"links":{"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9":)" + link +
         R"(,"1f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9":)" + older_link + "}" + extra + "}";
}

TEST(SecretsRecord, TheTextPathReadsAndWritesWhatTheTreePathDoes) {
  const std::string rich = rich_secrets();
  const struct {
    const char* name;
    std::string text;
    bool valid;
    bool direct = false;  // read without the tree
  } cases[] = {
      {"every member", rich, true, true},
      {"white space around the tokens", " \n" + replaced(replaced(rich, ",\"links\":", " ,\t\"links\" : "), "{\"scope\"", "{ \"scope\"") + "\r\n",
       true, true},
      {"a key in another UUID form", rich_secrets("9D8C7B6A5F4E4D3C8B2A190817161514"), true, true},
      {"the same key twice in two forms: the later entry",
       replaced(rich, R"("aaaaaaaa-5f4e-4d3c-8b2a-190817161514":)", R"("AAAAAAAA5F4E4D3C8B2A190817161514":{"integration":)" +
                                                                     kIntegration + R"(,"credential":)" + kCredential +
                                                                     R"(},"aaaaaaaa-5f4e-4d3c-8b2a-190817161514":)"),
       true, true},
      {"an undeclared member where passed over", rich_secrets(kIntegrationKey, R"(,"later":{"x":[1,2]})"), true},
      {"the array form of a link", replaced(rich, R"({"offer":)" + offer_text() + R"(,"outgoing":false,"active":false,"revoked":true})",
                                            "[0," + offer_text() + ",false,false,true]"),
       true},
      {"an environment as a one-member object", replaced(rich, R"("environment":"development")", R"("environment":{"development":null})"), true},
      {"a byte order mark", "\xef\xbb\xbf" + rich, true},
      {"an undeclared member in an offer", replaced(rich, R"("key":"k")", R"("key":"k","more":1)"), false},
      {"a member twice", rich_secrets(kIntegrationKey, R"(,"service":"s")"), false},
      {"a key that is no UUID", rich_secrets("9d8c7b6a"), false},
      {"a grantor of three", replaced(rich, R"(,2],"cloudkit_recovery")", R"(,2,3],"cloudkit_recovery")"), false},
      {"a generation past 64 bits", replaced(rich, "18446744073709551615", "18446744073709551616"), false},
      {"a version past 32 bits", replaced(rich, R"({"version":1,)", R"({"version":4294967296,)"), false},
      {"an unknown environment", replaced(rich, R"("development")", R"("Development")"), false},
      {"invalid UTF-8 in a token", replaced(rich, R"("w!~")", "\"w\xc3\"") , false},
      {"a lone surrogate", replaced(rich, R"(r\u00e9)", R"(r\ud800)"), false},
      {"text after the record", rich + "x", false},
      {"a cut record", rich.substr(0, rich.size() - 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto direct = read_secrets_text(c.text);
    auto tree = core::json::parse(c.text);
    ASSERT_EQ(direct.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_FALSE(tree && read_secrets(*tree));
      continue;
    }
    ASSERT_TRUE(tree);
    auto through_tree = read_secrets(*tree);
    ASSERT_TRUE(through_tree);
    Secrets directly;
    EXPECT_EQ(read_secrets_directly(c.text, directly), c.direct);
    const std::string text = written(secrets_to_value(*direct));
    EXPECT_EQ(text, written(secrets_to_value(*through_tree)));
    const auto direct_text = secrets_text(*direct);
    ASSERT_TRUE(direct_text);
    EXPECT_EQ(*direct_text, text);
  }
  auto read = read_secrets_text(rich);
  ASSERT_TRUE(read);
  const Config& icloud = read->integrations.at("aaaaaaaa-5f4e-4d3c-8b2a-190817161514");
  EXPECT_EQ(icloud.credential.cloudkit->api_token, "a\"\\/b");
  EXPECT_EQ(icloud.credential.registration_id, "r\xc3\xa9");
  EXPECT_EQ(icloud.cloudkit_recovery.rejected, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read->links.at("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9").offer.received_direct->sequence, 7u);
  EXPECT_EQ(read->links.at("1f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9").revocation_epoch, 0u);
  EXPECT_EQ(*secrets_text(Secrets{}), written(secrets_to_value(Secrets{})));
}

TEST(SecretsRecord, TheJournalKeepsThe32NewestAndAResetKeepsTheGeneration) {
  CloudKitJournal journal;
  journal.next_generation = 40;
  for (std::uint64_t g = 1; g <= 33; ++g) {
    CloudKitPending pending;
    pending.generation = g;
    pending.binding = "b" + std::to_string(g);
    journal.pending = pending;
    complete_pending(journal);
  }
  ASSERT_EQ(journal.completed.size(), 32u);
  EXPECT_EQ(journal.completed.front().pending.generation, 2u);
  EXPECT_EQ(journal.completed.back().settled_binding, "b33");
  EXPECT_FALSE(journal.completed.back().outcome_hash);
  complete_pending(journal);
  EXPECT_EQ(journal.completed.size(), 32u) << "nothing pending: nothing appended";
  EXPECT_TRUE(reset_journal(journal));
  EXPECT_TRUE(journal.completed.empty());
  EXPECT_EQ(journal.next_generation, 40u);
  EXPECT_FALSE(reset_journal(journal));
}

}  // namespace
}  // namespace zelvan::cloud_sync
