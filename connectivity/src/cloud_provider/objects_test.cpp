/*
 * Runs the find, download, verification and garbage listing calls for Google Drive and OneDrive
 * against a scripted service and checks results, error kinds and the requests that arrived. Small
 * helpers build JSON answers and the exact request targets; a test hands both to service_, makes
 * the call through run, then compares. Answers given with queue are used up in order, while those
 * given with on keep serving the same target until replaced. The OneDrive fixture derives from the
 * Drive one and adds a second session, since the same find and download functions serve both
 * providers. Many tests are tables where a row holds one answer and either an error kind or the
 * expected success.
 */
#include "cloud_provider/objects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud_provider/provider_fixture.h"
#include "text/digest.h"

namespace quadrel::cloud_provider {
namespace {

using quadrel::testing::ServiceReply;
using K = ProviderErrorKind;

// A namespace has to be 64 lower-case hex characters, and 'c' is a hex digit, so this one passes;
// the refusal tests use 'C' or cut one character off.
const std::string kNs(64, 'c');

// The digest is the SHA-256 of the bytes, so an object made from a Blob has a name that matches
// its content.
struct Blob {
  std::string bytes;
  std::string digest;
};

// Two blobs of one size with different fills have equal lengths but different digests. The tests
// use that to get a well-formed name that belongs to other content.
Blob blob(std::size_t size, char fill = 'z') {
  std::string bytes(size, fill);
  return Blob{bytes, core::text::sha256_hex(bytes)};
}

// Nothing is escaped, so the text must not hold a quote or a backslash, or the JSON around it
// breaks.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The size goes out as JSON text, such as "10", which is the form parse_size passes on to
// parse_decimal. The spaces argument is raw JSON, and an empty one leaves the whole member out.
std::string drive_file(const std::string& id, const std::string& name, std::uint64_t size,
                       const std::string& spaces = "[\"appDataFolder\"]") {
  std::string out = "{\"id\":" + quoted(id) + ",\"name\":" + quoted(name) + ",\"size\":" + quoted(std::to_string(size));
  if (!spaces.empty()) out += ",\"spaces\":" + spaces;
  return out + "}";
}

// Unlike drive_file, this writes the size as a JSON number, so both forms that parse_size reads
// are covered. The kind argument is a raw member with its key; an empty one gives an item that is
// marked neither as file nor as folder.
std::string graph_item(const std::string& id, const std::string& name, std::uint64_t size,
                       const std::string& kind = "\"file\":{}") {
  return "{\"id\":" + quoted(id) + ",\"name\":" + quoted(name) + ",\"size\":" + std::to_string(size) +
         (kind.empty() ? "" : "," + kind) + "}";
}

// Both arguments are raw JSON. With no files and "nextPageToken":null as extra the result is
// {"nextPageToken":null,"files":[]}. An entry need not be an object: the entry 1 becomes a plain
// number in the list.
std::string files_answer(const std::vector<std::string>& files, const std::string& extra = "") {
  std::string out = "{";
  if (!extra.empty()) out += extra + ",";
  out += "\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) out += (i > 0 ? "," : "") + files[i];
  return out + "]}";
}

// The find's target as the Drive API gets it: its query pairs in order.
std::string find_target(const std::string& digest, const std::string& page_size = "100",
                        const std::string& fields = "nextPageToken,incompleteSearch,files(id,name,size,spaces,parents,version)") {
  // The name stands between single quotes inside the query, so a quote within a digest would end
  // the text early and change what is searched. That is why names are checked before a target is
  // built.
  return "/drive/v3/files?spaces=appDataFolder&q=" +
         core::url::form_encode("trashed = false and name = '" + object_name(kNs, digest) + "'") +
         "&pageSize=" + page_size + "&fields=" + core::url::form_encode(fields);
}

// These are the same per-file fields that find_target asks for inside files(...), without the list
// members around them.
const std::string kMetadataQuery = "?fields=" + core::url::form_encode("id,name,size,spaces,parents,version");
// Ends with ":/" so that the object name can be appended directly. An action on the item follows
// the name after another ":/".
const std::string kGraphItem = "/v1.0/me/drive/special/approot:/";

// GoogleTest builds a new fixture object for each test, so drive_ is made anew each time and a
// change to it cannot reach another test.
class DriveObjectsTest : public testing::ProviderFixture {
 protected:
  // Fills each field to agree with the blob and leaves the etag unset. Tests start from this valid
  // object and change one thing, so a failure can be tied to that change.
  StoredObject object_of(const Blob& b, const std::string& id = "file1") {
    return StoredObject{kNs, b.digest, id, object_name(kNs, b.digest), std::nullopt, b.bytes.size(),
                        CloudProvider::GoogleDrive};
  }
  // A file whose metadata and content the server holds.
  void serve_file(const StoredObject& object, const std::string& metadata, const ServiceReply& content) {
    // A download asks for the metadata first and the content second, so each downloaded copy costs
    // two requests. The request counts in later tests rest on this.
    service_.on("GET", "/drive/v3/files/" + object.id + kMetadataQuery, ServiceReply(200, metadata));
    service_.on("GET", "/drive/v3/files/" + object.id + "?alt=media", content);
  }
  ProviderResult<std::vector<StoredObject>> find(const std::string& ns, const std::string& digest) {
    return run(drive_find_objects(drive_, stop_, ns, digest));
  }
  ProviderResult<std::string> download(const StoredObject& object) {
    return run(drive_download_object(drive_, stop_, object));
  }

