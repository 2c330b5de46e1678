// Garbage collection against scripted providers: only proved copies are
// deleted, a copy that changed between looks is kept, and the delete
// cursor carries Drive's work from one call to the next.
#include "cloud_provider/garbage/delete_objects.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "cloud_provider/icloud/cloudkit_fixture.h"
#include "cloud_provider/provider_fixture.h"
#include "text/digest.h"

namespace quadrel::cloud_provider::garbage {
namespace {

using quadrel::testing::ServiceReply;
using Kind = ProviderErrorKind;

// The shape a namespace needs here: 64 lowercase hex digits. The same length with a single capital
// A is refused as InvalidData further down.
const std::string kGcSpace(64, '7');
// These 19 bytes fix the size in the scripted metadata, in the cursors and in the calls. Changing
// the text means changing kGcDigest with it.
const std::string kGcBytes = "stale sealed object";
// The SHA-256 of kGcBytes, written out: hashing at static initialisation
// would start OpenSSL, with its clean-up at exit, before the library asks it
// to stay up for its workers.
const std::string kGcDigest = "d3bbd939302964e3b5f29a29c9f616aa248d52a19a9ca505d126600e5d22cb31";
// Built at static initialisation from the two strings above. They are constructed first because
// they stand earlier in the same file, so this line has to stay below them.
const std::string kGcName = object_name(kGcSpace, kGcDigest);

// The continuation goes in as raw JSON, so a caller passes null bare and a page token with its
// quotes. The text is compared whole with what a call hands back, so member order and the absence
// of spaces matter.
std::string gc_cursor(const std::string& provider, const std::string& continuation,
                      const std::string& digest = kGcDigest) {
  // With "onedrive" and "null" the text ends in "bytes":19,"continuation":null}, the size being a
  // bare number.
  return R"({"provider":")" + provider + R"(","namespace":")" + kGcSpace + R"(","object_id":")" + digest +
         R"(","bytes":)" + std::to_string(kGcBytes.size()) + R"(,"continuation":)" + continuation + "}";
}

// The two counts stand side by side and mean different things: 1, 0, true is a copy that was
// proved, whose delete then found it already gone.
DeleteOutcome outcome_of(std::optional<std::string> cursor, std::uint64_t verified, std::uint64_t deleted, bool absent,
                         std::optional<UnusableTag> tag = std::nullopt) {
  return DeleteOutcome{std::move(cursor), verified, deleted, absent, tag};
}

// A call's answer as the case tables state it: the outcome, or the
// failure's kind.
using Answer = std::variant<DeleteOutcome, Kind>;
// Success and failure fold into one comparable value. A call that succeeds where a row expects a
// kind holds the other alternative and so compares unequal, without error() being read on a
// success.
Answer answer_of(const ProviderResult<DeleteOutcome>& result) {
  if (result) return *result;
  return result.error().kind;
}

// The version is raw JSON, quotes included, so that a test can also state a bare number or null.
// The size is written as text, "19", the way Drive reports it.
std::string drive_file(const std::string& id, const std::string& version,
                       const std::string& mime = "application/octet-stream") {
  return R"({"id":")" + id + R"(","name":")" + kGcName + R"(","size":")" + std::to_string(kGcBytes.size()) +
         R"(","spaces":["appDataFolder"],"version":)" + version + R"(,"mimeType":")" + mime + "\"}";
}
// An empty token leaves nextPageToken out, which marks the last page.
std::string drive_list(const std::vector<std::string>& files, const std::string& next = "") {
  std::string out = R"({"files":[)";
  for (std::size_t i = 0; i < files.size(); ++i) out += (i > 0 ? "," : "") + files[i];
  out += "]";
  if (!next.empty()) out += R"(,"nextPageToken":")" + next + "\"";
  return out + "}";
}

// Differs from the list below only by mimeType. The collector's own metadata reads and the
// download's read are therefore different request targets and can be scripted apart.
const std::string kGcFields = "?fields=" + core::url::form_encode("id,name,size,spaces,parents,version,mimeType");
const std::string kDownloadFields = "?fields=" + core::url::form_encode("id,name,size,spaces,parents,version");
// The item addressed by its name inside the application folder. The download adds :/content to
// this path, while the delete goes by item id.
const std::string kItemPath = "/v1.0/me/drive/special/approot:/" + kGcName;

