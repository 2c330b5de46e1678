#include "cloud_provider/upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cloud_provider/objects.h"
#include "cloud_provider/provider_fixture.h"
#include "text/digest.h"

namespace quadrel::cloud_provider {
namespace upload_tests {

using quadrel::testing::ServiceReply;
using quadrel::testing::ServiceRequest;
using K = ProviderErrorKind;

const std::string kUploadNs(64, '7');

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

std::string payload_of(std::size_t size, char fill = 'p') { return std::string(size, fill); }

std::string drive_record(const std::string& id, const std::string& name, std::uint64_t size) {
  return "{\"id\":" + in_quotes(id) + ",\"name\":" + in_quotes(name) + ",\"size\":" + in_quotes(std::to_string(size)) +
         ",\"spaces\":[\"appDataFolder\"]}";
}
std::string graph_record(const std::string& id, const std::string& name, std::uint64_t size) {
  return "{\"id\":" + in_quotes(id) + ",\"name\":" + in_quotes(name) + ",\"size\":" + std::to_string(size) +
         ",\"file\":{}}";
}
std::string drive_files(const std::vector<std::string>& files) {
  std::string out = "{\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) out += (i > 0 ? "," : "") + files[i];
  return out + "]}";
}

std::string drive_find_target(const std::string& digest) {
  return "/drive/v3/files?spaces=appDataFolder&q=" +
         core::url::form_encode("trashed = false and name = '" + object_name(kUploadNs, digest) + "'") +
         "&pageSize=100&fields=" +
         core::url::form_encode("nextPageToken,incompleteSearch,files(id,name,size,spaces,parents,version)");
}
const std::string kDriveCreate = "/upload/drive/v3/files?uploadType=multipart&fields=" +
                                 core::url::form_encode("id,name,size,spaces,parents,version");
const std::string kAppRoot = "/v1.0/me/drive/special/approot:/";

class UploadTest : public testing::ProviderFixture {
 protected:
  ProviderResult<StoredObject> upload(const ProviderSession& on, const std::string& payload,
                                      std::optional<std::string> digest = std::nullopt,
                                      const std::string& name_space = kUploadNs) {
    const std::string named = digest.value_or(core::text::sha256_hex(payload));
    return run(upload_object(on, stop_, name_space, named, payload));
  }
  // A Drive file the server holds, with its metadata and bytes.
  void hold_drive_copy(const std::string& id, const std::string& name, const std::string& bytes) {
    service_.on("GET",
                "/drive/v3/files/" + id + "?fields=" + core::url::form_encode("id,name,size,spaces,parents,version"),
                ServiceReply(200, drive_record(id, name, bytes.size())));
    service_.on("GET", "/drive/v3/files/" + id + "?alt=media", ServiceReply(200, bytes));
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const ServiceRequest& request : service_.requests()) out.push_back(request.method);
    return out;
  }

  ProviderSession drive_ = session(CloudProvider::GoogleDrive);
  ProviderSession graph_ = session(CloudProvider::OneDrive);
};

TEST(UploadBoundary, TheBoundaryGrowsUntilThePayloadNoLongerHoldsIt) {
  const std::string digest(64, 'a');
  const std::string base = "qd-" + digest;
  const struct {
    std::string payload;
    std::string boundary;
  } cases[] = {
      {"plain bytes", base},
      {"head " + base + " tail", base + "x"},
      {base + "x and " + base, base + "xx"},
      {base + "x" + base + "xx", base + "xxx"},
  };
  for (const auto& c : cases) EXPECT_EQ(drive_upload_boundary(digest, c.payload), c.boundary) << c.payload;
}

TEST_F(UploadTest, ANewDriveObjectGoesUpInOneExactMultipartRequest) {
  const std::string payload = payload_of(300);
  const std::string digest = core::text::sha256_hex(payload);
  const std::string name = object_name(kUploadNs, digest);
  service_.queue("GET", drive_find_target(digest), ServiceReply(200, drive_files({})));
  service_.queue("POST", kDriveCreate, ServiceReply(200, drive_record("new1", name, 300)));

  const ProviderResult<StoredObject> stored = upload(drive_, payload);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, "new1");
  EXPECT_EQ(stored->digest, digest);
  EXPECT_EQ(stored->size, 300u);

  const std::vector<ServiceRequest> requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const ServiceRequest& create = requests[1];
  EXPECT_EQ(create.method, "POST");
  EXPECT_EQ(create.target, kDriveCreate);
  EXPECT_EQ(create.headers.at("authorization"), "Bearer ya29.token");
  EXPECT_EQ(create.headers.at("content-type"), "multipart/related; boundary=qd-" + digest);
  const std::string expected = "--qd-" + digest +
                               "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
                               "{\"mimeType\":\"application/octet-stream\",\"name\":\"" +
                               name + "\",\"parents\":[\"appDataFolder\"]}\r\n--qd-" + digest +
                               "\r\nContent-Type: application/octet-stream\r\n\r\n" + payload + "\r\n--qd-" + digest +
                               "--\r\n";
  EXPECT_EQ(create.body, expected);
}