  ProviderSession drive_ = session(CloudProvider::GoogleDrive);
};

// Drive lets several files share a name. Both copies must come back, in the order of the answer,
// from a single request.
TEST_F(DriveObjectsTest, AFindAsksForOneNameAndTakesItsCopies) {
  const Blob b = blob(10);
  const std::string name = object_name(kNs, b.digest);
  service_.queue("GET", find_target(b.digest),
                 ServiceReply(200, files_answer({drive_file("id1", name, 10), drive_file("id2", name, 10)},
                                                "\"incompleteSearch\":false")));
  auto found = find(kNs, b.digest);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, "id1");
  EXPECT_EQ((*found)[1].id, "id2");
  EXPECT_EQ((*found)[1].size, 10u);
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer ya29.token");
}

// A find has to be answered by one complete page. A sign that more results exist is a Conflict,
// because a partial list of copies could be taken for the whole one.
TEST_F(DriveObjectsTest, AFindRefusesAnswersThatAreNotOnePlainPage) {
  const Blob b = blob(10);
  const std::string name = object_name(kNs, b.digest);
  // Each of these two names differs from the wanted one in one part only: the first in the
  // namespace, the second in the digest. Both are well formed, so the comparison with the
  // requested name is what refuses them.
  const std::string other = object_name(std::string(64, 'd'), b.digest);
  const std::string sibling = object_name(kNs, blob(10, 'y').digest);
  std::vector<std::string> thirty_two;
  // The ids must differ, because a repeated id is a Conflict by itself and would hide the limit
  // under test: 32 copies are accepted and the 33rd fails.
  for (int i = 0; i < 32; ++i) thirty_two.push_back(drive_file("id" + std::to_string(i), name, 10));
  std::vector<std::string> thirty_three = thirty_two;
  thirty_three.push_back(drive_file("id32", name, 10));
  struct Case {
    std::string answer;
    std::optional<K> failure;
    // Read only when no failure is expected, so failing rows leave it at 0.
    std::size_t found = 0;
  };
  // Even a null nextPageToken is refused here, while the garbage listing further down takes null
  // as the end of the list. A size of 0 gives LimitExceeded rather than InvalidData, since 0
  // parses as a number but lies below the smallest object size of 1.
  const std::vector<Case> cases = {
      {files_answer({}, "\"incompleteSearch\":false"), std::nullopt, 0},
      {files_answer(thirty_two), std::nullopt, 32},
      {files_answer({}, "\"nextPageToken\":null"), K::Conflict},
      {files_answer({}, "\"nextPageToken\":\"p2\""), K::Conflict},
      {files_answer({}, "\"incompleteSearch\":true"), K::Conflict},
      {files_answer(thirty_three), K::Conflict},
      {files_answer({drive_file("same", name, 10), drive_file("same", name, 10)}), K::Conflict},
      {files_answer({drive_file("id", other, 10)}), K::Conflict},
      {files_answer({drive_file("id", sibling, 10)}), K::Conflict},
      {files_answer({drive_file("id", name, 0)}), K::LimitExceeded},
      {"{\"files\":{}}", K::InvalidData},
      {"{}", K::InvalidData},
      {"[]", K::InvalidData},
  };
  for (const Case& c : cases) {
    service_.queue("GET", find_target(b.digest), ServiceReply(200, c.answer));
    auto found = find(kNs, b.digest);
    if (c.failure) {
      // The answer is cut to 80 characters because a list of 33 files would flood the failure
      // output.
      ASSERT_FALSE(found) << c.answer.substr(0, 80);
      EXPECT_EQ(found.error().kind, *c.failure) << c.answer.substr(0, 80);
    } else {
      ASSERT_TRUE(found) << c.answer.substr(0, 80);
      EXPECT_EQ(found->size(), c.found);
    }
  }
}

TEST_F(DriveObjectsTest, NamesThatWouldChangeAQueryOrPathSendNothing) {
  const Blob b = blob(3);
  // The second digest keeps its length of 64, 63 characters and a quote, so a length check alone
  // would let it through. The third pair has valid characters but a namespace of only 63.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {std::string(64, 'C'), b.digest},
      {kNs, b.digest.substr(0, 63) + "'"},
      {kNs.substr(0, 63), b.digest},
      {kNs, "' or name contains 'qd1"},
  };
  for (const auto& [ns, digest] : bad) {
    EXPECT_EQ(find(ns, digest).error().kind, K::InvalidData) << ns << " " << digest;
  }
  ProviderSession graph = session(CloudProvider::OneDrive);
  for (const auto& [ns, digest] : bad) {
    EXPECT_EQ(run(drive_find_objects(graph, stop_, ns, digest)).error().kind, K::InvalidData);
  }
  // The path builder checks the name itself, so a name with "../" parts fails even when no find
  // has looked at it before.
  EXPECT_EQ(graph_item_path(graph.client, "../../../me/drive/root:/x", "").error().kind, K::InvalidData);
  // Covers all the calls above for both providers: the names were refused before a request was
  // made.
  EXPECT_EQ(seen(), 0u);
}

