// Listings page by page: the requests each provider gets, the pages read
// from their answers, and the cursors that carry a listing on, bound to
// what they were made for.
#include "cloud_provider/listing.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "cloud_provider/icloud/cloudkit_fixture.h"
#include "cloud_provider/provider_fixture.h"
#include "json/parse.h"
#include "text/digest.h"

namespace quadrel::cloud_provider {
namespace {

using quadrel::testing::ServiceReply;
using Kind = ProviderErrorKind;

const std::string kListedSpace(64, 'd');

std::string listed_name(char digit) { return object_name(kListedSpace, std::string(64, digit)); }

std::string drive_entry(const std::string& name, const std::string& id = "f1") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","size":"5","spaces":["appDataFolder"]})";
}
std::string graph_entry(const std::string& name, const std::string& id = "I1") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","size":5,"eTag":"\"e1\"","file":{}})";
}
std::string entries(const std::string& member, const std::vector<std::string>& items, const std::string& extra = "") {
  std::string out = "{\"" + member + "\":[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? "," : "") + items[i];
  return out + "]" + extra + "}";
}
std::string drive_cursor(const std::string& continuation, const std::string& provider = "google_drive",
                         const std::string& space = kListedSpace) {
  return R"({"provider":")" + provider + R"(","namespace":")" + space + R"(","continuation":")" + continuation +
         "\"}";
}

const std::string kDriveQuery =
    "spaces=appDataFolder&q=" + core::url::form_encode("trashed = false and name contains 'qd1-" + kListedSpace + "-'") +
    "&pageSize=100&fields=" + core::url::form_encode("nextPageToken,incompleteSearch,files(id,name,size,spaces,parents,version)");
const std::string kFolderTarget = "/v1.0/me/drive/special/approot?%24select=id%2Cfolder";
const std::string kChildren = "/v1.0/me/drive/items/ROOT!1/children";
const std::string kFolder = R"({"id":"ROOT!1","folder":{"childCount":2}})";

class OAuthListing : public testing::ProviderFixture {
 protected:
  // Pages answer by their path, whatever the query; the scripted answers
  // are shared with the stand-in's handlers, which may outlive the test.
  struct Pages {
    std::mutex mutex;
    std::deque<ServiceReply> replies;
  };
  OAuthListing() {
    for (const std::string& path : {std::string("/drive/v3/files"), kChildren}) {
      service_.on("GET", path, [pages = pages_](const quadrel::testing::ServiceRequest&) {
        const std::lock_guard lock(pages->mutex);
        if (pages->replies.empty()) return ServiceReply(404, "");
        ServiceReply reply = pages->replies.front();
        pages->replies.pop_front();
        return reply;
      });
    }
  }
  void page(ServiceReply reply) {
    const std::lock_guard lock(pages_->mutex);
    pages_->replies.push_back(std::move(reply));
  }
  ProviderResult<ListingPage> list(const ProviderSession& session, std::optional<std::string> cursor,
                                   const std::string& space = kListedSpace) {
    return run(list_objects(session, space, stop_, std::move(cursor)));
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : service_.requests()) out.push_back(request.target);
    return out;
  }
  std::shared_ptr<Pages> pages_ = std::make_shared<Pages>();
  ProviderSession drive_ = session(CloudProvider::GoogleDrive);
  ProviderSession graph_ = session(CloudProvider::OneDrive);
};

TEST_F(OAuthListing, DrivePagesFollowTheirTokenAndEndWithoutOne) {
  page(ServiceReply(200, entries("files", {drive_entry(listed_name('1')), drive_entry("notes.txt", "f2")},
                                           R"(,"nextPageToken":"page 2")")));
  page(ServiceReply(200, entries("files", {}, R"(,"nextPageToken":null)")));
  const auto first = list(drive_, std::nullopt);
  ASSERT_TRUE(first) << int(first.error().kind);
  ASSERT_EQ(first->objects.size(), 1u);
  EXPECT_EQ(first->objects[0].name, listed_name('1'));
  EXPECT_EQ(first->next, drive_cursor("page 2"));
  const auto last = list(drive_, first->next);
  ASSERT_TRUE(last) << int(last.error().kind);
  EXPECT_TRUE(last->objects.empty());
  EXPECT_FALSE(last->next);
  EXPECT_EQ(targets(), (std::vector<std::string>{"/drive/v3/files?" + kDriveQuery,
                                                 "/drive/v3/files?" + kDriveQuery + "&pageToken=page+2"}));
}

TEST_F(OAuthListing, OneDriveAsksForItsFolderOnEveryPage) {
  const std::string link = "https://graph.microsoft.com" + kChildren + "?$skiptoken=abc&$top=100";
  service_.on("GET", kFolderTarget, ServiceReply(200, kFolder));
  page(ServiceReply(200, entries("value", {graph_entry(listed_name('2'))}, R"(,"@odata.nextLink":")" + link + "\"")));
  page(ServiceReply(200, entries("value", {})));
  const auto first = list(graph_, std::nullopt);
  ASSERT_TRUE(first) << int(first.error().kind);
  ASSERT_EQ(first->objects.size(), 1u);
  EXPECT_EQ(first->next, drive_cursor(link, "onedrive"));
  const auto last = list(graph_, first->next);
  ASSERT_TRUE(last) << int(last.error().kind);
  EXPECT_FALSE(last->next);
  EXPECT_EQ(targets(), (std::vector<std::string>{kFolderTarget,
                                                 kChildren + "?%24top=100&%24select=" +
                                                     core::url::form_encode("id,name,size,eTag,file,folder,remoteItem"),
                                                 kFolderTarget, kChildren + "?$skiptoken=abc&$top=100"}));
}

