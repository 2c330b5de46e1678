// CloudKit assets fetched from a local stand-in that serves both the
// database and the asset addresses.
#include "cloud_provider/icloud/assets.h"

#include <gtest/gtest.h>

#include <thread>

#include "cloud_provider/icloud/cloudkit_fixture.h"

namespace quadrel::cloud_provider::icloud {
namespace {

using Kind = ProviderErrorKind;
using Value = core::json::Value;
using quadrel::testing::ServiceReply;
using testing::failure_of;
using testing::kLookupPath;
using testing::StoredAsset;
using CloudKitAssets = testing::CloudKitFixture;

// The lookup's answer comes from the fixture's list for database operations, the asset's from a
// route queued on the service. Exactly two requests must arrive, in that order.
TEST_F(CloudKitAssets, AnObjectIsFetchedByItsLookupAndOneBareGet) {
  const StoredAsset asset{"sealed bytes"};
  answer_with(ServiceReply(200, asset.answer()));
  service.queue("GET", asset.path, ServiceReply(200, asset.content));
  const auto bytes = finish(download_object(*cloudkit, broker, asset.object(), stop));
  // Must hold before `*bytes` is read below; the kind is printed as a number.
  ASSERT_TRUE(bytes) << int(bytes.error().kind);
  EXPECT_EQ(*bytes, asset.content);
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The query is cut off because it carries the tokens; only the path is compared.
  EXPECT_EQ(seen[0].target.substr(0, seen[0].target.find('?')), kLookupPath);
  // The address alone grants access: no token in it, no header of ours.
  EXPECT_EQ(seen[1].method, "GET");
  // Compared whole, unlike the lookup's target, so a query added to the address would fail the
  // test.
  EXPECT_EQ(seen[1].target, asset.path);
  for (const char* header : {"authorization", "content-type", "cookie"}) {
    EXPECT_EQ(seen[1].headers.count(header), 0u) << header;
  }
}

// The rows fall into two groups: those with `asks` set fail after the lookup, by its answer, and
// the others fail in validate_object before any request. In neither may the asset's path be
// requested.
TEST_F(CloudKitAssets, ARecordThatIsNotTheCallersObjectIsNeverDownloaded) {
  const StoredAsset asset{"sealed bytes"};
  struct Case {
    const char* what;
    std::string answer;
    StoredObject object;
    Kind kind;
    bool asks;
  };
  // Differs from the record in its tag alone; the bytes on the server would still match its
  // digest.
  StoredObject other_tag = asset.object();
  other_tag.etag = "tag-0";
  StoredObject drive = asset.object();
  drive.provider = CloudProvider::GoogleDrive;
  StoredObject empty = asset.object();
  empty.size = 0;
  StoredObject longer = asset.object();
  // 13 against the record's 12 bytes: the comparison with the record ends it as Conflict, before a
  // download could end it as ContentMismatch.
  longer.size += 1;
  // A missing record is told inside a 200 answer, by a code on the record's own entry.
  const std::string missing = R"({"records":[{"recordName":")" + asset.name() + R"(","serverErrorCode":"NOT_FOUND"}]})";
  const Case cases[] = {
      {"changed since listed", asset.answer(), other_tag, Kind::Conflict, true},
      {"another size", asset.answer(), longer, Kind::Conflict, true},
      {"not found", missing, asset.object(), Kind::NotFound, true},
      {"another provider", asset.answer(), drive, Kind::InvalidData, false},
      {"no bytes", asset.answer(), empty, Kind::LimitExceeded, false},
  };
  for (const Case& c : cases) {
    service.clear_requests();
    // An answer nobody takes would stay in the fixture's list and go to the next case that asks.
    if (c.asks) answer_with(ServiceReply(200, c.answer));
    const auto bytes = finish(download_object(*cloudkit, broker, c.object, stop));
    EXPECT_EQ(failure_of(bytes), provider_error(c.kind)) << c.what;
    // Separates a refusal after the lookup (one request) from one before it (none).
    EXPECT_EQ(service.requests().size(), c.asks ? 1u : 0u) << c.what;
    EXPECT_TRUE(service.requests_to(asset.path).empty()) << c.what;
  }
}

// The rows with a 200 differ only in the body: one byte short and one altered byte give
// ContentMismatch, one byte too many LimitExceeded. The retry-after rows show the delay kept for
// 401 and 429.
TEST_F(CloudKitAssets, TheAssetAnswerIsJudgedByStatusThenSizeThenDigest) {
  const StoredAsset asset{"sealed bytes"};
  std::string altered = asset.content;
  // Flips the lowest bit of the last byte, "s" to "r": the length stays 12, so only the digest can
  // tell.
  altered.back() ^= 1;
  struct Case {
    ServiceReply reply;
    std::optional<ProviderError> failure;
  } cases[] = {
      {ServiceReply(200, asset.content), std::nullopt},
      {ServiceReply(403, ""), provider_error(Kind::ServerError)},
      {ServiceReply(401, "").with_header("retry-after", "7"), ProviderError{Kind::ServerError, 7, 0}},
      {ServiceReply(404, ""), ProviderError{Kind::HttpStatus, std::nullopt, 404}},
      {ServiceReply(421, ""), provider_error(Kind::Unauthorized)},
      {ServiceReply(302, "").with_header("location", asset.url()), provider_error(Kind::Redirect)},
      {ServiceReply(413, ""), provider_error(Kind::StorageFull)},
      {ServiceReply(412, ""), provider_error(Kind::Conflict)},
      {ServiceReply(429, "").with_header("retry-after", "30"), ProviderError{Kind::RateLimited, 30, 0}},
      {ServiceReply(503, ""), provider_error(Kind::ServerError)},
      {ServiceReply(204, ""), ProviderError{Kind::HttpStatus, std::nullopt, 204}},
      {ServiceReply(200, asset.content.substr(1)), provider_error(Kind::ContentMismatch)},
      {ServiceReply(200, asset.content + "!"), provider_error(Kind::LimitExceeded)},
      {ServiceReply(200, asset.content + "!").unframed(), provider_error(Kind::LimitExceeded)},
      {ServiceReply(200, altered), provider_error(Kind::ContentMismatch)},
  };
  // Parsed once and passed by value, so each case gets its own copy and the move inside the
  // download leaves this one whole.
  const Value record = *core::json::parse(asset.record());
  for (const Case& c : cases) {
    service.clear_requests();
    service.queue("GET", asset.path, c.reply);
    const auto bytes = finish(download_asset(*cloudkit, record, asset.object(), stop));
    EXPECT_EQ(failure_of(bytes), c.failure) << c.reply.status << " " << c.reply.body;
    // True only for the row that expects no failure.
    if (bytes) {
      EXPECT_EQ(*bytes, asset.content);
    }
    // A redirect is never followed.
    EXPECT_EQ(service.requests().size(), 1u) << c.reply.status;
  }
}

// The first two records hold no address as text and give InvalidData. The last two hold one that
// fails the address check, by its plain http scheme or by its host, and give Redirect although no
// server redirected.
TEST_F(CloudKitAssets, AnAddressThatIsNotAnAssetsIsNeverRequested) {
  const StoredAsset asset{"sealed bytes"};
  struct Case {
    std::string record;
    Kind kind;
  } cases[] = {
      {R"({"fields":{"ciphertext":{"value":{"size":12}}}})", Kind::InvalidData},
      {R"({"fields":{"ciphertext":{"value":{"downloadURL":7}}}})", Kind::InvalidData},
      {R"({"fields":{"ciphertext":{"value":{"downloadURL":"http://cvws.icloud-content.com/asset/1"}}}})",
       Kind::Redirect},
      {R"({"fields":{"ciphertext":{"value":{"downloadURL":"https://127.0.0.1/asset/1"}}}})", Kind::Redirect},
  };
  for (const Case& c : cases) {
    const auto bytes = finish(download_asset(*cloudkit, *core::json::parse(c.record), asset.object(), stop));
    EXPECT_EQ(failure_of(bytes), provider_error(c.kind)) << c.record;
  }
  // Asked once after the loop; the requests are not cleared between cases, so this covers all of
  // them.
  EXPECT_TRUE(service.requests().empty());
}

// The two ways to stop must stay distinguishable: the cancel sender gives Cancelled, the callback
// turning false gives Stopped.
TEST_F(CloudKitAssets, AStopWhileTheGetIsPendingEndsTheDownload) {
  const StoredAsset asset{"sealed bytes"};
  const Value record = *core::json::parse(asset.record());
  struct Case {
    const char* what;
    std::function<void(CancelSender&)> stop_it;
    Kind kind;
  } cases[] = {
      {"cancel watch", [](CancelSender& own) { own.cancel(); }, Kind::Cancelled},
      {"continue callback", [this](CancelSender&) { go_on = false; }, Kind::Stopped},
  };
  for (const Case& c : cases) {
    service.clear_requests();
    // The callback case leaves the fixture's flag false, so it is set again before each run.
    go_on = true;
    // A sender for each case, so that a cancel in one does not reach the next.
    CancelSender own;
    const StopCheck own_stop = make_stop_check(own, [this] { return go_on.load(); });
    // The answer takes 3000 ms and the download must end within 2500, so one that waits for the
    // answer fails the test.
    service.queue("GET", asset.path, ServiceReply(200, asset.content).delayed(std::chrono::milliseconds(3000)));
    // finish() blocks this thread, so the stop comes from another. It waits until the GET has
    // arrived; an earlier stop would be caught by the check before sending and would not test the
    // pending request.
    std::thread stopper([this, &c, &own] {
      service.wait_for_requests(1);
      c.stop_it(own);
    });
    const auto started = std::chrono::steady_clock::now();
    const auto bytes = finish(download_asset(*cloudkit, record, asset.object(), own_stop));
    // The thread holds references to `c` and `own`, so it must end before they go out of scope.
    stopper.join();
    EXPECT_EQ(failure_of(bytes), provider_error(c.kind)) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500)) << c.what;
  }
}

}  // namespace
}  // namespace quadrel::cloud_provider::icloud
