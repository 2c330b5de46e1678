/*
 * Runs semantic_query, semantic_next, semantic_commit and the vector and fingerprint helpers
 * against a cache database the fixture fills. The query tests write entries with vectors at a
 * chosen angle to the first axis and ask with that axis as the query vector, so each similarity is
 * known beforehand. An answer is then flattened into a short string of hits, which shows order and
 * origin in one comparison. The work tests follow a ticket instead: one call hands out an entry's
 * text with a ticket, and the next commits chunk vectors or a failure under it. Both groups share
 * one store and cache per test, so the order of writes and calls within a test matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "capture_gate/capture_gate.h"
#include "json/parse.h"
#include "json/testing/json_text.h"
#include "search/embedding.h"
#include "search/index_status.h"
#include "search/semantic_query.h"
#include "search/semantic_work.h"
#include "search/testing/cache_fixture.h"
#include "text/digest.h"

namespace zelvan::semantic {
namespace {

using core::json::Value;
using search::SemanticChunk;
using test_support::CachedDocument;
using test_support::CachedEntry;
using core::json::testing::written;
namespace action = search::search_action;

// The unit vector at angle `turn` (radians) from the first axis towards
// the axis `towards`.
std::vector<float> unit(double turn = 0, std::size_t towards = 1) {
  // The squares of cosine and sine add up to 1, so the result has unit length at every angle. Its
  // dot product with unit() is v[0], the cosine of `turn`. `towards` must not be 0, because the
  // sine would then overwrite the cosine.
  std::vector<float> v(kDimensions, 0.0f);
  v[0] = static_cast<float>(std::cos(turn));
  v[towards] = static_cast<float>(std::sin(turn));
  return v;
}
// A unit vector whose similarity with the first axis is `cosine`.
std::vector<float> at_cosine(double cosine) { return unit(std::acos(cosine)); }

// Plenty of memory and no thermal pressure, so that next() gets work handed out; passing no
// resources at all makes the same call answer as paused.
core::processing_devices::InferenceResources roomy() {
  return {.total_memory_bytes = 8ull << 30,
          .available_memory_bytes = 8ull << 30,
          .low_memory_threshold_bytes = 0,
          .low_memory = false,
          .thermal_pressure = core::processing_devices::ThermalPressure::Nominal,
          .processor_count = 8};
}

TEST(EmbeddingTest, ScoresStoredVectorsAndRefusesDamagedOnes) {
  // Angles of 0, pi and pi/2 to the stored axis must score 1, -1 and 0, which covers both ends of
  // the range and its middle.
  const sql::Bytes axis = vector_blob(unit());
  EXPECT_NEAR(*vector_score(axis, unit()), 1.0, 1e-9);
  EXPECT_NEAR(*vector_score(axis, unit(M_PI)), -1.0, 1e-9);
  EXPECT_NEAR(*vector_score(axis, unit(M_PI / 2)), 0.0, 1e-7);
  std::vector<float> longer = unit();
  longer.push_back(5.0f);  // read only up to 384 values
  EXPECT_NEAR(*vector_score(axis, longer), 1.0, 1e-9);
  // A dot product a little above 1 is reported as 1.
  std::vector<float> over = unit();
  // The squared length is 1.0009 * 1.0009 = 1.0018, still within what a stored vector may have.
  // The raw dot product would be 1.0018 as well, so an exact 1.0 shows that the score is capped.
  over[0] = 1.0009f;
  EXPECT_EQ(*vector_score(vector_blob(over), over), 1.0);

  std::vector<float> near_unit = unit();
  // Every other component is zero, so the squared length is just `squares`. Lengths off by 0.0019
  // pass and by 0.0021 fail, which pins the tolerance between the two on either side of 1. The
  // lambda writes to the captured near_unit, which the checks of incoming vectors below use again.
  const auto stored_with_squares = [&](double squares) {
    near_unit[0] = static_cast<float>(std::sqrt(squares));
    return vector_blob(near_unit);
  };
  EXPECT_TRUE(vector_score(stored_with_squares(1.0019), unit()));
  EXPECT_TRUE(vector_score(stored_with_squares(0.9981), unit()));
  EXPECT_FALSE(vector_score(stored_with_squares(1.0021), unit()));
  EXPECT_FALSE(vector_score(stored_with_squares(0.9979), unit()));
  std::vector<float> nan = unit();
  // Comparisons with NaN are false, so a length test that merely asks "too long or too short"
  // would let this vector through. It needs a case of its own, both stored and sent in.
  nan[7] = std::nanf("");
  // A stored vector is 384 floats of 4 bytes, 1536 bytes in all. One byte less and one byte more
  // must both be refused, not cut or padded.
  sql::Bytes short_blob = axis;
  short_blob.pop_back();
  sql::Bytes long_blob = axis;
  long_blob.push_back(0);
  for (const sql::Bytes& bad : {short_blob, long_blob, vector_blob(nan)}) {
    const auto score = vector_score(bad, unit());
    ASSERT_FALSE(score);
    EXPECT_EQ(score.error().variant, EngineError::AuthenticationFailed);
  }
  // The stored side is intact here; a query vector with too few values is refused too.
  EXPECT_FALSE(vector_score(axis, {}));

  // Validity of a vector sent in.
  std::vector<float> short_vector = unit();
  short_vector.pop_back();
  EXPECT_FALSE(is_valid_embedding(short_vector));
  EXPECT_FALSE(is_valid_embedding(nan));
  // The same tolerance holds for a vector sent in: 1.0025 is refused and 1.0019 accepted.
  near_unit[0] = static_cast<float>(std::sqrt(1.0025));
  EXPECT_FALSE(is_valid_embedding(near_unit));
  near_unit[0] = static_cast<float>(std::sqrt(1.0019));
  EXPECT_TRUE(is_valid_embedding(near_unit));
}

class SemanticTest : public test_support::SearchCacheTest {
 protected:
  // The capture priority and a flip armed for a later check are set through free functions, not
  // held by the fixture. Without this reset a test that raises the priority would end the queries
  // of the tests after it.
  void TearDown() override {
    capture_priority::testing::clear();
    capture_priority::set(false);
  }

  // Stores the entry's chunk vectors as an accepted commit would.
  void embed(std::int64_t rowid, const std::vector<SemanticChunk>& chunks) {
    // The state must be 'ready' for the vectors to stand for an embedded entry. The index of a
    // chunk in the list becomes its ordinal, which decides between chunks of equal score. A failed
    // ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(sql::execute(*cache_, "INSERT INTO semantic_entries VALUES(?1,?2,'f','ready')", {rowid, kModelId}));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      ASSERT_TRUE(
          sql::execute(*cache_, "INSERT INTO semantic_vectors VALUES(?1,?2,?3,?4,?5,?6)",
                       {rowid, kModelId, i, chunks[i].start_byte, chunks[i].end_byte, vector_blob(chunks[i].vector)}));
    }
  }
  // An entry of document "d" whose single chunk has the similarity given.
  void entry(std::int64_t rowid, const std::string& body, double cosine, const std::string& document = "d") {
    // The one chunk spans the whole body, so the snippet of a meaning hit is the body itself up to
    // 240 characters. A body must have 1 to 65536 bytes, because semantic_query fails on a meaning
    // hit whose chunk is empty or ends later. The document row is left to the caller.
    put(CachedEntry{.rowid = rowid, .source_id = "e" + std::to_string(rowid), .document_id = document, .body = body});
    embed(rowid, {{0, body.size(), at_cosine(cosine)}});
  }

  // The query vector is the first axis, so an entry's score is the first component of its vector,
  // the cosine it was given rounded to a float. Snapshot and offset stay unset, which asks for a
  // first page; the page size is the default of 40.
  action::SemanticQuery request(const std::string& text) {
    action::SemanticQuery q;
    q.model_id = std::string(kModelId);
    q.text = text;
    q.vector = unit();
    return q;
  }
  EngineResult<Value> ask(const action::SemanticQuery& q, bool allowed = true) {
    return semantic_query(*store_, *cache_, q, allowed);
  }
  // EXPECT is used because ASSERT cannot leave a function that returns a value. An error is
  // recorded with its code and detail, and the caller gets an empty object.
  Value ok(const action::SemanticQuery& q, bool allowed = true) {
    auto answer = ask(q, allowed);
    EXPECT_TRUE(answer) << (answer ? "" : std::string(error_code(answer.error())) + " " + answer.error().detail);
    return answer ? *answer : Value::object();
  }
  // "source_id/semantic/lexical/hybrid*61" per hit.
  static std::string ranks(const Value& answer) {
    // Each hit gives its source id, its lexical rank or "-", and "s" when it has a semantic score
    // or "-" when not. "e2/2/-" is the second word hit with no meaning score, and "e3/-/s" was
    // found by meaning alone. Scores themselves are left out, and an answer without hits gives an
    // empty string.
    std::string out;
    for (const Value& hit : answer.find("hits")->as_array()) {
      if (!out.empty()) out += " ";
      out += hit.find("source_id")->as_string();
      const Value* lexical = hit.find("lexical_rank");
      out += "/" + (lexical->is_null() ? std::string("-") : std::to_string(*lexical->to_u64()));
      out += hit.find("semantic_score")->is_null() ? "/-" : "/s";
    }
    return out;
  }
};

// The request is checked before `allowed` is looked at, so each bad request must be refused in the
// same way with and without leave, and not turn into a word query.
TEST_F(SemanticTest, AdmissionRefusesBeforeAnythingRuns) {
  const auto refused = [&](action::SemanticQuery q, bool allowed) {
    const auto answer = ask(q, allowed);
    return !answer && answer.error().variant == EngineError::InvalidConfig;
  };
  for (const bool allowed : {true, false}) {
    action::SemanticQuery q = request("plan");
    // Replaces the last character with one that surely differs, so the id keeps its length and is
    // wrong in a single place.
    q.model_id.back() = q.model_id.back() == '0' ? '1' : '0';
    EXPECT_TRUE(refused(q, allowed));
    q = request("plan");
    q.vector.pop_back();
    EXPECT_TRUE(refused(q, allowed));
    // The vector had 383 values after the pop, so two pushes make 385. The added zeros keep its
    // length at 1, which leaves the count as the sole reason for the refusal.
    q.vector.push_back(0.0f);
    q.vector.push_back(0.0f);
    EXPECT_TRUE(refused(q, allowed));
    q = request("  \t ");
    EXPECT_TRUE(refused(q, allowed));
    q = request("plan");
    q.offset = 2049;
    EXPECT_TRUE(refused(q, allowed));
    // The window size itself is still a valid offset. With leave the answer is a reset, as no
    // snapshot came along, and without leave it is a word page; neither is InvalidConfig.
    q.offset = 2048;
    EXPECT_FALSE(refused(q, allowed));
    q = request("plan");
    q.limit = 0;
    EXPECT_TRUE(refused(q, allowed));
  }
}

// Entry 2 is closer in meaning but lacks the word, so a single hit shows that similarity played no
// part in the fallback.
TEST_F(SemanticTest, WithoutLeaveFallsBackToWords) {
  put(CachedDocument{.id = "d"});
  entry(1, "harbour plan", 0.9);
  entry(2, "unrelated", 0.95);
  const Value answer = ok(request("harbour"), /*allowed=*/false);
  EXPECT_EQ(answer.find("hits")->as_array().size(), 1u);
  EXPECT_TRUE(answer.find("semantic_fallback")->as_bool());
  EXPECT_TRUE(answer.find("status")->find("semantic")->find("paused")->as_bool());

  action::SemanticQuery later = request("harbour");
  // The value is not compared on this path: having a snapshot and an offset above 0 is enough for
  // a reset, since the earlier pages came from a different ranking. With offset 0 the same request
  // simply gets the first page by words.
  later.snapshot = "00";
  later.offset = 40;
  const Value reset = ok(later, /*allowed=*/false);
  EXPECT_TRUE(reset.find("reset")->as_bool());
  EXPECT_TRUE(reset.find("semantic_fallback")->as_bool());
  EXPECT_EQ(written(*reset.find("next_offset")), "0");
  later.offset = 0;
  EXPECT_EQ(ok(later, false).find("hits")->as_array().size(), 1u);
}

