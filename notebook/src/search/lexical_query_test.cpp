/*
 * Fills a small search cache by hand, runs the word query and the device listing against it and
 * checks the JSON they answer with. Documents, entries and peer records go in first. The hits then
 * come back as a comma-joined list of source ids, so one string checks both which rows were found
 * and their order. Where entries share the body "w" their scores are equal, which leaves the order
 * to pins and rowids. The splitting of words and the naming of devices are also tested directly.
 * The capture flag outlasts a single test, so the fixture puts it back after each one.
 */
#include "search/lexical_query.h"

#include <gtest/gtest.h>

#include "capture_gate/capture_gate.h"
#include "json/parse.h"
#include "json/write.h"
#include "search/testing/cache_fixture.h"
#include "trust/testing/peer_rows.h"

namespace zelvan::query {
namespace {

using core::json::Value;
using test_support::CachedDocument;
using test_support::CachedEntry;

// Takes the filter as JSON text and reads it with read_search_filter, so the tests cover its
// parsing too. The text must be valid JSON, because the parse result is dereferenced unchecked.
SearchFilter filter_of(const std::string& text) {
  auto filter = read_search_filter(*core::json::parse(text));
  EXPECT_TRUE(filter) << text;
  // A refused filter has already been recorded as a failure. The default filter only lets the test
  // run on to its other checks.
  return filter ? *filter : SearchFilter{};
}

class LexicalQueryTest : public test_support::SearchCacheTest {
 protected:
  // Drops a flip that is still scheduled and then clears the flag itself. Left set, capture
  // priority would end the queries of whichever test runs next.
  void TearDown() override {
    capture_priority::testing::clear();
    capture_priority::set(false);
  }

