#include "account_session/account_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace core::account_session {
namespace {

const std::string kToken40(40, 'T');

NativeRefresh live_refresh() {
  NativeRefresh refresh;
  refresh.token = "refresh-token_" + std::string(30, 'r');
  refresh.access_expires_at_ms = 1'000;
  refresh.refresh_expires_at_ms = 2'000;
  return refresh;
}

AccountSession valid_session() {
  AccountSession session;
  session.url = "https://sync.example.test";
  session.certificate = "";
  session.token = "Ab0-_" + std::string(35, 'x');
  session.account_id = "6f1c3a52-8d4e-4b7a-9c2f-0e5d1b3a7c94";
  session.device_id = "{6F1C3A52-8D4E-4B7A-9C2F-0E5D1B3A7C95}";
  session.endpoint_id = std::string(32, 'a') + std::string(32, '9');
  session.refresh = live_refresh();
  return session;
}

TEST(AccountSession, ValidSessionWithAndWithoutRefresh) {
  AccountSession session = valid_session();
  EXPECT_TRUE(is_valid_account_session(session));
  session.refresh.reset();
  EXPECT_TRUE(is_valid_account_session(session));
}

TEST(AccountSession, EachRuleRefusesOrAcceptsItsEdges) {
  using Change = std::function<void(AccountSession&)>;
  const struct {
    const char* name;
    Change change;
    bool valid;
  } cases[] = {
      {"token of 39", [](AccountSession& s) { s.token = std::string(39, 'a'); }, false},
      {"token of 40", [](AccountSession& s) { s.token = kToken40; }, true},
      {"token of 64", [](AccountSession& s) { s.token = std::string(64, '_'); }, true},
      {"token of 65", [](AccountSession& s) { s.token = std::string(65, 'a'); }, false},
      {"token with dot", [](AccountSession& s) { s.token = kToken40 + "."; }, false},
      {"token with plus", [](AccountSession& s) { s.token = "+" + kToken40; }, false},
      {"token with non-ASCII letter",
       [](AccountSession& s) { s.token = std::string(38, 'a') + "é"; }, false},
      {"access expiry 0", [](AccountSession& s) { s.refresh->access_expires_at_ms = 0; }, false},
      {"access after refresh expiry",
       [](AccountSession& s) { s.refresh->access_expires_at_ms = 2'001; }, false},
      {"equal expiries", [](AccountSession& s) { s.refresh->access_expires_at_ms = 2'000; },
       true},
      {"spent with a token", [](AccountSession& s) { s.refresh->spent = true; }, false},
      {"spent without a token",
       [](AccountSession& s) {
         s.refresh->spent = true;
         s.refresh->token.clear();
       },
       true},
      {"live refresh without a token", [](AccountSession& s) { s.refresh->token.clear(); },
       false},
      {"refresh token of 39",
       [](AccountSession& s) { s.refresh->token = std::string(39, 'a'); }, false},
      {"refresh token with blank",
       [](AccountSession& s) { s.refresh->token = kToken40 + " "; }, false},
      {"url of 2048", [](AccountSession& s) { s.url = std::string(2048, 'u'); }, true},
      {"url of 2049", [](AccountSession& s) { s.url = std::string(2049, 'u'); }, false},
      {"empty url", [](AccountSession& s) { s.url.clear(); }, false},
      {"certificate of 16384",
       [](AccountSession& s) { s.certificate = std::string(16384, 'c'); }, true},
      {"certificate of 16385",
       [](AccountSession& s) { s.certificate = std::string(16385, 'c'); }, false},
      {"account id of 32 digits",
       [](AccountSession& s) { s.account_id = "6f1c3a528d4e4b7a9c2f0e5d1b3a7c94"; }, true},
      {"account id not a UUID", [](AccountSession& s) { s.account_id = "account-1"; }, false},
      {"empty device id", [](AccountSession& s) { s.device_id.clear(); }, false},
      {"upper-case endpoint",
       [](AccountSession& s) { s.endpoint_id = std::string(64, 'F'); }, true},
      {"endpoint of 63 digits",
       [](AccountSession& s) { s.endpoint_id = std::string(63, 'a'); }, false},
      {"endpoint with non-hex digit",
       [](AccountSession& s) { s.endpoint_id = std::string(63, 'a') + "g"; }, false},
  };
  for (const auto& c : cases) {
    AccountSession session = valid_session();
    c.change(session);
    EXPECT_EQ(is_valid_account_session(session), c.valid) << c.name;
  }
}

TEST(NativeRefresh, AssignmentCarriesEveryMember) {
  NativeRefresh target = live_refresh();
  NativeRefresh source;
  source.token = std::string(50, 'n');
  source.access_expires_at_ms = 5;
  source.refresh_expires_at_ms = 6;
  source.spent = true;
  const NativeRefresh copy = source;
  target = std::move(source);
  EXPECT_EQ(target.token, copy.token);
  EXPECT_EQ(target.access_expires_at_ms, 5u);
  EXPECT_EQ(target.refresh_expires_at_ms, 6u);
  EXPECT_TRUE(target.spent);
}

}  // namespace
}  // namespace core::account_session
