/*
 * Trips one failure inside the engine's locked work through the C exports, then checks that later
 * locked calls answer conflict while decoding failures and calls outside the lock still give their
 * usual answers.
 */
#include <gtest/gtest.h>

#include <string>

#include "ffi/engine.h"
#include "zelvan_notebook.h"

namespace zelvan::ffi {
namespace {

constexpr const char* kConflict =
    R"({"error":{"code":"conflict","message":"operation conflicts with current state"},"ok":false})";

// Copies the text before freeing it; a null answer becomes an empty string and so fails the
// comparison.
std::string take(char* text) {
  std::string out = text ? text : "";
  zelvan_free(text);
  return out;
}

TEST(EnginePoison, AnInternalFailureUnderTheLockPoisonsItForGood) {
  testing::fail_next_locked_work();
  EXPECT_EQ(take(zelvan_close()), kConflict);
  EXPECT_EQ(take(zelvan_call(R"({"op":"list","query":""})")), kConflict);
  EXPECT_EQ(take(zelvan_close()), kConflict);
  EXPECT_EQ(take(zelvan_open(R"({"root":"/tmp/x","key_base64":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","config":{}})")),
            kConflict);
  // Decoding failures are still answered before the lock.
  EXPECT_EQ(take(zelvan_call("{}")),
            R"({"error":{"code":"invalid_request","message":"invalid JSON contract"},"ok":false})");
  // The unary plus turns the captureless lambda into a plain function pointer.
  EXPECT_EQ(zelvan_transport_identity(+[](const uint8_t*, size_t) -> uint64_t { return 1; }), 0u);
  // Outside the lock, everything goes on.
  EXPECT_EQ(zelvan_work_class("list", ""), 6);
  zelvan_capture_priority(false);
}

}  // namespace
}  // namespace zelvan::ffi
