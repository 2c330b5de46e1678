/*
 * Exercises the cloud endpoint code in two ways. Fixture tests send real requests to a local HTTPS
 * service and inspect what arrived and how the answer was read, while the plain tests hand texts,
 * bodies and credentials straight to the checking functions. Small builders produce one valid
 * provider list, sign-in address, grant or lease, and each case then changes a single part, so a
 * refusal points at the rule that part breaks. Refusals are compared by kind or by whole error,
 * because callers act on the kind. Several tests also demand that the body is empty afterwards,
 * whether it was accepted or not.
 */
#include "account_cloud.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"
#include "platform/clock.h"
#include "testing/account_fixture.h"

namespace quadrel::account_cloud {
namespace {

using cloud::AccountCloudKind;
using cloud::AccountSubKind;
using quadrel::testing::AccountService;
using quadrel::testing::device_uuid;
using quadrel::testing::endpoint_of;
using quadrel::testing::kAccountId;
using quadrel::testing::ServiceReply;

constexpr const char* kGrantId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Exactly 43 characters, the length a state and a code challenge must have. Cases that need a
// wrong state cut or extend this one, so a change of length here would change what they prove.
const std::string kState(43, 's');
const std::string kChallenge(43, 'c');

// Compares only the kind. Tests that care about a sub-kind or a delay compare the whole error
// instead.
AccountCloudKind kind_of(const AccountCloudError& error) { return error.kind; }
// A refused body becomes a text that no request body can equal, so an unexpected refusal shows up
// as a readable mismatch and an empty result is not dereferenced.
std::string text_of(const Checked<std::string>& body) { return body ? *body : std::string("<refused>"); }

// Holds the service and the runtime that the request tests share. gtest builds a new fixture for
// each test, so the recorded requests start empty and counts such as "one request so far" hold
// within one test.
class CloudRequestTest : public ::testing::Test {
 protected:
  // Builds a signed-in client for device 1: the service's own certificate lets https succeed, and
  // token, account and device are filled in by hand in place of a sign-in. EXPECT is used because
  // gtest's ASSERT macros return without a value and so do not compile in a function that returns
  // one.
  account::AccountClient client() {
    auto built = account::build_client(service_.url(), service_.ca_pem(), endpoint_of(1), runtime_.executor());
    EXPECT_TRUE(built);
    built->token.assign(43, 't');
    built->account_id = kAccountId;
    built->device_id = device_uuid(1);
    return std::move(*built);
  }
  // Runs the coroutine to its end before returning. The client is passed on by reference, so it
  // has to outlive the run; the request is moved in and belongs to the coroutine from then on.
  Checked<CloudServiceAnswer> send(const account::AccountClient& c, CloudServiceRequest request) {
    return runtime_.run(send_cloud_request(c, std::move(request)));
  }
  Checked<CloudServiceAnswer> get(const std::string& path) {
    // The temporary client lives until the end of this full expression, which is after the run has
    // finished, so the reference held by the coroutine stays valid.
    return send(client(), {http::Method::Get, path, std::nullopt, false});
  }