// The metadata must agree with the object in id, name, size and space, and the content must then
// have the right length and digest. The expected kind shows which stage refused.
TEST_F(DriveObjectsTest, ADownloadProvesLengthAndDigest) {
  const Blob b = blob(100);
  const StoredObject object = object_of(b);
  const std::string metadata = drive_file(object.id, object.name, 100);
  struct Case {
    std::string name;
    std::string metadata;
    ServiceReply content;
    std::optional<K> failure;
  };
  // The object has 100 bytes. A body of 99 is a ContentMismatch, but 101 is LimitExceeded, with or
  // without a declared length, so the limit also holds while reading. A 206 fails even though its
  // body is complete. The rows with changed metadata serve correct content, so only the metadata
  // can be the cause.
  const std::vector<Case> cases = {
      {"proved", metadata, ServiceReply(200, b.bytes), std::nullopt},
      {"partial content", metadata, ServiceReply(206, b.bytes), K::ContentMismatch},
      {"no content", metadata, ServiceReply(204, ""), K::ContentMismatch},
      {"one byte short", metadata, ServiceReply(200, b.bytes.substr(1)), K::ContentMismatch},
      {"another digest", metadata, ServiceReply(200, std::string(100, 'q')), K::ContentMismatch},
      {"one byte more", metadata, ServiceReply(200, b.bytes + "z"), K::LimitExceeded},
      {"one byte more, no length", metadata, ServiceReply(200, b.bytes + "z").unframed(), K::LimitExceeded},
      {"redirect", metadata,
       ServiceReply(302, "").with_header("Location", "https://www.googleapis.com/elsewhere"), K::Redirect},
      {"content gone", metadata, ServiceReply(404, ""), K::NotFound},
      {"no spaces", drive_file(object.id, object.name, 100, ""), ServiceReply(200, b.bytes), K::Conflict},
      {"other space", drive_file(object.id, object.name, 100, "[\"drive\"]"), ServiceReply(200, b.bytes),
       K::Conflict},
      {"other size", drive_file(object.id, object.name, 99), ServiceReply(200, b.bytes), K::Conflict},
      {"other id", drive_file("file2", object.name, 100), ServiceReply(200, b.bytes), K::Conflict},
      {"other name", drive_file(object.id, object_name(kNs, blob(100, 'y').digest), 100),
       ServiceReply(200, b.bytes), K::Conflict},
      {"foreign name", drive_file(object.id, "notes.txt", 100), ServiceReply(200, b.bytes), K::Conflict},
  };
  for (const Case& c : cases) {
    // Serving the same object again replaces the answers of the previous row.
    serve_file(object, c.metadata, c.content);
    auto bytes = download(object);
    if (c.failure) {
      ASSERT_FALSE(bytes) << c.name;
      EXPECT_EQ(bytes.error().kind, *c.failure) << c.name;
    } else {
      ASSERT_TRUE(bytes) << c.name;
      EXPECT_EQ(*bytes, b.bytes);
    }
  }
  // The last row left correct content in place, so NotFound can only come from the metadata
  // request.
  service_.on("GET", "/drive/v3/files/" + object.id + kMetadataQuery, ServiceReply(404, ""));
  EXPECT_EQ(download(object).error().kind, K::NotFound);
}