// Drives delete_objects for Drive and OneDrive against the scripted service. Listings are handed
// out from a queue in the order the test adds them, per-file replies are tied to exact targets,
// and the request log shows what was really sent.
class OAuthGarbage : public testing::ProviderFixture {
 protected:
  // Listings answer by their path, whatever the query.
  struct Listings {
    // Taken by the route handler as well as by the test's helpers, since both change the queue.
    std::mutex mutex;
    std::deque<ServiceReply> replies;
  };
  OAuthGarbage() {
    // The handler holds its own share of the listings instead of this. Members of this class are
    // destroyed before the base that owns the service, so a reference through this could outlive
    // them.
    service_.on("GET", "/drive/v3/files", [listings = listings_](const quadrel::testing::ServiceRequest&) {
      const std::lock_guard lock(listings->mutex);
      // A listing nobody scripted answers 404. Calling front() on an empty deque would be
      // undefined.
      if (listings->replies.empty()) return ServiceReply(404, "");
      // Copied before the pop, because front() is a reference into the deque.
      ServiceReply reply = listings->replies.front();
      listings->replies.pop_front();
      return reply;
    });
  }
  // What a failed call left unasked.
  void forget_listings() {
    const std::lock_guard lock(listings_->mutex);
    // A call that ends in Conflict never asks for its closing listing. Left in the queue, that
    // empty page would be served as the first listing of the next case, which would then find no
    // copy at all.
    listings_->replies.clear();
  }
  void listing(const std::string& answer) {
    const std::lock_guard lock(listings_->mutex);
    listings_->replies.emplace_back(200, answer);
  }
  // A Drive file whose two metadata reads answer `first` and `second`, and
  // whose download finds it unchanged.
  void drive_copy(const std::string& id, const std::string& first, const std::string& second) {
    service_.queue("GET", "/drive/v3/files/" + id + kGcFields, ServiceReply(200, first));
    service_.queue("GET", "/drive/v3/files/" + id + kGcFields, ServiceReply(200, second));
    // The download sees `first` whatever `second` says, so a change put in `second` can be noticed
    // only by the read made just before the delete.
    service_.on("GET", "/drive/v3/files/" + id + kDownloadFields, ServiceReply(200, first));
    service_.on("GET", "/drive/v3/files/" + id + "?alt=media", ServiceReply(200, kGcBytes));
  }
  // The object id is always kGcDigest. A mismatch of objects is tested through the digest inside
  // the cursor instead.
  ProviderResult<DeleteOutcome> collect(const ProviderSession& session, std::optional<std::string> cursor = {},
                                        const std::string& space = kGcSpace, std::uint64_t bytes = kGcBytes.size()) {
    return run(delete_objects(session, space, kGcDigest, stop_, bytes, std::move(cursor)));
  }
  // Targets in the order they were sent, so a comparison checks the order of the deletes too.
  std::vector<std::string> deletes() const {
    std::vector<std::string> out;
    for (const auto& request : service_.requests()) {
      if (request.method == "DELETE") out.push_back(request.target);
    }
    return out;
  }
  std::shared_ptr<Listings> listings_ = std::make_shared<Listings>();
  ProviderSession drive_ = session(CloudProvider::GoogleDrive);
  ProviderSession graph_ = session(CloudProvider::OneDrive);
};