  // Members are destroyed in reverse order, so the runtime goes before the service. Keep this
  // order: clients are built on the runtime's executor and talk to the service.
  AccountService service_;
  testing::Runtime runtime_;
};

TEST_F(CloudRequestTest, HeadersComeInOrderAndTheLeaseVersionOnlyOnTheLease) {
  service_.on("GET", "/v1/cloud/providers", ServiceReply(200, "{}"));
  service_.on("POST", "/v1/cloud/lease", ServiceReply(200, "{}"));
  service_.on("POST", "/v1/cloud/oauth/begin", ServiceReply(200, "{}"));
  const auto c = client();
  // Taken before the first send as a lower bound. Lease and token lifetimes are counted from the
  // sending time, so it must come from this same monotonic clock and not from the wall clock.
  const std::int64_t before = core::platform::monotonic_ms();
  const auto providers = send(c, {http::Method::Get, "v1/cloud/providers", std::nullopt, false});
  ASSERT_TRUE(providers);
  EXPECT_GE(providers->sent_at_ms, before);
  ASSERT_TRUE(send(c, {http::Method::Post, "v1/cloud/lease", std::string("{}"), true}));
  ASSERT_TRUE(send(c, {http::Method::Post, "v1/cloud/oauth/begin", std::string("{}"), false}));

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    // Keeps only the five headers whose order matters here. Others that the HTTP layer adds are
    // dropped, so they cannot disturb the comparison, while a missing, doubled or swapped header
    // among the five still does.
    std::vector<std::string> ours;
    for (const auto& name : request.header_order) {
      if (name == "x-quadrel-trust-version" || name == "authorization" || name == "accept" ||
          name == "x-quadrel-cloud-lease-version" || name == "content-type") {
        ours.push_back(name);
      }
    }
    const bool lease = request.target == "/v1/cloud/lease";
    // The expected list grows in sending order. The GET ends with three names, the begin POST has
    // four with "content-type" last, and the lease POST has five, with the lease version between
    // "accept" and "content-type".
    std::vector<std::string> expected = {"x-quadrel-trust-version", "authorization", "accept"};
    if (lease) expected.push_back("x-quadrel-cloud-lease-version");
    if (request.method == "POST") expected.push_back("content-type");
    EXPECT_EQ(ours, expected) << request.target;
    EXPECT_EQ(request.headers.at("x-quadrel-trust-version"), "1");
    EXPECT_EQ(request.headers.at("authorization"), "Bearer " + std::string(43, 't'));
    EXPECT_EQ(request.headers.at("accept"), "application/json");
    if (lease) {
      EXPECT_EQ(request.headers.at("x-quadrel-cloud-lease-version"), "2");
    }
  }
}

TEST_F(CloudRequestTest, AddressesOutsideTheCloudPathsSendNothing) {
  auto folder = client();
  // The trailing slash makes "api/" a folder, so the joined path becomes
  // "/api/v1/cloud/providers", which lies outside "/v1/cloud/" and is refused.
  folder.url = *core::url::parse(service_.url() + "api/");
  auto single = client();
  // Without the slash, "api" is the last segment, and joining a relative path replaces it. The
  // result is "/v1/cloud/providers" again, so this client is expected to succeed at the end of the
  // test.
  single.url = *core::url::parse(service_.url() + "api");
  auto plain = client();
  // Same host and port over plain http, so the scheme is the only thing left to refuse. The bearer
  // token must not travel this way.
  plain.url = *core::url::parse("http://127.0.0.1:" + std::to_string(service_.port()) + "/");
  service_.on("GET", "/v1/cloud/providers", ServiceReply(200, "{}"));

  for (const auto* refused : {&folder, &plain}) {
    const auto answer = send(*refused, {http::Method::Get, "v1/cloud/providers", std::nullopt, false});
    ASSERT_FALSE(answer);
    EXPECT_EQ(kind_of(answer.error()), AccountCloudKind::Invalid);
  }
  const auto outside = send(client(), {http::Method::Get, "v1/devices", std::nullopt, false});
  ASSERT_FALSE(outside);
  EXPECT_EQ(kind_of(outside.error()), AccountCloudKind::Invalid);
  // Has to stand before the request of the single-segment client, which does reach the service. An
  // empty record shows that the three refusals came before anything was sent, not from the
  // service's answer.
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(send(single, {http::Method::Get, "v1/cloud/providers", std::nullopt, false}));
}

TEST_F(CloudRequestTest, BodiesAndAnswersAreBoundedAtTheirEdges) {
  service_.on("POST", "/v1/cloud/lease", ServiceReply(200, "{}"));
  const auto c = client();
  // 8192 spaces are not a JSON document, yet they are sent: the request routine measures the body
  // and leaves its content to the functions that build it.
  EXPECT_TRUE(send(c, {http::Method::Post, "v1/cloud/lease", std::string(8192, ' '), false}));
  const auto long_body = send(c, {http::Method::Post, "v1/cloud/lease", std::string(8193, ' '), false});
  ASSERT_FALSE(long_body);
  EXPECT_EQ(kind_of(long_body.error()), AccountCloudKind::Invalid);
  // Still one request after two calls, so the body of 8193 bytes was refused before sending.
  EXPECT_EQ(service_.requests().size(), 1u);

  service_.queue("GET", "/v1/cloud/providers", ServiceReply(200, std::string(65536, ' ')));
  const auto full = get("v1/cloud/providers");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->body.size(), 65536u);
  service_.queue("GET", "/v1/cloud/providers", ServiceReply(200, std::string(65537, ' ')));
  const auto over = get("v1/cloud/providers");
  ASSERT_FALSE(over);
  EXPECT_EQ(kind_of(over.error()), AccountCloudKind::Invalid);
  // A refusal whose body is over the limit is not classified by it.
  service_.queue("GET", "/v1/cloud/providers", ServiceReply(503, std::string(70000, ' ')));
  // 503 alone would map to `ServiceUnavailable`. With 70000 bytes, more than the 65536 allowed,
  // the size decides first and the result is `Invalid`.
  const auto big_refusal = get("v1/cloud/providers");
  ASSERT_FALSE(big_refusal);
  EXPECT_EQ(kind_of(big_refusal.error()), AccountCloudKind::Invalid);
}

// Each row is one answer and the whole error it must become. Statuses 201 and 204 are refused like
// any other, since only 200 counts as success, and a 302 is neither followed nor delayed by its
// "Retry-After". For 400, 403, 409 and 410 the "detail" text picks the kind when it is known; an
// unknown detail falls back to the status, so 403 with "unlisted" becomes `Rejected` and 400 with
// "something_else" becomes `Invalid`.
TEST_F(CloudRequestTest, StatusesAndRetryAfterMapToTheirKinds) {
  struct Case {
    int status;
    std::string body;
    // Seconds as sent by the service. For 429 a missing or unreadable value gives 2, so the date
    // and "-5" both end there, "0" is raised to 1 and "86400" is cut to 3600. A 503 uses the value
    // only in the row whose detail is "try_later"; the row with neither detail nor header is a
    // plain `ServiceUnavailable`.
    std::string retry_after;  // "" for none
    // The full error, not just its kind, so that the number of seconds and the account sub-kind
    // are compared too.
    AccountCloudError expected;
  } cases[] = {
      {204, "", "", cloud::account_error(AccountCloudKind::Invalid)},
      {201, "{}", "", cloud::account_error(AccountCloudKind::Invalid)},
      {302, "", "10", cloud::account_error(AccountCloudKind::Invalid)},
      {429, "", "", cloud::retry_after(2)},
      {429, "", "0", cloud::retry_after(1)},
      {429, "", "86400", cloud::retry_after(3600)},
      {429, "", "+30", cloud::retry_after(30)},
      {429, "", "Wed, 21 Oct 2015 07:28:00 GMT", cloud::retry_after(2)},
      {429, "", "-5", cloud::retry_after(2)},
      {503, R"({"detail":"try_later"})", "10", cloud::retry_after(10)},
      {503, "", "", cloud::account_error(AccountCloudKind::ServiceUnavailable)},
      {400, R"({"detail":"provider_scope_missing"})", "", cloud::account_error(AccountCloudKind::ReauthorizationRequired)},
      {400, R"({"detail":"something_else"})", "", cloud::account_error(AccountCloudKind::Invalid)},
      {403, R"({"detail":"account_inactive"})", "", cloud::account_refusal(AccountSubKind::Inactive)},
      {403, R"({"detail":"unlisted"})", "", cloud::account_refusal(AccountSubKind::Rejected)},
      {401, "not json", "", cloud::account_refusal(AccountSubKind::Rejected)},
      {409, R"({"detail":"consent_not_completed"})", "", cloud::account_error(AccountCloudKind::ConsentNotCompleted)},
      {410, R"({"detail":"link_expired_retry"})", "", cloud::account_error(AccountCloudKind::LinkExpired)},
      {404, "", "", cloud::account_error(AccountCloudKind::Invalid)},
  };
  for (const Case& c : cases) {
    ServiceReply reply(c.status, c.body);
    if (!c.retry_after.empty()) reply.with_header("Retry-After", c.retry_after);
    service_.queue("GET", "/v1/cloud/providers", reply);
    const auto answer = get("v1/cloud/providers");
    ASSERT_FALSE(answer) << c.status << " " << c.body;
    EXPECT_EQ(answer.error(), c.expected) << c.status << " " << c.body << " " << c.retry_after;
  }
  // An empty body with status 200 is a success at this level. Whether the content makes sense is
  // decided by the function that reads it, which would refuse an empty text as JSON.
  service_.queue("GET", "/v1/cloud/providers", ServiceReply(200, ""));
  const auto empty = get("v1/cloud/providers");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->body.empty());
}