  // The defaults make a library search of one 40-hit page. Passing joined_at_most forces one of
  // the two ways of ranking without having to store thousands of entries.
  Value run(const std::string& text, const std::string& filter = "{}", std::uint64_t limit = 40,
            std::uint64_t offset = 0, std::uint64_t joined_at_most = kJoinedMatchesAtMost) {
    auto answer = lexical_query(*store_, *cache_, text, filter_of(filter), limit, offset, joined_at_most);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().detail);
    // A failed query yields a default Value, which ids() shows as "(no answer)", so the comparison
    // fails with a readable text.
    return answer ? *answer : Value();
  }
  // The source ids of the hits, in order.
  std::string ids(const Value& answer) {
    std::string out;
    // Keeps a failed query apart from a page without hits, which gives the empty string.
    if (!answer.find("hits")) return "(no answer)";
    for (const Value& hit : answer.find("hits")->as_array()) {
      if (!out.empty()) out += ",";
      out += hit.find("source_id")->as_string();
    }
    return out;
  }
  // Written as JSON text, so that the end of the results ("null") and an offset ("4") can be
  // compared in the same way.
  std::string next(const Value& answer) { return *core::json::write(*answer.find("next_offset")); }
};

TEST(MatchTermsTest, EveryWordIsAQuotedPrefixPhrase) {
  // The ideographic space U+3000 and the tab split words just as a blank does. The quotes around
  // big are part of the word: each is doubled and the phrase gets its own pair, hence three on
  // either side.
  EXPECT_EQ(match_expression("  harbour\u3000\"big\"\tplan "), R"("harbour"* AND """big"""* AND "plan"*)");
  // A no-break space and a newline count as white space, so the text is blank and yields no terms.
  EXPECT_EQ(match_expression(" \u00a0\n"), "");
  // Only white space splits, so "a,b" stays one phrase. "?!" holds no letter or number and is
  // dropped, not turned into a phrase that could match nothing and so empty the whole AND.
  EXPECT_EQ(match_terms("a,b c ?!"), (std::vector<std::string>{R"("a,b"*)", R"("c"*)"}));
}

TEST_F(LexicalQueryTest, WordsMatchWholeTokensOrPrefixesAndAllMustBePresent) {
  put(CachedDocument{.id = "d1"});
  put(CachedEntry{.rowid = 1, .source_id = "both", .document_id = "d1", .body = "the Harbour budget for Zürich"});
  put(CachedEntry{.rowid = 2, .source_id = "one", .document_id = "d1", .body = "the harbour alone"});
  put(CachedEntry{.rowid = 3, .source_id = "none", .document_id = "d1", .body = "unrelated words"});
  // Both words are prefixes in a different case from the text. Entry 2 has harbour but no word
  // starting with budg, so it drops out.
  EXPECT_EQ(ids(run("harb BUDG")), "both");
  EXPECT_EQ(ids(run("zurich")), "both");       // case and diacritics folded
  EXPECT_EQ(ids(run("harbour")), "one,both");  // the shorter text ranks higher
  EXPECT_EQ(ids(run("h\"arbour")), "");        // a quote inside a word is searched, not syntax
  EXPECT_EQ(ids(run("harbour?")), "one,both");
  EXPECT_EQ(ids(run("harbour ?")), "one,both");  // a punctuation word matches no token

  // This text is not blank, yet it yields no terms. It must find nothing rather than fall back to
  // browsing the library, and the answer still carries its status.
  const Value punctuation = run("?!");
  EXPECT_EQ(ids(punctuation), "");
  EXPECT_EQ(next(punctuation), "null");
  EXPECT_EQ(punctuation.find("status")->find("building")->kind(), core::json::Kind::Bool);

  // The body has five words, well under the excerpt's 36 tokens, so it comes back whole, without
  // an ellipsis and with its own capitals and umlaut.
  const Value hit = run("budget").find("hits")->as_array().at(0);
  EXPECT_EQ(hit.find("snippet")->as_string(), "the Harbour budget for Zürich");
  EXPECT_EQ(*core::json::write(*hit.find("source_device")),
            R"({"endpoint_id":null,"name":"Unknown source","known":false})");
}

TEST_F(LexicalQueryTest, BlankTextBrowsesPinnedThenLatestUpdated) {
  // The update times run against the order in which the entries are stored, so neither rowid nor
  // insertion order could give the expected list. The pinned document is the oldest of the three
  // and must still come first.
  put(CachedDocument{.id = "old", .updated = 10});
  put(CachedDocument{.id = "new", .updated = 30});
  put(CachedDocument{.id = "pinned", .updated = 1, .pinned = true});
  // An entry without a document has neither a pin nor an update time. It is browsed last, and its
  // title is the empty string rather than null.
  put(CachedEntry{.rowid = 1, .source_id = "loose", .body = "no document"});
  put(CachedEntry{.rowid = 2, .source_id = "old", .document_id = "old", .body = "a"});
  put(CachedEntry{.rowid = 3, .source_id = "new", .document_id = "new", .body = "b"});
  put(CachedEntry{.rowid = 4, .source_id = "pinned", .document_id = "pinned", .body = std::string(300, 'x')});
  const Value answer = run("   ");
  EXPECT_EQ(ids(answer), "pinned,new,old,loose");
  // A browsed hit has no matching word to build an excerpt around, so it shows the start of the
  // body: 240 of the 300 characters.
  EXPECT_EQ(answer.find("hits")->as_array()[0].find("snippet")->as_string().size(), 240u);
  EXPECT_EQ(answer.find("hits")->as_array()[3].find("title")->as_string(), "");
}

TEST_F(LexicalQueryTest, FilterNarrowsEntries) {
  const std::string peer = test_support::endpoint_of(5);
  put(CachedDocument{.id = "lib", .created = 100, .tags = R"(["project alpha","q1"])"});
  put(CachedDocument{.id = "arch", .created = 200, .archived = true, .source_endpoint = peer});
  // Both archived and in the trash. The trash wins, so this document is expected under the trash
  // scope and not under the archived one.
  put(CachedDocument{.id = "bin", .created = 300, .archived = true, .trashed = true});
  put(CachedEntry{.rowid = 1, .source_id = "lib-title", .document_id = "lib", .kind = "title", .body = "w"});
  put(CachedEntry{.rowid = 2, .source_id = "lib-text", .document_id = "lib", .body = "w"});
  put(CachedEntry{.rowid = 3, .source_id = "arch", .document_id = "arch", .body = "w"});
  put(CachedEntry{.rowid = 4, .source_id = "bin", .document_id = "bin", .body = "w"});
  put(CachedEntry{.rowid = 5, .source_id = "loose", .body = "w"});
  // Its document_id names a document that does not exist. Unlike "loose", which has no document at
  // all, it appears in none of the cases, not even with scope "all".
  put(CachedEntry{.rowid = 6, .source_id = "ghost", .document_id = "missing", .body = "w"});
  // A recording's own text shows only while its link to the document is visible.
  put(CachedEntry{.rowid = 7, .source_kind = "notes", .source_id = "rec", .document_id = "lib", .body = "w"});
  put(CachedEntry{.rowid = 8, .source_kind = "notes", .source_id = "hidden", .document_id = "lib", .body = "w"});
  // The last column is the link's visibility: 1 lets the text of "rec" through, 0 keeps "hidden"
  // out of every case.
  ASSERT_TRUE(sql::execute(*cache_, "INSERT INTO media_links VALUES('b1','lib','rec',1),('b2','lib','hidden',0)"));

  // The less obvious rules: repeated kinds do no harm; an empty document_ids list admits nothing,
  // which differs from having no list; tags are compared without regard to case or surplus blanks,
  // and all of them must be present. Both creation bounds are inclusive, so 200 to 200 finds the
  // document created at 200. A creation bound leaves out "loose", which has no document to date
  // it, while unknown_source keeps it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "lib-title,lib-text,loose,rec"},
      {R"({"scope":"archived"})", "arch"},
      {R"({"scope":"trash"})", "bin"},
      {R"({"scope":"all"})", "lib-title,lib-text,arch,bin,loose,rec"},
      {R"({"kinds":["title","title"]})", "lib-title"},
      {R"({"document_id":"lib"})", "lib-title,lib-text,rec"},
      {R"({"document_ids":[]})", ""},
      {R"({"document_ids":["arch","lib"],"scope":"all"})", "lib-title,lib-text,arch,rec"},
      {R"({"tags":["  Project   ALPHA "]})", "lib-title,lib-text,rec"},
      {R"({"tags":["project alpha","q2"]})", ""},
      {R"({"source_endpoint_id":")" + peer + R"(","scope":"all"})", "arch"},
      {R"({"unknown_source":true,"scope":"all"})", "lib-title,lib-text,bin,loose,rec"},
      {R"({"created_from_ms":200,"created_until_ms":200,"scope":"all"})", "arch"},
      {R"({"created_until_ms":150})", "lib-title,lib-text,rec"},
  };
  // All bodies are equal and nothing is pinned, so each expected list is in rowid order, whatever
  // the order of ids in the filter.
  for (const auto& [filter, expected] : cases) EXPECT_EQ(ids(run("w", filter)), expected) << filter;
}

TEST_F(LexicalQueryTest, PagesCountRowsOrDocuments) {
  // The update times fall from 9 to 7, so browsing goes d1, d2, d3, with the three entries of each
  // document in rowid order: nine rows in all.
  for (int d = 1; d <= 3; ++d) put(CachedDocument{.id = "d" + std::to_string(d), .updated = 10 - d});
  std::int64_t rowid = 0;
  for (int d = 1; d <= 3; ++d) {
    for (int n = 1; n <= 3; ++n) {
      const std::string id = "d" + std::to_string(d) + "-" + std::to_string(n);
      put(CachedEntry{.rowid = ++rowid, .source_id = id, .document_id = "d" + std::to_string(d), .body = "w"});
    }
  }
  // Without grouping: a full window of 4 x limit rows leaves more to read.
  Value page = run("", "{}", 1, 0);
  EXPECT_EQ(ids(page), "d1-1");
  EXPECT_EQ(next(page), "1");
  // Offset 8 leaves one row of the nine. The page stays below its limit of 2 and nothing is left
  // to read, so the next offset is null.
  page = run("", "{}", 2, 8);
  EXPECT_EQ(ids(page), "d3-3");
  EXPECT_EQ(next(page), "null");
  page = run("", "{}", 2, 9);
  EXPECT_EQ(ids(page), "");
  EXPECT_EQ(next(page), "null");

  // A window holding only stale rows comes back empty but moves on.
  queue("note_blocks", "d1-1");
  queue("note_blocks", "d1-2");
  queue("note_blocks", "d1-3");
  queue("note_blocks", "d2-1");
  page = run("", "{}", 1, 0);
  EXPECT_EQ(ids(page), "");
  // The offset moves past all four stale rows. An offset that stayed at 0 would have the caller
  // read the same empty page for ever.
  EXPECT_EQ(next(page), "4");

  // With grouping the offset counts documents; a stale row does not stand
  // for its document.
  page = run("", R"({"group_documents":true})", 1, 0);
  // d1 has only stale rows and drops out altogether, while d2 is represented by its first row that
  // is not stale.
  EXPECT_EQ(ids(page), "d2-2");
  EXPECT_EQ(next(page), "1");
  // Offset 1 skips d2, not d1, because only documents with a usable row are counted. That makes d3
  // the second and last document, and offset 2 lies past the end.
  page = run("", R"({"group_documents":true})", 1, 1);
  EXPECT_EQ(ids(page), "d3-1");
  EXPECT_EQ(next(page), "null");
  page = run("", R"({"group_documents":true})", 5, 2);
  EXPECT_EQ(ids(page), "");
  EXPECT_EQ(next(page), "null");
}

// Both ways of ranking, one statement for few matches and the full-text
// table alone for many, give the same rows in the same order.
TEST_F(LexicalQueryTest, RankedRowsBreakEqualScoresByPinThenRowid) {
  put(CachedDocument{.id = "plain"});
  put(CachedDocument{.id = "pinned", .pinned = true});
  put(CachedDocument{.id = "bin", .trashed = true});
  // Equal texts score alike; the longer text ranks after every shorter one.
  put(CachedEntry{.rowid = 1, .source_id = "1", .document_id = "plain", .body = "w x"});
  // Among the rows with body "w", number 3 leads by its pin and 2, 4 and 6 follow by rowid. Of the
  // two rows "w x", 5 leads 1 by its pin. The whole order is therefore 3,2,4,6,5,1, and the
  // library scope takes out 4, which is in the trash.
  put(CachedEntry{.rowid = 2, .source_id = "2", .document_id = "plain", .body = "w"});
  put(CachedEntry{.rowid = 3, .source_id = "3", .document_id = "pinned", .body = "w"});
  put(CachedEntry{.rowid = 4, .source_id = "4", .document_id = "bin", .body = "w"});
  put(CachedEntry{.rowid = 5, .source_id = "5", .document_id = "pinned", .body = "w x"});
  put(CachedEntry{.rowid = 6, .source_id = "6", .body = "w"});
  // The offset counts the rows the filter admits, in rank order.
  struct Page {
    std::uint64_t offset;
    std::string hits;
    std::string next;
  };
  // Pages of one hit over the five library rows 3,2,6,5,1. The last row fills its page, so offset
  // 4 still names 5 as the next offset, and only the empty page there answers null.
  const std::vector<Page> pages{{0, "3", "1"}, {2, "6", "3"}, {4, "1", "5"}, {5, "", "null"}};
  // Six entries match "w". The default bound therefore takes the joined statement, while 5, just
  // one below the number of matches, and 0 let the full-text table rank alone.
  for (const std::uint64_t joined_at_most : {kJoinedMatchesAtMost, std::uint64_t{5}, std::uint64_t{0}}) {
    SCOPED_TRACE(joined_at_most);
    EXPECT_EQ(ids(run("w", "{}", 40, 0, joined_at_most)), "3,2,6,5,1");
    EXPECT_EQ(ids(run("w", R"({"scope":"all"})", 40, 0, joined_at_most)), "3,2,4,6,5,1");
    // Rows 5 and 1 belong to documents that 3 and 2 already stand for. Row 6 has no document and
    // remains a hit of its own.
    EXPECT_EQ(ids(run("w", R"({"group_documents":true})", 40, 0, joined_at_most)), "3,2,6");
    EXPECT_EQ(ids(run("w", R"({"group_documents":true})", 1, 1, joined_at_most)), "2");
    for (const Page& page : pages) {
      const Value answer = run("w", "{}", 1, page.offset, joined_at_most);
      EXPECT_EQ(ids(answer), page.hits) << page.offset;
      EXPECT_EQ(next(answer), page.next) << page.offset;
    }
  }
  // Row 3, the best match, becomes stale. A page of one must pass over it to row 2 and count both
  // rows, so the next offset is 2 and not 1.
  queue("note_blocks", "3");
  for (const std::uint64_t joined_at_most : {kJoinedMatchesAtMost, std::uint64_t{0}}) {
    const Value stale = run("w", "{}", 1, 0, joined_at_most);
    EXPECT_EQ(ids(stale), "2") << joined_at_most;
    EXPECT_EQ(next(stale), "2") << joined_at_most;
  }
}

TEST_F(LexicalQueryTest, HitsCarryTheKeysOfTheirAnchors) {
  // Written in lower case with hyphens, the form in which the answer must give it back even when
  // the anchor spells it otherwise.
  const std::string asset = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const std::string a = "11111111-1111-4111-8111-111111111111";
  put(CachedDocument{.id = "d"});
  struct Case {
    CachedEntry entry;
    std::string keys;
  };
  // Each case pairs an entry with the keys expected at the end of its hit. A page may carry a plus
  // sign, and an id in capitals without hyphens is rewritten in the usual form. An anchor is taken
  // whole or not at all: a missing or non-numeric page drops asset_id and block_id too, and a
  // speaker anchor with two ids, or with a third that is no id, yields not even recording_id.
  const std::vector<Case> cases = {
      {{.source_kind = "map_nodes", .source_id = "node", .document_id = "d", .kind = "mind_map"},
       R"("node_id":"node")"},
      {{.source_id = "block", .document_id = "d", .anchor = "attachment:" + asset + ":+3"},
       R"("asset_id":")" + asset + R"(","block_id":"block","page":3)"},
      {{.source_id = "block", .document_id = "d", .anchor = "attachment:0F0E0D0C0B0A49088706050403020100:7"},
       R"("asset_id":")" + asset + R"(","block_id":"block","page":7)"},
      {{.source_id = "block", .document_id = "d", .anchor = "attachment:" + asset + ":x"}, ""},
      {{.source_id = "block", .document_id = "d", .anchor = "attachment:" + asset}, ""},
      {{.source_kind = "notes",
        .source_id = "rec",
        .document_id = "d",
        .kind = "speaker",
        .anchor = "speaker:" + a + ":" + asset + ":" + a,
        .start_ms = 5,
        .end_ms = 9},
       R"("recording_id":"rec","speaker_revision_id":")" + a + R"(","turn_id":")" + asset + R"(","speaker_id":")" + a +
           "\""},
      {{.source_kind = "notes",
        .source_id = "rec",
        .document_id = "d",
        .kind = "speaker",
        .anchor = "speaker:" + a + ":" + a},
       ""},
      {{.source_kind = "notes",
        .source_id = "rec",
        .document_id = "d",
        .kind = "speaker",
        .anchor = "speaker:" + a + ":" + a + ":nope"},
       ""},
  };
  // Without a visible link between "rec" and the document, the speaker cases would return no hit
  // at all.
  ASSERT_TRUE(sql::execute(*cache_, "INSERT INTO media_links VALUES('b','d','rec',1)"));
  std::int64_t rowid = 0;
  for (Case c : cases) {
    // Clearing the entries first leaves each case with a single hit, since the bodies are all "w".
    ASSERT_TRUE(sql::execute(*cache_, "DELETE FROM entries"));
    c.entry.rowid = ++rowid;
    c.entry.body = "w";
    put(c.entry);
    const Value answer = run("w");
    ASSERT_EQ(answer.find("hits")->as_array().size(), 1u) << c.entry.anchor.value_or("(none)");
    std::string text = *core::json::write(answer.find("hits")->as_array()[0]);
    // Cuts out what follows the source_device object. The first closing brace after that key ends
    // the object, so the device name must not contain one. If only the hit's own closing brace
    // remains, there are no extra keys; otherwise the comma in front and that last brace are cut
    // off, leaving for instance "node_id":"node".
    const std::size_t device = text.find(R"("source_device")");
    const std::size_t after = text.find('}', device) + 1;
    const std::string extra = after < text.size() - 1 ? text.substr(after + 1, text.size() - after - 2) : "";
    EXPECT_EQ(extra, c.keys) << text;
  }
}

TEST_F(LexicalQueryTest, SourceDevicesAreNamed) {
  const std::string own = test_support::own_endpoint(*store_);
  const std::string named = test_support::endpoint_of(8);
  const std::string blank = test_support::endpoint_of(9);
  const std::string unknown = test_support::endpoint_of(10);
  // Builds a peer's record as JSON by joining texts, so a name must already be escaped for JSON.
  const auto record = [&](const std::string& endpoint, const std::string& name) {
    return R"({"account_id":"a","device_id":"v","endpoint_id":")" + endpoint + R"(","name":")" + name +
           R"(","approved":false,"owner_endpoint_id":")" + own + R"("})";
  };
  test_support::put_peer_row(*store_, named, record(named, " " + std::string(90, 'k')));
  // The doubled backslash reaches the JSON as an escaped tab. The name is thus nothing but white
  // space and counts as no name.
  test_support::put_peer_row(*store_, blank, record(blank, " \\t "));
  // Made after the peer rows are stored, because it loads each name once and would not notice a
  // row that came later.
  SourceDevices devices(*store_);
  const auto name_of = [&](std::optional<std::string_view> endpoint) {
    auto device = devices.describe(endpoint);
    EXPECT_TRUE(device);
    return device ? device->find("name")->as_string() : "";
  };
  EXPECT_EQ(name_of(own), "This device");
  // The stored name has 91 characters. The cut keeps the leading blank and 79 letters.
  EXPECT_EQ(name_of(named), " " + std::string(79, 'k'));  // 80 characters, untrimmed
  EXPECT_EQ(name_of(blank), "Other device");
  EXPECT_EQ(name_of(unknown), "Other device");
  EXPECT_EQ(name_of(std::nullopt), "Unknown source");
  // "known" says that the document names an endpoint at all, so it is true even for one without a
  // peer record.
  EXPECT_TRUE(devices.describe(unknown)->find("known")->as_bool());
}

TEST_F(LexicalQueryTest, CapturePriorityWhileReadingRowsEndsTheQuery) {
  put(CachedDocument{.id = "d"});
  for (int i = 1; i <= 3; ++i)
    put(CachedEntry{.rowid = i, .source_id = std::to_string(i), .document_id = "d", .body = "w"});
  // Capture priority is set to be taken at the second check. The query must then fail as a whole
  // with CapturePriority instead of answering with the rows it has read so far.
  capture_priority::testing::flip_at_check(2, true);
  auto answer = lexical_query(*store_, *cache_, "w", SearchFilter{}, 40, 0);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().variant, EngineError::CapturePriority);
}

TEST_F(LexicalQueryTest, DevicesListsEachEndpointOnce) {
  const std::string own = test_support::own_endpoint(*store_);
  put(CachedDocument{.id = "a", .source_endpoint = own});
  put(CachedDocument{.id = "b", .source_endpoint = own});
  put(CachedDocument{.id = "c"});
  // The default filter searches the library, so the device of a trashed document must not be
  // listed.
  put(CachedDocument{.id = "gone", .trashed = true, .source_endpoint = test_support::endpoint_of(4)});
  auto listed = list_devices(*store_, *cache_, SearchFilter{}, 0);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*core::json::write(*listed->find("devices")),
            R"([{"endpoint_id":null,"name":"Unknown source","known":false},{"endpoint_id":")" + own +
                R"(","name":"This device","known":true}])");
  EXPECT_EQ(next(*listed), "null");

  // Forty more endpoints join this device and the unknown source, 42 in all. The first page holds
  // 40 and points to offset 40, where the last two remain.
  for (int i = 0; i < 40; ++i) {
    put(CachedDocument{.id = "p" + std::to_string(i), .source_endpoint = test_support::endpoint_of(20 + i)});
  }
  listed = list_devices(*store_, *cache_, SearchFilter{}, 0);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->find("devices")->as_array().size(), 40u);
  EXPECT_EQ(next(*listed), "40");
  listed = list_devices(*store_, *cache_, SearchFilter{}, 40);
  EXPECT_EQ(listed->find("devices")->as_array().size(), 2u);
}

}  // namespace
}  // namespace zelvan::query
