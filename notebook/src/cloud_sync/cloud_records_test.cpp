/*
 * Pins the JSON forms of the sealed records and the binding of a sealed row to its key. Most
 * checks read a text, write the result back and compare it with the exact expected text, so a
 * change in member order, defaults or null handling shows up as a failure. Array forms are tried
 * at and just below their shortest length. The last test goes through a real notebook store in a
 * temporary folder, sealing and opening with the store's vault.
 */
#include "cloud_sync/cloud_records.h"

#include <gtest/gtest.h>

#include <string>

#include "cloud_sync/cloud_store.h"
#include "json/testing/json_text.h"
#include "store/testing/notebook_fixture.h"

namespace zelvan::cloud_sync {
namespace {

namespace json = core::json;

using core::json::testing::parsed;
using core::json::testing::written;

// The two texts below are built from this string during static initialisation, which runs in order
// of definition within a file, so it has to stay above them.
const std::string kObjectId(64, 'b');
const std::string kCloudObject = R"({"integration_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff",)"
                                 R"("key_id":"0f8fad5b-d9cb-469f-a165-70867728950e","namespace":")" +
                                 std::string(64, 'a') + R"(","channel":"delta","object_id":")" + kObjectId +
                                 R"(","bytes":44,"uploaded":false})";
const std::string kIncoming = R"({"integration_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff",)"
                              R"("key_id":"0f8fad5b-d9cb-469f-a165-70867728950e","channel":"delta",)"
                              R"("peer":{"account_id":"a","device_id":"d","endpoint_id":"e"},"object_id":")" +
                              kObjectId + R"(","bytes":44})";

// The outer record drops the unknown member "later" and fills in the missing flag, while the same
// kind of addition inside the nested object makes the whole read fail.
TEST(CloudRecordsTest, ObjectMetaIsLenientButItsObjectIsNot) {
  const std::string stored = R"({"object":)" + kCloudObject +
                             R"(,"from":{"sequence":0,"offset":0},"to":{"sequence":2,"offset":0},)"
                             R"("records":[{"sequence":1,"id":"r","bytes":5}],"acknowledged":false,"later":[1]})";
  auto meta = read_object_meta(parsed(stored));
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->superseded_by_direct);
  const std::string back = written(object_meta_to_value(*meta));
  EXPECT_EQ(back, R"({"object":)" + kCloudObject +
                      R"(,"from":{"sequence":0,"offset":0},"to":{"sequence":2,"offset":0},)"
                      R"("records":[{"sequence":1,"id":"r","bytes":5}],"acknowledged":false,"superseded_by_direct":false})");
  // The array form with five or six values.
  auto array = parsed(back);
  // Turns the six written members into an array in the order they were written, which is also the
  // declared order that the array form relies on.
  json::Array values;
  for (const auto& member : array.as_object()) values.push_back(member.value);
  EXPECT_EQ(*read_object_meta(json::Value(values)), *meta);
  // Dropping the sixth value leaves five, the shortest length allowed. The flag falls back to
  // false, which is what it was, so the records still compare equal.
  values.pop_back();
  EXPECT_EQ(*read_object_meta(json::Value(values)), *meta);
  // Four values are below the floor of five, and the acknowledged flag, which has no default, is
  // now gone.
  values.pop_back();
  EXPECT_FALSE(read_object_meta(json::Value(values)));

  std::string foreign = stored;
  // The 16 characters replaced are exactly the member "uploaded":false, so the text stays valid
  // JSON and the extra member lands inside the nested object.
  foreign.replace(foreign.find(R"("uploaded":false)"), 16, R"("uploaded":false,"x":1)");
  EXPECT_FALSE(read_object_meta(parsed(foreign)));
  EXPECT_FALSE(read_object_meta(parsed(R"({"object":)" + kCloudObject + R"(,"object":)" + kCloudObject + "}")));
}

