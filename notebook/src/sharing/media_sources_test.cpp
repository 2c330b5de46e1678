/*
 * Checks the source helpers on small JSON literals and an in-memory database, with no notebook or
 * share behind them. Most tests walk a table of named cases and print the name on failure, so a
 * new edge case is usually one more row. Sorted and gathered sources are compared as written JSON
 * text, which shows order and content in one comparison. The refusal cases also check the error
 * variant, because a bad snapshot, a missing slice and a bad row each report a different one.
 */
#include "sharing/media_sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.h"
#include "json/testing/json_text.h"
#include "json/write.h"
#include "sql/run.h"

namespace zelvan::shared_media {
namespace {

using core::json::testing::parsed;

// A list that cannot be written becomes "?", which equals none of the expected arrays and so fails
// the comparison.
std::string written_all(const std::vector<Value>& values) {
  Value list = Value::array();
  for (const Value& value : values) list.push(value);
  return core::json::write(list).value_or("?");
}

constexpr std::string_view kDoc = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// Both ids contain lowercase letters, which is what lets the upper-case case further down differ
// from the formatted id.
constexpr std::string_view kSource = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

TEST(MediaSourceOrder, SortsByByteTextsAndKeepsTies) {
  struct Case {
    const char* name;
    bool gathered;
    const char* input;
    const char* expected;
  };
  // The extra "n" members are not sort keys; they tell apart sources whose keys are equal. In the
  // first case a missing, null, numeric or empty kind all read as the empty text, so 2, 3, 4 and 5
  // keep their order ahead of "audio". The third and fourth cases differ in the sort used: without
  // the document id, "b" stays ahead of "a" as given, and with it "a" moves to the front.
  const Case cases[] = {
      {"missing, null or numeric kinds sort first, in their order", false,
       R"([{"kind":"audio","n":1},{"n":2},{"kind":null,"n":3},{"kind":7,"n":4},{"kind":"","n":5}])",
       R"([{"n":2},{"kind":null,"n":3},{"kind":7,"n":4},{"kind":"","n":5},{"kind":"audio","n":1}])"},
      {"bytes, not letters: Zeta before alpha, prefix first", false,
       R"([{"kind":"audio_pcm16"},{"kind":"alpha"},{"kind":"audio"},{"kind":"Zeta"}])",
       R"([{"kind":"Zeta"},{"kind":"alpha"},{"kind":"audio"},{"kind":"audio_pcm16"}])"},
      {"one document: document id takes no part", false,
       R"([{"kind":"a","source_id":"2","document_id":"b"},{"kind":"a","source_id":"1","document_id":"z"},{"kind":"a","source_id":"2","document_id":"a"}])",
       R"([{"kind":"a","source_id":"1","document_id":"z"},{"kind":"a","source_id":"2","document_id":"b"},{"kind":"a","source_id":"2","document_id":"a"}])"},
      {"gathered: document id breaks the tie, then the input order", true,
       R"([{"kind":"a","source_id":"2","document_id":"b","n":1},{"kind":"a","source_id":"2","document_id":"a"},{"kind":"a","source_id":"2","document_id":"b","n":2}])",
       R"([{"kind":"a","source_id":"2","document_id":"a"},{"kind":"a","source_id":"2","document_id":"b","n":1},{"kind":"a","source_id":"2","document_id":"b","n":2}])"},
  };
  for (const Case& c : cases) {
    std::vector<Value> sources = parsed(c.input).as_array();
    c.gathered ? sort_gathered_sources(sources) : sort_document_sources(sources);
    EXPECT_EQ(written_all(sources), c.expected) << c.name;
  }
}

TEST(SnapshotMediaSources, GathersEveryDocumentInOrderAndRefusesAForeignSource) {
  sharing::Snapshot snapshot;
  // Three of the five documents contribute. One "d1" has no list, "d3" holds a string instead of
  // an array, and the last has neither an id nor a document id in its source, which agree as null.
  // Kind sorts first, so s0 and s9 lead; the two s1 recordings then tie on kind and source id, and
  // "d1" goes before "d2".
  snapshot.documents = parsed(R"([
      {"id":"d2","media_sources":[{"document_id":"d2","kind":"audio_pcm16","source_id":"s1"},
                                  {"document_id":"d2","kind":"attachment","source_id":"s9"}]},
      {"id":"d1"},
      {"id":"d3","media_sources":"none"},
      {"id":"d1","media_sources":[{"document_id":"d1","kind":"audio_pcm16","source_id":"s1"}]},
      {"media_sources":[{"kind":"attachment","source_id":"s0"}]}])")
                           .as_array();
  auto sources = snapshot_media_sources(snapshot);
  ASSERT_TRUE(sources);
  EXPECT_EQ(written_all(*sources),
            R"([{"kind":"attachment","source_id":"s0"},)"
            R"({"document_id":"d2","kind":"attachment","source_id":"s9"},)"
            R"({"document_id":"d1","kind":"audio_pcm16","source_id":"s1"},)"
            R"({"document_id":"d2","kind":"audio_pcm16","source_id":"s1"}])");