TEST_F(SemanticTest, MergesBothRankingsByReciprocalRank) {
  put(CachedDocument{.id = "d"});
  entry(1, "harbour budget", 0.95);  // first in both rankings
  put(CachedEntry{
      .rowid = 2, .source_id = "e2", .document_id = "d", .body = "harbour among many other words"});  // words only
  const std::string long_body = std::string(300, 'y') + " tail";
  put(CachedEntry{.rowid = 3, .source_id = "e3", .document_id = "d", .body = long_body});
  // The scores are 0.5, 0.8 and 0.8. A later chunk replaces the best one only with a strictly
  // higher score, so the chunk from byte 50 to 250 stays: 200 times "y", below the snippet limit.
  // The third chunk would have shown the tail.
  embed(3, {{0, 100, at_cosine(0.5)}, {50, 250, at_cosine(0.8)}, {200, long_body.size(), at_cosine(0.8)}});
  entry(4, "below", 0.2999);

  const Value answer = ok(request("harbour"));
  EXPECT_EQ(ranks(answer), "e1/1/s e2/2/- e3/-/s");  // 2/61, 1/62, 1/62 (rowid breaks the tie)
  const auto& hits = answer.find("hits")->as_array();
  EXPECT_DOUBLE_EQ(*hits[0].find("hybrid_score")->to_double(), 2.0 / 61);
  // The expected value is the stored float widened to double, because 0.95 itself is not what the
  // vector holds.
  EXPECT_DOUBLE_EQ(*hits[0].find("semantic_score")->to_double(), static_cast<double>(at_cosine(0.95)[0]));
  EXPECT_EQ(hits[0].find("snippet")->as_string(), "harbour budget");
  // A meaning hit is cut from its best chunk, the lower ordinal among equals.
  EXPECT_EQ(hits[2].find("snippet")->as_string(), std::string(200, 'y'));
  const Value& semantic = *answer.find("status")->find("semantic");
  // Entries 1 and 3 reach the minimum. The scan still counts every chunk it reads, 1 + 3 + 1 = 5,
  // including that of entry 4, while entry 2 has no vector to count.
  EXPECT_EQ(written(*semantic.find("matching_entries")), "2");
  EXPECT_EQ(written(*semantic.find("scanned_vectors")), "5");
  EXPECT_EQ(written(*semantic.find("minimum_cosine")), "0.3");
  EXPECT_FALSE(semantic.find("rank_truncated")->as_bool());

  // Without a letter or digit only meaning ranks.
  EXPECT_EQ(ranks(ok(request("?!"))), "e1/-/s e3/-/s");
}