TEST_F(OAuthGarbage, DriveCopiesAreProvedThenDeletedAndTheNameLookedAtAgain) {
  // Guards the handwritten digest. If it did not match the bytes, the downloads would fail their
  // proof and the cause would be hard to see.
  ASSERT_EQ(core::text::sha256_hex(kGcBytes), kGcDigest);
  listing(drive_list({drive_file("f1", R"("5")"), drive_file("f2", R"("7")")}));
  drive_copy("f1", drive_file("f1", R"("5")"), drive_file("f1", R"("5")"));
  drive_copy("f2", drive_file("f2", R"("7")"), drive_file("f2", R"("7")"));
  // The two copies are answered 204 and 200 on purpose: either status counts as a confirmed
  // delete.
  service_.on("DELETE", "/drive/v3/files/f1", ServiceReply(204, ""));
  service_.on("DELETE", "/drive/v3/files/f2", ServiceReply(200, ""));
  // The closing look at the name. `absent` comes from this empty page, not from the number of
  // deletes.
  listing(drive_list({}));
  const auto outcome = collect(drive_);
  ASSERT_TRUE(outcome) << int(outcome.error().kind);
  EXPECT_EQ(*outcome, outcome_of(std::nullopt, 2, 2, true));
  EXPECT_EQ(deletes(), (std::vector<std::string>{"/drive/v3/files/f1", "/drive/v3/files/f2"}));
  for (const auto& request : service_.requests()) {
    if (request.method == "DELETE") {
      EXPECT_EQ(request.headers.at("authorization"), "Bearer ya29.token");
    }
  }

  // A third copy left under the name: the next call starts at the first page.
  listing(drive_list({drive_file("f3", R"("1")")}, "p2"));
  drive_copy("f3", drive_file("f3", R"("1")"), drive_file("f3", R"("1")"));
  service_.on("DELETE", "/drive/v3/files/f3", ServiceReply(204, ""));
  // The closing look finds f4, a copy this call has not proved, so the call leaves it and reports
  // the object as still present.
  listing(drive_list({drive_file("f4", R"("1")")}));
  const auto more = collect(drive_);
  ASSERT_TRUE(more) << int(more.error().kind);
  // The token p2 from the page read before the delete is not carried on. The cursor holds a null
  // continuation, which decodes to no page token.
  EXPECT_EQ(*more, outcome_of(gc_cursor("google_drive", "null"), 1, 1, false));
}

// A copy counts as verified once its download is proved, and as deleted only when the provider
// confirms. A 404 on the delete thus gives 1 and 0, a 202 is no confirmation and fails, and a
// changed second read ends in Conflict with no delete sent.
TEST_F(OAuthGarbage, ADriveCopyThatChangedOrWentIsNotCounted) {
  struct Case {
    const char* what;
    std::string second_read;   // the metadata read just before the delete
    ServiceReply delete_reply;
    Answer answer;
    // Whether a DELETE request goes out, not whether it counts: the 404 and 202 rows send one and
    // confirm nothing.
    bool deletes;
  } cases[] = {
      {"deleted", drive_file("f1", R"("5")"), ServiceReply(204, ""), outcome_of(std::nullopt, 1, 1, true), true},
      {"already gone at the delete", drive_file("f1", R"("5")"), ServiceReply(404, ""),
       outcome_of(std::nullopt, 1, 0, true), true},
      {"a delete answered 202", drive_file("f1", R"("5")"), ServiceReply(202, ""), Kind::InvalidData, true},
      {"changed between the reads", drive_file("f1", R"("6")"), ServiceReply(204, ""), Kind::Conflict, false},
      {"another type on the second read", drive_file("f1", R"("5")", "text/plain"), ServiceReply(204, ""),
       Kind::Conflict, false},
      {"version unusable on the second read", drive_file("f1", R"("")"), ServiceReply(204, ""), Kind::Conflict,
       false},
  };
  for (const Case& c : cases) {
    // The deletes are counted from the request log, so each row has to start with an empty one.
    service_.clear_requests();
    forget_listings();
    listing(drive_list({drive_file("f1", R"("5")")}));
    drive_copy("f1", drive_file("f1", R"("5")"), c.second_read);
    service_.on("DELETE", "/drive/v3/files/f1", c.delete_reply);
    listing(drive_list({}));
    const auto outcome = collect(drive_);
    EXPECT_EQ(answer_of(outcome), c.answer) << c.what;
    EXPECT_EQ(deletes().size(), c.deletes ? 1u : 0u) << c.what;
  }

  // Gone between the listing and the first read: skipped.
  service_.clear_requests();
  forget_listings();
  // Nothing is scripted for the metadata of f9. The missing file is passed over without an error,
  // and the closing listing still settles `absent`.
  listing(drive_list({drive_file("f9", R"("5")")}));
  listing(drive_list({}));
  const auto skipped = collect(drive_);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, outcome_of(std::nullopt, 0, 0, true));
  EXPECT_TRUE(deletes().empty());
}

