/*
 * Pins down the exact output of the translation contract: prompt wording and byte lengths, schema
 * text, content ids, split points and the way a failed chunk is planned again. Most expectations
 * are literal values, since prompt and schema sizes feed the chunk budget and ids are compared
 * across calls. The splitter tests check where a cut falls and that the pieces join back into the
 * input. The re-planning test drives a Work built by hand through successive calls and watches its
 * chunks, completed indices and revision.
 */
#include "translations/contract.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "json/write.h"

namespace zelvan::translations {
namespace {

std::string joined(const std::vector<std::string>& pieces) {
  return std::accumulate(pieces.begin(), pieces.end(), std::string());
}

TEST(TranslationContract, NamesPromptsAndSchemas) {
  // A region or script suffix is ignored, while three-letter codes fall through as they are.
  // Upper-case "EN-US" also comes back unchanged, so callers must normalize the tag first.
  const struct {
    const char* tag;
    const char* name;
  } names[] = {{"pt-br", "Portuguese"}, {"zh-hant-tw", "Chinese"}, {"fil", "fil"}, {"yue", "yue"}, {"EN-US", "EN-US"},
               {"tl", "Filipino"}};
  for (const auto& c : names) EXPECT_EQ(language_name(c.tag), c.name) << c.tag;

  // The length is the sum of fixed text, the name twice and the tag once: 545 + 2 * 6 + 2 = 559
  // for French (fr). A changed length also shifts the budget in jobs.cpp, and with it the ids of
  // works.
  EXPECT_EQ(texts_prompt("fr").size(), 559u);
  const std::string german = texts_prompt("de");
  EXPECT_EQ(german.size(), 559u);
  EXPECT_NE(german.find("into German (de). Return ONLY JSON {\"items\":[\"first translation\""), std::string::npos);
  EXPECT_NE(german.find("Text already in German stays unchanged."), std::string::npos);
  EXPECT_EQ(texts_prompt("yue").size(), 545u + 3 * 3);
  EXPECT_EQ(plain_prompt("fr"),
            "Translate the user's text completely into French (fr). Return only the translation as plain text, "
            "without JSON, labels, explanations or code fences. Preserve names, numbers, meaning, uncertainty and "
            "paragraph breaks. Do not summarize or answer questions in the text. If the text is already in fr, "
            "return it unchanged.");

  EXPECT_EQ(*core::json::write(texts_schema()),
            R"({"additionalProperties":false,"properties":{"items":{"items":{"type":"string"},"type":"array"}},)"
            R"("required":["items"],"type":"object"})");
  EXPECT_EQ(core::json::write(texts_schema())->size(), 133u);
  const std::string legacy = *core::json::write(legacy_schema());
  EXPECT_NE(legacy.find(R"("required":["id","text"])"), std::string::npos);
  EXPECT_NE(legacy.find(R"("source_language":{"type":"string"})"), std::string::npos);
}

TEST(TranslationContract, ContentIdIsTheVersionFiveDigestPrefix) {
  // SHA-256 of "abc" starts ba7816bf 8f01cfea 414140de 5dae2223. The version nibble turns cfea
  // into 5fea, and the variant bits turn the byte 41 into 81.
  EXPECT_EQ(core::domain::format_uuid(content_id("abc")), "ba7816bf-8f01-5fea-8141-40de5dae2223");
  EXPECT_EQ(content_id("abc"), content_id("abc"));
  EXPECT_NE(content_id("abc"), content_id("abd"));
}

TEST(TranslationContract, SplitTextCutsAfterABreakPastHalf) {
  // Half of the limit is 80, so the space at 150 is used and stays with the first piece, giving
  // 151 bytes. In the second string the space at 40 lies before half, and the cut falls at the
  // limit of 160.
  std::string late(200, 'a');
  late[150] = ' ';
  EXPECT_EQ(split_text(late, 160).front().size(), 151u);
  std::string early(200, 'a');
  early[40] = ' ';
  EXPECT_EQ(split_text(early, 160).front().size(), 160u);

  std::string wide;
  for (int i = 0; i < 10; ++i) wide += "\xe6\x97\xa5";  // 3-byte characters
  // Ten bytes would end inside the fourth character, so the cut backs up to 9. The 30 bytes become
  // pieces of 9, 9, 9 and 3.
  EXPECT_EQ(split_text(wide, 10), (std::vector<std::string>{wide.substr(0, 9), wide.substr(9, 9), wide.substr(18, 9),
                                                             wide.substr(27)}));
  EXPECT_EQ(joined(split_text(wide, 10)), wide);

  const std::string full_width = "aaaaaaaaaa\xef\xbc\x9f" "bbbbbb";  // full-width question mark at 10..12
  EXPECT_EQ(split_text(full_width, 16).front(), "aaaaaaaaaa\xef\xbc\x9f");
  // An ASCII question mark is not a break character. The cut comes after the space that follows
  // it, so the first piece has 14 bytes, not 13.
  const std::string ascii = "aaaaaaaaaaaa? bbbbbb";
  EXPECT_EQ(split_text(ascii, 16).front(), "aaaaaaaaaaaa? ");

  EXPECT_TRUE(split_text("", 10).empty());
  EXPECT_EQ(split_text("short", 10), std::vector<std::string>{"short"});
}

TEST(TranslationContract, SplitForJsonMeasuresEscapes) {
  // Each quote takes two bytes once escaped, so 15 of them plus the enclosing quotes make exactly
  // 32.
  const std::string quotes(30, '"');
  const auto pieces = split_for_json(quotes, 32);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 15u);
  EXPECT_EQ(json_string_length(pieces[0]), 32u);
  EXPECT_EQ(json_string_length(pieces[1]), 32u);

