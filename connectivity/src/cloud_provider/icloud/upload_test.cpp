// Storing objects in iCloud against the local CloudKit stand-in: the
// checks before anything goes out, existing records, the upload address,
// the post of the bytes and the save.
#include "cloud_provider/icloud/upload.h"

#include <gtest/gtest.h>

#include <thread>

#include "cloud_provider/icloud/cloudkit_fixture.h"

namespace quadrel::cloud_provider::icloud {
namespace {

using Kind = ProviderErrorKind;
using quadrel::testing::ServiceReply;
using testing::failure_of;
using testing::kAssetsPath;
using testing::kLookupPath;
using testing::kModifyPath;
using testing::paths_asked;
using testing::StoredAsset;

constexpr const char* kUploadPath = "/upload/1";

class CloudKitUpload : public testing::CloudKitFixture {
 protected:
  // An upload makes several requests: the host keeps a token to lend.
  CloudKitUpload() { host_holds_fresh = true; }

  std::string not_found() const {
    return R"({"records":[{"recordName":")" + asset.name() + R"(","serverErrorCode":"NOT_FOUND"}]})";
  }
  std::string upload_address(const std::string& name, const std::string& field = "ciphertext",
                             const std::string& url = std::string("\"https://") + testing::kAssetHost + kUploadPath +
                                                      "\"") const {
    return R"({"recordName":")" + name + R"(","fieldName":")" + field + R"(","url":)" + url + "}";
  }
  std::string reserved() const { return R"({"tokens":[)" + upload_address(asset.name()) + "]}"; }
  std::string receipt(const std::string& size, const std::string& receipt_text = "\"rcpt\"") const {
    return R"({"singleFile":{"size":)" + size +
           R"(,"fileChecksum":"fc","referenceChecksum":"rc","wrappingKey":"wk","receipt":)" + receipt_text +
           R"(,"extra":[1]},"more":true})";
  }
  std::string good_receipt() const { return receipt(std::to_string(asset.content.size())); }

  ProviderResult<StoredObject> upload(const std::string& bytes, const std::string& digest) {
    return finish(upload_asset(*cloudkit, broker, asset.name_space, digest, bytes, stop));
  }
  ProviderResult<StoredObject> upload() { return upload(asset.content, asset.digest()); }

  StoredAsset asset{"sealed object bytes"};
};

TEST_F(CloudKitUpload, ANewObjectIsReservedPostedAndSaved) {
  answer_with(ServiceReply(200, not_found()));
  answer_with(ServiceReply(200, reserved()));
  service.queue("POST", kUploadPath, ServiceReply(200, good_receipt()));
  answer_with(ServiceReply(200, asset.answer()));
  const auto stored = upload();
  ASSERT_TRUE(stored) << int(stored.error().kind);
  EXPECT_EQ(*stored, asset.object());

  EXPECT_EQ(paths_asked(service), (std::vector<std::string>{kLookupPath, kAssetsPath, kUploadPath, kModifyPath}));
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].body, R"({"tokens":[{"recordName":")" + asset.name() +
                              R"(","recordType":"QuadrelCiphertext","fieldName":"ciphertext"}]})");
  // The post carries the bytes and one header of ours, no token.
  EXPECT_EQ(seen[2].target, kUploadPath);
  EXPECT_EQ(seen[2].body, asset.content);
  EXPECT_EQ(seen[2].headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(seen[2].headers.count("authorization"), 0u);
  const std::string size = std::to_string(asset.content.size());
  EXPECT_EQ(seen[3].body, R"({"operations":[{"operationType":"create","record":{"recordName":")" + asset.name() +
                              R"(","recordType":"QuadrelCiphertext","fields":{"namespace":{"value":")" +
                              asset.name_space + R"(","type":"STRING"},"digest":{"value":")" + asset.digest() +
                              R"(","type":"STRING"},"bytes":{"value":)" + size +
                              R"(,"type":"INT64"},"ciphertext":{"value":{"fileChecksum":"fc",)"
                              R"("referenceChecksum":"rc","wrappingKey":"wk","receipt":"rcpt","size":)" +
                              size + "}}}}}]}");
}