// The entries of a page are checked before the first of them is read. Here f1 is usable and f2 is
// not, and the listing stays the only request, so f1 is neither downloaded nor deleted.
TEST_F(OAuthGarbage, AnUnusableDriveVersionStopsTheCallBeforeAnyRead) {
  // Zero, empty text, a letter, a bare number, 21 digits, 2^64 (one past the range) and null.
  for (const std::string version : {R"("0")", R"("")", R"("1a")", "5", R"("123456789012345678901")",
                                    R"("18446744073709551616")", "null"}) {
    service_.clear_requests();
    listing(drive_list({drive_file("f1", R"("5")"), drive_file("f2", version)}));
    const auto outcome = collect(drive_);
    ASSERT_TRUE(outcome) << version;
    // An unusable tag is a successful result carrying the reason, with no cursor, and not an
    // error.
    EXPECT_EQ(*outcome, outcome_of(std::nullopt, 0, 0, false, UnusableTag::DriveVersion)) << version;
    EXPECT_EQ(seen(), 1u) << version;
  }
  // The upper bound itself, 2^64-1, has 20 digits and is accepted.
  EXPECT_EQ(drive_version(*core::json::parse(R"({"version":"18446744073709551615"})")), "18446744073709551615");

  // A listed file that is not this object ends the call before any read.
  for (const std::string& file : {drive_file("f1", R"("5")", "text/plain"),
                                 drive_file("f1", R"("5")").replace(drive_file("f1", R"("5")").find(kGcName), 4, "qd2-")}) {
    // The files are one of another MIME type and one whose name has its first four characters
    // replaced.
    service_.clear_requests();
    listing(drive_list({file}));
    const auto refused = collect(drive_);
    EXPECT_FALSE(refused) << file;
    EXPECT_EQ(seen(), 1u) << file;
  }
  service_.clear_requests();
  // The same id twice on one page is a Conflict, since an id may be taken only once.
  listing(drive_list({drive_file("f1", R"("5")"), drive_file("f1", R"("5")")}));
  EXPECT_EQ(collect(drive_).error().kind, Kind::Conflict);
}

TEST_F(OAuthGarbage, DrivePagesCarryTheirTokenInTheCursor) {
  // A page without files but with a token ends the call. The next page is left to the next call,
  // through the cursor.
  listing(drive_list({}, "p2"));
  const auto first = collect(drive_);
  ASSERT_TRUE(first);
  const std::string carried = gc_cursor("google_drive", R"("p2")");
  EXPECT_EQ(*first, outcome_of(carried, 0, 0, false));
  EXPECT_EQ(encode_delete_cursor(CloudProvider::GoogleDrive, kGcSpace, kGcDigest, kGcBytes.size(), "p2"), carried);

  listing(drive_list({}));
  const auto last = collect(drive_, carried);
  ASSERT_TRUE(last);
  // Nothing was deleted and the last page is empty, so that page alone settles `absent`: the two
  // requests counted below are the two listings.
  EXPECT_EQ(*last, outcome_of(std::nullopt, 0, 0, true));
  const auto seen_targets = service_.requests();
  ASSERT_EQ(seen_targets.size(), 2u);
  EXPECT_EQ(seen_targets[0].target.find("pageToken"), std::string::npos);
  EXPECT_TRUE(seen_targets[1].target.ends_with("&pageToken=p2"));

  // Without "continuation" a cursor starts at the first page.
  listing(drive_list({}));
  const std::string bare = R"({"provider":"google_drive","namespace":")" + kGcSpace + R"(","object_id":")" +
                           kGcDigest + R"(","bytes":)" + std::to_string(kGcBytes.size()) + "}";
  // Whitespace after the cursor is accepted, while any other trailing text, such as the x in the
  // next test, makes it Gone.
  EXPECT_TRUE(collect(drive_, bare + " \n"));
  EXPECT_EQ(service_.requests().back().target.find("pageToken"), std::string::npos);
}

