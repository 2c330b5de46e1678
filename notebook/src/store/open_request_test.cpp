/*
 * Checks the configuration in two stages: decoding from JSON text, then the value rules of
 * validate_config. The decoding tests pin defaults, member order, widths and refused shapes. The
 * rule test decodes first and then validates, so its cases have to be well-typed JSON.
 */
#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"
#include "store/open_request.h"

namespace zelvan {
namespace {

core::json::Decoded<NotebookConfig> config(const char* text) {
  // The parse result is dereferenced unchecked, so each text passed in must be well-formed JSON.
  return read_notebook_config(*core::json::parse(text));
}

TEST(NotebookConfigReader, DefaultsAndDeclaredOrder) {
  auto c = config("{}");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, NotebookConfig{});
  // An exact text comparison pins the member order as well as the values.
  EXPECT_EQ(core::json::write(notebook_config_to_json(*c)),
            R"({"schema_version":1,"sample_rate_hz":16000,"channels":1,"chunk_duration_ms":1000,)"
            R"("max_chunk_bytes":1048576,"max_object_bytes":16777216,"minimum_free_storage_bytes":67108864,)"
            R"("compression_level":3,"note_chunk_bytes":12000,"max_context_tokens":8192,"asr_threads":4})");
}

TEST(NotebookConfigReader, ArrayFormTakesDefaultsForItsTail) {
  // Two channels decode without complaint here, although validate_config refuses them.
  auto c = config("[1,16000,2]");
  ASSERT_TRUE(c);
  NotebookConfig expected;
  expected.channels = 2;
  EXPECT_EQ(*c, expected);
}

TEST(NotebookConfigReader, WidthsAndUnknownMembers) {
  struct Case {
    const char* text;
    // The numbers sit on either side of a width limit: 65535 fits 16 bits and 65536 does not. The
    // long array has twelve values, one more than the record has members.
    bool ok;
  } cases[] = {
      {R"({"channels":65535})", true},        {R"({"channels":65536})", false},
      {R"({"compression_level":-2147483648})", true}, {R"({"compression_level":2147483648})", false},
      {R"({"asr_threads":4294967296})", false}, {R"({"max_chunk_bytes":1.0})", false},
      {R"({"colour":1})", false},             {R"({"asr_threads":null})", false},
      {R"([1,16000,1])", true},               {R"([1,1,1,1,1,1,1,1,1,1,1,1])", false},
      {R"("defaults")", false},
      {R"({"asr_threads":1,"asr_threads":1})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(config(c.text).has_value(), c.ok) << c.text;
}

// Each case changes one or two defaults, so a refusal points to the rule for the member named.
TEST(NotebookConfigRules, ValidateConfig) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {R"({"schema_version":2})", false},
      {R"({"sample_rate_hz":48000})", false},
      {R"({"channels":2})", false},
      {R"({"chunk_duration_ms":0})", false},
      {R"({"max_chunk_bytes":1})", false},
      {R"({"max_chunk_bytes":2,"max_object_bytes":2})", true},
      {R"({"max_object_bytes":1048575})", false},
      {R"({"compression_level":0})", false},
      {R"({"compression_level":9})", true},
      {R"({"note_chunk_bytes":0})", false},
      {R"({"max_context_tokens":0})", false},
      {R"({"asr_threads":0})", false},
      {R"({"minimum_free_storage_bytes":0})", true},
  };
  for (const Case& c : cases) {
    auto read = config(c.text);
    // Stops at a text that does not decode, since reading the result below needs a value.
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(store::validate_config(*read).has_value(), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace zelvan