TEST(CloudTexts, CanonicalIdsAndTokens) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_TRUE(is_lowercase_uuid(id));
  // One deviation each: upper case, no hyphens, braces around it, 35 characters and 37 characters.
  // None of them is normalised into the accepted form, so ids can be compared as plain text
  // elsewhere.
  for (const std::string& other :
       {std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"), std::string("0f8fad5bd9cb469fa16570867728950e"),
        "{" + id + "}", id.substr(1), id + "0"}) {
    EXPECT_FALSE(is_lowercase_uuid(other)) << other;
  }
  EXPECT_TRUE(is_url_safe_43(std::string(42, 'a') + "-"));
  EXPECT_FALSE(is_url_safe_43(std::string(42, 'a')));
  EXPECT_FALSE(is_url_safe_43(std::string(44, 'a')));
  // "+" and "/" belong to the ordinary base64 alphabet, where "-" and "_" take their place in the
  // URL form. At the right length of 43 they must still be refused.
  EXPECT_FALSE(is_url_safe_43(std::string(42, 'a') + "+"));
  EXPECT_FALSE(is_url_safe_43(std::string(42, 'a') + "/"));
  EXPECT_TRUE(is_registration_id(std::string(64, 'r')));
  EXPECT_FALSE(is_registration_id(std::string(65, 'r')));
  EXPECT_FALSE(is_registration_id("a/b"));
  EXPECT_FALSE(is_registration_id("a b"));
  EXPECT_FALSE(is_registration_id(""));
}

TEST(CloudTexts, BodiesAreCompactAndBounded) {
  // Bodies are compared as text, so member order and the absence of spaces are fixed along with
  // the values. Reordering members in a builder fails here even though the JSON would mean the
  // same.
  EXPECT_EQ(text_of(begin_request_body(CloudProvider::OneDrive)), R"({"provider":"onedrive"})");
  const PeerScope peer{kAccountId, device_uuid(2), endpoint_of(2)};
  EXPECT_EQ(text_of(lease_request_body(peer, CloudProvider::GoogleDrive, kGrantId)),
            R"({"peer":{"account_id":")" + std::string(kAccountId) + R"(","device_id":")" + device_uuid(2) +
                R"(","endpoint_id":")" + endpoint_of(2) + R"("},"provider":"google_drive","grant_id":")" + kGrantId +
                "\"}");
  EXPECT_EQ(text_of(refresh_request_body(kGrantId, "r")),
            R"({"grant_id":")" + std::string(kGrantId) + R"(","refresh_token":"r"})");
  // The fixed part of this body is 70 bytes including the 36 of the grant id, so 9000 token
  // characters make 9070 bytes, over the 8192 a request may carry.
  const auto over = refresh_request_body(kGrantId, std::string(9000, 'r'));
  ASSERT_FALSE(over);
  EXPECT_EQ(kind_of(over.error()), AccountCloudKind::Invalid);
}

// ---- The provider list ------------------------------------------------------------