TEST_F(OAuthGarbage, CallsThatCannotBeForThisObjectSendNothing) {
  // Still 64 characters, so only the capital letter can be the reason for the refusal.
  const std::string upper = std::string(63, '7') + "A";
  struct Case {
    const char* what;
    const ProviderSession* session;
    // A cursor has to repeat the call's own provider, object and size. One written for 19 bytes is
    // Gone when the call says 20. OneDrive has no pages to resume, so a token there is Gone as
    // well.
    std::optional<std::string> cursor;
    std::string space;
    // Accepted from 1 to kMaxObjectBytes; zero and one above the maximum are both LimitExceeded.
    std::uint64_t bytes;
    Kind kind;
  } cases[] = {
      {"uppercase namespace", &drive_, std::nullopt, upper, kGcBytes.size(), Kind::InvalidData},
      {"no bytes", &drive_, std::nullopt, kGcSpace, 0, Kind::LimitExceeded},
      {"too many bytes", &drive_, std::nullopt, kGcSpace, kMaxObjectBytes + 1, Kind::LimitExceeded},
      {"another object", &drive_, gc_cursor("google_drive", "null", std::string(64, 'f')), kGcSpace,
       kGcBytes.size(), Kind::Gone},
      {"another provider", &drive_, gc_cursor("onedrive", "null"), kGcSpace, kGcBytes.size(), Kind::Gone},
      {"another size", &drive_, gc_cursor("google_drive", "null"), kGcSpace, kGcBytes.size() + 1, Kind::Gone},
      {"text after it", &drive_, gc_cursor("google_drive", "null") + "x", kGcSpace, kGcBytes.size(), Kind::Gone},
      {"a member of another name", &drive_,
       gc_cursor("google_drive", "null").substr(0, gc_cursor("google_drive", "null").size() - 1) + R"(,"page":1})",
       kGcSpace, kGcBytes.size(), Kind::Gone},
      {"bytes as text", &drive_,
       R"({"provider":"google_drive","namespace":")" + kGcSpace + R"(","object_id":")" + kGcDigest + R"(","bytes":")" +
           std::to_string(kGcBytes.size()) + R"(","continuation":null})",
       kGcSpace, kGcBytes.size(), Kind::Gone},
      {"an empty continuation", &drive_, gc_cursor("google_drive", R"("")"), kGcSpace, kGcBytes.size(), Kind::Gone},
      {"a continuation on OneDrive", &graph_, gc_cursor("onedrive", R"("p2")"), kGcSpace, kGcBytes.size(),
       Kind::Gone},
  };
  for (const Case& c : cases) {
    const auto outcome = collect(*c.session, c.cursor, c.space, c.bytes);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().kind, c.kind) << c.what;
  }
  // The log is not cleared between rows, so this covers all of them at once.
  EXPECT_EQ(seen(), 0u);
}

// The eTag is raw JSON and an empty one leaves the member out. Unlike Drive's, the size is a bare
// number.
std::string graph_copy(const std::string& etag, const std::string& id = "ITEM!1") {
  return R"({"id":")" + id + R"(","name":")" + kGcName + R"(","size":)" + std::to_string(kGcBytes.size()) +
         (etag.empty() ? "" : R"(,"eTag":)" + etag) + R"(,"file":{}})";
}

