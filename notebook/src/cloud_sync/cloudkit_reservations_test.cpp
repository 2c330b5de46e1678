#include "cloud_sync/cloudkit_reservations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

#include "cloud_sync/testing/integrations.h"
#include "json/parse.h"
#include "json/write.h"
#include "text/digest.h"

namespace zelvan::cloud_sync {
namespace {

using core::json::Value;
constexpr std::string_view kIntegration = "9d8c7b6a-5f4e-4d3c-8b2a-190817161514";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

Uuid request(std::uint8_t n) {
  Uuid id{};
  id[15] = n;
  return id;
}

std::string text_of(const JsonResult& reply) {
  if (!reply) return std::string("error ") + std::string(error_code(reply.error()));
  return *core::json::write(*reply);
}

class ReservationTest : public ::testing::Test {
 protected:
  CloudKitReserve reserve(std::uint8_t id, std::uint64_t now_ms) const {
    CloudKitReserve command;
    command.grant_id = std::string(test_support::kGrantId);
    command.credential_version = entry_.credential.credential_version;
    command.request_id = request(id);
    command.container = std::string(core::cloud_sync::kCloudKitContainer);
    command.environment = "production";
    command.api_token_sha256 = core::text::sha256_hex(test_support::kApiToken);
    command.now_ms = now_ms;
    return command;
  }
  CloudKitSettle settle(std::uint8_t id, std::uint64_t generation, std::string_view outcome,
                        std::uint64_t version = 0) const {
    CloudKitSettle command;
    command.generation = generation;
    command.request_id = request(id);
    command.grant_id = std::string(test_support::kGrantId);
    command.credential_version = version ? version : entry_.credential.credential_version;
    command.outcome = *read_outcome(*core::json::parse(outcome));
    return command;
  }
  CloudKitReject reject(std::uint8_t id, std::uint64_t generation, std::uint64_t version) const {
    CloudKitReject command;
    command.generation = generation;
    command.request_id = request(id);
    command.grant_id = std::string(test_support::kGrantId);
    command.credential_version = version;
    return command;
  }
  std::string& token() { return entry_.credential.cloudkit->web_auth_token; }
  std::uint64_t version() const { return entry_.credential.credential_version; }