// Whatever the object is, a bad one is refused before anything is sent.
TEST_F(UploadTest, AnUnfitObjectSendsNothing) {
  const std::string payload = payload_of(10);
  const std::string big = payload_of(kMaxObjectBytes + 1);
  std::string upper = core::text::sha256_hex(payload);
  upper[0] = 'A';
  const struct {
    const char* label;
    std::string payload;
    std::optional<std::string> digest;
    std::string name_space;
    bool go_on;
    K kind;
  } cases[] = {
      {"a short namespace", payload, std::nullopt, std::string(63, '7'), true, K::InvalidData},
      {"an upper-case digest", payload, upper, kUploadNs, true, K::InvalidData},
      {"a stop", payload, std::nullopt, kUploadNs, false, K::Stopped},
      {"one byte too many", big, std::nullopt, kUploadNs, true, K::LimitExceeded},
      {"nothing", "", std::nullopt, kUploadNs, true, K::ContentMismatch},
      {"another digest", payload, std::string(64, 'b'), kUploadNs, true, K::ContentMismatch},
  };
  for (const auto& c : cases) {
    go_on_ = c.go_on;
    const ProviderResult<StoredObject> stored = upload(drive_, c.payload, c.digest, c.name_space);
    ASSERT_FALSE(stored) << c.label;
    EXPECT_EQ(stored.error().kind, c.kind) << c.label;
  }
  EXPECT_EQ(seen(), 0u);
}

TEST_F(UploadTest, ACopyAlreadyStoredIsProvedAndNeverWrittenOver) {
  const std::string payload = payload_of(40);
  const std::string digest = core::text::sha256_hex(payload);
  const std::string name = object_name(kUploadNs, digest);
  std::string other = payload;
  other[5] = 'q';
  hold_drive_copy("same", name, payload);
  hold_drive_copy("same2", name, payload);
  hold_drive_copy("changed", name, other);
  const struct {
    const char* label;
    std::vector<std::string> found;
    std::optional<K> kind;
  } cases[] = {
      {"identical copies", {drive_record("same", name, 40), drive_record("same2", name, 40)}, std::nullopt},
      {"a copy with other bytes", {drive_record("same", name, 40), drive_record("changed", name, 40)}, K::Conflict},
  };
  for (const auto& c : cases) {
    service_.clear_requests();
    service_.queue("GET", drive_find_target(digest), ServiceReply(200, drive_files(c.found)));
    const ProviderResult<StoredObject> stored = upload(drive_, payload);
    if (c.kind) {
      ASSERT_FALSE(stored) << c.label;
      EXPECT_EQ(stored.error().kind, *c.kind) << c.label;
    } else {
      ASSERT_TRUE(stored) << c.label;
      EXPECT_EQ(stored->id, "same") << c.label;
    }
    for (const std::string& method : methods()) EXPECT_EQ(method, "GET") << c.label;
  }
}

TEST_F(UploadTest, TheCreateAnswerMustBeTheStoredObject) {
  const std::string payload = payload_of(64);
  const std::string digest = core::text::sha256_hex(payload);
  const std::string name = object_name(kUploadNs, digest);
  hold_drive_copy("kept", name, payload);
  const struct {
    const char* label;
    ServiceReply created;
    std::optional<std::vector<std::string>> found_after;  // none: no second lookup
    std::optional<K> kind;
    std::optional<std::uint32_t> retry;
  } cases[] = {
      {"accepted, not stored", ServiceReply(202, "{}"), {}, K::ServerError, std::nullopt},
      {"another size", ServiceReply(200, drive_record("n", name, 63)), {}, K::ContentMismatch, std::nullopt},
      {"another digest", ServiceReply(200, drive_record("n", object_name(kUploadNs, std::string(64, 'e')), 64)), {},
       K::ContentMismatch, std::nullopt},
      {"another namespace", ServiceReply(200, drive_record("n", object_name(std::string(64, '8'), digest), 64)), {},
       K::InvalidData, std::nullopt},
      {"no JSON", ServiceReply(200, "stored"), {}, K::InvalidData, std::nullopt},
      {"storage full", ServiceReply(507, "{}"), {}, K::StorageFull, std::nullopt},
      {"a conflict, then the same bytes found", ServiceReply(409, "{}"), std::vector<std::string>{drive_record("kept", name, 64)}, std::nullopt, std::nullopt},
      {"a failed precondition, then nothing found", ServiceReply(412, "{}"), std::vector<std::string>{}, K::Conflict,
       std::nullopt},
  };
  for (const auto& c : cases) {
    service_.queue("GET", drive_find_target(digest), ServiceReply(200, drive_files({})));
    service_.queue("POST", kDriveCreate, c.created);
    if (c.found_after) service_.queue("GET", drive_find_target(digest), ServiceReply(200, drive_files(*c.found_after)));
    const ProviderResult<StoredObject> stored = upload(drive_, payload);
    if (c.kind) {
      ASSERT_FALSE(stored) << c.label;
      EXPECT_EQ(stored.error().kind, *c.kind) << c.label;
      EXPECT_EQ(stored.error().retry_after, c.retry) << c.label;
    } else {
      ASSERT_TRUE(stored) << c.label;
      EXPECT_EQ(stored->id, "kept") << c.label;
    }
  }
}