// The item path is asked three times before the delete and once after it. The eTag has to be the
// same throughout: a different one on the third look is a Conflict and no delete is sent. A copy
// still found on the fourth look leaves a cursor with a null continuation, so the caller can come
// again.
TEST_F(OAuthGarbage, AOneDriveItemIsDeletedOnlyOnTheETagItWasProvedUnder) {
  // JSON text whose inner quotes are escaped. Decoded, the tag keeps its own quotes, and in that
  // form it is expected back in the If-Match header.
  const std::string tag = R"("\"{A1},3\"")";
  struct Case {
    const char* what;
    std::vector<ServiceReply> looks;  // the answers of the item path, in order
    // None where the call has to stop before any delete; the count at the end of the loop then
    // expects zero.
    std::optional<ServiceReply> delete_reply;
    Answer answer;
  } cases[] = {
      {"deleted",
       {ServiceReply(200, graph_copy(tag)), ServiceReply(200, graph_copy(tag)), ServiceReply(200, graph_copy(tag)),
        ServiceReply(404, "")},
       ServiceReply(204, ""), outcome_of(std::nullopt, 1, 1, true)},
      {"still there after the delete",
       {ServiceReply(200, graph_copy(tag)), ServiceReply(200, graph_copy(tag)), ServiceReply(200, graph_copy(tag)),
        ServiceReply(200, graph_copy(tag))},
       ServiceReply(204, ""), outcome_of(gc_cursor("onedrive", "null"), 1, 1, false)},
      {"absent", {ServiceReply(404, "")}, std::nullopt, outcome_of(std::nullopt, 0, 0, true)},
      {"a weak eTag", {ServiceReply(200, graph_copy(R"("W/\"x\"")"))}, std::nullopt,
       outcome_of(std::nullopt, 0, 0, false, UnusableTag::OneDriveETag)},
      {"no eTag", {ServiceReply(200, graph_copy(""))}, std::nullopt,
       outcome_of(std::nullopt, 0, 0, false, UnusableTag::OneDriveETag)},
      {"changed between looks",
       {ServiceReply(200, graph_copy(tag)), ServiceReply(200, graph_copy(tag)),
        ServiceReply(200, graph_copy(R"("\"{A1},4\"")"))},
       std::nullopt, Kind::Conflict},
      {"a delete answered 200",
       {ServiceReply(200, graph_copy(tag)), ServiceReply(200, graph_copy(tag)), ServiceReply(200, graph_copy(tag))},
       ServiceReply(200, ""), Kind::InvalidData},
      {"a delete answered 412",
       {ServiceReply(200, graph_copy(tag)), ServiceReply(200, graph_copy(tag)), ServiceReply(200, graph_copy(tag))},
       ServiceReply(412, ""), Kind::Conflict},
  };
  service_.on("GET", kItemPath + ":/content", ServiceReply(200, kGcBytes));
  for (const Case& c : cases) {
    service_.clear_requests();
    for (const ServiceReply& look : c.looks) service_.queue("GET", kItemPath, look);
    // The exclamation mark of the id ITEM!1 is percent-encoded as %21 in the path.
    if (c.delete_reply) service_.on("DELETE", "/v1.0/me/drive/items/ITEM%211", *c.delete_reply);
    const auto outcome = collect(graph_);
    EXPECT_EQ(answer_of(outcome), c.answer) << c.what;
    const auto seen_now = service_.requests();
    std::size_t deletes_seen = 0;
    for (const auto& request : seen_now) {
      if (request.method != "DELETE") continue;
      ++deletes_seen;
      // The condition makes the provider refuse the delete, with 412, if the item has changed
      // since the last look. That answer becomes a Conflict.
      EXPECT_EQ(request.headers.at("if-match"), "\"{A1},3\"") << c.what;
    }
    EXPECT_EQ(deletes_seen, c.delete_reply ? 1u : 0u) << c.what;
  }
  // The characters at the edges of the allowed set: the exclamation mark, 0x23 and 0x7E.
  EXPECT_TRUE(is_quoted_etag("\"!#~\""));
  EXPECT_FALSE(is_quoted_etag("\"a b\""));
  // Two quotes with nothing between them are 2 bytes, under the minimum of 3.
  EXPECT_FALSE(is_quoted_etag("\"\""));
}

class CloudKitGarbage : public icloud::testing::CloudKitFixture {
 protected:
  CloudKitGarbage() {
    host_holds_fresh = true;
    asset.name_space = kGcSpace;
  }
  // The size comes before the namespace here, the reverse of the OAuth fixture's collect.
  ProviderResult<DeleteOutcome> collect(std::optional<std::string> cursor = {}, std::uint64_t bytes = kGcBytes.size(),
                                        const std::string& space = kGcSpace) {
    return finish(delete_objects(*cloudkit, broker, space, kGcDigest, stop, bytes, std::move(cursor)));
  }
  // One record under the object's name, with the given JSON member spliced in.
  std::string modified(const std::string& member) const {
    return R"({"records":[{"recordName":")" + kGcName + "\"," + member + "}]}";
  }
  // CloudKit reports a missing record inside the record entry, so this body is sent with status
  // 200.
  std::string not_found() const { return modified(R"("serverErrorCode":"NOT_FOUND")"); }
  icloud::testing::StoredAsset asset{kGcBytes};
};

// Four requests in a fixed order: look the record up, download its asset, delete it, look it up
// again. The last answer, not the confirmed delete, is what makes `absent` true.
TEST_F(CloudKitGarbage, ARecordIsDeletedByItsChangeTagOnceItsAssetIsProved) {
  answer_with(ServiceReply(200, asset.answer()));
  service.queue("GET", asset.path, ServiceReply(200, kGcBytes));
  answer_with(ServiceReply(200, modified(R"("deleted":true)")));
  answer_with(ServiceReply(200, not_found()));
  const auto outcome = collect();
  ASSERT_TRUE(outcome) << int(outcome.error().kind);
  EXPECT_EQ(*outcome, outcome_of(std::nullopt, 1, 1, true));
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 4u);
  // The change tag comes from the record as first looked up, so a record altered since then is
  // refused by the server. The body is compared as text, member order included.
  EXPECT_EQ(seen[2].body, R"({"operations":[{"operationType":"delete","record":{"recordName":")" + kGcName +
                              R"(","recordChangeTag":"tag-1"}}]})");
}