TEST_F(DriveObjectsTest, ABadObjectFailsBeforeAnyRequest) {
  const Blob b = blob(5);
  const StoredObject good = object_of(b);
  // An id of 1024 bytes is the longest accepted; the "long id" case below has 1025.
  EXPECT_TRUE(validate_object(drive_.client, object_of(b, std::string(1024, 'i'))));
  struct Case {
    std::string name;
    StoredObject object;
    K failure;
  };
  std::vector<Case> cases;
  // Copies the good object and applies a single change, so each case breaks one rule. The change
  // parameter is auto so that any lambda can be passed as it is.
  const auto with = [&](std::string name, auto change, K failure) {
    StoredObject changed = good;
    change(changed);
    cases.push_back({std::move(name), std::move(changed), failure});
  };
  with("empty", [](StoredObject& o) { o.size = 0; }, K::LimitExceeded);
  // One byte past the limit: 1048576 + 1 = 1048577.
  with("too large", [](StoredObject& o) { o.size = kMaxObjectBytes + 1; }, K::LimitExceeded);
  with("other provider", [](StoredObject& o) { o.provider = CloudProvider::OneDrive; }, K::InvalidData);
  with("dot in id", [](StoredObject& o) { o.id = "a.b"; }, K::InvalidData);
  with("space in id", [](StoredObject& o) { o.id = "a b"; }, K::InvalidData);
  with("long id", [](StoredObject& o) { o.id = std::string(1025, 'i'); }, K::InvalidData);
  with("uppercase namespace", [](StoredObject& o) { o.name_space = std::string(64, 'C'); }, K::InvalidData);
  with("uppercase digest", [](StoredObject& o) {
    // The inner cast is needed because std::toupper is undefined for negative values, which a
    // plain char can hold.
    for (char& c : o.digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }, K::InvalidData);
  with("other name", [](StoredObject& o) { o.name = "qd1-x.bin"; }, K::InvalidData);
  for (const Case& c : cases) {
    EXPECT_EQ(download(c.object).error().kind, c.failure) << c.name;
  }
  // The object is valid this time, so only the stop check can end the download, and it must do so
  // before the first request.
  go_on_ = false;
  EXPECT_EQ(download(good).error().kind, K::Stopped);
  EXPECT_EQ(seen(), 0u);
}

TEST_F(DriveObjectsTest, AStopAfterTheContentDropsIt) {
  const Blob b = blob(8);
  const StoredObject object = object_of(b);
  serve_file(object, drive_file(object.id, object.name, 8), ServiceReply(200, b.bytes));
  // Atomic because the callback may be asked from either worker thread.
  std::atomic<int> asked{0};
  // Every check passes until the content request has been answered.
  const StopCheck stop = make_stop_check(sender_, [&] { return service_.requests().size() < 2 || ++asked < 4; });
  auto bytes = run(drive_download_object(drive_, stop, object));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind, K::Stopped);
  // Both requests were made, so the bytes were given up at the end and not skipped at the start.
  EXPECT_EQ(seen(), 2u);
}

