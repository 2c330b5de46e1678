#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "capture_gate/capture_gate.h"
#include "ffi/engine.h"
#include "zelvan_notebook.h"

namespace zelvan::ffi {
namespace {

constexpr const char* kNotFound = R"({"error":{"code":"not_found","message":"recording or revision not found"},"ok":false})";
constexpr const char* kInvalidRequest = R"({"error":{"code":"invalid_request","message":"invalid JSON contract"},"ok":false})";
constexpr const char* kInvalidConfig = R"({"error":{"code":"invalid_config","message":"invalid configuration"},"ok":false})";
constexpr const char* kAuthFailed =
    R"({"error":{"code":"authentication_failed","message":"vault key is invalid or content authentication failed"},"ok":false})";

std::string take(char* text) {
  EXPECT_NE(text, nullptr);
  std::string out = text ? text : "";
  zelvan_free(text);
  return out;
}

std::string call(const char* command) { return take(zelvan_call(command)); }
std::string open(const char* request) { return take(zelvan_open(request)); }

TEST(Exports, CallBeforeOpenAnswersNotFound) { EXPECT_EQ(call(R"({"op":"list","query":""})"), kNotFound); }

TEST(Exports, CloseWithNothingOpenSucceedsEveryTime) {
  EXPECT_EQ(take(zelvan_close()), R"({"data":null,"ok":true})");
  EXPECT_EQ(take(zelvan_close()), R"({"data":null,"ok":true})");
}

TEST(Exports, NullOrInvalidUtf8IsInvalidConfig) {
  EXPECT_EQ(call(nullptr), kInvalidConfig);
  EXPECT_EQ(call("{\"op\":\"get\",\"id\":\"\xff\"}"), kInvalidConfig);
  EXPECT_EQ(open(nullptr), kInvalidConfig);
  EXPECT_EQ(open("{\"root\":\"\xc0\xaf\"}"), kInvalidConfig);
  zelvan_free(nullptr);
}

TEST(Exports, MalformedCommandsAreRefusedWithoutTakingTheLock) {
  // While another thread holds the engine lock, a command that does not
  // decode is still answered at once.
  std::promise<void> held, release;
  std::thread holder([&] {
    testing::hold_lock_while([&] {
      held.set_value();
      release.get_future().wait();
    });
  });
  held.get_future().wait();
  for (const char* bad : {"{}", R"({"op":"list","query":""} x)", R"({"op":"list","query":"","extra":1})",
                          R"({"op":"list","query":"","query":""})", R"({"op":"edit","id":"a","expected_version":1.0,"title":"","body":"","now_ms":0})",
                          R"({"op":"nope"})"}) {
    auto answer = std::async(std::launch::async, [bad] { return call(bad); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << bad;
    EXPECT_EQ(answer.get(), kInvalidRequest) << bad;
  }
  release.set_value();
  holder.join();
}

TEST(Exports, OpenRequestDecodingAndKeyCheck) {
  const std::string key32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  struct Case {
    std::string request;
    const char* answer;
  } cases[] = {
      {R"({"root":"/tmp/x","key_base64":")" + key32 + R"("})", kInvalidRequest},  // config missing
      {R"({"root":"/tmp/x","key_base64":")" + key32 + R"(","config":{},"extra":1})", kInvalidRequest},
      {R"({"root":"/tmp/x","key_base64":")" + key32 + R"(","config":{"channels":65536}})", kInvalidRequest},
      {R"({"root":1,"key_base64":")" + key32 + R"(","config":{}})", kInvalidRequest},
      // 31 and 33 bytes, and text that is not base64
      {R"({"root":"/tmp/x","key_base64":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==","config":{}})", kAuthFailed},
      {R"({"root":"/tmp/x","key_base64":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","config":{}})", kAuthFailed},
      {R"({"root":"/tmp/x","key_base64":"not base64!","config":{}})", kAuthFailed},
      {R"(["/tmp/x","AAAA",{}])", kAuthFailed},  // the array form decodes
      {R"({"root":"/tmp/x","key_base64":")" + key32 + R"(","config":{"compression_level":10}})", kInvalidConfig},
  };
  for (const Case& c : cases) EXPECT_EQ(open(c.request.c_str()), c.answer) << c.request;
}

TEST(Exports, TransportIdentityWithoutNotebookReturnsZeroAndNeverCallsCreate) {
  static std::atomic<int> calls{0};
  auto create = +[](const uint8_t*, size_t) -> uint64_t {
    ++calls;
    return 7;
  };
  EXPECT_EQ(zelvan_transport_identity(nullptr), 0u);
  EXPECT_EQ(zelvan_transport_identity(create), 0u);
  EXPECT_EQ(calls.load(), 0);
}

TEST(Exports, CapturePriorityBumpsTheGenerationOnEveryCall) {
  const auto before = capture_priority::generation();
  zelvan_capture_priority(true);
  EXPECT_TRUE(capture_priority::reserved());
  zelvan_capture_priority(true);
  zelvan_capture_priority(false);
  EXPECT_FALSE(capture_priority::reserved());
  EXPECT_EQ(capture_priority::generation(), before + 3);
}

TEST(Exports, WorkClassThroughTheExport) {
  EXPECT_EQ(zelvan_work_class(nullptr, ""), 2);
  EXPECT_EQ(zelvan_work_class("list", nullptr), 2);
  EXPECT_EQ(zelvan_work_class("list", ""), 6);
  EXPECT_EQ(zelvan_work_class("nope", "x"), 1);
  EXPECT_EQ(zelvan_work_class("audio", "step"), 6);
  EXPECT_EQ(zelvan_work_class("audio", "st\xffp"), 1);  // invalid UTF-8 reads as ""
  EXPECT_EQ(zelvan_work_class("aud\xff", "step"), 1);
}

}  // namespace
}  // namespace zelvan::ffi
