#include <gtest/gtest.h>

#include "ffi/testing_exports.h"
#include "ffi/transports.h"

namespace quadrel {
namespace {

using namespace quadrel::testing;

// Runs first in its own process: the first handles of a process.
TEST(TransportTable, HandlesCountFromOne) {
  EXPECT_EQ(create(), 1u);
  EXPECT_EQ(create(), 2u);
}

TEST(TransportTable, CreateAndPollNeverBuildTheRuntime) {
  const std::uint64_t handle = create();
  (void)poll(handle);
  (void)command(handle + 1000, R"({"action":"refresh"})");  // no live handle
  EXPECT_FALSE(ffi::testing::runtime_built());
  EXPECT_EQ(command(handle, R"({"action":"refresh"})"), kOk);
  EXPECT_TRUE(ffi::testing::runtime_built());
  quadrel_transport_close(handle);
}

TEST(TransportTable, AFailureUnderTheTableLockMakesItRefuseForGood) {
  const std::uint64_t handle = create();
  ASSERT_NE(handle, 0u);
  ffi::testing::fail_next_table_operation();
  EXPECT_EQ(poll(handle), "{\"requests\":[],\"status\":{\"phase\":\"error\"}}");
  EXPECT_EQ(create(), 0u);
  EXPECT_EQ(command(handle, R"({"action":"refresh"})"), kRefused);
  EXPECT_EQ(poll(handle), "{\"requests\":[],\"status\":{\"phase\":\"error\"}}");
  quadrel_transport_close(handle);  // returns normally
}

}  // namespace
}  // namespace quadrel