TEST_F(DriveObjectsTest, VerificationDownloadsEveryCopyAndComparesTheBytes) {
  const Blob b = blob(20);
  const StoredObject one = object_of(b, "one");
  const StoredObject two = object_of(b, "two");
  serve_file(one, drive_file("one", one.name, 20), ServiceReply(200, b.bytes));
  serve_file(two, drive_file("two", two.name, 20), ServiceReply(200, b.bytes));

  // With no stored copy there is nothing to prove the upload, so an empty list is a Conflict and
  // must not pass as success.
  auto empty = run(verify_upload(drive_, stop_, {}, b.bytes));
  EXPECT_EQ(empty.error().kind, K::Conflict);
  EXPECT_EQ(seen(), 0u);

  auto proved = run(verify_upload(drive_, stop_, {one, two}, b.bytes));
  ASSERT_TRUE(proved);
  // When all copies match, the first of the list is the one handed back. Two copies at two
  // requests each make the four counted below.
  EXPECT_EQ(*proved, one);
  EXPECT_EQ(seen(), 4u);

  // The stored copies are what their names say, but not what was sent.
  std::string sent = b.bytes;
  // The length stays 20 and the stored copies still match their own digests, so only comparing
  // bytes with what was sent can tell the difference.
  sent[3] = 'x';
  EXPECT_EQ(run(verify_upload(drive_, stop_, {one, two}, sent)).error().kind, K::Conflict);
  // Here the length differs, 21 bytes sent against 20 stored.
  EXPECT_EQ(run(verify_upload(drive_, stop_, {one}, b.bytes + "z")).error().kind, K::Conflict);
}