TEST_F(OAuthListing, AnswersThatCannotCarryTheListingOnAreRefused) {
  std::vector<std::string> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(drive_entry("other.bin", "f" + std::to_string(i)));
  std::vector<std::string> too_many = hundred;
  too_many.push_back(drive_entry("other.bin", "fx"));
  struct Case {
    const char* what;
    std::string answer;
    std::optional<std::string> cursor;
    std::optional<Kind> kind;
  } cases[] = {
      {"a full page", entries("files", hundred), std::nullopt, std::nullopt},
      {"one entry too many", entries("files", too_many), std::nullopt, Kind::LimitExceeded},
      {"incomplete", entries("files", {drive_entry(listed_name('1'))}, R"(,"incompleteSearch":true)"), std::nullopt,
       Kind::Gone},
      {"no files", "{}", std::nullopt, Kind::InvalidData},
      {"the token just sent", entries("files", {}, R"(,"nextPageToken":"t1")"), drive_cursor("t1"), Kind::Gone},
      {"an empty token", entries("files", {}, R"(,"nextPageToken":"")"), std::nullopt, Kind::Gone},
      {"a number for a token", entries("files", {}, R"(,"nextPageToken":7)"), std::nullopt, Kind::Gone},
      {"the longest token", entries("files", {}, R"(,"nextPageToken":")" + std::string(8192, 't') + "\""),
       std::nullopt, std::nullopt},
      {"a token too long", entries("files", {}, R"(,"nextPageToken":")" + std::string(8193, 't') + "\""),
       std::nullopt, Kind::Gone},
      {"a 400 to a cursor", "", drive_cursor("t1"), Kind::Gone},
  };
  for (const Case& c : cases) {
    page(ServiceReply(c.answer.empty() ? 400 : 200, c.answer));
    const auto page = list(drive_, c.cursor);
    EXPECT_EQ(page ? std::nullopt : std::optional<Kind>(page.error().kind), c.kind) << c.what;
  }
}

TEST_F(OAuthListing, ACursorOnlyCarriesTheListingItWasMadeFor) {
  struct Case {
    const char* what;
    const ProviderSession* session;
    std::string cursor;
  } cases[] = {
      {"Drive cursor on OneDrive", &graph_, drive_cursor("t1")},
      {"OneDrive cursor on Drive", &drive_, drive_cursor("t1", "onedrive")},
      {"another namespace", &drive_, drive_cursor("t1", "google_drive", std::string(64, 'e'))},
      {"empty", &drive_, ""},
      {"not an object", &drive_, "[]"},
      {"text after it", &drive_, drive_cursor("t1") + "x"},
      {"a member twice", &drive_, R"({"provider":"google_drive","provider":"google_drive","namespace":")" +
                                      kListedSpace + R"(","continuation":"t1"})"},
      {"no continuation", &drive_, R"({"provider":"google_drive","namespace":")" + kListedSpace + "\"}"},
      {"an empty continuation", &drive_, drive_cursor("")},
      {"too long", &drive_, drive_cursor("t1") + std::string(16385 - drive_cursor("t1").size(), ' ')},
      {"a link elsewhere", &graph_, drive_cursor("https://evil.example" + kChildren, "onedrive")},
      {"a link with a user", &graph_, drive_cursor("https://u@graph.microsoft.com" + kChildren, "onedrive")},
      {"a link with a fragment", &graph_, drive_cursor("https://graph.microsoft.com" + kChildren + "#f", "onedrive")},
      {"a link to another folder", &graph_,
       drive_cursor("https://graph.microsoft.com/v1.0/me/drive/items/OLD/children", "onedrive")},
  };
  service_.on("GET", kFolderTarget, ServiceReply(200, kFolder));
  for (const Case& c : cases) {
    service_.clear_requests();
    const auto page = list(*c.session, c.cursor);
    ASSERT_FALSE(page) << c.what;
    EXPECT_EQ(page.error().kind, Kind::Gone) << c.what;
    // Only OneDrive's folder is asked for; no page is.
    for (const std::string& target : targets()) EXPECT_EQ(target, kFolderTarget) << c.what;
  }
  // Unknown members are ignored; a cursor of exactly the longest text is read.
  const std::string padded = R"({"later":1,)" + drive_cursor("t1").substr(1);
  const std::string longest = drive_cursor("t1") + std::string(16384 - drive_cursor("t1").size(), ' ');
  for (const std::string& cursor : {padded, longest}) {
    page(ServiceReply(200, entries("files", {})));
    EXPECT_TRUE(list(drive_, cursor)) << cursor.substr(0, 40);
  }
}