// The stored component is a float, and the float nearest to 0.3 is about 0.30000001. It passes the
// comparison with the double 0.3, while 0.2999 stays below after rounding.
TEST_F(SemanticTest, SimilarityOfExactlyTheMinimumCounts) {
  put(CachedDocument{.id = "d"});
  entry(1, "a", 0.3);
  entry(2, "b", 0.2999);
  EXPECT_EQ(ranks(ok(request("?"))), "e1/-/s");
}

// A vector is counted before its entry is tested for staleness, so scanned_vectors stays 2 while
// matching_entries drops to 1. Lexical ranks count fresh rows only, which is why entry 2 gets rank
// 1, not 2, once entry 1 is skipped.
TEST_F(SemanticTest, EntriesWaitingToBeIndexedAgainAreLeftOut) {
  put(CachedDocument{.id = "d"});
  entry(1, "harbour", 0.9);
  entry(2, "harbour", 0.8);
  queue("note_blocks", "e1");
  for (const char* text : {"harbour", "?"}) {
    const Value answer = ok(request(text));
    EXPECT_EQ(ranks(answer), std::string(text) == "?" ? "e2/-/s" : "e2/1/s") << text;
    EXPECT_EQ(written(*answer.find("status")->find("semantic")->find("scanned_vectors")), "2");
    EXPECT_EQ(written(*answer.find("status")->find("semantic")->find("matching_entries")), "1");
  }
}