TEST_F(UploadTest, OneDriveOpensAnUploadSessionAndPutsTheBytesWithoutTheToken) {
  const std::string payload = payload_of(1000);
  const std::string digest = core::text::sha256_hex(payload);
  const std::string name = object_name(kUploadNs, digest);
  service_.queue("GET", kAppRoot + name, ServiceReply(404, "{}"));
  service_.queue("POST", kAppRoot + name + ":/createUploadSession",
                 ServiceReply(200, "{\"uploadUrl\":\"https://public.1drv.com/up/s1?k=v\"}"));
  service_.queue("PUT", "/up/s1?k=v", ServiceReply(201, graph_record("item1", name, 1000)));

  const ProviderResult<StoredObject> stored = upload(graph_, payload);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, "item1");
  const std::vector<ServiceRequest> requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer ya29.token");
  EXPECT_EQ(requests[1].body,
            "{\"item\":{\"@microsoft.graph.conflictBehavior\":\"fail\",\"name\":\"" + name + "\"}}");
  const ServiceRequest& put = requests[2];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.headers.count("authorization"), 0u);
  EXPECT_EQ(put.headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(put.headers.at("content-range"), "bytes 0-999/1000");
  EXPECT_EQ(put.body, payload);
}

TEST_F(UploadTest, OneDriveTakesOnlyAnUploadAddressOfItsOwnAndSettlesConflicts) {
  const std::string payload = payload_of(80);
  const std::string digest = core::text::sha256_hex(payload);
  const std::string name = object_name(kUploadNs, digest);
  const std::string session_target = kAppRoot + name + ":/createUploadSession";
  service_.on("GET", kAppRoot + name + ":/content", ServiceReply(200, payload));
  const struct {
    const char* label;
    ServiceReply opened;
    std::optional<ServiceReply> put;
    bool found_after;
    std::optional<K> kind;
  } cases[] = {
      {"a host elsewhere", ServiceReply(200, "{\"uploadUrl\":\"https://uploads.example.com/up/s1\"}"), std::nullopt,
       false, K::Redirect},
      {"plain http", ServiceReply(200, "{\"uploadUrl\":\"http://public.1drv.com/up/s1\"}"), std::nullopt, false,
       K::Redirect},
      {"no address", ServiceReply(200, "{\"uploadUrl\":7}"), std::nullopt, false, K::InvalidData},
      {"a put accepted, not stored", ServiceReply(200, "{\"uploadUrl\":\"https://public.1drv.com/up/s2\"}"),
       ServiceReply(202, "{}"), false, K::ServerError},
      {"a session in conflict, the same bytes there", ServiceReply(409, "{}"), std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    service_.clear_requests();
    service_.queue("GET", kAppRoot + name, ServiceReply(404, "{}"));
    service_.queue("POST", session_target, c.opened);
    if (c.put) service_.queue("PUT", "/up/s2", *c.put);
    if (c.found_after) {
      service_.queue("GET", kAppRoot + name, ServiceReply(200, graph_record("there", name, 80)));
      service_.queue("GET", kAppRoot + name, ServiceReply(200, graph_record("there", name, 80)));
    }
    const ProviderResult<StoredObject> stored = upload(graph_, payload);
    if (c.kind) {
      ASSERT_FALSE(stored) << c.label;
      EXPECT_EQ(stored.error().kind, *c.kind) << c.label;
    } else {
      ASSERT_TRUE(stored) << c.label;
      EXPECT_EQ(stored->id, "there") << c.label;
    }
    const std::vector<std::string> seen_methods = methods();
    const bool put_sent = std::find(seen_methods.begin(), seen_methods.end(), "PUT") != seen_methods.end();
    EXPECT_EQ(put_sent, c.put.has_value()) << c.label;
  }
}

TEST_F(UploadTest, AnICloudClientCannotStoreOverHttp) {
  ProviderSession icloud = drive_;
  icloud.client.provider = CloudProvider::ICloud;
  const ProviderResult<StoredObject> stored = upload(icloud, payload_of(5));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, K::Unsupported);
  EXPECT_EQ(seen(), 0u);
}

}  // namespace upload_tests
}  // namespace quadrel::cloud_provider