std::string entry(const std::string& provider, bool available, const std::string& rest) {
  // `rest` is raw JSON placed right after the boolean, so it has to start with its own comma or be
  // empty. That lets a case add members twice or leave them out, which a JSON builder would not
  // allow.
  return R"({"provider":")" + provider + R"(","available":)" + (available ? "true" : "false") + rest + "}";
}
// An available entry needs both a registration id and the provider's exact scope. This one and the
// next two together form the valid list from which the cases below depart.
const std::string kGoogle = entry("google_drive", true,
                                  R"(,"registration_id":"g-1","scope":"https://www.googleapis.com/auth/drive.appdata")");
const std::string kOneDrive =
    entry("onedrive", true,
          R"(,"registration_id":"o.1","scope":"offline_access https://graph.microsoft.com/Files.ReadWrite.AppFolder")");
// iCloud may be off for two reasons with different rules: "provider_not_implemented" goes without
// a scope, while "provider_not_configured" goes with "cloudkit.private".
const std::string kICloudOff = entry("icloud", false, R"(,"reason":"provider_not_implemented")");

std::string providers_body(const std::vector<std::string>& entries) {
  std::string out = R"({"providers":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

// The list stands or falls as a whole: one bad entry refuses all three. Two, four or repeated
// providers are refused, as are a repeated member, an unknown member beside "providers" and
// anything after the closing brace. An unavailable OneDrive keeps its scope but may carry no
// reason, and an unavailable Google Drive may carry no registration id. A registration id of 64
// characters passes, one of 65 does not.
TEST(CloudProviders, TheListIsAcceptedOnlyWhenEveryEntryKeepsItsRule) {
  const std::string onedrive_off = entry(
      "onedrive", false, R"(,"scope":"offline_access https://graph.microsoft.com/Files.ReadWrite.AppFolder")");
  struct Case {
    std::string body;
    bool accepted;
  } cases[] = {
      {providers_body({kGoogle, kOneDrive, kICloudOff}), true},
      {providers_body({kGoogle, kOneDrive}), false},
      {providers_body({kGoogle, kOneDrive, kICloudOff, kICloudOff}), false},
      {providers_body({kGoogle, kOneDrive, kOneDrive}), false},
      {providers_body({kGoogle, onedrive_off, kICloudOff}), true},
      {providers_body({kGoogle, entry("onedrive", false,
                                      R"(,"scope":"offline_access https://graph.microsoft.com/Files.ReadWrite.AppFolder","reason":"provider_not_configured")"),
                       kICloudOff}),
       false},
      {providers_body({kGoogle, kOneDrive,
                       entry("icloud", false, R"(,"reason":"provider_not_configured","scope":"cloudkit.private")")}),
       true},
      {providers_body({kGoogle, kOneDrive,
                       entry("icloud", false, R"(,"reason":"provider_not_implemented","scope":"cloudkit.private")")}),
       false},
      {providers_body({kGoogle, kOneDrive, entry("icloud", true, R"(,"registration_id":"i","scope":"cloudkit.private")")}),
       true},
      {providers_body({entry("google_drive", true, R"(,"scope":"https://www.googleapis.com/auth/drive.appdata")"),
                       kOneDrive, kICloudOff}),
       false},
      {providers_body({entry("google_drive", false,
                             R"(,"registration_id":"g","scope":"https://www.googleapis.com/auth/drive.appdata")"),
                       kOneDrive, kICloudOff}),
       false},
      {providers_body({entry("google_drive", true, R"(,"registration_id":")" + std::string(65, 'g') +
                                                       R"(","scope":"https://www.googleapis.com/auth/drive.appdata")"),
                       kOneDrive, kICloudOff}),
       false},
      {providers_body({entry("google_drive", true, R"(,"registration_id":")" + std::string(64, 'g') +
                                                       R"(","scope":"https://www.googleapis.com/auth/drive.appdata")"),
                       kOneDrive, kICloudOff}),
       true},
      {providers_body({kGoogle, kOneDrive, entry("icloud", false, R"(,"reason":"provider_not_implemented","reason":null)")}),
       false},
      {R"({"providers":[],"extra":1})", false},
      {providers_body({kGoogle, kOneDrive, kICloudOff}) + " {}", false},
  };
  for (const Case& c : cases) {
    // A copy, since the check wipes the string it is given. The row's own text is still needed for
    // the message, and the empty copy is expected after refusals as well as after acceptance.
    std::string body = c.body;
    const auto checked = check_providers(body);
    EXPECT_EQ(bool(checked), c.accepted) << c.body;
    EXPECT_TRUE(body.empty());
  }
}

TEST(CloudProviders, EntriesAreHandedOnWithNullsButNoReason) {
  // Explicit nulls for "registration_id" and "scope" read the same as absent members, so OneDrive
  // with a null registration id and iCloud with a null scope both keep their rules.
  std::string body = providers_body(
      {kGoogle, entry("onedrive", false,
                      R"(,"scope":"offline_access https://graph.microsoft.com/Files.ReadWrite.AppFolder","registration_id":null)"),
       entry("icloud", false, R"(,"reason":"provider_not_implemented","scope":null)")});
  const auto checked = check_providers(body);
  ASSERT_TRUE(checked);
  // Entries keep the order of the answer, so index 2 is iCloud and index 1 OneDrive. Its missing
  // reason leaves the member out, while a missing registration id is written as null.
  EXPECT_EQ(core::json::write(provider_value((*checked)[2])).value_or(""),
            R"({"provider":"icloud","available":false,"registration_id":null,"scope":null,"reason":"provider_not_implemented"})");
  EXPECT_EQ(core::json::write(provider_value((*checked)[1])).value_or(""),
            R"({"provider":"onedrive","available":false,"registration_id":null,"scope":"offline_access https://graph.microsoft.com/Files.ReadWrite.AppFolder"})");
}

// ---- Sign-in addresses -------------------------------------------------------------

const core::url::Url kService = *core::url::parse("https://accounts.example.test/");

// Carries the nine parameters Google Drive must have. `redirect` is inserted as it stands, so it
// has to be percent-encoded already; `extra` is appended and starts with "&" when it adds a
// parameter.
std::string google_url(const std::string& extra = "", const std::string& redirect =
                                                          "https%3A%2F%2Faccounts.example.test%2Fv1%2Fcloud%2Foauth%2Fcallback%2Fgoogle_drive") {
  return "https://accounts.google.com/o/oauth2/v2/auth?response_type=code&client_id=abc.apps"
         "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.appdata&redirect_uri=" +
         redirect + "&code_challenge_method=S256&prompt=consent&state=" + kState + "&code_challenge=" + kChallenge +
         "&access_type=offline" + extra;
}
// Differs from the Google address in endpoint, scope and callback, and ends with "response_mode"
// where the other has "access_type". The "+" in the scope stands for a space once the query is
// decoded.
std::string onedrive_url(const std::string& extra = "") {
  return "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?response_type=code&client_id=x"
         "&scope=offline_access+https%3A%2F%2Fgraph.microsoft.com%2FFiles.ReadWrite.AppFolder"
         "&redirect_uri=https%3A%2F%2Faccounts.example.test%2Fv1%2Fcloud%2Foauth%2Fcallback%2Fonedrive"
         "&code_challenge_method=S256&prompt=consent&state=" +
         kState + "&code_challenge=" + kChallenge + "&response_mode=query" + extra;
}

// The parameters must match as an exact set: an unknown one, a second "state" and the other
// provider's "access_type" are all refused, although the required nine are present. The redirect
// address is compared to its last character, so a trailing slash is enough to refuse it. For
// iCloud the page must be on the service's own origin and carry nothing but one state of 43
// characters.
TEST(CloudSignIn, OnlyTheProvidersOwnAddressWithTheSystemsParametersPasses) {
  struct Case {
    CloudProvider provider;
    std::string url;
    bool accepted;
  } cases[] = {
      {CloudProvider::GoogleDrive, google_url(), true},
      {CloudProvider::GoogleDrive, google_url("&login_hint=a"), false},
      {CloudProvider::GoogleDrive, google_url("&state=" + kState), false},
      {CloudProvider::GoogleDrive,
       google_url("", "https%3A%2F%2Faccounts.example.test%2Fv1%2Fcloud%2Foauth%2Fcallback%2Fgoogle_drive%2F"), false},
      {CloudProvider::OneDrive, google_url(), false},
      {CloudProvider::OneDrive, onedrive_url(), true},
      {CloudProvider::OneDrive, onedrive_url("&access_type=offline"), false},
      {CloudProvider::GoogleDrive, google_url() + "#f", false},
      {CloudProvider::GoogleDrive, "https://accounts.google.com:444/o/oauth2/v2/auth?" + google_url().substr(48), false},
      {CloudProvider::GoogleDrive, "http://" + google_url().substr(8), false},
      {CloudProvider::GoogleDrive, google_url() + "&x=a b", false},
      {CloudProvider::GoogleDrive, google_url() + "&x=" + std::string(8192, 'a'), false},
      {CloudProvider::ICloud, "https://accounts.example.test/v1/cloud/icloud/authorize?state=" + kState, true},
      {CloudProvider::ICloud, "https://other.example.test/v1/cloud/icloud/authorize?state=" + kState, false},
      {CloudProvider::ICloud, "https://accounts.example.test/v1/cloud/icloud/authorize?state=" + kState + "&a=b",
       false},
      {CloudProvider::ICloud, "https://accounts.example.test/v1/cloud/icloud/authorize?state=" + kState.substr(1),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bool(check_authorization_url(kService, c.provider, c.url)), c.accepted) << c.url;
  }
  // The state of 42 and 44 characters, and one with "+" (a space once
  // decoded) or "/".
  for (const std::string& state : {std::string(42, 's'), std::string(44, 's'), std::string(42, 's') + "%2F",
                                   std::string(42, 's') + "%2B"}) {
    // Starts from the valid address each time and exchanges only the state. "%2F" and "%2B" decode
    // to one character each, so those two states have the right length of 43 and fail by their
    // alphabet alone.
    std::string url = google_url();
    url.replace(url.find(kState), kState.size(), state);
    EXPECT_FALSE(check_authorization_url(kService, CloudProvider::GoogleDrive, url)) << state;
  }
}

// The origin is compared as text with other addresses, so equal origins must be written alike: the
// host in lower case, 443 dropped and any other port kept.
TEST(CloudSignIn, TheServiceOriginLeavesTheDefaultPortOut) {
  EXPECT_EQ(service_origin(*core::url::parse("https://Accounts.Example.test:443/")), "https://accounts.example.test");
  EXPECT_EQ(service_origin(*core::url::parse("https://127.0.0.1:8443/")), "https://127.0.0.1:8443");
}

// Reads either an object or an array with the values in field order. Only shape and types are
// checked, which is why "a" and "b" pass; the address itself is judged separately by
// `check_authorization_url`. Text after the record, a fraction where an integer belongs and a
// missing member are refused.
TEST(CloudSignIn, TheBegunAnswerIsOneRecord) {
  EXPECT_TRUE(read_begun(R"({"link_id":"a","authorization_url":"b","expires_in_ms":1})"));
  EXPECT_TRUE(read_begun(R"(["a","b",1])"));
  EXPECT_FALSE(read_begun(R"({"link_id":"a","authorization_url":"b","expires_in_ms":1} {})"));
  EXPECT_FALSE(read_begun(R"({"link_id":"a","authorization_url":"b","expires_in_ms":1.5})"));
  EXPECT_FALSE(read_begun(R"({"link_id":"a","authorization_url":"b"})"));
}

// ---- Grants ------------------------------------------------------------------------

std::string grant_body(const std::string& overrides, const std::string& provider = "google_drive",
                       const std::string& scope = "https://www.googleapis.com/auth/drive.appdata") {
  // A complete, valid Google Drive grant with version 3 and one hour of lifetime. Cases state only
  // what differs from it.
  core::json::Value body = *core::json::parse(
      R"({"state":"linked","grant_id":")" + std::string(kGrantId) + R"(","provider":")" + provider +
      R"(","registration_id":"reg-1","credential_version":3,"access_token":"acc","refresh_token":"ref",)"
      R"("expires_in":3600,"access_expires_at_ms":1700000000000,"scope":")" + scope + "\"}");
  const core::json::Value changes = *core::json::parse(overrides.empty() ? "{}" : overrides);
  for (const auto& member : changes.as_object()) {
    // Null in the overrides means "remove this member", so the row with a null scope tests a grant
    // without any scope, not one whose scope is null.
    if (member.value.is_null()) {
      std::erase_if(body.as_object(), [&](const core::json::Member& m) { return m.name == member.name; });
    } else {
      body.set(member.name, member.value);
    }
  }
  return core::json::write(body).value_or("");
}

// The lifetime may be 0 to 86400 seconds for a new grant, so 86401 is the first refused. The
// version must be at least 1 and fit a signed 64-bit integer: 9223372036854775808 is one more than
// the largest such value. Registration ids are compared with case, and a token may be neither
// empty nor contain a space.
TEST(CloudGrants, AGrantIsAcceptedOnlyWithinItsRules) {
  struct Case {
    std::string overrides;
    bool accepted;
  } cases[] = {
      {"", true},
      {R"({"expires_in":86400})", true},
      {R"({"expires_in":86401})", false},
      {R"({"expires_in":0})", true},
      {R"({"credential_version":9223372036854775808})", false},
      {R"({"credential_version":0})", false},
      {R"({"grant_id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", false},
      {R"({"registration_id":"REG-1"})", false},
      {R"({"refresh_token":"a b"})", false},
      {R"({"access_token":""})", false},
      {R"({"scope":null})", false},
      {R"({"state":"pending"})", false},
      {R"({"provider":"onedrive"})", false},
      {R"({"expires_in":3600.0})", false},
  };
  for (const Case& c : cases) {
    CloudServiceAnswer answer(grant_body(c.overrides), 1000);
    const auto accepted = accept_grant(answer, CloudProvider::GoogleDrive, "reg-1", nullptr);
    EXPECT_EQ(bool(accepted), c.accepted) << c.overrides;
    EXPECT_TRUE(answer.body.empty());
    if (accepted && c.overrides.empty()) {
      // Sent at 1000 ms with 3600 seconds of life, the token expires at 3601000 on the monotonic
      // clock. The wire's own "access_expires_at_ms" is a wall-clock figure and does not enter, so
      // a wrong clock on either side cannot stretch the lifetime.
      EXPECT_EQ(accepted->access_expires_at_ms, 1000 + 3600 * 1000);
      EXPECT_EQ(accepted->credential.refresh_token, "ref");
      EXPECT_FALSE(accepted->credential.cloudkit);
    }
  }
  // The right scope is present, followed by filler that brings the text to 2056 characters, so it
  // is the length that refuses it.
  CloudServiceAnswer long_scope(grant_body("", "google_drive",
                                           "https://www.googleapis.com/auth/drive.appdata " + std::string(2010, 'x')),
                                0);
  EXPECT_FALSE(accept_grant(long_scope, CloudProvider::GoogleDrive, "reg-1", nullptr));
  CloudServiceAnswer icloud(grant_body("", "icloud"), 0);
  // iCloud grants carry CloudKit tokens and no access token, so this function turns them away with
  // a kind of its own, even when the grant names iCloud itself. They are read through
  // `read_claim_answer`.
  const auto not_applicable = accept_grant(icloud, CloudProvider::ICloud, "reg-1", nullptr);
  ASSERT_FALSE(not_applicable);
  EXPECT_EQ(kind_of(not_applicable.error()), AccountCloudKind::GrantNotApplicable);
}

TEST(CloudGrants, TheOneDriveScopeRuleAndRenewals) {
  // The wanted permission may stand anywhere among the scopes, in its short form or under the
  // Graph address, and the case of its letters does not matter. A broader permission does not
  // stand in for it, and neither does the same name under another host.
  for (const auto& [scope, accepted] : std::vector<std::pair<std::string, bool>>{
           {"openid FILES.READWRITE.APPFOLDER", true},
           {"https://graph.microsoft.com/Files.ReadWrite.AppFolder offline_access", true},
           {"Files.ReadWrite", false},
           {"https://example.test/Files.ReadWrite.AppFolder", false}}) {
    CloudServiceAnswer answer(grant_body(R"({"provider":"onedrive"})", "onedrive", scope), 0);
    EXPECT_EQ(bool(accept_grant(answer, CloudProvider::OneDrive, "reg-1", nullptr)), accepted) << scope;
  }
  // Google's scope is compared exactly, unlike OneDrive's: upper case in the scheme alone refuses
  // it.
  CloudServiceAnswer google_case(grant_body("", "google_drive", "HTTPS://www.googleapis.com/auth/drive.appdata"), 0);
  EXPECT_FALSE(accept_grant(google_case, CloudProvider::GoogleDrive, "reg-1", nullptr));

  CloudCredential stored;
  stored.grant_id = kGrantId;
  stored.registration_id = "reg-1";
  // A renewal has to raise the version. The answer carries 3, so it passes against a stored 2 and
  // is refused against a stored 3, which keeps a repeated or older answer from replacing a newer
  // credential.
  stored.credential_version = 2;
  CloudServiceAnswer renewal(grant_body(""), 0);
  EXPECT_TRUE(accept_grant(renewal, CloudProvider::GoogleDrive, "reg-1", &stored));
  stored.credential_version = 3;
  CloudServiceAnswer same_version(grant_body(""), 0);
  EXPECT_FALSE(accept_grant(same_version, CloudProvider::GoogleDrive, "reg-1", &stored));
  // Back to 2, so that the lifetime is the only thing left to refuse. A lifetime of 0 is allowed
  // for a first grant but not for a renewal, which would have gained no usable token.
  stored.credential_version = 2;
  CloudServiceAnswer no_lifetime(grant_body(R"({"expires_in":0})"), 0);
  EXPECT_FALSE(accept_grant(no_lifetime, CloudProvider::GoogleDrive, "reg-1", &stored));
}

std::string cloudkit_body(const std::string& registration = "reg-1", const std::string& container = "iCloud.app.quadrel",
                          const std::string& token = "w", std::uint64_t version = 1) {
  // The version is unsigned 64-bit so that a case can write 2^63, which must be refused as too
  // large for a signed value.
  return R"({"state":"linked","grant_id":")" + std::string(kGrantId) + R"(","provider":"icloud","registration_id":")" +
         registration + R"(","credential_version":)" + std::to_string(version) + R"(,"cloudkit":{"container":")" +
         container + R"(","environment":"production","api_token":"api","web_auth_token":")" + token + "\"}}";
}

// A pending answer is exactly its one member; with anything more it is refused, and "linked"
// without a grant is no grant. For iCloud the registration and the container must be the expected
// ones, and the web token must have 1 to 16384 characters.
TEST(CloudGrants, ClaimAnswersArePendingOrAGrantOfTheClaimedProvider) {
  struct Case {
    CloudProvider provider;
    std::string body;
    int outcome;  // 0 refused, 1 pending, 2 grant
  } cases[] = {
      {CloudProvider::GoogleDrive, R"({"state":"pending"})", 1},
      {CloudProvider::GoogleDrive, R"({"state":"linked"})", 0},
      {CloudProvider::GoogleDrive, R"({"state":"pending","more":1})", 0},
      {CloudProvider::GoogleDrive, grant_body(""), 2},
      {CloudProvider::ICloud, cloudkit_body(), 2},
      {CloudProvider::ICloud, cloudkit_body("reg-2"), 0},
      {CloudProvider::ICloud, cloudkit_body("reg-1", "iCloud.other"), 0},
      {CloudProvider::ICloud, cloudkit_body("reg-1", "iCloud.app.quadrel", ""), 0},
      {CloudProvider::ICloud, cloudkit_body("reg-1", "iCloud.app.quadrel", std::string(16385, 'w')), 0},
      {CloudProvider::ICloud, cloudkit_body("reg-1", "iCloud.app.quadrel", std::string(16384, 'w')), 2},
      {CloudProvider::ICloud, cloudkit_body("reg-1", "iCloud.app.quadrel", "w", 0), 0},
      {CloudProvider::ICloud, cloudkit_body("reg-1", "iCloud.app.quadrel", "w", std::uint64_t{1} << 63), 0},
  };
  for (const Case& c : cases) {
    CloudServiceAnswer answer(c.body, 0);
    const auto outcome = read_claim_answer(answer, c.provider, "reg-1");
    // Two levels have to be told apart: the outer result says whether the answer could be read,
    // the inner optional whether a grant came with it. A pending answer is therefore a success
    // with nothing inside. The message is cut to 200 characters because some tokens here are over
    // 16000 long.
    EXPECT_EQ(!outcome ? 0 : (*outcome ? 2 : 1), c.outcome) << c.body.substr(0, 200);
    EXPECT_TRUE(answer.body.empty());
    if (outcome && *outcome && c.provider == CloudProvider::ICloud) {
      // The two forms of credential exclude each other: iCloud has the CloudKit part and no
      // refresh token, the other providers have a refresh token and no CloudKit part.
      EXPECT_TRUE((*outcome)->credential.refresh_token.empty());
      ASSERT_TRUE((*outcome)->credential.cloudkit);
      EXPECT_EQ((*outcome)->credential.cloudkit->environment, "production");
    }
  }
}

TEST(CloudGrants, AStoredCredentialIsCheckedBeforeARefresh) {
  CloudCredential valid;
  valid.grant_id = kGrantId;
  valid.registration_id = "reg-1";
  valid.credential_version = 1;
  valid.refresh_token = "r";
  EXPECT_TRUE(validate_grant(valid));
  CloudCredential icloud = valid;
  icloud.provider = CloudProvider::ICloud;
  EXPECT_EQ(kind_of(validate_grant(icloud).error()), AccountCloudKind::GrantNotApplicable);
  CloudCredential with_cloudkit = valid;
  // An empty CloudKit part is enough for a refusal: its presence contradicts a provider that is
  // renewed by refresh token.
  with_cloudkit.cloudkit.emplace();
  CloudCredential long_token = valid;
  long_token.refresh_token.assign(4097, 'r');
  CloudCredential spaced = valid;
  spaced.refresh_token = "a b";
  CloudCredential unversioned = valid;
  unversioned.credential_version = 0;
  // These four differ from the valid credential in one field each and must give `Invalid`, while
  // iCloud gets its own kind because its credential is sound but has nothing to refresh.
  for (const CloudCredential* refused : {&with_cloudkit, &long_token, &spaced, &unversioned}) {
    const auto checked = validate_grant(*refused);
    ASSERT_FALSE(checked);
    EXPECT_EQ(kind_of(checked.error()), AccountCloudKind::Invalid);
  }
}

// ---- Peers and leases -----------------------------------------------------------------

TEST(CloudLeases, PeerReferencesNeedLowerCaseIdsAndADeviceKey) {
  const PeerScope valid{kAccountId, device_uuid(2), endpoint_of(2)};
  EXPECT_TRUE(check_peer_scope(valid));
  std::string upper = endpoint_of(2);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string not_a_point(64, '0');
  // 64 correct digits that do not form a usable key, like the row of "f" below. Both pass a check
  // of length and alphabet, so they show that the key itself is examined too.
  not_a_point[0] = '2';
  for (const PeerScope& peer : {PeerScope{kAccountId, device_uuid(2), upper},
                                PeerScope{kAccountId, device_uuid(2), std::string(64, 'f')},
                                PeerScope{kAccountId, device_uuid(2), not_a_point},
                                PeerScope{"7D444840-9DC0-11D1-B245-5FFDCE74FAD2", device_uuid(2), endpoint_of(2)}}) {
    const auto checked = check_peer_scope(peer);
    ASSERT_FALSE(checked) << peer.endpoint_id;
    EXPECT_EQ(kind_of(checked.error()), AccountCloudKind::PeerOrProviderUnavailable);
  }
}

// This device's scope is the session's three ids, handed out only in the
// form any peer's must have.
TEST_F(CloudRequestTest, ThisDevicesScopeIsTheSessionsIdsInTheirForm) {
  const auto own = own_peer_reference(client());
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, (PeerScope{kAccountId, device_uuid(1), endpoint_of(1)}));
  const struct {
    const char* label;
    // A plain function pointer is enough since the lambdas capture nothing. Each one spoils a
    // single id of the session.
    void (*change)(account::AccountClient&);
  } cases[] = {
      {"upper-case device id", [](account::AccountClient& c) { c.device_id = "1B4E28BA-2FA1-11D2-883F-000000000001"; }},
      {"no account", [](account::AccountClient& c) { c.account_id.clear(); }},
      {"endpoint not a device key", [](account::AccountClient& c) { c.endpoint_id = std::string(64, 'f'); }},
  };
  for (const auto& c : cases) {
    // A new client for each row, so that one row's change does not carry over and cause the next
    // refusal.
    account::AccountClient changed = client();
    c.change(changed);
    const auto refused = own_peer_reference(changed);
    ASSERT_FALSE(refused) << c.label;
    EXPECT_EQ(kind_of(refused.error()), AccountCloudKind::PeerOrProviderUnavailable) << c.label;
  }
}

std::string lease_body(const PeerScope& own, const PeerScope& peer, const std::string& tail) {
  // Both generations come first and are 0. `tail` supplies the last members without a leading
  // comma, since the comma is already written before it.
  return R"({"local_revocation_generation":0,"peer_revocation_generation":0,"ready":true,"purpose":"cloud_sync",)"
         R"("account_id":")" + own.account_id + R"(","local_device_id":")" + own.device_id +
         R"(","local_endpoint_id":")" + own.endpoint_id + R"(","peer_device_id":")" + peer.device_id +
         R"(","peer_endpoint_id":")" + peer.endpoint_id + R"(","provider":"google_drive","grant_id":")" + kGrantId +
         "\"," + tail + "}";
}

TEST_F(CloudRequestTest, ALeaseIsAskedOnlyForAnotherDeviceOfTheAccountAndChecked) {
  const auto c = client();
  const PeerScope own{kAccountId, device_uuid(1), endpoint_of(1)};
  const PeerScope peer{kAccountId, device_uuid(2), endpoint_of(2)};
  const CloudIntegration integration{"6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff", CloudProvider::GoogleDrive, kGrantId, true};
  CloudIntegration disabled = integration;
  disabled.enabled = false;
  // The device itself is recognised by either id: the second row shares only the device id, the
  // third only the endpoint, and both are refused like the full match. The fourth belongs to
  // another account, and the last has a valid peer but a disabled integration.
  struct Refused {
    PeerScope peer;
    CloudIntegration integration;
  } refused[] = {
      {own, integration},
      {PeerScope{kAccountId, device_uuid(1), endpoint_of(2)}, integration},
      {PeerScope{kAccountId, device_uuid(2), endpoint_of(1)}, integration},
      {PeerScope{"6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff", device_uuid(2), endpoint_of(2)}, integration},
      {peer, disabled},
  };
  for (const Refused& r : refused) {
    const auto lease = runtime_.run(renew_cloud_lease(c, r.peer, r.integration));
    ASSERT_FALSE(lease);
    EXPECT_EQ(kind_of(lease.error()), AccountCloudKind::PeerOrProviderUnavailable);
  }
  EXPECT_TRUE(service_.requests().empty());

  service_.queue("POST", "/v1/cloud/lease", ServiceReply(200, lease_body(own, peer, R"("valid_for_ms":30000)")));
  const auto lease = runtime_.run(renew_cloud_lease(c, peer, integration));
  ASSERT_TRUE(lease);
  EXPECT_TRUE(check_lease(*lease, peer, integration));
  CloudIntegration other = integration;
  // Same provider and grant under another integration id. A lease belongs to the integration it
  // was asked for and cannot be used for a sibling.
  other.id = "5a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff";
  EXPECT_EQ(kind_of(check_lease(*lease, peer, other).error()), AccountCloudKind::PeerOrProviderUnavailable);
  {
    // The clock is replaced only inside each block, so the lease requests further down run on the
    // real one. Together the blocks fix the edge: one millisecond before expiry the lease still
    // holds, at the expiry time itself it is over.
    const core::platform::testing::ScopedMonotonicClock clock([&] { return lease->expires_at_ms - 1; });
    EXPECT_TRUE(check_lease(*lease, peer, integration));
  }
  {
    const core::platform::testing::ScopedMonotonicClock clock([&] { return lease->expires_at_ms; });
    EXPECT_EQ(kind_of(check_lease(*lease, peer, integration).error()), AccountCloudKind::LeaseExpired);
  }

  // With no roster held only generation 0 passes; the lease's own rules.
  std::string generations_one = lease_body(own, peer, R"("valid_for_ms":30000)");
  // Changes the first match only, which is this device's generation; the peer's stays 0. One
  // differing generation is thus enough, and it is reported as a changed authorization, not as a
  // bad lease.
  generations_one.replace(generations_one.find(":0,"), 3, ":1,");
  // The lease accepted above lasted 30000 ms, and 30001 and 0 fall just outside the range. Those
  // two count as an unavailable peer, whereas an unknown member makes the whole answer `Invalid`.
  struct Answer {
    std::string body;
    AccountCloudError expected;
  } answers[] = {
      {generations_one, cloud::account_refusal(AccountSubKind::AuthorizationChanged)},
      {lease_body(own, peer, R"("valid_for_ms":30001)"), cloud::account_error(AccountCloudKind::PeerOrProviderUnavailable)},
      {lease_body(own, peer, R"("valid_for_ms":0)"), cloud::account_error(AccountCloudKind::PeerOrProviderUnavailable)},
      {lease_body(own, peer, R"("valid_for_ms":1000,"extra":1)"), cloud::account_error(AccountCloudKind::Invalid)},
  };
  for (const Answer& a : answers) {
    service_.queue("POST", "/v1/cloud/lease", ServiceReply(200, a.body));
    const auto refused_lease = runtime_.run(renew_cloud_lease(c, peer, integration));
    ASSERT_FALSE(refused_lease) << a.body;
    EXPECT_EQ(refused_lease.error(), a.expected) << a.body;
  }
}

// Pins the code texts handed outward, where several failures share one code. The names do not map
// one to one: an account error `ProviderUnavailable` gives "service_unavailable", while
// "provider_unavailable" stands for a provider that is not configured or a grant that does not
// apply. An expired lease reads the same as being signed out.
TEST(CloudFailures, EachFailureHasItsCode) {
  using cloud::failure;
  struct Case {
    cloud::TransferFailure failure;
    std::string_view code;
  } cases[] = {
      {cloud::host_failure(true), "invalid_cloud_data"},
      {cloud::host_failure(false), "paused"},
      {cloud::account_failure(cloud::account_error(AccountCloudKind::ProviderUnavailable)), "service_unavailable"},
      {cloud::account_failure(cloud::account_error(AccountCloudKind::ProviderNotConfigured)), "provider_unavailable"},
      {cloud::account_failure(cloud::account_error(AccountCloudKind::GrantNotApplicable)), "provider_unavailable"},
      {cloud::account_failure(cloud::account_refusal(AccountSubKind::SignedOut)), "account_unavailable"},
      {cloud::account_failure(cloud::account_error(AccountCloudKind::LeaseExpired)), "account_unavailable"},
      {cloud::account_failure(cloud::retry_after(5)), "retry_later"},
      {cloud::account_failure(cloud::account_error(AccountCloudKind::ConsentNotCompleted)), "consent_denied"},
      {failure(0), "provider_unavailable"},
      {failure(1), "reauthorization_required"},
      {failure(2), "paused"},
      {failure(3), "paused"},
      {failure(4), "retry_later"},
      {failure(5), "drive_full"},
      {failure(10), "invalid_cloud_data"},
      {failure(11), "invalid_cloud_data"},
      {failure(19), "paused"},
      {failure(20), "invalid_cloud_data"},
      {failure(21), "link_expired"},
  };
  for (const Case& c : cases) EXPECT_EQ(cloud::error_code(c.failure), c.code) << c.failure.kind;
  // The remaining kinds listed here share a single code, so they are kept out of the table. A kind
  // that gains a code of its own has to move from this list into a row above.
  for (const std::uint16_t k : {6, 7, 8, 9, 12, 13, 14, 15, 17}) EXPECT_EQ(cloud::error_code(failure(k)), "drive_unavailable");
}

}  // namespace
}  // namespace quadrel::account_cloud