// Garbage collection walks a listing page by page, so a bad cursor must end the walk with Gone
// instead of repeating or skipping pages.
TEST_F(DriveObjectsTest, GarbagePagesKeepTheirCursorRules) {
  const Blob b = blob(4);
  const std::string name = object_name(kNs, b.digest);
  const std::string fields = "nextPageToken,incompleteSearch,files(id,name,size,spaces,parents,version,mimeType)";
  const std::string first = find_target(b.digest, "2", fields);
  // A follow-up page is the first request with the cursor appended; the query, page size and
  // fields stay as they were.
  const std::string after = first + "&pageToken=c1";
  struct Case {
    std::optional<std::string> cursor;
    ServiceReply answer;
    std::optional<K> failure;
    std::optional<std::string> next;
  };
  // A next cursor equal to the one just used would loop forever, so it is Gone, as are an empty,
  // an overlong (8193 bytes) and a non-text cursor. A 400 means Gone only when a cursor was sent;
  // on the first page it stays HttpStatus. Three entries for a page size of 2 give LimitExceeded
  // although they are bare numbers, so the count decides here and not their form.
  const std::vector<Case> cases = {
      {std::nullopt, ServiceReply(200, files_answer({drive_file("a", name, 4)}, "\"nextPageToken\":\"c1\"")),
       std::nullopt, "c1"},
      {"c1", ServiceReply(200, files_answer({drive_file("b", name, 4)}, "\"nextPageToken\":null")), std::nullopt,
       std::nullopt},
      {"c1", ServiceReply(200, files_answer({}, "\"nextPageToken\":\"c1\"")), K::Gone, std::nullopt},
      {"c1", ServiceReply(200, files_answer({}, "\"nextPageToken\":\"" + std::string(8193, 'n') + "\"")), K::Gone,
       std::nullopt},
      {"c1", ServiceReply(200, files_answer({}, "\"nextPageToken\":\"\"")), K::Gone, std::nullopt},
      {"c1", ServiceReply(200, files_answer({}, "\"nextPageToken\":5")), K::Gone, std::nullopt},
      {"c1", ServiceReply(200, files_answer({}, "\"incompleteSearch\":true")), K::Gone, std::nullopt},
      {std::nullopt, ServiceReply(200, files_answer({"1", "2", "3"})), K::LimitExceeded, std::nullopt},
      {"c1", ServiceReply(400, "{}"), K::Gone, std::nullopt},
      {std::nullopt, ServiceReply(400, "{}"), K::HttpStatus, std::nullopt},
  };
  for (const Case& c : cases) {
    // The cursor of the row picks the target, so the call succeeds only if it puts the cursor into
    // its request.
    service_.queue("GET", c.cursor ? after : first, c.answer);
    auto page = run(garbage::drive_list_named(drive_, stop_, kNs, b.digest, c.cursor));
    if (c.failure) {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().kind, *c.failure) << c.answer.body.substr(0, 60);
    } else {
      ASSERT_TRUE(page);
      EXPECT_EQ(page->next, c.next);
      EXPECT_EQ(page->files.size(), 1u);
    }
  }

  const std::string file = "/drive/v3/files/f1?fields=" + core::url::form_encode("id,name,size,spaces,parents,version,mimeType");
  // The three answers are used in this order by the three calls below. A 404 is a success with an
  // empty optional, while a 410 is an error. The last body is a JSON string and not an object,
  // which shows that the value is handed back without a check of its shape.
  service_.queue("GET", file, ServiceReply(404, ""));
  service_.queue("GET", file, ServiceReply(410, ""));
  service_.queue("GET", file, ServiceReply(200, "\"any value\""));
  EXPECT_EQ(*run(garbage::drive_file_metadata(drive_, stop_, "f1")), std::nullopt);
  EXPECT_EQ(run(garbage::drive_file_metadata(drive_, stop_, "f1")).error().kind, K::Gone);
  EXPECT_EQ(run(garbage::drive_file_metadata(drive_, stop_, "f1"))->value().as_string(), "any value");
}

// ---- OneDrive ----

class GraphObjectsTest : public DriveObjectsTest {
 protected:
  // The provider has to be changed along with the id, because an object whose provider differs
  // from that of the session is refused as InvalidData.
  StoredObject item_of(const Blob& b) {
    StoredObject object = object_of(b, "ITEM!1");
    object.provider = CloudProvider::OneDrive;
    return object;
  }
  // Calls the same function as download does; the provider of the session decides which service is
  // asked.
  ProviderResult<std::string> fetch(const StoredObject& object) {
    return run(drive_download_object(graph_, stop_, object));
  }
  ProviderSession graph_ = session(CloudProvider::OneDrive);
};

// OneDrive is asked for one path instead of a search, so a find gives at most one object, and a
// 404 is a success with none.
TEST_F(GraphObjectsTest, AFindLooksTheNameUpAsAnItemPath) {
  const Blob b = blob(6);
  const std::string name = object_name(kNs, b.digest);
  const std::string path = kGraphItem + name;
  struct Case {
    ServiceReply answer;
    std::optional<K> failure;
    std::size_t found = 0;
  };
  // A name that does not fit, such as other.bin, is something parse_listed_object merely skips. In
  // a lookup by path the service has answered with a different item than the one asked for, so the
  // find must report a Conflict.
  const std::vector<Case> cases = {
      {ServiceReply(404, "{}"), std::nullopt, 0},
      {ServiceReply(200, graph_item("ITEM!1", name, 6)), std::nullopt, 1},
      {ServiceReply(200, graph_item("ITEM!1", name, 6, "\"folder\":{\"childCount\":0}")), K::Conflict},
      {ServiceReply(200, graph_item("ITEM!1", "other.bin", 6)), K::Conflict},
      {ServiceReply(200, graph_item("ITEM!1", object_name(kNs, blob(6, 'y').digest), 6)), K::Conflict},
      {ServiceReply(401, "{}"), K::Unauthorized},
  };
  for (const Case& c : cases) {
    service_.queue("GET", path, c.answer);
    auto found = run(drive_find_objects(graph_, stop_, kNs, b.digest));
    if (c.failure) {
      ASSERT_FALSE(found) << c.answer.body;
      EXPECT_EQ(found.error().kind, *c.failure) << c.answer.body;
    } else {
      ASSERT_TRUE(found) << c.answer.body;
      EXPECT_EQ(found->size(), c.found);
    }
  }
}

