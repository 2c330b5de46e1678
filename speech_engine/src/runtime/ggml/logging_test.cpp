/*
 * Checks the composed lines through a collecting callback, and the sink's filter by capturing
 * standard error. The collecting fixture replaces ggml's process-wide callback, so it has to be
 * put back after each test.
 */
#include "runtime/ggml/logging.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ggml_runtime {
namespace {

using Lines = std::vector<std::pair<ggml_log_level, std::string>>;

void collect(ggml_log_level level, const char* text, void* user_data) {
  // Copies the text, which lives in a stack buffer of log_message.
  static_cast<Lines*>(user_data)->emplace_back(level, text);
}

// Installs a collecting callback for one test, then puts the runtime's sink back.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { ggml_log_set(collect, &lines_); }
  // Sets the sink directly, because install_log_sink acts only on its first call in a process.
  void TearDown() override { ggml_log_set(log_sink, nullptr); }
  Lines lines_;
};

TEST_F(LoggingTest, LinesCarryTheSourceLocation) {
  log_message(GGML_LOG_LEVEL_WARN, "src/a.cpp", 12, "load", "value %d\n", 7);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].first, GGML_LOG_LEVEL_WARN);
  // The newline comes from the message; log_message adds none.
  EXPECT_EQ(lines_[0].second, "src/a.cpp:12:<load> value 7\n");
}

TEST_F(LoggingTest, LongMessagesAreKeptUpToTheLineLimit) {
  const std::string prefix = "f:1:<g> ";
  struct Case {
    std::size_t length;
    std::size_t kept;
  };
  // 1023 is the longest message for the stack buffer and 1024 the first to need the heap. 3000
  // shows that long messages get the larger line limit. At 5000 the line stops at 4095 characters,
  // 8 of them the prefix, which leaves 4087 of the message.
  for (const Case c : {Case{1023, 1023}, Case{1024, 1024}, Case{3000, 3000}, Case{5000, 4095 - prefix.size()}}) {
    lines_.clear();
    const std::string message(c.length, 'x');
    log_message(GGML_LOG_LEVEL_ERROR, "f", 1, "g", "%s", message.c_str());
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].second, prefix + message.substr(0, c.kept)) << c.length;
  }
}

TEST(Format, ExactLength) {
  EXPECT_EQ(format("%s-%05d", "ab", 42), "ab-00042");
  EXPECT_EQ(format("%s", ""), "");
  // Far longer than the logger's line limit, which does not apply to format.
  const std::string long_text(10000, 'q');
  EXPECT_EQ(format("%s!", long_text.c_str()), long_text + "!");
}

TEST(LogSink, OnlyErrorsAndTheirContinuationsReachStandardError) {
  struct Case {
    const char* name;
    std::vector<std::pair<ggml_log_level, const char*>> messages;
    std::string written;
  };
  const Case cases[] = {
      {"info and warning", {{GGML_LOG_LEVEL_INFO, "i\n"}, {GGML_LOG_LEVEL_WARN, "w\n"}}, ""},
      {"error then continuation", {{GGML_LOG_LEVEL_ERROR, "e"}, {GGML_LOG_LEVEL_CONT, " more\n"}}, "e more\n"},
      {"continuation after a dropped line", {{GGML_LOG_LEVEL_DEBUG, "d"}, {GGML_LOG_LEVEL_CONT, "c\n"}}, ""},
      {"null text", {{GGML_LOG_LEVEL_ERROR, nullptr}}, ""},
  };
  // The sink's flag outlives a case, as all run on one thread. Each case therefore opens with a
  // message that is not a continuation and sets the flag anew.
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    for (const auto& [level, text] : c.messages) {
      log_sink(level, text, nullptr);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.written) << c.name;
  }
}

}  // namespace
}  // namespace ggml_runtime