  // The three refusals are a different id, a source that names no document although its document
  // has an id, and a source that names one although its document has none.
  for (const char* foreign : {R"([{"id":"d1","media_sources":[{"document_id":"d2"}]}])",
                              R"([{"id":"d1","media_sources":[{}]}])",
                              R"([{"media_sources":[{"document_id":"d1"}]}])"}) {
    snapshot.documents = parsed(foreign).as_array();
    auto refused = snapshot_media_sources(snapshot);
    ASSERT_FALSE(refused) << foreign;
    EXPECT_EQ(refused.error().variant, EngineError::AuthenticationFailed) << foreign;
  }
}

// Only the sequence and the file name vary between cases; the content is a filler that matching
// does not look at.
SharedMediaChunk attachment_chunk(std::uint64_t sequence, std::optional<std::string> file_name) {
  return sharing::build_chunk(*core::domain::parse_uuid(kDoc), SharedMediaKind::Attachment,
                              *core::domain::parse_uuid(kSource), sequence, "bytes", std::move(file_name),
                              "image/png", std::nullopt);
}

TEST(ChunkMatchesSource, ComparesEveryMemberAndTheAttachmentCount) {
  // The text is left open after a comma so that each case can add its own file name and count and
  // close the object. Cases that change a member already fixed here, such as the media type or the
  // kind, have to spell out the whole source.
  const std::string base = std::string(R"({"document_id":")") + std::string(kDoc) + R"(","kind":"attachment",)" +
                           R"("source_id":")" + std::string(kSource) + R"(","media_type":"image/png",)";
  struct Case {
    const char* name;
    std::string source;
    SharedMediaChunk chunk;
    bool matches;
  };
  // Each refused case departs from a matching source in one member, so a wrong result points at
  // the check for that member. The cases with a missing or textual count use sequence 0, the
  // lowest there is, so they fail for want of a usable count and not because the sequence is too
  // high.
  const Case cases[] = {
      {"sequence below chunks", base + R"("file_name":"a.png","chunks":3})", attachment_chunk(2, "a.png"), true},
      {"sequence equal to chunks", base + R"("file_name":"a.png","chunks":2})", attachment_chunk(2, "a.png"), false},
      {"chunks missing", base + R"("file_name":"a.png"})", attachment_chunk(0, "a.png"), false},
      {"chunks not an integer", base + R"("file_name":"a.png","chunks":"3"})", attachment_chunk(0, "a.png"), false},
      {"no file name against null", base + R"("file_name":null,"chunks":1})", attachment_chunk(0, std::nullopt), true},
      {"no file name against missing", base + R"("chunks":1})", attachment_chunk(0, std::nullopt), true},
      {"no file name against empty text", base + R"("file_name":"","chunks":1})", attachment_chunk(0, std::nullopt),
       false},
      {"another file name", base + R"("file_name":"b.png","chunks":1})", attachment_chunk(0, "a.png"), false},
      {"another media type",
       std::string(R"({"document_id":")") + std::string(kDoc) + R"(","kind":"attachment","source_id":")" +
           std::string(kSource) + R"(","media_type":"image/jpeg","file_name":"a.png","chunks":1})",
       attachment_chunk(0, "a.png"), false},
      {"upper-case source id",
       std::string(R"({"document_id":")") + std::string(kDoc) + R"(","kind":"attachment","source_id":")" +
           "1A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D" + R"(","media_type":"image/png","file_name":"a.png","chunks":1})",
       attachment_chunk(0, "a.png"), false},
      {"another kind",
       std::string(R"({"document_id":")") + std::string(kDoc) + R"(","kind":"audio_pcm16","source_id":")" +
           std::string(kSource) + R"(","media_type":"image/png","file_name":"a.png","chunks":1})",
       attachment_chunk(0, "a.png"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(chunk_matches_source(parsed(c.source), c.chunk), c.matches) << c.name;

  // Audio entries match whatever their sequence.
  const auto audio = sharing::build_chunk(*core::domain::parse_uuid(kDoc), SharedMediaKind::AudioPcm16,
                                          *core::domain::parse_uuid(kSource), 99, "ab", std::nullopt, "audio/pcm", 5);
  const std::string audio_source = std::string(R"({"document_id":")") + std::string(kDoc) +
                                   R"(","kind":"audio_pcm16","source_id":")" + std::string(kSource) +
                                   R"(","media_type":"audio/pcm","file_name":null,"chunks":1})";
  EXPECT_TRUE(chunk_matches_source(parsed(audio_source), audio));
}

