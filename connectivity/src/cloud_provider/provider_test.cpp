/*
 * Pins the provider layer's rules case by case without sending a request: the inputs are short
 * JSON texts, hand-built HTTP responses and stop checks made on the spot. Most tests walk a table
 * whose rows differ from a good input in one respect, so the expected kind names the rule that row
 * breaks. The listing tests feed entries through the name, item type, id, size and tag checks, and
 * some rows show which check comes first. The answer tests share a fixture holding a live cancel
 * sender and a callback that agrees to go on, so a failure there comes from the response until a
 * test cancels.
 */
#include "cloud_provider/provider.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <string>
#include <vector>

#include "cloud_provider/field_checks.h"
#include "cloud_provider/requests.h"
#include "json/parse.h"

namespace quadrel::cloud_provider {
namespace {

using K = ProviderErrorKind;
using core::json::Value;

// Both are 64 lowercase hex digits, the shape an object name needs. The skipped names further down
// break it one way at a time: uppercase, 63 or 65 digits, or a g.
const std::string kSpace(64, 'a');
const std::string kDigest = std::string(63, '0') + "f";

// The result is taken unchecked, so the text must be valid JSON even where its content is meant to
// be refused.
Value json(const std::string& text) { return core::json::parse(text).value(); }

// The HTTP client pointer is left unset, so the result serves for parsing only and must not be
// used to send.
ProviderClient client_of(CloudProvider provider) {
  ProviderClient client;
  client.base_url = *core::url::parse("https://api.example/");
  client.provider = provider;
  return client;
}

// The io_context is never run: building a client needs its executor but starts no exchange.
TEST(ProviderClientTest, BuildsOnlyTheTwoOAuthProvidersOnTheirRoots) {
  asio::io_context io;
  auto drive = provider_client(CloudProvider::GoogleDrive, io.get_executor());
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->base_url.path, "/");
  EXPECT_EQ(drive->base_url.scheme, core::url::Scheme::Https);
  EXPECT_TRUE(drive->http);
  auto graph = provider_client(CloudProvider::OneDrive, io.get_executor());
  ASSERT_TRUE(graph);
  EXPECT_NE(graph->base_url.host, drive->base_url.host);

  // iCloud is a known provider value, yet this factory refuses it by kind instead of building a
  // client without a usable root.
  auto icloud = provider_client(CloudProvider::ICloud, io.get_executor());
  ASSERT_FALSE(icloud);
  EXPECT_EQ(icloud.error().kind, K::Unsupported);