// OneDrive may send the content request on to another host. One 302 to an allowed address is
// followed; a second one, a 301 or an unusable address is a Redirect error.
TEST_F(GraphObjectsTest, ContentFollowsOneRedirectWithoutTheToken) {
  const Blob b = blob(30);
  const StoredObject object = item_of(b);
  const std::string item = kGraphItem + object.name;
  // The metadata stays the same for all rows, so it is set once; only the content answers are
  // queued per row.
  service_.on("GET", item, ServiceReply(200, graph_item(object.id, object.name, 30)));
  const std::string target = "https://public.1drv.com/dl/abc?sig=1";
  struct Case {
    std::string name;
    ServiceReply content;
    std::optional<ServiceReply> redirected;
    std::optional<K> failure;
  };
  // The two bytes added to one location are 195 and 169, both above 126. The "redirected short"
  // row has 28 of 30 bytes, which shows that length and digest are also checked after a redirect.
  const std::vector<Case> cases = {
      {"direct", ServiceReply(200, b.bytes), std::nullopt, std::nullopt},
      {"redirected", ServiceReply(302, "").with_header("Location", target), ServiceReply(200, b.bytes),
       std::nullopt},
      {"no location", ServiceReply(302, ""), std::nullopt, K::Redirect},
      {"location above 126", ServiceReply(302, "").with_header("Location", target + "\xc3\xa9"), std::nullopt,
       K::Redirect},
      {"location off the domains", ServiceReply(302, "").with_header("Location", "https://www.googleapis.com/dl"),
       std::nullopt, K::Redirect},
      {"second redirect", ServiceReply(302, "").with_header("Location", target),
       ServiceReply(302, "").with_header("Location", target), K::Redirect},
      {"redirected short", ServiceReply(302, "").with_header("Location", target),
       ServiceReply(200, b.bytes.substr(2)), K::ContentMismatch},
      {"other redirect status", ServiceReply(301, "").with_header("Location", target), std::nullopt, K::Redirect},
  };
  for (const Case& c : cases) {
    // The header check at the end of the loop must see only the requests of this row.
    service_.clear_requests();
    service_.queue("GET", item + ":/content", c.content);
    // The path and query of the redirect target, as the local service receives them for the
    // content host. Rows that must not be followed queue nothing here.
    if (c.redirected) service_.queue("GET", "/dl/abc?sig=1", *c.redirected);
    auto bytes = fetch(object);
    if (c.failure) {
      ASSERT_FALSE(bytes) << c.name;
      EXPECT_EQ(bytes.error().kind, *c.failure) << c.name;
    } else {
      ASSERT_TRUE(bytes) << c.name;
      EXPECT_EQ(*bytes, b.bytes);
    }
    // The access token belongs to the Graph host alone. A request to the content host must carry
    // no authorization header, and every other request exactly one.
    for (const auto& request : service_.requests()) {
      const bool to_content_host = request.headers.at("host") == "public.1drv.com";
      EXPECT_EQ(request.headers.count("authorization"), to_content_host ? 0u : 1u) << c.name;
    }
  }
}