TEST_F(OAuthListing, NamesAndStopsAreJudgedBeforeAnyRequest) {
  go_on_ = false;
  EXPECT_EQ(list(drive_, std::nullopt, std::string(63, 'd') + "D").error().kind, Kind::InvalidData);
  EXPECT_EQ(list(drive_, std::nullopt).error().kind, Kind::Stopped);
  EXPECT_EQ(seen(), 0u);
}

class ICloudListing : public icloud::testing::CloudKitFixture {
 protected:
  ProviderResult<ListingPage> list(std::optional<std::string> cursor) {
    return finish(icloud::list_objects(*cloudkit, broker, kListedSpace, stop, std::move(cursor)));
  }
  std::string record(const std::string& content) const {
    icloud::testing::StoredAsset asset{content};
    asset.name_space = kListedSpace;
    return asset.record();
  }
  std::string page_cursor(const std::string& marker, const std::string& environment = "development") const {
    return R"({"scope":{"container":"iCloud.app.quadrel","environment":")" + environment +
           R"(","api_token_sha256":")" + cloudkit->api_token_sha256 + R"("},"namespace":")" + kListedSpace +
           R"(","continuation":")" + marker + "\"}";
  }
};

TEST_F(ICloudListing, RecordsAreQueriedByNamespaceAndCarriedOnByTheirMarker) {
  answer_with(ServiceReply(200, R"({"records":[)" + record("one") + "," + record("two") +
                                    R"(],"continuationMarker":"m 1"})"));
  const auto page = list(std::nullopt);
  ASSERT_TRUE(page) << int(page.error().kind);
  ASSERT_EQ(page->objects.size(), 2u);
  EXPECT_EQ(page->objects[1].digest, core::text::sha256_hex("two"));
  EXPECT_EQ(page->next, page_cursor("m 1"));
  host_holds_fresh = true;
  answer_with(ServiceReply(200, R"({"records":[],"continuationMarker":null})"));
  const auto last = list(page->next);
  ASSERT_TRUE(last) << int(last.error().kind);
  EXPECT_FALSE(last->next);
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::string query =
      R"({"query":{"recordType":"QuadrelCiphertext","filterBy":[{"fieldName":"namespace","comparator":"EQUALS",)"
      R"("fieldValue":{"value":")" +
      kListedSpace + R"(","type":"STRING"}}]},"zoneWide":false,"resultsLimit":100,)"
                     R"("desiredKeys":["namespace","digest","bytes","ciphertext"])";
  EXPECT_EQ(seen[0].body, query + "}");
  EXPECT_EQ(seen[1].body, query + R"(,"continuationMarker":"m 1"})");
}

TEST_F(ICloudListing, APageIsWholeOrRefused) {
  host_holds_fresh = true;
  struct Case {
    const char* what;
    std::string answer;
    std::optional<std::string> cursor;
    std::optional<Kind> kind;
  } cases[] = {
      {"one digest twice", R"({"records":[)" + record("one") + "," + record("one") + "]}", std::nullopt,
       Kind::InvalidData},
      {"a record error", R"({"records":[{"serverErrorCode":"THROTTLED"}]})", std::nullopt, Kind::RateLimited},
      {"a deleted record", R"({"records":[)" + record("one").substr(0, record("one").size() - 1) +
                               R"(,"deleted":true}]})",
       std::nullopt, Kind::Conflict},
      {"no records", "{}", std::nullopt, Kind::InvalidData},
      {"a marker with a tab", R"({"records":[],"continuationMarker":"a\tb"})", std::nullopt, Kind::Gone},
      {"the marker just sent", R"({"records":[],"continuationMarker":"m1"})", page_cursor("m1"), Kind::Gone},
      {"the longest marker", R"({"records":[],"continuationMarker":")" + std::string(8192, 'm') + "\"}",
       std::nullopt, std::nullopt},
      {"a marker too long", R"({"records":[],"continuationMarker":")" + std::string(8193, 'm') + "\"}",
       std::nullopt, Kind::Gone},
  };
  for (const Case& c : cases) {
    answer_with(ServiceReply(200, c.answer));
    const auto page = list(c.cursor);
    EXPECT_EQ(page ? std::nullopt : std::optional<Kind>(page.error().kind), c.kind) << c.what;
  }
}

TEST_F(ICloudListing, ACursorOfAnotherScopeOrNamespaceSendsNothing) {
  std::string other_space = page_cursor("m1");
  other_space.replace(other_space.find(kListedSpace), 64, std::string(64, 'e'));
  std::string other_token = page_cursor("m1");
  other_token.replace(other_token.find(cloudkit->api_token_sha256), 64, std::string(64, '0'));
  for (const std::string& cursor : {page_cursor("m1", "production"), other_space, other_token,
                                    drive_cursor("m1"), page_cursor("a\tb"), std::string()}) {
    EXPECT_EQ(list(cursor).error().kind, Kind::Gone) << cursor;
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(host_saw().empty());
}

}  // namespace
}  // namespace quadrel::cloud_provider
