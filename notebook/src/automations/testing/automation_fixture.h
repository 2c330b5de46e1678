// Test support: automation commands through the engine's C interface, and
// a recording with a transcript in its document to raise ready events.
#pragma once

#include <string>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "documents/testing/engine_calls.h"

namespace zelvan::test_support {

class AutomationTest : public EngineCallsTest {
 protected:
  void TearDown() override {
    capture_priority::testing::clear();
    capture_priority::set(false);
    EngineCallsTest::TearDown();
  }

  Value automation(const std::string& inner) { return ok(R"({"op":"automation","command":)" + inner + "}"); }
  std::string automation_code(const std::string& inner) {
    return code(R"({"op":"automation","command":)" + inner + "}");
  }

  // A rule configuration; `extra` is spliced in as further members.
  static std::string config(const std::string& trigger = "transcript_ready", const std::string& extra = "") {
    return R"({"name":"Hook","trigger":")" + trigger + R"(","scope":{"kind":"all_notes"},"sections":["transcript"])" +
           (extra.empty() ? "" : "," + extra) + "}";
  }
  Value save(const std::string& config_text, const std::string& more = R"(,"enabled":true)") {
    return automation(R"({"action":"save","config":)" + config_text + more + "}");
  }
  std::string rule_id(const Value& rule) { return rule.find("config")->find("id")->as_string(); }

  // A finished recording of five silent seconds, filed in its document.
  void record() {
    recording_id_ = ok(R"({"op":"create","title":"Weekly sync","now_ms":1000})")
                        .find("capture")
                        ->find("recording_id")
                        ->as_string();
    const std::string silence = core::text::encode_base64(std::vector<std::uint8_t>(160000, 0));
    ok(R"({"op":"append","id":")" + recording_id_ + R"(","sequence":0,"start_ns":0,"pcm_base64":")" + silence +
       R"("})");
    ok(R"({"op":"finish","id":")" + recording_id_ + R"("})");
    document_id_ = docs(R"({"op":"for_recording","recording_id":")" + recording_id_ + R"("})")
                       .find("document")
                       ->find("id")
                       ->as_string();
  }
  // A new transcript revision of the recording holding `text`.
  void set_transcript(const std::string& text, std::int64_t now = 5) {
    ok(R"({"op":"set_transcript","id":")" + recording_id_ + R"(","model_id":"asr","now_ms":)" +
       std::to_string(now) + R"(,"user_edit":false,"segments":[{"start_ms":0,"end_ms":1000,"text":)" +
       text_of(Value(text)) + "}]}");
  }
  std::int64_t events() { return count(sql::Sql("SELECT count(*) FROM automation_events")); }
  std::int64_t deliveries() { return count(sql::Sql("SELECT count(*) FROM automation_deliveries")); }

  std::string recording_id_;
  std::string document_id_;
};

}  // namespace zelvan::test_support
