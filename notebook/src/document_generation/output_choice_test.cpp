/*
 * Checks the JSON form of the choice record without a store, by parsing, decoding and writing back
 * each text and comparing the result exactly.
 */
#include "document_generation/output_choice.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"

namespace zelvan::output_edits {
namespace {

constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The record written back after reading `text`, or nothing when it does not read.
std::optional<std::string> round_trip(std::string_view text) {
  // Parsing and decoding failures both give nullopt, so a case shows that a text is refused but
  // not at which stage.
  auto value = core::json::parse(text);
  if (!value) return std::nullopt;
  auto choice = read_output_choice(*value);
  if (!choice) return std::nullopt;
  return core::json::write(output_choice_to_value(*choice));
}

TEST(OutputChoiceRecord, ReadsAndWritesBackWhatALaterVersionAdds) {
  const std::string id(kId);
  // The same id as kId, in capitals and without hyphens; it is accepted on reading and written
  // back in the lower-case, hyphenated form.
  const std::string upper = "0F8FAD5BD9CB469FA16570867728950E";
  struct Case {
    std::string text;
    std::optional<std::string> written;
  };
  // In the third case "zeta" keeps its later value 3 and the members of "alpha" are sorted. The
  // refused texts lack document_id, give revision_id a number or a malformed id, repeat a named
  // key, or use an array for the record.
  const Case cases[] = {
      {R"({"document_id":")" + id + R"("})", R"({"document_id":")" + id + R"(","revision_id":null})"},
      {R"({"document_id":")" + upper + R"(","revision_id":null})",
       R"({"document_id":")" + id + R"(","revision_id":null})"},
      {R"({"zeta":1,"document_id":")" + id + R"(","alpha":{"b":1,"a":2},"zeta":3,"revision_id":")" + upper + R"("})",
       R"({"document_id":")" + id + R"(","revision_id":")" + id + R"(","alpha":{"a":2,"b":1},"zeta":3})"},
      {R"({"revision_id":null})", std::nullopt},
      {R"({"document_id":")" + id + R"(","revision_id":7})", std::nullopt},
      {R"({"document_id":")" + id + R"(","revision_id":"x"})", std::nullopt},
      {R"({"document_id":")" + id + R"(","document_id":")" + id + R"("})", std::nullopt},
      {R"([")" + id + R"(",null])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(round_trip(c.text), c.written) << c.text;
}

}  // namespace
}  // namespace zelvan::output_edits