TEST_F(CloudKitGarbage, ADeleteThatIsNotConfirmedFails) {
  icloud::testing::StoredAsset larger = asset;
  // The record claims 20 bytes and the call says 19. The mismatch is a Conflict straight after the
  // lookup, before anything is downloaded.
  larger.claimed_size = kGcBytes.size() + 1;
  struct Case {
    const char* what;
    std::string record;
    std::optional<std::string> modify;  // none: nothing is downloaded or deleted
    std::optional<ProviderError> failure;
    // Three are the lookup, the download and the delete: an unconfirmed delete fails without a
    // closing look. One is the lookup alone.
    std::size_t requests;
  } cases[] = {
      {"not confirmed", asset.answer(), modified(R"("deleted":false)"), provider_error(Kind::InvalidData), 3},
      {"no word on it", asset.answer(), modified(R"("recordType":"QuadrelCiphertext")"),
       provider_error(Kind::InvalidData), 3},
      {"a stale change tag", asset.answer(), modified(R"("serverErrorCode":"CONFLICT")"),
       provider_error(Kind::Conflict), 3},
      {"two records", asset.answer(), R"({"records":[]})", provider_error(Kind::InvalidData), 3},
      {"another size", larger.answer(), std::nullopt, provider_error(Kind::Conflict), 1},
      {"already absent", not_found(), std::nullopt, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    service.clear_requests();
    answer_with(ServiceReply(200, c.record));
    if (c.modify) {
      service.queue("GET", asset.path, ServiceReply(200, kGcBytes));
      answer_with(ServiceReply(200, *c.modify));
    }
    const auto outcome = collect();
    EXPECT_EQ(icloud::testing::failure_of(outcome), c.failure) << c.what;
    if (outcome) {
      // Reached only by the row whose record is already absent: nothing proved, nothing deleted,
      // and no second lookup needed.
      EXPECT_EQ(*outcome, outcome_of(std::nullopt, 0, 0, true)) << c.what;
    }
    EXPECT_EQ(service.requests().size(), c.requests) << c.what;
  }
  // A cursor is refused before the names are looked at.
  service.clear_requests();
  // Both the cursor and the namespace are unacceptable here. Gone, not InvalidData, shows which
  // check comes first.
  EXPECT_EQ(collect(std::string("{}"), kGcBytes.size(), "not a namespace").error().kind, Kind::Gone);
  EXPECT_EQ(collect(std::nullopt, 0).error().kind, Kind::LimitExceeded);
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace quadrel::cloud_provider::garbage