  std::string controls(40, '\x01');
  const auto control_pieces = split_for_json(controls, 32);
  EXPECT_EQ(joined(control_pieces), controls);
  for (const std::string& piece : control_pieces) EXPECT_LE(json_string_length(piece), 32u);
}

// Builds a work of the current contract that carries a failure, so a test can tell whether
// re-planning cleared it.
Work work_of(std::vector<std::vector<Part>> chunks) {
  Work work;
  work.contract_version = kCurrentContractVersion;
  work.chunks = std::move(chunks);
  work.failure = "output_limit";
  return work;
}

TEST(TranslationContract, ReplanningHalvesThenGoesPlainThenSplitsText) {
  // A work of an earlier contract is left alone, revision included.
  Work legacy = work_of({{Part{"0:0", 0, "a"}}});
  legacy.contract_version = 1;
  EXPECT_FALSE(replan_chunk(legacy));
  EXPECT_EQ(legacy.revision, 0u);

  // Five parts become two chunks of 2 and 3; a completed chunk after them moves up.
  std::vector<Part> five;
  for (int i = 0; i < 5; ++i) five.push_back(Part{std::to_string(i) + ":0", static_cast<std::uint64_t>(i), "t"});
  Work halved = work_of({five, {Part{"5:0", 5, "u"}}});
  // Completed answers are keyed by chunk index. Splitting chunk 0 inserts one chunk, so key 1 has
  // to become 2, or the answer would be matched against the second half.
  halved.completed[1] = {Answer{"5:0", "v", {}}};
  ASSERT_TRUE(replan_chunk(halved));
  ASSERT_EQ(halved.chunks.size(), 3u);
  EXPECT_EQ(halved.chunks[0].size(), 2u);
  EXPECT_EQ(halved.chunks[1].size(), 3u);
  EXPECT_TRUE(halved.completed.contains(2));
  EXPECT_FALSE(halved.completed.contains(1));
  EXPECT_EQ(halved.revision, 1u);
  EXPECT_FALSE(halved.failure);

  // One part: first the plain contract, then pieces of at most half the text.
  const std::string long_text = std::string(60, 'a') + " " + std::string(59, 'b');
  Work single = work_of({{Part{"3:0", 3, long_text}}});
  ASSERT_TRUE(replan_chunk(single));
  EXPECT_EQ(single.chunks.size(), 1u);
  EXPECT_EQ(single.plain_chunks, std::set<std::uint64_t>{0});
  EXPECT_EQ(single.revision, 1u);
  ASSERT_TRUE(replan_chunk(single));
  ASSERT_EQ(single.chunks.size(), 2u);
  EXPECT_EQ(single.chunks[0].front().id, "3:0.0");
  EXPECT_EQ(single.chunks[1].front().id, "3:0.1");
  EXPECT_EQ(single.chunks[0].front().text + single.chunks[1].front().text, long_text);
  EXPECT_EQ(single.plain_chunks, (std::set<std::uint64_t>{0, 1}));
  EXPECT_EQ(single.revision, 2u);

  // A plain chunk with this short a text is not split further, and its failure stays in place.
  Work short_plain = work_of({{Part{"0:0", 0, std::string(96, 'a')}}});
  short_plain.plain_chunks = {0};
  EXPECT_FALSE(replan_chunk(short_plain));
  EXPECT_TRUE(short_plain.failure);
}

TEST(TranslationContract, SplitReasons) {
  for (const char* reason : {"output_limit", "context_too_small", "provider_truncated", "invalid_translation",
                             "provider_incomplete", "generation_incomplete", "provider_output_limit"}) {
    EXPECT_TRUE(is_split_reason(reason)) << reason;
  }
  // Matching is exact and case-sensitive. The first three words are valid pause reasons that do
  // not lead to a new plan.
  for (const char* reason : {"provider_failed", "provider_timeout", "generation_failed", "Output_limit", ""}) {
    EXPECT_FALSE(is_split_reason(reason)) << reason;
  }
}

}  // namespace
}  // namespace zelvan::translations