TEST_F(SemanticTest, SnapshotNamesOneListAcrossPages) {
  put(CachedDocument{.id = "d", .tags = R"(["x"])"});
  // The similarities rise from 0.51 for entry 1 to 0.95 for entry 45, so the list runs from e45
  // down to e1 and the second page ends with e1.
  for (int i = 1; i <= 45; ++i) entry(i, "word " + std::to_string(i), 0.5 + i / 100.0);
  action::SemanticQuery q = request("?");
  const Value first = ok(q);
  EXPECT_EQ(first.find("hits")->as_array().size(), 40u);
  EXPECT_EQ(written(*first.find("next_offset")), "40");
  const std::string snapshot = first.find("snapshot")->as_string();
  // The snapshot is a SHA-256 digest in hex, 32 bytes written as 64 characters.
  EXPECT_EQ(snapshot.size(), 64u);

  q.snapshot = snapshot;
  q.offset = 40;
  const Value second = ok(q);
  EXPECT_EQ(second.find("hits")->as_array().size(), 5u);
  EXPECT_EQ(written(*second.find("next_offset")), "null");
  EXPECT_EQ(second.find("hits")->as_array()[4].find("source_id")->as_string(), "e1");
  // An offset equal to the length of the list is a valid empty page, not a reset.
  q.offset = 45;
  EXPECT_EQ(ok(q).find("hits")->as_array().size(), 0u);
  q.limit = 7;  // limit and offset are not part of the snapshot
  EXPECT_EQ(ok(q).find("snapshot")->as_string(), snapshot);

  action::SemanticQuery tagged = request("?");
  // Every entry belongs to the document tagged "x", so the filter admits the same entries. The
  // snapshot differs all the same, because the filter itself goes into the digest.
  tagged.filter.tags = {"x"};
  EXPECT_NE(ok(tagged).find("snapshot")->as_string(), snapshot);

  action::SemanticQuery unsnapped = request("?");
  // A later page without a snapshot cannot be tied to any list, so it is reset even though nothing
  // has changed.
  unsnapped.offset = 40;
  EXPECT_TRUE(ok(unsnapped).find("reset")->as_bool());

  // No entry here comes from this task, yet the list counts as new: each queued row is hashed,
  // whatever it refers to.
  queue("tasks", "t1");  // a queued change makes a new list
  q.offset = 40;
  const Value reset = ok(q);
  EXPECT_TRUE(reset.find("reset")->as_bool());
  EXPECT_EQ(reset.find("hits")->as_array().size(), 0u);
  EXPECT_EQ(written(*reset.find("next_offset")), "0");
  EXPECT_NE(reset.find("snapshot")->as_string(), snapshot);
  // The digest covers present content and not history, so an emptied queue brings the old snapshot
  // back and the page can be continued.
  ASSERT_TRUE(sql::execute(store_->db, "DELETE FROM search_dirty"));
  EXPECT_EQ(ok(q).find("snapshot")->as_string(), snapshot);
  // The digest sees the cache only through its epoch and revision values. This reset therefore
  // depends on a write to the documents table changing one of them.
  ASSERT_TRUE(sql::execute(*cache_, "UPDATE documents SET title='New'"));  // so does a change of the cache
  EXPECT_TRUE(ok(q).find("reset"));
}

// By meaning the order is e2, e3, e4, e5, e1. Entry 1 falls away behind entry 2 of the same
// document, while entries 4 and 5 have no document and must not be taken for one group.
TEST_F(SemanticTest, GroupingKeepsTheBestEntryOfEachDocument) {
  put(CachedDocument{.id = "a"});
  put(CachedDocument{.id = "b"});
  entry(1, "one", 0.6, "a");
  entry(2, "two", 0.9, "a");
  entry(3, "three", 0.7, "b");
  put(CachedEntry{.rowid = 4, .source_id = "e4", .body = "loose"});
  embed(4, {{0, 5, at_cosine(0.65)}});
  put(CachedEntry{.rowid = 5, .source_id = "e5", .body = "loose too"});
  embed(5, {{0, 9, at_cosine(0.64)}});
  action::SemanticQuery q = request("?");
  q.filter.group_documents = true;
  EXPECT_EQ(ranks(ok(q)), "e2/-/s e3/-/s e4/-/s e5/-/s");
}

// Without words or grouping the scan keeps a heap of 2048. Entry 1 is the worst and is dropped
// when entry 2049 arrives. Entry 2050 then ties with 2049 and loses by its higher rowid. Position
// p thus holds entry p + 2, and offset 2040 starts at e2042. All 2050 still count as matching.
TEST_F(SemanticTest, TheWindowKeeps2048CandidatesAndCountsThemAll) {
  put(CachedDocument{.id = "d"});
  ASSERT_TRUE(sql::execute(*cache_, "BEGIN"));
  // Entry 1 scores lowest; entries 2049 and 2050 share the next lowest score.
  entry(1, "w", 0.4);
  for (int i = 2; i <= 2048; ++i) entry(i, "w", 0.6);
  entry(2049, "w", 0.5);
  entry(2050, "w", 0.5);
  ASSERT_TRUE(sql::execute(*cache_, "COMMIT"));
  action::SemanticQuery q = request("?");
  q.offset = 2040;
  q.limit = 100;
  // A page at offset 2040 needs a snapshot, so a first page is asked for to obtain one. The two
  // requests differ in offset and limit alone, which are not part of the digest.
  const Value answer = ok(request("?"));
  const Value& semantic = *answer.find("status")->find("semantic");
  EXPECT_EQ(written(*semantic.find("matching_entries")), "2050");
  EXPECT_TRUE(semantic.find("rank_truncated")->as_bool());
  q.snapshot = answer.find("snapshot")->as_string();
  const Value last = ok(q);
  EXPECT_EQ(ranks(last), "e2042/-/s e2043/-/s e2044/-/s e2045/-/s e2046/-/s e2047/-/s e2048/-/s e2049/-/s");
  EXPECT_EQ(written(*last.find("next_offset")), "null");
}

