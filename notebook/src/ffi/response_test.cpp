/*
 * Pins the exact bytes of the engine's answers. The tests hand a JSON value or an engine failure
 * to one helper, which builds the response, copies it and frees it, and they compare the copy with
 * a literal envelope. They cover member order, error codes and messages, escaping, and data that
 * has no JSON form.
 */
#include <gtest/gtest.h>

#include "ffi/response.h"

namespace zelvan::ffi {
namespace {

using core::json::Value;

std::string answer(JsonResult outcome) {
  char* text = build_response(std::move(outcome));
  EXPECT_NE(text, nullptr);
  std::string out = text ? text : "";
  free_response(text);
  return out;
}

TEST(Response, SuccessEnvelopeSortsEveryObject) {
  Value data = Value::object();
  data.set("b", 1);
  // Both objects name their members out of order, b before a and y before x, so an answer in
  // insertion order would not pass.
  data.set("a", Value(core::json::Object{{"y", 2}, {"x", Value()}}));
  EXPECT_EQ(answer(Value()), R"({"data":null,"ok":true})");
  EXPECT_EQ(answer(data), R"({"data":{"a":{"x":null,"y":2},"b":1},"ok":true})");
}

TEST(Response, EveryErrorHasItsCodeAndFixedMessage) {
  struct Case {
    EngineError::Variant variant;
    const char* code;
    const char* message;
  } cases[] = {
      {EngineError::LocalOnly, "local_only", "Export is disabled by Keep notes on this device."},
      {EngineError::InvalidConfig, "invalid_config", "invalid configuration"},
      {EngineError::UnsupportedVersion, "unsupported_version", "unsupported data version; upgrade required"},
      {EngineError::AlreadyOpen, "already_open", "vault is already open in another process"},
      {EngineError::AuthenticationFailed, "authentication_failed",
       "vault key is invalid or content authentication failed"},
      {EngineError::NotFound, "not_found", "recording or revision not found"},
      {EngineError::CapturePriority, "capture_priority",
       "background work paused for recording; committed work is retained"},
      {EngineError::Conflict, "conflict", "operation conflicts with current state"},
      {EngineError::Io, "storage_failure", "local I/O failed"},
      {EngineError::Database, "storage_failure", "local database operation failed"},
      {EngineError::Json, "invalid_request", "invalid JSON contract"},
      {EngineError::InvalidIdentifier, "invalid_request", "invalid identifier"},
      {EngineError::RecordingState, "recording_state", "recording state transition rejected"},
  };
  for (const Case& c : cases) {
    // The detail holds quotes and a line break, yet the expected text has only the code and the
    // fixed message: the detail must not reach the caller.
    EXPECT_EQ(answer(engine_failure(c.variant, "detail \"with\nquotes\"")),
              std::string(R"({"error":{"code":")") + c.code + R"(","message":")" + c.message + R"("},"ok":false})");
  }
  // Every variant has a code and a message.
  for (int v = 0; v < EngineError::kVariantCount; ++v) {
    EngineError error(static_cast<EngineError::Variant>(v));
    EXPECT_FALSE(error_code(error).empty());
    EXPECT_FALSE(describe_error(error).empty());
  }
}

TEST(Response, NulInDataIsEscaped) {
  // The length 3 keeps the embedded NUL, at which a plain C string would end. The writer must
  // escape it, since hand_out answers null for a raw NUL.
  EXPECT_EQ(answer(Value(std::string("a\0b", 3))), R"({"data":"a\u0000b","ok":true})");
}

TEST(Response, DataThatCannotBeWrittenAnswersInvalidRequest) {
  // NaN has no JSON form, so the writer fails and response_text answers a Json failure in place of
  // the data.
  EXPECT_EQ(answer(Value::float64(std::numeric_limits<double>::quiet_NaN())),
            R"({"error":{"code":"invalid_request","message":"invalid JSON contract"},"ok":false})");
}

}  // namespace
}  // namespace zelvan::ffi