TEST(CloudRecordsTest, SeenWritesAbsentReceiptsAsNull) {
  // Positions may be given as arrays, here [2,0], but they are written back as objects with
  // sequence and offset. Comparisons with written text need the long form.
  const std::string text = R"({"incoming":)" + kIncoming + R"(,"records":[],"to":[2,0],"other":true})";
  auto seen = read_seen(parsed(text));
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->receipt);
  EXPECT_FALSE(seen->receipt_retry);
  EXPECT_EQ(written(seen_to_value(*seen)), R"({"incoming":)" + kIncoming +
                                               R"(,"records":[],"to":{"sequence":2,"offset":0},"receipt":null,"receipt_retry":null})");
  // Four values with a null receipt equal the object form that left both receipt members out, so
  // null and absent read the same.
  EXPECT_EQ(*read_seen(parsed("[" + kIncoming + R"(,[],[2,0],null])")), *seen);
  auto with_receipt = read_seen(parsed("[" + kIncoming + R"(,[],[2,0],"r","AAAA"])"));
  ASSERT_TRUE(with_receipt);
  EXPECT_EQ(with_receipt->receipt_retry, "AAAA");
  // Three values are refused even though both receipt fields are optional, because the array floor
  // is four.
  EXPECT_FALSE(read_seen(parsed("[" + kIncoming + R"(,[],[2,0]])")));

  // Cuts off the closing brace to append an unknown member, which the reader passes over.
  EXPECT_TRUE(read_incoming_meta(parsed(kIncoming.substr(0, kIncoming.size() - 1) + R"(,"x":1})")));
  EXPECT_FALSE(read_incoming_meta(parsed(R"(["6f9619ff-8b86-d011-b42d-00c04fc964ff"])")));
}

TEST(CloudRecordsTest, GarbageAndProgress) {
  const std::string gc = R"({"integration_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff",)"
                         R"("key_id":"0f8fad5b-d9cb-469f-a165-70867728950e","namespace":")" +
                         std::string(64, 'a') + R"(","channel":"receipt","object_id":")" + kObjectId + R"(","bytes":44})";
  // The members come in reverse of the declared order, and the written text below shows them put
  // back in it.
  auto garbage = read_garbage_meta(parsed(R"({"to":[3,4],"delta_id":"d","object":)" + gc + "}"));
  ASSERT_TRUE(garbage);
  EXPECT_EQ(written(garbage_meta_to_value(*garbage)),
            R"({"object":)" + gc + R"(,"delta_id":"d","to":{"sequence":3,"offset":4}})");

  auto progress = read_progress(parsed(R"({"prepared":[5,0],"uploaded":[4,0],"acknowledged":[1,9]})"));
  ASSERT_TRUE(progress);
  EXPECT_FALSE(progress->direct_ack);
  EXPECT_EQ(written(progress_to_value(*progress)),
            R"({"prepared":{"sequence":5,"offset":0},"uploaded":{"sequence":4,"offset":0},)"
            R"("acknowledged":{"sequence":1,"offset":9},"direct_ack":null})");
  // The fourth value is a receipt whose members also come in another order than the struct's, so
  // matching goes by name: sequence 2, revision id "r".
  auto acked = read_progress(parsed(R"([[5,0],[4,0],[1,9],{"revision_id":"r","sequence":2}])"));
  ASSERT_TRUE(acked);
  EXPECT_EQ(acked->direct_ack, (DirectReceipt{2, "r"}));
  EXPECT_FALSE(read_progress(parsed(R"({"prepared":[5,0],"uploaded":[4,0]})")));
}

TEST(CloudRecordsTest, StoredRecordsOpenOnlyInTheirOwnRow) {
  // Declared before the store so that it is destroyed after it, and the folder outlives the open
  // notebook.
  test_support::TempFolder folder{"cloud-records"};
  auto store = test_support::open_notebook(folder.path());
  ASSERT_TRUE(store);
  auto meta = read_object_meta(parsed(R"({"object":)" + kCloudObject +
                                      R"(,"from":[0,0],"to":[2,0],"records":[],"acknowledged":true})"));
  ASSERT_TRUE(meta);
  auto sealed = seal_record(*store, row_binding(RowKind::Object, kObjectId), object_meta_to_value(*meta));
  ASSERT_TRUE(sealed);
  auto opened = open_record(*store, row_binding(RowKind::Object, kObjectId), *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*read_object_meta(*opened), *meta);
  // The same sealed bytes fail under another object id, since the id is part of the associated
  // data that the vault checks on opening.
  EXPECT_FALSE(open_record(*store, row_binding(RowKind::Object, std::string(64, 'c')), *sealed));
}

}  // namespace
}  // namespace zelvan::cloud_sync