// Every candidate enters the merge; the window cuts only after it and the
// grouping. Document "alpha" fills the window by meaning alone; what lies
// past it comes back when the grouping or a word hit brings it in.
TEST_F(SemanticTest, CandidatesPastTheWindowStillEnterTheMerge) {
  put(CachedDocument{.id = "alpha"});
  put(CachedDocument{.id = "bravo"});
  ASSERT_TRUE(sql::execute(*cache_, "BEGIN"));
  // With 2060 equal scores "alpha" takes positions 0 to 2059, twelve past the window. Entries
  // 2061, 2062 and 2063 follow at positions 2060, 2061 and 2062, worth 1/2121, 1/2122 and 1/2123
  // by meaning.
  for (int i = 1; i <= 2060; ++i) entry(i, "alpha passage", 0.9, "alpha");
  entry(2061, "bravo lone block", 0.5, "bravo");
  entry(2062, "bravo second block", 0.45, "bravo");
  // The text contains "bravo" without belonging to that document, so it is a word hit that
  // grouping must leave standing alone.
  const std::string loose = "a loose note on bravo and more";
  put(CachedEntry{.rowid = 2063, .source_id = "e2063", .body = loose});
  embed(2063, {{0, loose.size(), at_cosine(0.4)}});
  ASSERT_TRUE(sql::execute(*cache_, "COMMIT"));
  const double lone = static_cast<double>(at_cosine(0.5)[0]);
  const auto grouped = [&](const std::string& text) {
    action::SemanticQuery q = request(text);
    q.filter.group_documents = true;
    return ok(q);
  };
  // For "bravo", entry 2063 gets 1/63 + 1/2123 = 0.01634, just under the 1/61 = 0.01639 of e1, so
  // it follows e1 despite its word hit. For "second", entry 2062 gets 1/61 + 1/2122 and overtakes
  // entry 2061 with its 1/2121, and the grouping then drops 2061.
  const struct {
    std::string text;
    bool grouped;
    std::string first_hits;
  } cases[] = {
      // Meaning alone: "bravo" comes second, past 2060 entries of "alpha".
      {"?", true, "e1/-/s e2061/-/s e2063/-/s"},
      // Its block found by words too ranks first: 1/61 + 1/2121.
      {"bravo", true, "e2061/1/s e1/-/s e2063/3/s"},
      {"bravo", false, "e2061/1/s e2062/2/s e1/-/s e2063/3/s e2/-/s"},
      // A word hit behind another block of its document stays behind it.
      {"second", true, "e2062/1/s e1/-/s e2063/-/s"},
      // Without words or grouping nothing past the window can come in.
      {"?", false, "e1/-/s e2/-/s e3/-/s e4/-/s e5/-/s"},
  };
  for (const auto& c : cases) {
    action::SemanticQuery q = request(c.text);
    q.filter.group_documents = c.grouped;
    q.limit = 5;
    const Value answer = ok(q);
    EXPECT_EQ(ranks(answer), c.first_hits) << c.text << " " << c.grouped;
    // The count is taken during the scan, before window and grouping. That is why even a grouped
    // list of three hits reports 2063 matches and a cut ranking.
    EXPECT_EQ(written(*answer.find("status")->find("semantic")->find("matching_entries")), "2063");
    EXPECT_TRUE(answer.find("status")->find("semantic")->find("rank_truncated")->as_bool());
  }
  const Value words = grouped("bravo");
  const Value& first = words.find("hits")->as_array()[0];
  EXPECT_DOUBLE_EQ(*first.find("semantic_score")->to_double(), lone);
  // Exact equality holds because the merge computes the same two quotients and adds them once. The
  // semantic part uses the position in the full ranking, 2060, and not a place within the window.
  EXPECT_EQ(*first.find("hybrid_score")->to_double(), 1.0 / 2121 + 1.0 / 61);
  EXPECT_EQ(first.find("snippet")->as_string(), "bravo lone block");
  const Value alone = grouped("?");
  const Value& meaning = alone.find("hits")->as_array()[1];
  EXPECT_EQ(*meaning.find("hybrid_score")->to_double(), 1.0 / 2121);
  EXPECT_EQ(meaning.find("snippet")->as_string(), "bravo lone block");
}

// Grouped, 2050 entries that each stand alone still fill the window and
// cut it.
TEST_F(SemanticTest, GroupingPastTheWindowCutsTheGroupedList) {
  // The entries have no document, so grouping removes none of them, and equal scores leave them in
  // rowid order. Position 2044 is therefore e2045, and the last of the 2048 places is e2048.
  ASSERT_TRUE(sql::execute(*cache_, "BEGIN"));
  for (int i = 1; i <= 2050; ++i) {
    put(CachedEntry{.rowid = i, .source_id = "e" + std::to_string(i), .body = "w"});
    embed(i, {{0, 1, at_cosine(0.5)}});
  }
  ASSERT_TRUE(sql::execute(*cache_, "COMMIT"));
  action::SemanticQuery q = request("?");
  q.filter.group_documents = true;
  const Value first = ok(q);
  EXPECT_TRUE(first.find("status")->find("semantic")->find("rank_truncated")->as_bool());
  q.snapshot = first.find("snapshot")->as_string();
  q.offset = 2044;
  const Value last = ok(q);
  EXPECT_EQ(ranks(last), "e2045/-/s e2046/-/s e2047/-/s e2048/-/s");
  EXPECT_EQ(written(*last.find("next_offset")), "null");
}