  // The two bad settings fail with different kinds: a base that does not parse is InvalidData,
  // while roots that cannot be read are Transport.
  ProviderSettings bad;
  bad.google_drive_base = "not a url";
  EXPECT_EQ(provider_client(CloudProvider::GoogleDrive, io.get_executor(), bad).error().kind, K::InvalidData);
  ProviderSettings unreadable_roots;
  unreadable_roots.extra_roots_pem = "no certificate here";
  EXPECT_EQ(provider_client(CloudProvider::GoogleDrive, io.get_executor(), unreadable_roots).error().kind,
            K::Transport);
}

// Every provider client, and the CloudKit session's, waits at most 10 s
// for a connection and 10 s through a silence, and 30 s for a whole
// request; the HTTP client's own tests show each limit ending a request.
TEST(ProviderClientTest, RequestsAreBoundedByTheProvidersTimeLimits) {
  // The roots text is no certificate. The options carry it along unread, whereas provider_client
  // above fails on text of that sort.
  ProviderSettings settings;
  settings.extra_roots_pem = "roots";
  settings.connect_to = {"www.googleapis.com:443:127.0.0.1:8443"};
  const http::Options options = provider_http_options(settings);
  EXPECT_EQ(options.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(options.silence_timeout, std::chrono::seconds(10));
  EXPECT_EQ(options.timeout, std::chrono::seconds(30));
  EXPECT_EQ(options.extra_roots_pem, "roots");
  EXPECT_EQ(options.connect_to, settings.connect_to);
}

TEST(ProviderTokenTest, TakesPrintableTokensUpToTheirLimit) {
  struct Case {
    std::string token;
    bool usable;
  };
  // The first and third rows sit on either side of the limit, 16384 and 16385 characters. 0x7F is
  // the first byte above the printable ASCII range, and the accented letter is two bytes above it;
  // a space is refused although it prints.
  const std::vector<Case> cases = {
      {std::string(16384, 'x'), true}, {"ya29.a0-_~!", true},       {std::string(16385, 'x'), false},
      {"", false},                     {"with space", false},       {"with\ttab", false},
      {"high\x7f", false},             {"utf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    auto checked = validate_token(core::text::SecureString(c.token.begin(), c.token.end()));
    EXPECT_EQ(checked.has_value(), c.usable) << c.token.size();
    if (checked) {
      // A usable token comes back byte for byte, neither trimmed nor rewritten.
      EXPECT_EQ(std::string(checked->begin(), checked->end()), c.token);
    } else {
      EXPECT_EQ(checked.error().kind, K::Unauthorized);
    }
  }
}

TEST(StopCheckTest, TheWatchDecidesBeforeTheCallbackIsAsked) {
  std::atomic<int> asked{0};
  std::atomic<bool> answer{true};
  auto sender = std::make_unique<CancelSender>();
  // The callback counts its calls, so the test can tell a verdict that came from the watch from
  // one that came from the callback. It captures by reference, so both atomics must outlive the
  // stop check.
  const StopCheck stop = make_stop_check(*sender, [&] {
    ++asked;
    return answer.load();
  });
  EXPECT_TRUE(may_continue(stop));
  EXPECT_EQ(asked, 1);
  answer = false;
  EXPECT_EQ(may_continue(stop).error().kind, K::Stopped);
  EXPECT_EQ(asked, 2);

  answer = true;
  // The callback would now agree to go on, but the count stays at 2: a cancelled watch settles the
  // matter without asking it. The kind also differs, Cancelled here against Stopped for a callback
  // that says no.
  sender->cancel();
  EXPECT_EQ(may_continue(stop).error().kind, K::Cancelled);
  EXPECT_EQ(asked, 2);

  // A sender dropped while the watch holds false cancels too.
  auto second = std::make_unique<CancelSender>();
  const StopCheck orphan = make_stop_check(*second, [&] {
    ++asked;
    return true;
  });
  second.reset();
  EXPECT_EQ(may_continue(orphan).error().kind, K::Cancelled);
  EXPECT_EQ(asked, 2);
}

// The length adds up as 4 for the prefix, 64 for the namespace, 1 for the dash, 64 for the digest
// and 4 for the suffix, 137 in all.
TEST(ObjectNameTest, JoinsNamespaceAndDigest) {
  const std::string name = object_name(kSpace, kDigest);
  EXPECT_EQ(name.size(), 137u);
  EXPECT_EQ(name, "qd1-" + kSpace + "-" + kDigest + ".bin");
}

// Both arguments go in unescaped, so rest must be ready JSON members and name must need no
// escaping. An empty rest drops the comma too: the name n alone gives {"name":"n"}.
std::string entry(const std::string& name, const std::string& rest) {
  return "{\"name\":\"" + name + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

TEST(ListedObjectTest, SkipsWhatIsNotAnObjectOfTheNamespace) {
  const std::string other_space(64, 'b');
  // Every row has a usable id and size, so only the name can be the cause. Being skipped is a
  // successful result, which lets foreign files share a folder with the objects without failing
  // the listing.
  const std::vector<std::string> skipped = {
      "{\"id\":\"x\",\"size\":1}",
      "{\"name\":7,\"id\":\"x\",\"size\":1}",
      entry(object_name(other_space, kDigest), "\"id\":\"x\",\"size\":1"),
      entry(object_name(kSpace, std::string(64, 'A')), "\"id\":\"x\",\"size\":1"),
      entry(object_name(kSpace, std::string(63, 'a')), "\"id\":\"x\",\"size\":1"),
      entry(object_name(kSpace, std::string(65, 'a')), "\"id\":\"x\",\"size\":1"),
      entry("qd1-" + kSpace + "-" + kDigest + ".txt", "\"id\":\"x\",\"size\":1"),
      entry(object_name(kSpace, std::string(63, 'a') + "g"), "\"id\":\"x\",\"size\":1"),
  };
  // For OneDrive these rows also show the order of checks: none has a file member, which is a
  // Conflict once the name fits, so the name must be tested before the item type.
  for (const CloudProvider provider : {CloudProvider::GoogleDrive, CloudProvider::OneDrive}) {
    for (const std::string& text : skipped) {
      auto parsed = parse_listed_object(client_of(provider), kSpace, json(text));
      ASSERT_TRUE(parsed) << text;
      EXPECT_TRUE(std::holds_alternative<Skipped>(*parsed)) << text;
    }
  }
}

TEST(ListedObjectTest, ReadsAWellNamedEntryOrFailsIt) {
  const std::string name = object_name(kSpace, kDigest);
  struct Case {
    CloudProvider provider;
    std::string rest;
    std::optional<K> failure;  // none: parsed
  };
  // The longest id that is taken; one more character, as in the row that appends an i, is
  // InvalidData.
  const std::string id1024(1024, 'i');
  // A size may be a number or a text of digits with one optional plus sign. Malformed sizes are
  // InvalidData, while well-formed ones outside 1 to 1048576 are LimitExceeded, so 1048576 passes
  // and both 0 and 1048577 fail. For OneDrive the mere presence of a member counts, whatever its
  // value: a null file is enough to pass, and a null folder is enough to refuse. The escapes in
  // the tags are decoded by the JSON parser, so real control characters reach the tag check.
  const std::vector<Case> cases = {
      {CloudProvider::GoogleDrive, "\"id\":\"a-B_9!\",\"size\":\"1048576\"", std::nullopt},
      {CloudProvider::GoogleDrive, "\"id\":\"x\",\"size\":1048576", std::nullopt},
      {CloudProvider::GoogleDrive, "\"id\":\"x\",\"size\":\"+12\"", std::nullopt},
      {CloudProvider::GoogleDrive, "\"id\":\"" + id1024 + "\",\"size\":1", std::nullopt},
      // Drive entries are never tested for their item type.
      {CloudProvider::GoogleDrive, "\"folder\":{},\"id\":\"x\",\"size\":1", std::nullopt},
      {CloudProvider::OneDrive, "\"file\":{},\"id\":\"x\",\"size\":1", std::nullopt},
      {CloudProvider::OneDrive, "\"file\":null,\"id\":\"x\",\"size\":1", std::nullopt},
      {CloudProvider::OneDrive, "\"id\":\"x\",\"size\":1", K::Conflict},
      {CloudProvider::OneDrive, "\"file\":{},\"folder\":null,\"id\":\"x\",\"size\":1", K::Conflict},
      {CloudProvider::OneDrive, "\"file\":{},\"remoteItem\":{},\"id\":\"x\",\"size\":1", K::Conflict},
      // The item type is looked at before the id.
      {CloudProvider::OneDrive, "\"id\":\"bad.id\",\"size\":1", K::Conflict},
      {CloudProvider::GoogleDrive, "\"id\":\"" + id1024 + "i\",\"size\":1", K::InvalidData},
      {CloudProvider::GoogleDrive, "\"id\":\"\",\"size\":1", K::InvalidData},
      {CloudProvider::GoogleDrive, "\"id\":\"a.b\",\"size\":1", K::InvalidData},
      {CloudProvider::GoogleDrive, "\"id\":\"a/b\",\"size\":1", K::InvalidData},
      {CloudProvider::GoogleDrive, "\"id\":5,\"size\":1", K::InvalidData},
      {CloudProvider::GoogleDrive, "\"size\":1", K::InvalidData},
      {CloudProvider::GoogleDrive, "\"id\":\"x\"", K::InvalidData},
      {CloudProvider::GoogleDrive, "\"id\":\"x\",\"size\":\"-1\"", K::InvalidData},
      {CloudProvider::GoogleDrive, "\"id\":\"x\",\"size\":\"1.0\"", K::InvalidData},
      {CloudProvider::GoogleDrive, "\"id\":\"x\",\"size\":1.5", K::InvalidData},
      {CloudProvider::GoogleDrive, "\"id\":\"x\",\"size\":\"++1\"", K::InvalidData},
      {CloudProvider::GoogleDrive, "\"id\":\"x\",\"size\":\" 1\"", K::InvalidData},
      {CloudProvider::GoogleDrive, "\"id\":\"x\",\"size\":0", K::LimitExceeded},
      {CloudProvider::GoogleDrive, "\"id\":\"x\",\"size\":\"1048577\"", K::LimitExceeded},
      {CloudProvider::GoogleDrive, "\"id\":\"x\",\"size\":1,\"eTag\":\"a\\nb\"", K::InvalidData},
      {CloudProvider::GoogleDrive, "\"id\":\"x\",\"size\":1,\"eTag\":\"a\\u0085b\"", K::InvalidData},
      {CloudProvider::GoogleDrive, "\"id\":\"x\",\"size\":1,\"eTag\":\"" + std::string(1025, 'e') + "\"",
       K::InvalidData},
  };
  for (const Case& c : cases) {
    auto parsed = parse_listed_object(client_of(c.provider), kSpace, json(entry(name, c.rest)));
    // With a fitting name a bad entry is an error, not a skip: it claims to be one of our objects,
    // so it must not vanish quietly from a listing.
    if (c.failure) {
      ASSERT_FALSE(parsed) << c.rest;
      EXPECT_EQ(parsed.error().kind, *c.failure) << c.rest;
    } else {
      ASSERT_TRUE(parsed) << c.rest;
      // The alternative is asserted first because std::get throws on a variant that holds Skipped.
      ASSERT_TRUE(std::holds_alternative<StoredObject>(*parsed)) << c.rest;
      const StoredObject& object = std::get<StoredObject>(*parsed);
      EXPECT_EQ(object.name, name);
      EXPECT_EQ(object.digest, kDigest);
      EXPECT_EQ(object.name_space, kSpace);
      EXPECT_EQ(object.provider, c.provider);
    }
  }
}

TEST(ListedObjectTest, TakesSizeAndVersionTagAsGiven) {
  const std::string name = object_name(kSpace, kDigest);
  const ProviderClient drive = client_of(CloudProvider::GoogleDrive);
  // The tag has 1024 characters, the longest taken; the table above fails one of 1025.
  auto tagged = parse_listed_object(drive, kSpace,
                                    json(entry(name, "\"id\":\"x\",\"size\":\"+42\",\"eTag\":\"" +
                                                         std::string(1024, 'e') + "\"")));
  const StoredObject& object = std::get<StoredObject>(*tagged);
  EXPECT_EQ(object.size, 42u);
  EXPECT_EQ(object.etag, std::string(1024, 'e'));
  // A tag that is not a string counts as absent, unlike a string tag with bad content, which fails
  // the whole entry.
  auto numeric_tag = parse_listed_object(drive, kSpace, json(entry(name, "\"id\":\"x\",\"size\":3,\"eTag\":4")));
  EXPECT_EQ(std::get<StoredObject>(*numeric_tag).etag, std::nullopt);
  auto untagged = parse_listed_object(drive, kSpace, json(entry(name, "\"id\":\"x\",\"size\":3")));
  EXPECT_EQ(std::get<StoredObject>(*untagged).etag, std::nullopt);
}

TEST(ListedObjectTest, SizesFitSixtyFourBits) {
  // This is 2^64 - 1, the largest value that fits. The next number up gives nothing; it neither
  // wraps to 0 nor stops at the maximum.
  EXPECT_EQ(parse_size(json("\"18446744073709551615\"")), UINT64_MAX);
  EXPECT_EQ(parse_size(json("\"18446744073709551616\"")), std::nullopt);
  // The plain number must come through exactly. A double could not hold this value and would round
  // it to 2^64.
  EXPECT_EQ(parse_size(json("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(parse_size(json("-1")), std::nullopt);
  // Exponent notation is refused although 1e3 is a whole number, and a lone plus sign has no
  // digits to read.
  EXPECT_EQ(parse_size(json("1e3")), std::nullopt);
  EXPECT_EQ(parse_size(json("\"+\"")), std::nullopt);
  EXPECT_EQ(parse_size(json("true")), std::nullopt);
}

TEST(FieldChecksTest, HostsMatchOnlyBelowAListedDomain) {
  const std::vector<std::string> domains = {"1drv.com", "sharepoint.com"};
  struct Case {
    std::string host;
    bool inside;
  };
  // A host matches when it ends in a dot followed by a listed domain. So public.1drv.com is
  // inside, evil1drv.com lacks the dot, and the bare domain has nothing below it. The comparison
  // is case-sensitive, and a trailing dot defeats it.
  const std::vector<Case> cases = {
      {"public.1drv.com", true},   {"a.b.sharepoint.com", true}, {"1drv.com", false},
      {"evil1drv.com", false},     {"1drv.com.evil", false},     {"PUBLIC.1DRV.COM", false},
      {"sharepoint.com.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(host_in_domains(domains, c.host), c.inside) << c.host;
  // With no domains listed, no host is inside.
  EXPECT_FALSE(host_in_domains({}, "public.1drv.com"));
}

TEST(FieldChecksTest, ChangeTagsRefuseControlsAndLengthsOutsideTheirRange) {
  // A missing, empty, overlong or control-bearing tag all give the same empty result, so the
  // caller cannot tell which it was; a good tag is returned unchanged.
  EXPECT_EQ(icloud::valid_change_tag(std::nullopt), std::nullopt);
  EXPECT_EQ(icloud::valid_change_tag(std::string()), std::nullopt);
  EXPECT_EQ(icloud::valid_change_tag(std::string(1025, 't')), std::nullopt);
  EXPECT_EQ(icloud::valid_change_tag(std::string("a\tb")), std::nullopt);
  // These two bytes are the UTF-8 form of U+0085, a control character above ASCII, so the check
  // has to decode the text and not just look for low bytes.
  EXPECT_EQ(icloud::valid_change_tag(std::string("a\xc2\x85z")), std::nullopt);
  EXPECT_EQ(icloud::valid_change_tag(std::string("a\x7fz")), std::nullopt);
  EXPECT_EQ(icloud::valid_change_tag(std::string(1024, 't')), std::string(1024, 't'));
  // Letters outside Latin, U+00A0 and above are taken.
  const std::string letters = "\xd0\xb6\xe6\x97\xa5\xc2\xa0";
  EXPECT_EQ(icloud::valid_change_tag(letters), letters);
}

TEST(FieldChecksTest, AppDataSpaceIsOneExactText) {
  // One matching element is enough, whatever stands beside it. Elements that are not strings are
  // passed over without failing, and a different case does not match.
  EXPECT_TRUE(in_app_data_space(json("[\"drive\",\"appDataFolder\"]").as_array()));
  EXPECT_FALSE(in_app_data_space(json("[\"appdatafolder\",\"APPDATAFOLDER\"]").as_array()));
  EXPECT_FALSE(in_app_data_space(json("[1,null,{}]").as_array()));
  EXPECT_FALSE(in_app_data_space(json("[]").as_array()));
}

TEST(FieldChecksTest, StoredObjectsEqualInAllSevenFields) {
  const StoredObject base{kSpace, kDigest, "id", object_name(kSpace, kDigest), std::nullopt, 5,
                          CloudProvider::GoogleDrive};
  // An empty tag is not the same as no tag, so the two objects differ although neither tag has any
  // text. This and the two copies below each change a single field, so each inequality rests on
  // that field alone.
  StoredObject tagged = base;
  tagged.etag = "";
  StoredObject other_provider = base;
  other_provider.provider = CloudProvider::OneDrive;
  StoredObject bigger = base;
  bigger.size = 6;
  EXPECT_EQ(base, StoredObject(base));
  EXPECT_NE(base, tagged);
  EXPECT_NE(base, other_provider);
  EXPECT_NE(base, bigger);
}

// ---- status and answer reading, on answers made here ----

class AnswerTest : public ::testing::Test {
 protected:
  // Stands in for what the HTTP layer hands over. It has no headers; tests that need one add it
  // afterwards.
  http::Response answer(long status, std::string body, http::BodyEnd end = http::BodyEnd::Complete) {
    http::Response r;
    r.status = status;
    r.body = std::move(body);
    r.end = end;
    return r;
  }
  // Must stay declared before the stop check, which is built from it. It also has to live as long
  // as the test, since a dropped sender counts as a cancellation.
  CancelSender sender_;
  StopCheck stop_ = make_stop_check(sender_, [] { return true; });
};

TEST_F(AnswerTest, StatusesClassifyInTheirOrder) {
  struct Case {
    long status;
    bool page_cursor;
    std::optional<ProviderError> verdict;
  };
  // Builds the whole expected error, because the comparison below covers the retry time and the
  // status too. The status stays 0 except for HttpStatus, which reports the raw code.
  const auto e = [](K kind, std::optional<std::uint32_t> retry = std::nullopt, long status = 0) {
    return std::optional<ProviderError>(ProviderError{kind, retry, status});
  };
  // 507 lies inside the 5xx range but has a kind of its own, so it must be tested before the
  // range. The cursor flag changes only the 400 row: Gone with it, HttpStatus without it; 304, 403
  // and 404 keep their kinds when it is set.
  const std::vector<Case> cases = {
      {200, false, std::nullopt},        {204, true, std::nullopt},
      {206, false, std::nullopt},        {401, false, e(K::Unauthorized)},
      {404, true, e(K::NotFound)},       {409, false, e(K::Conflict)},
      {412, false, e(K::Conflict)},      {410, false, e(K::Gone)},
      {429, false, e(K::RateLimited)},   {507, false, e(K::StorageFull)},
      {500, false, e(K::ServerError)},   {599, false, e(K::ServerError)},
      {302, false, e(K::Redirect)},      {304, true, e(K::Redirect)},
      {400, true, e(K::Gone)},           {400, false, e(K::HttpStatus, std::nullopt, 400)},
      {403, true, e(K::HttpStatus, std::nullopt, 403)},
      {418, false, e(K::HttpStatus, std::nullopt, 418)},
      {101, false, e(K::HttpStatus, std::nullopt, 101)},
  };
  for (const Case& c : cases) {
    const ProviderDone verdict = classify_status(answer(c.status, ""), stop_, c.page_cursor);
    if (c.verdict) {
      ASSERT_FALSE(verdict) << c.status;
      EXPECT_EQ(verdict.error(), *c.verdict) << c.status;
    } else {
      EXPECT_TRUE(verdict) << c.status;
    }
  }
}

TEST_F(AnswerTest, RetryAfterIsSecondsOnlyAndCapped) {
  struct Case {
    long status;
    std::string header;
    std::optional<std::uint32_t> retry;
  };
  // Values above 86400 are cut to it, even one with 23 digits that would overflow 64 bits. The
  // date form, signs other than one plus, and fractions give no retry time, but the error keeps
  // its kind.
  const std::vector<Case> cases = {
      {429, "120", 120},
      {429, "+7", 7},
      {429, "86401", 86400},
      {429, "99999999999999999999999", 86400},
      {429, "Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {429, "-5", std::nullopt},
      {429, "1.5", std::nullopt},
      {429, "++1", std::nullopt},
      {429, "\xc3\xa9", std::nullopt},
      {503, "30", 30},
  };
  for (const Case& c : cases) {
    http::Response r = answer(c.status, "");
    r.headers.emplace_back("retry-after", c.header);
    const ProviderDone verdict = classify_status(r, stop_, false);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().retry_after, c.retry) << c.header;
  }
  // Only RateLimited and ServerError carry a retry time. A 507 drops the header, so the error
  // equals the plain one.
  http::Response full = answer(507, "");
  full.headers.emplace_back("retry-after", "10");
  EXPECT_EQ(classify_status(full, stop_, false).error(), provider_error(K::StorageFull));
}

TEST_F(AnswerTest, RefusedAnswersAreRefinedByTheirReasons) {
  struct Case {
    long status;
    std::string body;
    bool page_cursor;
    ProviderError failure;
  };
  // The first two rows hold reasons from two groups, and the group decides, not the position:
  // accessDenied comes first in the list, yet the quota reason wins. Reasons match by exact case,
  // so the lowercase token code leaves HttpStatus 400. Where errors is a string and code a number
  // there are no reasons at all, and the verdict from the status and the cursor flag stands, as it
  // does for a body that does not parse.
  const std::vector<Case> cases = {
      {403, R"({"error":{"errors":[{"reason":"accessDenied"},{"reason":"storageQuotaExceeded"}]}})", false,
       provider_error(K::StorageFull)},
      {403, R"({"error":{"errors":[{"reason":"userRateLimitExceeded"}],"code":"authError"}})", false,
       provider_error(K::RateLimited)},
      {400, R"({"error":{"code":"InvalidAuthenticationToken"}})", false, provider_error(K::Unauthorized)},
      {400, R"({"error":{"code":"invalidauthenticationtoken"}})", false, ProviderError{K::HttpStatus, {}, 400}},
      {400, R"({"error":{"errors":"quotaLimitReached","code":403}})", true, provider_error(K::Gone)},
      {400, "not json", false, ProviderError{K::HttpStatus, {}, 400}},
      {400, "not json", true, provider_error(K::Gone)},
      {403, "", false, ProviderError{K::HttpStatus, {}, 403}},
  };
  for (const Case& c : cases) {
    auto read = read_json_response(answer(c.status, c.body), stop_, c.page_cursor);
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error(), c.failure) << c.body;
  }
}

TEST_F(AnswerTest, SuccessesReadAsOneJsonValue) {
  // White space after the value is allowed; a second value, as in the 200 case below, is not.
  auto created = read_json_response(answer(201, "{\"id\":\"x\"} \n"), stop_, false);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->find("id")->as_string(), "x");
  // 204 and 202 pass as successes by status, but a JSON answer is accepted only with 200 or 201.
  EXPECT_EQ(read_json_response(answer(204, ""), stop_, false).error().kind, K::InvalidData);
  EXPECT_EQ(read_json_response(answer(202, "{}"), stop_, false).error().kind, K::InvalidData);
  EXPECT_EQ(read_json_response(answer(200, "{} {}"), stop_, false).error().kind, K::InvalidData);
  EXPECT_EQ(read_json_response(answer(200, "{}", http::BodyEnd::Failed), stop_, false).error().kind,
            K::Transport);
  // A 403 needs its body for the reasons, so an overlong one hides the status and is reported as
  // the limit.
  EXPECT_EQ(read_json_response(answer(403, "", http::BodyEnd::OverLimit), stop_, false).error().kind,
            K::LimitExceeded);
  // A 401's body is not read: a broken one does not matter.
  EXPECT_EQ(read_json_response(answer(401, "", http::BodyEnd::Failed), stop_, false).error().kind,
            K::Unauthorized);
}

TEST_F(AnswerTest, BodiesStayWithinTheirLimit) {
  // A body of exactly the limit passes, 4 bytes for a limit of 4; the fifth byte fails it.
  EXPECT_EQ(*read_body(answer(200, "abcd"), stop_, 4), "abcd");
  EXPECT_EQ(read_body(answer(200, "abcde"), stop_, 4).error().kind, K::LimitExceeded);
  // The announced length alone is enough to refuse: the body here is empty, but 5 is above the
  // limit of 4.
  http::Response announced = answer(200, "");
  announced.headers.emplace_back("content-length", "5");
  EXPECT_EQ(read_body(std::move(announced), stop_, 4).error().kind, K::LimitExceeded);
  EXPECT_EQ(read_body(answer(200, "ab", http::BodyEnd::Failed), stop_, 4).error().kind, K::Transport);
  // From here on the stop check fails, so a body that is complete and within the limit is still
  // withheld.
  sender_.cancel();
  EXPECT_EQ(read_body(answer(200, "ab"), stop_, 4).error().kind, K::Cancelled);
}

TEST(ErrorReasonsTest, ListsReasonsThenTheCode) {
  // The code comes last in the result although it stands first in the text. The bare 7 and the
  // numeric reason are passed over without ending the walk.
  EXPECT_EQ(error_reasons(json(R"({"error":{"code":"c","errors":[{"reason":"a"},7,{"reason":1},{"reason":"b"}]}})")),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(error_reasons(json(R"({"error":"x"})")).empty());
  EXPECT_TRUE(error_reasons(json("[]")).empty());
}

}  // namespace
}  // namespace quadrel::cloud_provider