TEST(MediaPartSlice, CutsSlicesOfTheContentAndRefusesMissingOnes) {
  const std::vector<std::uint8_t> full(kSliceBytes, 1);
  // One buffer is exactly a slice long and the other a single byte longer, which puts the cases on
  // both sides of the boundary: part 1 does not exist in the first and holds one byte in the
  // second.
  std::vector<std::uint8_t> longer(kSliceBytes + 1, 2);
  longer.back() = 3;
  const std::vector<std::uint8_t> empty;
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>* content;
    std::uint64_t part;
    std::optional<std::size_t> size;  // none: invalid_config
  };
  // The case at the part limit guards against wrapping: 2^49 times 32,768 is 0 in 64 bits, so
  // without the range check it would return the first slice. The largest number wraps to an offset
  // far past the content and would be refused either way.
  const Case cases[] = {
      {"empty content, part 0", &empty, 0, 0},
      {"empty content, part 1", &empty, 1, std::nullopt},
      {"one full slice", &full, 0, kSliceBytes},
      {"past one full slice", &full, 1, std::nullopt},
      {"first of two", &longer, 0, kSliceBytes},
      {"last byte", &longer, 1, 1},
      {"past two", &longer, 2, std::nullopt},
      {"at the part limit", &longer, kSliceLimit, std::nullopt},
      {"largest number", &longer, std::numeric_limits<std::uint64_t>::max(), std::nullopt},
  };
  for (const Case& c : cases) {
    auto slice = media_part_slice(*c.content, c.part);
    if (!c.size) {
      ASSERT_FALSE(slice) << c.name;
      EXPECT_EQ(slice.error().variant, EngineError::InvalidConfig) << c.name;
      continue;
    }
    ASSERT_TRUE(slice) << c.name;
    EXPECT_EQ(slice->size(), *c.size) << c.name;
    if (!slice->empty()) {
      // Comparing addresses, not bytes, shows that the slice is a window on the content at the
      // right offset and not a copy.
      EXPECT_EQ(slice->data(), c.content->data() + c.part * kSliceBytes) << c.name;
    }
  }
}

TEST(MediaListingHelpers, ReadOrdinalsAndDocumentIds) {
  auto db = sql::open_connection(":memory:");
  ASSERT_TRUE(db);
  // The id column has no declared type, so SQLite keeps the blob in row 2 as a blob and reading it
  // as text fails. The rows go in out of order to show that the result follows the query's ORDER
  // BY.
  ASSERT_TRUE(sql::execute_batch(*db, sql::Sql("CREATE TABLE t(o INTEGER, id);"
                                               "INSERT INTO t VALUES(3,'c'),(1,'a'),(2,x'00');")));
  auto statement = sql::prepare(*db, sql::Sql("SELECT o,id FROM t WHERE o<?1 ORDER BY o"));
  ASSERT_TRUE(statement);
  // A bound of 2 lets through only row 1, which stops short of the bad row.
  ASSERT_TRUE(sql::bind_parameters(*statement, {std::int64_t{2}}));
  auto rows = read_entry_ordinals(*statement);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::pair<std::int64_t, std::string>>{{1, "a"}}));
  // A row whose id is not text ends the walk with the database failure.
  ASSERT_TRUE(sql::bind_parameters(*statement, {std::int64_t{9}}));
  auto failed = read_entry_ordinals(*statement);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().variant, EngineError::Database);

  // A numeric id, a missing id and an element that is not an object are each passed over. The
  // documents stay in a named variable because the returned ids point into them.
  const auto documents = parsed(R"([{"id":"a"},{"id":7},{},{"id":"b"},"x"])").as_array();
  EXPECT_EQ(document_ids(documents), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(document_ids({}).empty());
}

}  // namespace
}  // namespace zelvan::shared_media