  Config entry_ = test_support::icloud_config(kIntegration, 5);
};

TEST(CloudKitOutcomeTest, ReadsTheFourKindsAndHashesTheirCanonicalText) {
  const struct {
    const char* text;
    const char* canonical;  // null: unreadable
  } cases[] = {
      {R"({"kind":"response"})", R"({"kind":"response","successor":null})"},
      {R"({"successor":null,"kind":"response"})", R"({"kind":"response","successor":null})"},
      {R"({"kind":"response","successor":"a\"b\\c"})", R"({"kind":"response","successor":"a\"b\\c"})"},
      {R"({"kind":"not_sent","successor":"x","extra":[1]})", R"({"kind":"not_sent"})"},
      {R"({"kind":"authentication_rejected"})", R"({"kind":"authentication_rejected"})"},
      {R"({"kind":"uncertain","error":1})", R"({"kind":"uncertain"})"},
      {R"({"kind":"response","error":"x"})", nullptr},
      {R"({"kind":"response","successor":"a","successor":"b"})", nullptr},
      {R"({"kind":"response","successor":1})", nullptr},
      {R"({"kind":"Response"})", nullptr},
      {R"({"kind":"rejected"})", nullptr},
      {R"({"kind":{"not_sent":null}})", nullptr},
      {R"({"kind":"not_sent","kind":"not_sent"})", nullptr},
      {R"({"successor":"x"})", nullptr},
      {R"(["not_sent"])", nullptr},
  };
  for (const auto& c : cases) {
    auto outcome = read_outcome(*core::json::parse(c.text));
    if (!c.canonical) {
      EXPECT_FALSE(outcome) << c.text;
      continue;
    }
    ASSERT_TRUE(outcome) << c.text;
    auto hash = outcome_hash(*outcome);
    ASSERT_TRUE(hash);
    EXPECT_EQ(*hash, core::text::sha256_hex(c.canonical)) << c.text;
  }
  auto a = read_outcome(*core::json::parse(R"({"kind":"response","successor":"token-a"})"));
  auto b = read_outcome(*core::json::parse(R"({"kind":"response","successor":"token-b"})"));
  EXPECT_NE(*outcome_hash(*a), *outcome_hash(*b));
}

TEST_F(ReservationTest, LeasesAreExclusiveAndEndOnTheCallersClock) {
  EXPECT_EQ(text_of(reserve_cloudkit(entry_, reserve(1, 1000))),
            R"({"credential_version":5,"generation":1,"lease_until_ms":91000,)"
            R"("request_id":"00000000-0000-0000-0000-000000000001","result":"cloudkit_reserved",)"
            R"("web_auth_token":"cloudkit-web-token-0123456789"})");
  EXPECT_EQ(entry_.cloudkit_journal->next_generation, 1u);
  EXPECT_EQ(text_of(reserve_cloudkit(entry_, reserve(2, 2000))), R"({"result":"cloudkit_busy","retry_after_ms":89000})");
  const std::string again = text_of(reserve_cloudkit(entry_, reserve(1, 50000)));
  EXPECT_NE(again.find(R"("generation":1,"lease_until_ms":91000)"), std::string::npos) << again;

  // At the lease's end the first reservation is abandoned.
  EXPECT_NE(text_of(reserve_cloudkit(entry_, reserve(2, 91000))).find(R"("generation":2)"), std::string::npos);
  ASSERT_EQ(entry_.cloudkit_journal->completed.size(), 1u);
  EXPECT_FALSE(entry_.cloudkit_journal->completed[0].outcome_hash);
  EXPECT_EQ(text_of(reserve_cloudkit(entry_, reserve(1, 200000))), "error conflict") << "a used request id";
  EXPECT_EQ(text_of(settle_cloudkit(entry_, settle(1, 1, R"({"kind":"not_sent"})"))), "error conflict")
      << "settling an abandoned reservation";
}

TEST_F(ReservationTest, ReserveRefusesCallersThatDoNotKnowTheCredential) {
  const Config before = entry_;
  const struct {
    const char* what;
    void (*change)(CloudKitReserve&, Config&);
    const char* answer;
  } cases[] = {
      {"upper-case API digest",
       [](CloudKitReserve& c, Config&) {
         for (char& ch : c.api_token_sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       "error authentication_failed"},
      {"nil request", [](CloudKitReserve& c, Config&) { c.request_id = Uuid{}; }, "error authentication_failed"},
      {"other version", [](CloudKitReserve& c, Config&) { c.credential_version = 4; }, "error authentication_failed"},
      {"other environment", [](CloudKitReserve& c, Config&) { c.environment = "development"; },
       "error authentication_failed"},
      {"disabled", [](CloudKitReserve&, Config& e) { e.integration.enabled = false; }, "error authentication_failed"},
      {"not iCloud",
       [](CloudKitReserve&, Config& e) { e.integration.provider = core::cloud_sync::CloudProvider::OneDrive; },
       "error authentication_failed"},
      {"lease past the largest time", [](CloudKitReserve& c, Config&) { c.now_ms = kMax - 89999; },
       "error invalid_config"},
      {"no token", [](CloudKitReserve&, Config& e) { e.credential.cloudkit->web_auth_token.clear(); },
       R"({"available":false,"credential_version":5,"result":"cloudkit_settled"})"},
  };
  for (const auto& c : cases) {
    entry_ = before;
    CloudKitReserve command = reserve(1, 10);
    c.change(command, entry_);
    EXPECT_EQ(text_of(reserve_cloudkit(entry_, command)), c.answer) << c.what;
    EXPECT_FALSE(entry_.cloudkit_journal && entry_.cloudkit_journal->pending) << c.what;
  }
  entry_ = before;
  EXPECT_NE(text_of(reserve_cloudkit(entry_, reserve(1, kMax - 90000))).find("\"lease_until_ms\":18446744073709551615"),
            std::string::npos);
}

TEST_F(ReservationTest, SettlementsAreIdempotentByOutcome) {
  ASSERT_TRUE(reserve_cloudkit(entry_, reserve(1, 0)));
  const char* settled = R"({"available":true,"credential_version":5,"result":"cloudkit_settled"})";
  EXPECT_EQ(text_of(settle_cloudkit(entry_, settle(1, 1, R"({"kind":"not_sent"})"))), settled);
  EXPECT_EQ(text_of(settle_cloudkit(entry_, settle(1, 1, R"({"kind":"not_sent","x":1})"))), settled);
  EXPECT_EQ(text_of(settle_cloudkit(entry_, settle(1, 1, R"({"kind":"uncertain"})"))), "error conflict");
  EXPECT_EQ(text_of(settle_cloudkit(entry_, settle(2, 2, R"({"kind":"not_sent"})"))), "error authentication_failed");
  EXPECT_EQ(token(), test_support::kWebAuthToken);
}

TEST_F(ReservationTest, ASuccessorRaisesTheVersionAndIsHandedOutNext) {
  ASSERT_TRUE(reserve_cloudkit(entry_, reserve(1, 0)));
  const Config before = entry_;
  for (const std::string& bad : {std::string(16385, 'a'), std::string("with space"), std::string()}) {
    const std::string outcome = R"({"kind":"response","successor":")" + bad + R"("})";
    EXPECT_EQ(text_of(settle_cloudkit(entry_, settle(1, 1, outcome))), "error invalid_config") << bad.size();
    EXPECT_EQ(entry_.credential.credential_version, before.credential.credential_version);
    EXPECT_EQ(entry_.cloudkit_journal, before.cloudkit_journal);
  }
  EXPECT_EQ(text_of(settle_cloudkit(entry_, settle(1, 1, R"({"kind":"response","successor":"next-token"})"))),
            R"({"available":true,"credential_version":6,"result":"cloudkit_settled"})");
  EXPECT_EQ(token(), "next-token");
  EXPECT_EQ(text_of(reserve_cloudkit(entry_, [&] {
              auto c = reserve(2, 10);
              c.credential_version = 5;
              return c;
            }())),
            "error authentication_failed");
  const std::string granted = text_of(reserve_cloudkit(entry_, reserve(2, 10)));
  EXPECT_NE(granted.find(R"("credential_version":6,"generation":2)"), std::string::npos) << granted;
  EXPECT_NE(granted.find(R"("web_auth_token":"next-token")"), std::string::npos) << granted;
}

TEST_F(ReservationTest, ARejectedTokenIsRetiredAndAnAlternateTakesItsPlace) {
  ASSERT_TRUE(reserve_cloudkit(entry_, reserve(1, 0)));
  EXPECT_EQ(text_of(settle_cloudkit(entry_, settle(1, 1, R"({"kind":"authentication_rejected"})"))),
            R"({"available":false,"credential_version":6,"result":"cloudkit_settled"})");
  ASSERT_EQ(entry_.cloudkit_recovery.rejected.size(), 1u);
  EXPECT_TRUE(entry_.cloudkit_journal->completed.back().rejected);
  EXPECT_EQ(text_of(reserve_cloudkit(entry_, reserve(2, 10))),
            R"({"available":false,"credential_version":6,"result":"cloudkit_settled"})");

  // A retired token offered again is skipped; the next alternate is installed.
  Config entry = test_support::icloud_config(kIntegration, 5);
  CloudKitAlternate spare;
  spare.token = "spare-token";
  spare.grantor.device = {"a", "b", "c"};
  entry.cloudkit_recovery.alternates.push_back(spare);
  spare.token = std::string(test_support::kWebAuthToken);
  entry.cloudkit_recovery.alternates.push_back(spare);
  ASSERT_TRUE(retire_web_auth_token(entry));
  EXPECT_EQ(entry.credential.cloudkit->web_auth_token, "spare-token");
  EXPECT_TRUE(entry.cloudkit_recovery.alternates.empty());
  EXPECT_EQ(entry.cloudkit_grantor->device, (peers::PeerScope{"a", "b", "c"}));

  // With 64 fingerprints filed the recovery saturates.
  entry.cloudkit_recovery.rejected.clear();
  for (int i = 0; i < 64; ++i) entry.cloudkit_recovery.rejected.push_back(core::text::sha256_hex(std::to_string(i)));
  std::sort(entry.cloudkit_recovery.rejected.begin(), entry.cloudkit_recovery.rejected.end());
  spare.token = "third-token";
  entry.cloudkit_recovery.alternates.push_back(spare);
  ASSERT_TRUE(retire_web_auth_token(entry));
  EXPECT_TRUE(entry.cloudkit_recovery.saturated);
  EXPECT_TRUE(entry.cloudkit_recovery.alternates.empty());
  EXPECT_EQ(entry.cloudkit_recovery.rejected.size(), 64u);
  EXPECT_TRUE(entry.credential.cloudkit->web_auth_token.empty());

  // Without a CloudKit part the newest alternate is dropped and refused.
  Config drive = test_support::drive_config(kIntegration);
  drive.cloudkit_recovery.alternates.push_back(spare);
  drive.cloudkit_recovery.alternates.push_back(spare);
  auto promoted = promote_alternate(drive);
  ASSERT_FALSE(promoted);
  EXPECT_EQ(promoted.error().variant, EngineError::AuthenticationFailed);
  EXPECT_EQ(drive.cloudkit_recovery.alternates.size(), 1u);
}

TEST_F(ReservationTest, RejectRetiresOnlyTheTokenItsSettlementLeft) {
  ASSERT_TRUE(reserve_cloudkit(entry_, reserve(1, 0)));
  ASSERT_TRUE(settle_cloudkit(entry_, settle(1, 1, R"({"kind":"response"})")));
  ASSERT_TRUE(reserve_cloudkit(entry_, reserve(2, 10)));
  EXPECT_EQ(text_of(reject_cloudkit(entry_, reject(1, 1, 5))),
            R"({"available":false,"credential_version":6,"result":"cloudkit_settled"})");
  EXPECT_TRUE(entry_.cloudkit_journal->completed[0].rejected);
  EXPECT_FALSE(entry_.cloudkit_journal->pending) << "the running reservation is given up";
  EXPECT_EQ(text_of(settle_cloudkit(entry_, settle(2, 2, R"({"kind":"not_sent"})", 5))), "error conflict");
  EXPECT_EQ(text_of(reject_cloudkit(entry_, reject(1, 1, 5))),
            R"({"available":false,"credential_version":6,"result":"cloudkit_settled"})")
      << "already rejected: nothing changes";
  EXPECT_EQ(text_of(reject_cloudkit(entry_, reject(2, 2, 5))), "error authentication_failed") << "abandoned";

  // A credential renewed since the settlement makes its rejection a no-op.
  Config renewed = test_support::icloud_config(kIntegration, 5);
  std::swap(entry_, renewed);
  ASSERT_TRUE(reserve_cloudkit(entry_, reserve(3, 0)));
  ASSERT_TRUE(settle_cloudkit(entry_, settle(3, 1, R"({"kind":"not_sent"})")));
  entry_.credential.credential_version = 7;
  EXPECT_EQ(text_of(reject_cloudkit(entry_, reject(3, 1, 5))),
            R"({"available":true,"credential_version":7,"result":"cloudkit_settled"})");
  EXPECT_EQ(token(), test_support::kWebAuthToken);
}

TEST_F(ReservationTest, TheJournalKeepsTheLast32Reservations) {
  for (std::uint8_t i = 1; i <= 33; ++i) {
    ASSERT_TRUE(reserve_cloudkit(entry_, reserve(i, 0)));
    ASSERT_TRUE(settle_cloudkit(entry_, settle(i, i, R"({"kind":"not_sent"})")));
  }
  ASSERT_EQ(entry_.cloudkit_journal->completed.size(), 32u);
  EXPECT_EQ(entry_.cloudkit_journal->completed.front().pending.generation, 2u);
  EXPECT_NE(text_of(reserve_cloudkit(entry_, reserve(1, 0))).find(R"("generation":34)"), std::string::npos)
      << "a forgotten request id is granted as new";
}

TEST(ReservationKeyTest, TheFingerprintFollowsTheCloudKitIdentityNotTheVersion) {
  Config entry = test_support::icloud_config(kIntegration, 1);
  const std::string first = *encode_reservation_key(entry.credential, "token");
  entry.credential.credential_version = 9;
  EXPECT_EQ(*encode_reservation_key(entry.credential, "token"), first);
  entry.credential.cloudkit->environment = "development";
  EXPECT_NE(*encode_reservation_key(entry.credential, "token"), first);
  const Config drive = test_support::drive_config(kIntegration);
  auto none = encode_reservation_key(drive.credential, "token");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().variant, EngineError::AuthenticationFailed);
}

}  // namespace
}  // namespace zelvan::cloud_sync