TEST_F(GraphObjectsTest, DownloadAddressesMustLieOnAContentHost) {
  const std::vector<std::string>& domains = graph_.client.content_domains;
  // Several labels before the domain are fine, and so is port 443 when it is written out.
  const std::vector<std::string> accepted = {
      "https://public.1drv.com/dl",
      "https://a.b.sharepoint.com:443/upload?x=1&y=%20",
      "https://x.livefilestore.com/",
  };
  for (const std::string& address : accepted) EXPECT_TRUE(check_download_url(address, domains)) << address;
  // Fills the address up to 16385 bytes: the part before it has 24, so the padding has 16361.
  const std::string padding(16385 - std::string("https://public.1drv.com/").size(), 'p');
  // The bare domain is refused because a host label must come before it. The address with
  // evil1drv.com ends with the right letters but has no dot in front of them, so a plain suffix
  // comparison would wrongly accept it.
  const std::vector<std::string> refused = {
      "http://public.1drv.com/dl",
      "https://public.1drv.com:8443/dl",
      "https://1drv.com/dl",
      "https://evil1drv.com/dl",
      "https://user@public.1drv.com/dl",
      "https://:secret@public.1drv.com/dl",
      "https://public.1drv.com/dl#part",
      "https://public.1drv.com/" + padding,
      "https://13.107.42.12/dl",
      "/relative/dl",
      "",
  };
  for (const std::string& address : refused) {
    auto checked = check_download_url(address, domains);
    ASSERT_FALSE(checked) << address.substr(0, 60);
    EXPECT_EQ(checked.error().kind, K::Redirect);
  }
  // One byte less, 16384 in all, is accepted, which fixes the limit exactly.
  EXPECT_TRUE(check_download_url("https://public.1drv.com/" + padding.substr(1), domains));
}

// An empty action gives the item itself, with nothing after the name. Any other action is appended
// after ":/".
TEST_F(GraphObjectsTest, ItemPathsEndWithTheNameAndItsAction) {
  const Blob b = blob(6);
  const std::string name = object_name(kNs, b.digest);
  auto item = graph_item_path(graph_.client, name, "");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->serialize(), "https://graph.microsoft.com" + kGraphItem + name);
  auto upload = graph_item_path(graph_.client, name, "createUploadSession");
  EXPECT_EQ(upload->path, kGraphItem + name + ":/createUploadSession");
}

// The lookup is given the expected size, 12 here, and reports a file only if name, kind and size
// all agree.
TEST_F(GraphObjectsTest, AGarbageLookupWantsThePlainFileOfTheName) {
  const Blob b = blob(12);
  const std::string name = object_name(kNs, b.digest);
  const std::string path = kGraphItem + name;
  struct Case {
    ServiceReply answer;
    std::optional<K> failure;
    bool present = false;
  };
  // An item without "file", or with "file":true, is a Conflict, so the member must be present and
  // have the right form. A 404 means the object is already gone and counts as success, while a 410
  // is the error Gone.
  const std::vector<Case> cases = {
      {ServiceReply(404, ""), std::nullopt, false},
      {ServiceReply(200, graph_item("I1", name, 12)), std::nullopt, true},
      {ServiceReply(200, graph_item("I1", name, 13)), K::Conflict},
      {ServiceReply(200, graph_item("I1", name, 12, "")), K::Conflict},
      {ServiceReply(200, graph_item("I1", name, 12, "\"file\":true")), K::Conflict},
      {ServiceReply(200, graph_item("I1", "x.bin", 12)), K::Conflict},
      {ServiceReply(410, ""), K::Gone},
  };
  for (const Case& c : cases) {
    service_.queue("GET", path, c.answer);
    auto found = run(garbage::onedrive_lookup_named(graph_, stop_, kNs, b.digest, 12));
    if (c.failure) {
      ASSERT_FALSE(found) << c.answer.body;
      EXPECT_EQ(found.error().kind, *c.failure) << c.answer.body;
    } else {
      ASSERT_TRUE(found) << c.answer.body;
      EXPECT_EQ(found->has_value(), c.present);
    }
  }
}

}  // namespace
}  // namespace quadrel::cloud_provider
