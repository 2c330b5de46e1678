#include "cloud_sync/cloud_objects.h"

#include <gtest/gtest.h>

#include <string>

#include "json/testing/json_text.h"

namespace core::cloud_sync {
namespace {

using core::json::testing::parsed;
using core::json::testing::written;

TEST(CloudPositionTest, ReadsEitherFormAndWritesSequenceFirst) {
  for (const char* text : {R"({"offset":10,"sequence":5})", R"({"sequence":5,"offset":10})", "[5,10]"}) {
    auto position = read_position(parsed(text));
    ASSERT_TRUE(position) << text;
    EXPECT_EQ(*position, (CloudPosition{5, 10}));
    EXPECT_EQ(written(position_to_value(*position)), R"({"sequence":5,"offset":10})");
  }
  for (const char* text :
       {R"({"sequence":5,"offset":10,"extra":1})", R"({"sequence":5})", R"({"sequence":5,"offset":-1})",
        R"({"sequence":5,"offset":1.5})", R"({"sequence":5,"sequence":6,"offset":1})",
        R"({"sequence":18446744073709551616,"offset":0})", "[5]", "[5,10,1]", "5"}) {
    EXPECT_FALSE(read_position(parsed(text))) << text;
  }
  EXPECT_TRUE(read_position(parsed(R"({"sequence":18446744073709551615,"offset":0})")));
}

TEST(CloudPositionTest, OrdersBySequenceThenOffset) {
  EXPECT_LT((CloudPosition{5, 0}), (CloudPosition{5, 1}));
  EXPECT_LT((CloudPosition{5, 10}), (CloudPosition{5, 70000}));
  EXPECT_LT((CloudPosition{5, 70000}), (CloudPosition{6, 0}));
}

TEST(CloudChannelTest, ReadsTheTwoNamesOrAOneMemberObject) {
  EXPECT_EQ(*read_channel(parsed(R"("delta")")), CloudChannel::Delta);
  EXPECT_EQ(*read_channel(parsed(R"({"receipt":null})")), CloudChannel::Receipt);
  EXPECT_EQ(written(channel_to_value(CloudChannel::Receipt)), R"("receipt")");
  for (const char* text : {R"("Delta")", "0", "1", R"({"receipt":{}})", R"({"receipt":null,"delta":null})",
                           R"({"other":null})", "null", R"("")"}) {
    EXPECT_FALSE(read_channel(parsed(text))) << text;
  }
}

TEST(CloudObjectTest, StrictRecordsWrittenInDeclaredOrder) {
  const std::string object =
      R"({"integration_id":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}","key_id":"0f8fad5bd9cb469fa16570867728950e",)"
      R"("namespace":")" + std::string(64, 'a') + R"(","channel":{"delta":null},"object_id":")" +
      std::string(64, 'b') + R"(","bytes":44,"uploaded":true})";
  auto read = read_cloud_object(parsed(object));
  ASSERT_TRUE(read);
  EXPECT_EQ(written(cloud_object_to_value(*read)),
            R"({"integration_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","key_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("namespace":")" + std::string(64, 'a') + R"(","channel":"delta","object_id":")" + std::string(64, 'b') +
                R"(","bytes":44,"uploaded":true})");
  // The same without "uploaded" is a garbage object, and not a cloud object.
  const std::string gc = written(gc_object_to_value(CloudGcObject{read->integration_id, read->key_id,
                                                                  read->name_space, CloudChannel::Receipt,
                                                                  read->object_id, 44}));
  EXPECT_TRUE(read_gc_object(parsed(gc)));
  EXPECT_FALSE(read_cloud_object(parsed(gc)));
  EXPECT_FALSE(read_gc_object(parsed(object)));
  EXPECT_FALSE(read_cloud_object(parsed(object.substr(0, object.size() - 1) + R"(,"note":1})")));

  auto receipt = read_direct_receipt(parsed(R"({"revision_id":"r","sequence":3})"));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(written(direct_receipt_to_value(*receipt)), R"({"sequence":3,"revision_id":"r"})");
  EXPECT_FALSE(read_direct_receipt(parsed(R"({"revision_id":"r","sequence":3,"x":1})")));
}

}  // namespace
}  // namespace core::cloud_sync