TEST_F(CloudKitUpload, BytesThatCannotBeTheObjectAreRefusedBeforeAnythingIsSent) {
  const std::string full(kMaxObjectBytes + 1, 'x');
  std::string upper = asset.digest();
  upper[0] = 'A';
  struct Case {
    const char* what;
    std::string bytes;
    std::string digest;
    bool stopped;
    Kind kind;
  } cases[] = {
      // The names are judged before the stop check is asked.
      {"uppercase digest", asset.content, upper, true, Kind::InvalidData},
      {"short digest", asset.content, asset.digest().substr(1), true, Kind::InvalidData},
      {"long digest", asset.content, asset.digest() + "0", true, Kind::InvalidData},
      {"stopped", asset.content, asset.digest(), true, Kind::Stopped},
      {"too large", full, core::text::sha256_hex(full), false, Kind::LimitExceeded},
      {"empty", "", core::text::sha256_hex(""), false, Kind::ContentMismatch},
      {"another digest", asset.content, std::string(64, 'c'), false, Kind::ContentMismatch},
  };
  for (const Case& c : cases) {
    go_on = !c.stopped;
    EXPECT_EQ(failure_of(upload(c.bytes, c.digest)), provider_error(c.kind)) << c.what;
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(host_saw().empty());
}

TEST_F(CloudKitUpload, AnExistingRecordIsAcceptedOnlyWithTheSameBytes) {
  std::string altered = asset.content;
  altered.back() ^= 1;
  StoredAsset larger = asset;
  larger.claimed_size = asset.content.size() + 1;
  struct Case {
    const char* what;
    std::string record;
    std::optional<std::string> stored;  // what a download finds, when one is made
    std::optional<ProviderError> failure;
  } cases[] = {
      {"same bytes", asset.answer(), asset.content, std::nullopt},
      // Bytes other than ours cannot carry our digest: the download's proof
      // refuses them.
      {"other bytes", asset.answer(), altered, provider_error(Kind::ContentMismatch)},
      {"other size", larger.answer(), std::nullopt, provider_error(Kind::Conflict)},
  };
  for (const Case& c : cases) {
    service.clear_requests();
    answer_with(ServiceReply(200, c.record));
    // A download makes one more lookup.
    if (c.stored) {
      answer_with(ServiceReply(200, c.record));
      service.queue("GET", asset.path, ServiceReply(200, *c.stored));
    }
    const auto stored = upload();
    EXPECT_EQ(failure_of(stored), c.failure) << c.what;
    if (stored) {
      EXPECT_EQ(*stored, asset.object()) << c.what;
    }
    // Nothing is reserved, posted or saved, so nothing is replaced.
    std::vector<std::string> expected{kLookupPath};
    if (c.stored) expected.insert(expected.end(), {kLookupPath, asset.path});
    EXPECT_EQ(paths_asked(service), expected) << c.what;
  }
}

TEST_F(CloudKitUpload, AnUploadAddressMustBeTheOneTokenOfTheRecordsAsset) {
  struct Case {
    std::string answer;
    Kind kind;
  } cases[] = {
      {R"({"tokens":[)" + upload_address(asset.name()) + "," + upload_address(asset.name()) + "]}",
       Kind::InvalidData},
      {R"({"tokens":[]})", Kind::InvalidData},
      {R"({"tokens":[)" + upload_address(StoredAsset{"other"}.name()) + "]}", Kind::InvalidData},
      {R"({"tokens":[)" + upload_address(asset.name(), "digest") + "]}", Kind::InvalidData},
      {R"({"tokens":[)" + upload_address(asset.name(), "ciphertext", "7") + "]}", Kind::InvalidData},
      {R"({"tokens":[)" + upload_address(asset.name(), "ciphertext", R"("https://uploads.example/up")") + "]}",
       Kind::Redirect},
      {R"({"tokens":[)" + upload_address(asset.name(), "ciphertext", R"("http://cvws.icloud-content.com/up")") +
           "]}",
       Kind::Redirect},
  };
  for (const Case& c : cases) {
    service.clear_requests();
    answer_with(ServiceReply(200, not_found()));
    answer_with(ServiceReply(200, c.answer));
    EXPECT_EQ(failure_of(upload()), provider_error(c.kind)) << c.answer;
    EXPECT_EQ(paths_asked(service), (std::vector<std::string>{kLookupPath, kAssetsPath})) << c.answer;
  }
}

TEST_F(CloudKitUpload, ThePostIsJudgedByItsStatusThenItsReceipt) {
  const std::string size = std::to_string(asset.content.size());
  const std::string one_more = std::to_string(asset.content.size() + 1);
  struct Case {
    ServiceReply reply;
    std::optional<ProviderError> failure;
  } cases[] = {
      {ServiceReply(200, good_receipt()), std::nullopt},
      {ServiceReply(201, good_receipt()), ProviderError{Kind::HttpStatus, std::nullopt, 201}},
      {ServiceReply(401, ""), provider_error(Kind::ServerError)},
      {ServiceReply(403, ""), provider_error(Kind::ServerError)},
      {ServiceReply(421, ""), provider_error(Kind::Unauthorized)},
      {ServiceReply(409, ""), provider_error(Kind::Conflict)},
      {ServiceReply(507, ""), provider_error(Kind::StorageFull)},
      {ServiceReply(302, "").with_header("location", asset.url()), provider_error(Kind::Redirect)},
      {ServiceReply(429, "").with_header("retry-after", "100000"), ProviderError{Kind::RateLimited, 86400, 0}},
      {ServiceReply(200, "receipt"), ProviderError{Kind::InvalidData, std::nullopt, 200}},
      {ServiceReply(200, R"({"serverErrorCode":"THROTTLED","retryAfter":5})"), ProviderError{Kind::RateLimited, 5, 0}},
      {ServiceReply(200, R"({"file":{}})"), provider_error(Kind::InvalidData)},
      {ServiceReply(200, receipt(one_more)), provider_error(Kind::ContentMismatch)},
      {ServiceReply(200, receipt("\"" + size + "\"")), provider_error(Kind::ContentMismatch)},
      {ServiceReply(200, receipt(size, "\"\"")), provider_error(Kind::InvalidData)},
      {ServiceReply(200, receipt(size, "\"a\\u0007b\"")), provider_error(Kind::InvalidData)},
      {ServiceReply(200, receipt(size, "\"" + std::string(16385, 'r') + "\"")), provider_error(Kind::InvalidData)},
      {ServiceReply(200, receipt(size, "\"" + std::string(16384, 'r') + "\"")), std::nullopt},
  };
  for (const Case& c : cases) {
    service.clear_requests();
    answer_with(ServiceReply(200, not_found()));
    answer_with(ServiceReply(200, reserved()));
    service.queue("POST", kUploadPath, c.reply);
    if (!c.failure) answer_with(ServiceReply(200, asset.answer()));
    EXPECT_EQ(failure_of(upload()), c.failure) << c.reply.status << " " << c.reply.body.substr(0, 80);
    EXPECT_EQ(paths_asked(service).size(), c.failure ? 3u : 4u) << c.reply.status << " " << c.reply.body.substr(0, 80);
  }
}

TEST_F(CloudKitUpload, AConflictingSaveIsSettledByLookingOnceMore) {
  StoredAsset larger = asset;
  larger.claimed_size = asset.content.size() + 1;
  const std::string conflict =
      R"({"records":[{"recordName":")" + asset.name() + R"(","serverErrorCode":"CONFLICT"}]})";
  struct Case {
    const char* what;
    ServiceReply save;
    std::optional<std::string> found;  // the record the second lookup finds
    std::optional<ProviderError> failure;
    std::vector<std::string> after_save;
  } cases[] = {
      {"record conflict, same bytes there",
       ServiceReply(200, conflict),
       asset.answer(),
       std::nullopt,
       {kLookupPath, kLookupPath, asset.path}},
      {"status conflict, same bytes there",
       ServiceReply(409, "{}"),
       asset.answer(),
       std::nullopt,
       {kLookupPath, kLookupPath, asset.path}},
      {"record conflict, nothing there", ServiceReply(200, conflict), not_found(), provider_error(Kind::Conflict),
       {kLookupPath}},
      {"saved with another size", ServiceReply(200, larger.answer()), std::nullopt,
       provider_error(Kind::ContentMismatch), {}},
      {"saved but throttled", ServiceReply(503, "").with_header("retry-after", "9"), std::nullopt,
       ProviderError{Kind::ServerError, 9, 503}, {}},
  };
  for (const Case& c : cases) {
    service.clear_requests();
    answer_with(ServiceReply(200, not_found()));
    answer_with(ServiceReply(200, reserved()));
    service.queue("POST", kUploadPath, ServiceReply(200, good_receipt()));
    answer_with(c.save);
    if (c.found) {
      answer_with(ServiceReply(200, *c.found));
      if (!c.failure) {
        answer_with(ServiceReply(200, *c.found));
        service.queue("GET", asset.path, ServiceReply(200, asset.content));
      }
    }
    const auto stored = upload();
    EXPECT_EQ(failure_of(stored), c.failure) << c.what;
    if (stored) {
      EXPECT_EQ(*stored, asset.object()) << c.what;
    }
    std::vector<std::string> expected{kLookupPath, kAssetsPath, kUploadPath, kModifyPath};
    expected.insert(expected.end(), c.after_save.begin(), c.after_save.end());
    EXPECT_EQ(paths_asked(service), expected) << c.what;
  }
}

TEST_F(CloudKitUpload, ACancelWhileThePostIsPendingEndsTheUpload) {
  answer_with(ServiceReply(200, not_found()));
  answer_with(ServiceReply(200, reserved()));
  service.queue("POST", kUploadPath, ServiceReply(200, good_receipt()).delayed(std::chrono::milliseconds(3000)));
  std::thread canceller([this] {
    service.wait_for_requests(3);
    sender.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(upload()), provider_error(Kind::Cancelled));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_EQ(paths_asked(service), (std::vector<std::string>{kLookupPath, kAssetsPath, kUploadPath}));
}

}  // namespace
}  // namespace quadrel::cloud_provider::icloud
