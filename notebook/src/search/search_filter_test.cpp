/*
 * Checks the filter without an engine or database: decoding, canonical text, bounds and tag
 * spelling. Most tests write a filter as JSON and pass it through read() or filter_of(), so the
 * reader takes part in them too. Filters are compared by their canonical text, which stands in for
 * an equality operator.
 */
#include "search/search_filter.h"

#include <gtest/gtest.h>

#include <cctype>

#include "json/parse.h"
#include "trust/testing/peer_rows.h"

namespace zelvan::query {
namespace {

// The text must be well-formed JSON, because the parsed value is used straight away. A failure
// returned from here is then the filter reader's own.
core::json::Decoded<SearchFilter> read(const std::string& text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return read_search_filter(*value);
}

// A filter that fails to decode is reported and replaced by the default one, so the remaining
// checks of the test still run.
SearchFilter filter_of(const std::string& text) {
  auto filter = read(text);
  EXPECT_TRUE(filter) << text;
  return filter ? *filter : SearchFilter{};
}

std::string repeated(char c, std::size_t n) { return std::string(n, c); }

std::string upper(std::string text) {
  // toupper is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the step through unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(SearchFilterTest, DefaultsAndCanonicalForm) {
  EXPECT_EQ(canonical_filter(filter_of("{}")),
            R"({"group_documents":false,"scope":"library","kinds":[],"document_id":null,"notebook_id":null,)"
            R"("document_ids":null,"tags":[],"source_endpoint_id":null,"unknown_source":false,)"
            R"("created_from_ms":null,"created_until_ms":null})");
  // The four forms of a notebook id, in either case, give one canonical id.
  const std::string canonical =
      canonical_filter(filter_of(R"({"notebook_id":"0f0e0d0c-0b0a-4908-8706-050403020100"})"));
  // Without hyphens, in braces or as a URN, and in either case, the id must be stored as the same
  // value; otherwise one notebook would have several canonical texts.
  for (const char* form : {"0F0E0D0C0B0A49088706050403020100", "{0f0e0d0c-0b0a-4908-8706-050403020100}",
                           "urn:uuid:0F0E0D0C-0B0A-4908-8706-050403020100"}) {
    EXPECT_EQ(canonical_filter(filter_of(std::string(R"({"notebook_id":")") + form + "\"}")), canonical) << form;
  }
  // Repeated kinds are kept; one tag more changes the text.
  EXPECT_NE(canonical_filter(filter_of(R"({"kinds":["title","title"]})")),
            canonical_filter(filter_of(R"({"kinds":["title"]})")));
  EXPECT_NE(canonical_filter(filter_of(R"({"tags":["a"]})")), canonical_filter(filter_of(R"({"tags":["a","b"]})")));
  // Unknown keys are passed over; nulls stand for absent optional values.
  EXPECT_EQ(canonical_filter(filter_of(R"({"colour":1,"document_ids":null,"created_from_ms":null})")),
            canonical_filter(filter_of("{}")));
}

TEST(SearchFilterTest, ValuesOfAnotherShapeFailDecoding) {
  // Each text is valid JSON, so the refusal comes from the filter reader. The cases cover names in
  // the wrong case, wrong types, null for a field that has a default, null inside a list, a key
  // given twice and an array in place of the object.
  for (const char* text :
       {R"({"scope":"Library"})", R"({"scope":"everything"})", R"({"kinds":["Title"]})", R"({"kinds":"title"})",
        R"({"tags":null})", R"({"tags":[1]})", R"({"group_documents":1})", R"({"created_from_ms":1.5})",
        R"({"created_until_ms":"5"})", R"({"notebook_id":"not-a-uuid"})", R"({"document_ids":[null]})",
        R"({"scope":"all","scope":"all"})", R"([])"}) {
    EXPECT_FALSE(read(text)) << text;
  }
}

TEST(SearchFilterTest, BoundsAnswerTheirCodesInOrder) {
  // A well-formed endpoint id that does decode to a key, so the cases built from it fail only for
  // the change made to them.
  const std::string key_endpoint = test_support::endpoint_of(3);
  // 64 lower-case hexadecimal digits that are no curve point.
  std::string no_key = repeated('f', 64);
  no_key[0] = 'e';
  std::string ids_1001 = "[";
  // The comma goes before each item but the first, giving ["d0","d1",...,"d1000"]: 1001 ids, one
  // over the bound. The lists of 65 tags and 17 kinds are also one over theirs.
  for (int i = 0; i < 1001; ++i) ids_1001 += (i ? ",\"d" : "\"d") + std::to_string(i) + "\"";
  ids_1001 += "]";
  std::string tags_65 = "[";
  for (int i = 0; i < 65; ++i) tags_65 += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  tags_65 += "]";
  std::string kinds_17 = "[";
  for (int i = 0; i < 17; ++i) kinds_17 += i ? ",\"title\"" : "\"title\"";
  kinds_17 += "]";

  // An empty `refused` means that the request must pass; otherwise it holds the exact error
  // expected.
  struct Case {
    std::string filter;
    std::size_t text_bytes = 0;
    std::uint64_t limit = 40;
    std::uint64_t offset = 0;
    std::optional<EngineError::Variant> refused;
  };
  // Cases come mostly in pairs, a value on the bound and one just past it: text of 512 and 513
  // bytes, tags of 256 and 257. The 1001 ids pass once a notebook is named. Upper-case letters or
  // a missing digit break the form of an endpoint id and give InvalidConfig; the right form
  // without a key behind it gives AuthenticationFailed.
  const std::vector<Case> cases = {
      {"{}", 512, 100, 100000, std::nullopt},
      {"{}", 513, 40, 0, EngineError::InvalidConfig},
      {"{}", 0, 0, 0, EngineError::InvalidConfig},
      {"{}", 0, 101, 0, EngineError::InvalidConfig},
      {"{}", 0, 1, 100001, EngineError::InvalidConfig},
      {R"({"document_ids":)" + ids_1001 + "}", 0, 40, 0, EngineError::InvalidConfig},
      {R"({"notebook_id":"0f0e0d0c0b0a49088706050403020100","document_ids":)" + ids_1001 + "}", 0, 40, 0, std::nullopt},
      {R"({"tags":)" + tags_65 + "}", 0, 40, 0, EngineError::InvalidConfig},
      {R"({"tags":[")" + repeated('a', 256) + R"("]})", 0, 40, 0, std::nullopt},
      {R"({"tags":[")" + repeated('a', 257) + R"("]})", 0, 40, 0, EngineError::InvalidConfig},
      {R"({"kinds":)" + kinds_17 + "}", 0, 40, 0, EngineError::InvalidConfig},
      {R"({"created_from_ms":5,"created_until_ms":5})", 0, 40, 0, std::nullopt},
      {R"({"created_from_ms":6,"created_until_ms":5})", 0, 40, 0, EngineError::InvalidConfig},
      {R"({"source_endpoint_id":")" + key_endpoint + R"("})", 0, 40, 0, std::nullopt},
      {R"({"source_endpoint_id":")" + key_endpoint + R"(","unknown_source":true})", 0, 40, 0,
       EngineError::InvalidConfig},
      {R"({"source_endpoint_id":")" + upper(key_endpoint) + R"("})", 0, 40, 0, EngineError::InvalidConfig},
      {R"({"source_endpoint_id":")" + key_endpoint.substr(1) + R"("})", 0, 40, 0, EngineError::InvalidConfig},
      {R"({"source_endpoint_id":")" + no_key + R"("})", 0, 40, 0, EngineError::AuthenticationFailed},
      // The text bound comes first.
      {R"({"source_endpoint_id":")" + no_key + R"("})", 513, 40, 0, EngineError::InvalidConfig},
  };
  for (const Case& c : cases) {
    // The filter is decoded afresh for each case, so a case tests the reader's output and not a
    // hand-built struct.
    const auto checked = validate_filter(c.text_bytes, filter_of(c.filter), c.limit, c.offset);
    if (!c.refused) {
      EXPECT_TRUE(checked) << c.filter.substr(0, 120);
    } else {
      // The error may be read only after a failure, so an unexpected success has to end the test
      // here. Messages are cut to 120 characters because some filters list a thousand ids.
      ASSERT_FALSE(checked) << c.filter.substr(0, 120);
      EXPECT_EQ(checked.error().variant, *c.refused) << c.filter.substr(0, 120);
    }
  }
  // The device listing keeps its own bounds, the id count also under a
  // notebook.
  EXPECT_TRUE(validate_device_filter(filter_of("{}"), 100000));
  EXPECT_FALSE(validate_device_filter(filter_of("{}"), 100001));
  EXPECT_FALSE(validate_device_filter(
      filter_of(R"({"notebook_id":"0f0e0d0c0b0a49088706050403020100","document_ids":)" + ids_1001 + "}"), 0));
}

TEST(SearchFilterTest, WantedTagsAreCollapsedAndLowerCased) {
  // Blanks at the ends vanish and inner runs become one. The Greek word ends in a capital sigma,
  // which must become the final form U+03C2; lower-casing each letter without regard to its place
  // would give U+03C3 and miss the saved tag.
  EXPECT_EQ(normalised_tags({"  Project   Alpha ", "ΟΔΟΣ"}),
            (std::vector<std::string>{"project alpha", "\u03bf\u03b4\u03bf\u03c2"}));
}

}  // namespace
}  // namespace zelvan::query