TEST_F(SemanticTest, DamagedStoredVectorFailsTheQuery) {
  put(CachedDocument{.id = "d"});
  entry(1, "a", 0.9);
  // 1535 bytes is one short of a full vector. The whole query must fail, as skipping the entry
  // would give a list that looks complete.
  ASSERT_TRUE(sql::execute(*cache_, "UPDATE semantic_vectors SET vector=zeroblob(1535)"));
  const auto answer = ask(request("?"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().variant, EngineError::AuthenticationFailed);
}

// A query keeps the vectors it decoded for the next one; whatever changes
// the index in between shows in the next answer.
TEST_F(SemanticTest, QueryAfterAChangeToTheIndexSeesTheChange) {
  put(CachedDocument{.id = "d"});
  entry(1, "one", 0.9);
  entry(2, "two", 0.8);
  // The connection is a parameter so that the last change can be written through a second one.
  const auto rewrite = [&](sql::Connection& cache, std::int64_t rowid, double cosine) {
    ASSERT_TRUE(sql::execute(cache, "UPDATE semantic_vectors SET vector=?2 WHERE entry_id=?1",
                             {rowid, vector_blob(at_cosine(cosine))}));
  };
  struct Change {
    const char* what;
    std::function<void()> make;
    const char* ranks;
  };
  // The changes run in order and build on each other. Entry 3 enters at 0.95, entry 2 moves from
  // 0.8 to 0.99, then entries 3 and 2 drop out, and at last entry 1 falls to 0.1, below the
  // minimum, which leaves no hits.
  const Change changes[] = {
      {"an entry embedded", [&] { entry(3, "three", 0.95); }, "e3/-/s e1/-/s e2/-/s"},
      {"a stored vector rewritten in place", [&] { rewrite(*cache_, 2, 0.99); }, "e2/-/s e3/-/s e1/-/s"},
      {"an entry removed",
       [&] { ASSERT_TRUE(sql::execute(*cache_, "DELETE FROM entries WHERE rowid=3")); },
       "e2/-/s e1/-/s"},
      {"a semantic state removed",
       [&] { ASSERT_TRUE(sql::execute(*cache_, "DELETE FROM semantic_entries WHERE entry_id=2")); },
       "e1/-/s"},
      {"a vector rewritten through another connection",
       [&] {
         // A second connection to the same cache makes the write. Kept vectors that were renewed
         // only after writes of the query's own connection would still rank entry 1 at 0.9.
         auto other = search::open_cache(*store_);
         ASSERT_TRUE(other);
         rewrite(*other, 1, 0.1);
       },
       ""},
  };
  // This first query fills the kept vectors. Without it the first change would find nothing
  // outdated to expose.
  EXPECT_EQ(ranks(ok(request("?"))), "e1/-/s e2/-/s");
  for (const Change& change : changes) {
    change.make();
    EXPECT_EQ(ranks(ok(request("?"))), change.ranks) << change.what;
    // Asking twice also covers the answer given from what the query after the change kept.
    EXPECT_EQ(ranks(ok(request("?"))), change.ranks) << change.what << ", asked again";
  }
}

TEST_F(SemanticTest, CapturePriorityDuringTheScanEndsTheQuery) {
  put(CachedDocument{.id = "d"});
  for (int i = 1; i <= 3; ++i) entry(i, "w", 0.9);
  // The scan checks the gate before each stored chunk, so three entries with one chunk each bring
  // the query to a third check. It must then end with an error and not with the hits found so far.
  capture_priority::testing::flip_at_check(3, true);
  const auto answer = ask(request("?"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().variant, EngineError::CapturePriority);
}

TEST(FingerprintTest, HashesTheCompactRowWithoutItsRowid) {
  sql::Connection db = std::move(*sql::open_connection(":memory:", {.create = true}));
  // The row is built from literals, so no table is needed: the rowid comes first, then the eight
  // fields that are hashed.
  const auto fingerprint = [&](sql::Sql row) {
    return sql::query_row(db, row, {}, [](const sql::Row& r) { return row_to_json(r); })->fingerprint;
  };
  const std::string plain = fingerprint("SELECT 1,'note_blocks','b1','d1','text',NULL,NULL,NULL,'Hello world'");
  EXPECT_EQ(plain, core::text::sha256_hex(R"(["note_blocks","b1","d1","text",null,null,null,"Hello world"])"));
  // Rowid 9 in place of 1 gives the same fingerprint, so an entry written again under another
  // rowid still counts as unchanged.
  EXPECT_EQ(fingerprint("SELECT 9,'note_blocks','b1','d1','text',NULL,NULL,NULL,'Hello world'"), plain);
  // Pins the exact bytes that are hashed. Quote, backslash, newline and character 1 are escaped,
  // character 127 and the UTF-8 letter stay raw, and numbers and nulls are not turned into
  // strings. Any other JSON spelling would change the fingerprint of such rows.
  EXPECT_EQ(fingerprint("SELECT 1,'k','s',NULL,'text','a',-1,2,'q\"\\'||char(10)||char(1)||char(127)||'é'"),
            core::text::sha256_hex("[\"k\",\"s\",null,\"text\",\"a\",-1,2,\"q\\\"\\\\\\n\\u0001\x7f\xc3\xa9\"]"));
  EXPECT_NE(fingerprint("SELECT 1,'note_blocks','b1','d1','text',NULL,NULL,5,'Hello world'"), plain);
}

// Adds the two halves of the indexing exchange: next() hands out an entry's text with a ticket,
// and commit() returns the result under that ticket. Tests chain them through ticket_of() and read
// the outcome through accepted().
class SemanticWorkTest : public SemanticTest {
 protected:
  Value next(std::optional<core::processing_devices::InferenceResources> resources = roomy()) {
    action::SemanticNext request{.model_id = std::string(kModelId), .resources = resources};
    auto answer = semantic_next(*store_, *cache_, request);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().detail);
    return answer ? *answer : Value::object();
  }
  EngineResult<Value> commit(const std::string& ticket, std::vector<SemanticChunk> chunks,
                             std::optional<search::SemanticFailure> failure = std::nullopt, bool allowed = true) {
    // The resources are roomy even when `allowed` is false, so a refusal for lack of leave comes
    // from that argument alone.
    action::SemanticCommit request{.model_id = std::string(kModelId),
                                   .ticket = ticket,
                                   .chunks = std::move(chunks),
                                   .failure = failure,
                                   .resources = roomy()};
    return semantic_commit(*store_, *cache_, request, allowed);
  }
  // Keeps three outcomes apart: a stored result, an answer that declines it because of the ticket
  // or missing leave, and an error code for a malformed payload.
  std::string accepted(const EngineResult<Value>& answer) {
    if (!answer) return std::string(error_code(answer.error()));
    return answer->find("accepted")->as_bool() ? "accepted" : "not accepted";
  }
  // An empty string stands for "nothing handed out", whether the item is absent or null.
  std::string ticket_of(const Value& answer) {
    const Value* item = answer.find("item");
    return item && !item->is_null() ? item->find("ticket")->as_string() : "";
  }
};

TEST_F(SemanticWorkTest, NextHandsOutOneEligibleEntryUnderOneTicket) {
  queue("tasks", "queued");  // an indexing step runs only with leave
  const Value paused = next(std::nullopt);
  EXPECT_TRUE(paused.find("item")->is_null());
  EXPECT_TRUE(paused.find("status")->find("semantic")->find("paused")->as_bool());
  EXPECT_EQ(written(*paused.find("status")->find("pending")), "1");

  // Entries 1 and 2 have lower rowids but are passed over: one has no text and the other is a byte
  // over the limit of 65536. Entry 3, exactly at the limit, is the one handed out.
  put(CachedEntry{.rowid = 1, .source_id = "empty", .body = ""});
  put(CachedEntry{.rowid = 2, .source_id = "huge", .body = std::string(65537, 'x')});
  put(CachedEntry{.rowid = 3, .source_id = "edge", .body = std::string(65536, 'y')});
  const Value first = next();
  const std::string ticket = ticket_of(first);
  EXPECT_EQ(ticket.size(), 36u);
  EXPECT_EQ(first.find("item")->find("text")->as_string().size(), 65536u);
  // As long as no commit has settled the entry, asking again returns the same ticket.
  EXPECT_EQ(ticket_of(next()), ticket);
  EXPECT_EQ(written(*first.find("status")->find("pending")), "0");  // the step drained the queue
}

TEST_F(SemanticWorkTest, CommitChecksChunksAgainstTheText) {
  const std::string body =
      "abcdefghij"
      "klmnopq\xc3\xa9";  // 19 bytes, a two-byte character at the end
  struct Case {
    std::vector<SemanticChunk> chunks;
    const char* answer;
  };
  std::vector<float> off_unit = unit();
  off_unit[0] = static_cast<float>(std::sqrt(1.003));
  std::vector<float> just_unit = unit();
  just_unit[0] = static_cast<float>(std::sqrt(0.999));
  // The accepted lists start at 0, end at byte 19 and leave no gap, though chunks may overlap as
  // 0-10 and 5-19 do. With 0-10 and 11-19, byte 10 is uncovered. The last character fills bytes 17
  // and 18, so a chunk ending at 18 would split it.
  const std::vector<Case> cases = {
      {{}, "invalid_config"},
      {{{0, 10, unit()}, {5, 19, unit()}}, "accepted"},
      {{{0, 10, unit()}, {11, 19, unit()}}, "invalid_config"},  // a gap
      {{{0, 10, unit()}, {0, 19, unit()}}, "invalid_config"},   // the same start
      {{{0, 18, unit()}, {10, 19, unit()}}, "invalid_config"},  // ends inside a character
      {{{1, 19, unit()}}, "invalid_config"},
      {{{0, 18, unit()}}, "invalid_config"},
      {{{0, 19, off_unit}}, "invalid_config"},
      {{{0, 19, std::vector<float>(383, 0.0f)}}, "invalid_config"},
      {{{0, 19, just_unit}}, "accepted"},
  };
  std::int64_t rowid = 0;
  for (const Case& c : cases) {
    // Clearing the entries and raising the rowid gives each case one eligible entry and a ticket
    // of its own, whatever the case before it left behind.
    ASSERT_TRUE(sql::execute(*cache_, "DELETE FROM entries"));
    put(CachedEntry{.rowid = ++rowid, .source_id = "s", .body = body});
    const std::string ticket = ticket_of(next());
    EXPECT_EQ(accepted(commit(ticket, c.chunks)), c.answer) << rowid;
    if (std::string_view(c.answer) == "accepted") {
      EXPECT_EQ(
          *sql::query_texts(*cache_,
                            "SELECT length(vector)||':'||ordinal FROM semantic_vectors WHERE "
                            "entry_id=?1 ORDER BY ordinal",
                            {rowid}),
          (c.chunks.size() == 2 ? std::vector<std::string>{"1536:0", "1536:1"} : std::vector<std::string>{"1536:0"}));
      EXPECT_EQ(accepted(commit(ticket, c.chunks)), "not accepted");  // the ticket was used
    } else {
      EXPECT_EQ(ticket_of(next()), ticket);  // a refused payload leaves the ticket
    }
  }
}

TEST_F(SemanticWorkTest, CommitDecidesFreshnessFirst) {
  put(CachedEntry{.rowid = 1, .source_id = "s", .body = "hello"});
  std::string ticket = ticket_of(next());
  // Missing leave is no error and costs nothing: the commit is declined and the ticket stays valid
  // for a later try.
  EXPECT_EQ(accepted(commit(ticket, {{0, 5, unit()}}, std::nullopt, /*allowed=*/false)), "not accepted");
  EXPECT_EQ(ticket_of(next()), ticket);
  // 129 chunks or a ticket that is no id are refused before any lookup.
  EXPECT_EQ(accepted(commit(ticket, std::vector<SemanticChunk>(129, {0, 5, unit()}))), "invalid_config");
  EXPECT_EQ(accepted(commit("ticket", {{0, 5, unit()}})), "invalid_config");
  // In capitals the ticket still has the form of an id but names none on record, so it is declined
  // as unknown and not refused as malformed.
  std::string upper = ticket;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(accepted(commit(upper, {{0, 5, unit()}})), "not accepted");

  // The entry's source waits to be indexed: stale, even with a gap in the chunks.
  queue("note_blocks", "s");
  // The commit has two things wrong with it, a stale entry and an uncovered byte 2. "not accepted"
  // instead of "invalid_config" shows that freshness is decided first.
  EXPECT_EQ(accepted(commit(ticket, {{0, 2, unit()}, {3, 5, unit()}})), "not accepted");
  // A stale ticket is deleted, unlike one whose payload was refused, which can be used again.
  EXPECT_TRUE(sql::query_texts(*cache_, "SELECT ticket FROM semantic_tickets")->empty());
  ASSERT_TRUE(sql::execute(store_->db, "DELETE FROM search_dirty"));

  // A failure is stored as the entry's state, without vectors.
  ticket = ticket_of(next());
  // A failure must come without chunks. The refusal leaves the ticket in place, and the next
  // commit succeeds with it.
  EXPECT_EQ(accepted(commit(ticket, {{0, 5, unit()}}, search::SemanticFailure::Unsupported)), "invalid_config");
  EXPECT_EQ(accepted(commit(ticket, {}, search::SemanticFailure::Unsupported)), "accepted");
  EXPECT_EQ(*sql::query_texts(*cache_, "SELECT state FROM semantic_entries"), std::vector<std::string>{"unsupported"});
  EXPECT_TRUE(sql::query_texts(*cache_, "SELECT 1 FROM semantic_vectors")->empty());
  // An entry recorded as unsupported is settled and is not handed out again.
  EXPECT_TRUE(next().find("item")->is_null());

  // A changed entry or a new epoch makes the ticket stale.
  put(CachedEntry{.rowid = 2, .source_id = "t", .body = "world"});
  ticket = ticket_of(next());
  // The body is still "world", so the text the ticket was issued for has not changed. A change in
  // another column is enough to make it stale.
  ASSERT_TRUE(sql::execute(*cache_, "UPDATE entries SET anchor='x' WHERE rowid=2"));
  EXPECT_EQ(accepted(commit(ticket, {{0, 5, unit()}})), "not accepted");
  ticket = ticket_of(next());
  ASSERT_TRUE(sql::execute(*cache_, "UPDATE metadata SET value='another' WHERE name='semantic_epoch'"));
  EXPECT_EQ(accepted(commit(ticket, {{0, 5, unit()}})), "not accepted");
}

// The counts and the start of the window that the store keeps between
// calls follow every change of the entries: a commit in each state, an
// entry written below where the window last started, an entry deleted with
// its meaning row.
TEST_F(SemanticWorkTest, KeptProgressFollowsEveryChangeOfTheEntries) {
  // Gives the counts in the order ready, failed, unsupported, pending. "1 1 0 0" means one entry
  // embedded, one failed and none left to do.
  const auto counts = [&] {
    const auto status = index_status(*store_, *cache_, /*paused=*/false);
    EXPECT_TRUE(status);
    if (!status) return std::string();
    const Value& semantic = *status->find("semantic");
    std::string out;
    for (const char* key : {"ready_entries", "failed_entries", "unsupported_entries", "pending_entries"}) {
      out += (out.empty() ? "" : " ") + written(*semantic.find(key));
    }
    return out;
  };
  // Takes one entry through the whole exchange and checks that it is the expected one. A success
  // is sent as a single chunk over the full body, a failure with no chunks, as the commit demands.
  const auto feed_one = [&](const std::string& body, std::optional<search::SemanticFailure> failure) {
    const Value answer = next();
    ASSERT_FALSE(answer.find("item")->is_null()) << body;
    EXPECT_EQ(answer.find("item")->find("text")->as_string(), body);
    const std::vector<SemanticChunk> chunks =
        failure ? std::vector<SemanticChunk>{} : std::vector<SemanticChunk>{{0, body.size(), unit()}};
    EXPECT_EQ(accepted(commit(ticket_of(answer), chunks, failure)), "accepted") << body;
  };

  put(CachedEntry{.rowid = 5, .source_id = "a", .body = "alpha"});
  put(CachedEntry{.rowid = 6, .source_id = "b", .body = "beta"});
  EXPECT_EQ(counts(), "0 0 0 2");
  feed_one("alpha", std::nullopt);
  EXPECT_EQ(counts(), "1 0 0 1");
  feed_one("beta", search::SemanticFailure::InferenceFailed);
  EXPECT_EQ(counts(), "1 1 0 0");
  // The failed entry is not offered a second time, so nothing is left even though only one of the
  // two is ready.
  EXPECT_TRUE(next().find("item")->is_null());

  // Entries 5 and 6 are settled by now. A kept window start that could only move upwards would
  // miss rowid 2, and the entry would stay pending for good.
  put(CachedEntry{.rowid = 2, .source_id = "c", .body = "gamma"});  // below every entry looked at
  EXPECT_EQ(counts(), "1 1 0 1");
  feed_one("gamma", search::SemanticFailure::Unsupported);
  EXPECT_EQ(counts(), "1 1 1 0");

  // Entry 5 was the one ready entry, so its removal must take the ready count from 1 to 0. Its
  // replacement reuses the source id "a" under rowid 4 and counts as pending until it is embedded
  // anew.
  ASSERT_TRUE(sql::execute(*cache_, "DELETE FROM entries WHERE rowid=5"));  // its meaning row goes with it
  put(CachedEntry{.rowid = 4, .source_id = "a", .body = "alpha again"});
  EXPECT_EQ(counts(), "0 1 1 1");
  feed_one("alpha again", std::nullopt);
  EXPECT_EQ(counts(), "1 1 1 0");
  EXPECT_TRUE(next().find("item")->is_null());
}

}  // namespace
}  // namespace zelvan::semantic
