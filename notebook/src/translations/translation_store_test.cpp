/*
 * Checks the translation layer through its public calls: which translations are valid, in what
 * order stored ones read back, how work records, preferences and language choices behave, and
 * which texts are gathered for translating. The tests of validity and of unit picking need no
 * store; the others share the fixture's store_, and two of them call reopen() to run the migration
 * again. Several save through the API and then alter rows with raw SQL, so that a read meets a
 * state the save calls did not produce. Assertions build on the rows saved before them, so their
 * order matters.
 */
#include "translations/translation_store.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "documents/documents.h"
#include "json/parse.h"
#include "json/write.h"
#include "sql/run.h"
#include "tasks/testing/board_fixture.h"
#include "translations/preferences.h"
#include "translations/sources.h"

namespace zelvan::translations {
namespace {

using core::domain::format_uuid;
using core::json::Value;

// Bytes 6 and 8 carry the version 4 and variant bits, so uuid_n(3) formats as
// 00000000-0000-4000-8000-000000000003. As n is the last byte, a greater n gives a greater id,
// which the tie-break checks rely on.
Uuid uuid_n(std::uint8_t n) {
  Uuid id{};
  id[6] = 0x40;
  id[8] = 0x80;
  id[15] = n;
  return id;
}

// With ordinary source and text the result is valid, so a test changes just the field it is about.
// By default it is a model's text at time 1, not a user's correction.
Translation translation_of(const Uuid& scope_id, std::uint8_t n, std::string source, std::string text,
                           std::int64_t at = 1, bool user = false) {
  Translation t;
  t.id = uuid_n(n);
  t.scope_id = scope_id;
  t.target_language = "fr";
  t.source = std::move(source);
  t.text = std::move(text);
  t.user_edited = user;
  t.model_id = "m";
  t.created_at_unix_ms = at;
  return t;
}

TEST(TranslationValidity, FollowsTheTagAndTextRules) {
  const Uuid scope = uuid_n(1);
  // The rows come in pairs around a boundary where there is one. Subtags of 8 characters pass and
  // of 9 fail; a whole tag of 35 characters (2 + 3 * 9 + 6) passes and one of 36 fails; a model id
  // passes at 512 bytes and fails at 513. The source "\xe3\x80\x80" is the ideographic space, so
  // blankness is judged by Unicode and not by ASCII alone.
  const struct {
    const char* target;
    const char* source_language;  // null for none
    const char* source;
    std::size_t model_bytes;
    bool valid;
  } cases[] = {
      {"fr", nullptr, "a", 1, true},         {"FR-Latn-ch", nullptr, "a", 1, true},
      {"f", nullptr, "a", 1, false},         {"fren", nullptr, "a", 1, false},
      {"-fr", nullptr, "a", 1, false},       {"fr-", nullptr, "a", 1, false},
      {"fr--ch", nullptr, "a", 1, false},    {"fr-abcdefghi", nullptr, "a", 1, false},
      {"fr", "und", "a", 1, true},           {"fr", "mixed", "a", 1, true},
      {"fr", "Mixed", "a", 1, false},        {"fr", "de-CH", "a", 1, true},
      {"fr", nullptr, " \t\n", 1, false},    {"fr", nullptr, "\xe3\x80\x80", 1, false},
      {"fr", nullptr, "a", 512, true},       {"fr", nullptr, "a", 513, false},
      {"fr-abcdefgh-abcdefgh-abcdefgh-abcde", nullptr, "a", 1, true},
      {"fr-abcdefgh-abcdefgh-abcdefgh-abcdef", nullptr, "a", 1, false},
  };
  for (const auto& c : cases) {
    Translation t = translation_of(scope, 1, c.source, "b");
    t.target_language = c.target;
    // Target tags may be in any case, but the special source language "mixed" is matched exactly:
    // "Mixed" has a first subtag of five letters and fails as an ordinary tag.
    if (c.source_language != nullptr) t.source_language = c.source_language;
    t.model_id = std::string(c.model_bytes, 'm');
    EXPECT_EQ(validate_language_pair(t), c.valid) << c.target << " / " << c.source;
  }
}

class TranslationStoreTest : public test_support::BoardTest {
 protected:
  Uuid document(const std::string& title = "Plan") {
    auto made = documents::create_document(*store_, title, 10, std::nullopt);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one. After a failure the caller gets an all-zero id.
    EXPECT_TRUE(made);
    return made ? made->id : Uuid{};
  }
  std::int64_t count(sql::Sql query) {
    auto row = sql::query_row<std::int64_t>(store_->db, query, {});
    EXPECT_TRUE(row);
    // No count(*) can be -1, so a failed query also fails the caller's comparison.
    return row ? std::get<0>(*row) : -1;
  }
  // Reads the column as stored, without opening it, so that a test can copy the bytes into another
  // row.
  std::vector<std::uint8_t> payload_of(std::string_view id) {
    auto row = sql::query_row<sql::Bytes>(store_->db, sql::Sql("SELECT payload FROM document_translations WHERE id=?1"),
                                          {id});
    EXPECT_TRUE(row);
    return row ? std::get<0>(*row) : sql::Bytes{};
  }
};

// The read order puts the user's corrections last, then time, then id, so
// the correction is in force even when older than the model's texts.
TEST_F(TranslationStoreTest, TranslationsReadBackInForceOrder) {
  const Uuid doc = document();
  // The rows are saved in an order that matches neither time nor id, so a read that followed
  // insertion order would fail the check on the order.
  ASSERT_TRUE(save_translation(*store_, TranslationScope::Document, translation_of(doc, 3, "Hello", "model new", 9)));
  ASSERT_TRUE(save_translation(*store_, TranslationScope::Document, translation_of(doc, 2, "Hello", "model old", 5)));
  ASSERT_TRUE(save_translation(*store_, TranslationScope::Document, translation_of(doc, 4, "Hello", "user", 1, true)));
  ASSERT_TRUE(save_translation(*store_, TranslationScope::Document, translation_of(doc, 5, "Bye", "two", 5)));
  ASSERT_TRUE(save_translation(*store_, TranslationScope::Document, translation_of(doc, 1, "Bye", "one", 5)));
  // Later than both "fr" texts for "Bye" (7 against 5), so it would win the map if "FR" and "fr"
  // counted as the same target.
  Translation upper = translation_of(doc, 6, "Bye", "upper", 7);
  upper.target_language = "FR";
  ASSERT_TRUE(save_translation(*store_, TranslationScope::Document, upper));
  // An id already stored stays as it was.
  ASSERT_TRUE(save_translation(*store_, TranslationScope::Document, translation_of(doc, 3, "Hello", "changed", 9)));

  auto all = scope_translations(*store_, TranslationScope::Document, doc, std::nullopt);
  ASSERT_TRUE(all);
  std::string order;
  for (const Translation& t : *all) order += t.text + ",";
  // Time 5 comes first with ids 1, 2 and 5, then "upper" at 7 and "model new" at 9. "user" has the
  // earliest time, 1, and still ends the list. "model new" also shows that the second save of id 3
  // succeeded without changing the row.
  EXPECT_EQ(order, "one,model old,two,upper,model new,user,");

  // For one source the last entry in read order is the one in force, so the map agrees with the
  // list above.
  auto in_force = translation_map(*store_, TranslationScope::Document, doc, "fr");
  ASSERT_TRUE(in_force);
  EXPECT_EQ(in_force->at("Hello").text, "user");
  EXPECT_EQ(in_force->at("Bye").text, "two");  // equal times: the greater id

  // No document has this id, so the row has no scope to belong to and the database refuses it.
  EXPECT_EQ(save_translation(*store_, TranslationScope::Document, translation_of(uuid_n(9), 7, "x", "y")).error().variant,
            EngineError::Database);
  // A text of blanks alone is refused before the scope matters: the document exists here.
  Translation invalid = translation_of(doc, 8, "x", "  ");
  EXPECT_EQ(save_translation(*store_, TranslationScope::Document, invalid).error().variant,
            EngineError::AuthenticationFailed);
  // Lowered last, since the smaller limit stays on this store. Source and text are one byte each,
  // so the limit counts the whole stored record and not just the text.
  store_->config.max_object_bytes = 100;
  EXPECT_EQ(save_translation(*store_, TranslationScope::Document, translation_of(doc, 8, "x", "y")).error().variant,
            EngineError::ObjectTooLarge);
}

// A payload moved to another row does not open; the whole read fails.
TEST_F(TranslationStoreTest, MovedPayloadsFailTheRead) {
  const Uuid doc = document();
  ASSERT_TRUE(save_translation(*store_, TranslationScope::Document, translation_of(doc, 1, "a", "b")));
  ASSERT_TRUE(save_translation(*store_, TranslationScope::Document, translation_of(doc, 2, "c", "d")));
  // Both rows have the same document, target language and store, so what tells their payloads
  // apart is the row itself.
  const sql::Bytes first = payload_of(format_uuid(uuid_n(1)));
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE document_translations SET payload=?1 WHERE id=?2"),
                           {first, format_uuid(uuid_n(2))}));
  // Row 1 is still intact, yet the read gives no partial list.
  EXPECT_EQ(scope_translations(*store_, TranslationScope::Document, doc, std::nullopt).error().variant,
            EngineError::AuthenticationFailed);
}

TEST_F(TranslationStoreTest, WorkRoundTripsAndGoesWithItsScope) {
  const Uuid doc = document();
  Work work;
  work.id = uuid_n(7);
  work.scope_id = doc;
  work.target_language = "fr";
  work.units = {"a"};
  work.chunks = {{Part{"0:0", 0, "a"}}};
  work.contract_version = kCurrentContractVersion;
  ASSERT_TRUE(save_work(*store_, work));
  // Saving a work record again under its id replaces it, unlike a translation, whose first version
  // stays.
  work.revision = 3;
  ASSERT_TRUE(save_work(*store_, work));
  auto loaded = load_work(*store_, work.id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, work);
  EXPECT_EQ(load_work(*store_, uuid_n(8)).error().variant, EngineError::NotFound);
  // Gives the deletion below a dependent row in both tables.
  ASSERT_TRUE(save_translation(*store_, TranslationScope::Document, translation_of(doc, 1, "a", "b")));

  // Deletes with plain SQL, past the documents code, so it is the database that has to remove the
  // dependent rows.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM documents WHERE id=?1"), {format_uuid(doc)}));
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM translation_work")), 0);
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM document_translations")), 0);
}

TEST_F(TranslationStoreTest, PreferencesKeepUnknownKeysAndChoicesPickTheGreatest) {
  auto fresh = read_preferences(*store_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(text_of(*fresh), R"({"automatic":true,"target_language":null})");
  // Reading gave the defaults without storing them.
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM meta WHERE name='translation-preferences'")), 0);
  ASSERT_TRUE(write_preferences(*store_, *core::json::parse(R"({"x":1,"target_language":"de","automatic":false})")));
  // The unknown key "x" survives the write and the read; the expected text has its keys sorted,
  // though the input had not.
  EXPECT_EQ(text_of(*read_preferences(*store_)), R"({"automatic":false,"target_language":"de","x":1})");

  const auto choice = [](std::uint8_t n, const char* language, std::uint64_t revision, std::uint64_t at) {
    return LanguageChoice{uuid_n(n), language, revision, at};
  };
  // A language choice must already be in lower case, unlike a translation's target tag; the save
  // refuses it and does not fold it.
  EXPECT_EQ(save_language_choice(*store_, choice(1, "DE", 1, 1)).error().variant, EngineError::InvalidConfig);
  EXPECT_EQ(save_language_choice(*store_, choice(1, "de-CH", 1, 1)).error().variant, EngineError::InvalidConfig);
  // Revisions are unsigned here but must fit a signed 64-bit integer. top + 1 is 2^63, which does
  // not wrap in std::uint64_t and is refused for its range.
  const std::uint64_t top = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(save_language_choice(*store_, choice(1, "de", top + 1, 1)).error().variant, EngineError::InvalidConfig);
  // None of the refused choices left anything behind.
  EXPECT_EQ(current_language_choice(*store_)->has_value(), false);

  // Revision decides first: 3 at time 1 beats 2 at time 99. Between equal revisions the later time
  // wins, so "it" at time 2 then replaces "de-ch" at time 1.
  ASSERT_TRUE(save_language_choice(*store_, choice(1, "de-ch", 3, 1)));
  ASSERT_TRUE(save_language_choice(*store_, choice(2, "fr", 2, 99)));
  EXPECT_EQ((*current_language_choice(*store_))->language, "de-ch");
  ASSERT_TRUE(save_language_choice(*store_, choice(3, "it", 3, 2)));
  EXPECT_EQ((*current_language_choice(*store_))->language, "it");
  ASSERT_TRUE(save_language_choice(*store_, choice(4, "es", 3, 2)));
  EXPECT_EQ((*current_language_choice(*store_))->language, "es");  // equal time: the greater id
  // The largest revision is accepted and wins even at time 0.
  ASSERT_TRUE(save_language_choice(*store_, choice(5, "pt", top, 0)));
  EXPECT_EQ((*current_language_choice(*store_))->language, "pt");
  // A choice id is written once; a second save under it is an error, where a repeated translation
  // id succeeds and changes nothing.
  EXPECT_EQ(save_language_choice(*store_, choice(5, "pt", 1, 0)).error().variant, EngineError::Database);

  auto row = sql::query_row<sql::Bytes>(store_->db,
                                        sql::Sql("SELECT payload FROM translation_language_choices WHERE id=?1"),
                                        {format_uuid(uuid_n(1))});
  // Row 2 is not the current choice, "pt" is, yet the read fails: choices that lose are opened as
  // well.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE translation_language_choices SET payload=?1 WHERE id=?2"),
                           {std::get<0>(*row), format_uuid(uuid_n(2))}));
  EXPECT_EQ(current_language_choice(*store_).error().variant, EngineError::AuthenticationFailed);
}

// A preferred language of an older store becomes one choice of revision 0,
// once; a store without one only gets the marker.
TEST_F(TranslationStoreTest, MigrationTurnsTheStoredLanguageIntoOneChoice) {
  // The fixture's new store has already been through the migration, which found no language.
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM meta WHERE name='translation-language-migrated'")), 1);
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM translation_language_choices")), 0);
  ASSERT_TRUE(write_preferences(*store_, *core::json::parse(R"({"automatic":true,"target_language":"FR"})")));
  // Without the marker the store looks like one that was never migrated, so the next open runs the
  // migration.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM meta WHERE name='translation-language-migrated'")));
  reopen();
  ASSERT_TRUE(store_);
  auto current = current_language_choice(*store_);
  ASSERT_TRUE(current && *current);
  // The migration folds "FR" to lower case, as a choice requires. Revision 0 and time 0 let a
  // later choice with revision 1 or more win over it.
  EXPECT_EQ((*current)->language, "fr");
  EXPECT_EQ((*current)->revision, 0u);
  EXPECT_EQ((*current)->changed_at_unix_ms, 0u);
  // The marker is now in place, so a second open adds no second choice.
  reopen();
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM translation_language_choices")), 1);
}

// Neither a stored language that is no tag nor a preferences row that does
// not open keeps the notebook from opening; neither is changed.
TEST_F(TranslationStoreTest, MigrationNeverKeepsTheNotebookClosed) {
  ASSERT_TRUE(write_preferences(*store_, *core::json::parse(R"({"automatic":true,"target_language":"not a tag!"})")));
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM meta WHERE name='translation-language-migrated'")));
  reopen();
  ASSERT_TRUE(store_);
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM translation_language_choices")), 0);
  // An unusable language counts as handled: the marker is set although no choice was made.
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM meta WHERE name='translation-language-migrated'")), 1);
  auto kept = read_preferences(*store_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept->find("target_language"), Value("not a tag!"));

  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM meta WHERE name='translation-language-migrated'")));
  // A single zero byte cannot be opened as a preferences payload. Here the marker stays away,
  // unlike for the bad tag above.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE meta SET payload=X'00' WHERE name='translation-preferences'")));
  reopen();
  ASSERT_TRUE(store_);
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM meta WHERE name='translation-language-migrated'")), 0)
      << "tried again at the next open";
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM meta WHERE name='translation-preferences' AND payload=X'00'")), 1);
}

TEST(TranslationSources, UnitsNeedALetterAndKeysChooseTexts) {
  UnitSet units;
  // "42", the dash, the empty text and the emoji have no letter and are dropped, while the
  // ideograph after "12" counts as one. Units are not trimmed, so "Hello" and "  Hello" are two.
  for (const char* text : {"Hello", "  Hello", "42", "\xe2\x80\x94", "", "12\xe6\x97\xa5", "\xf0\x9f\x98\x80"}) {
    add_unit(units, text);
  }
  EXPECT_EQ(units, (UnitSet{"  Hello", "12\xe6\x97\xa5", "Hello"}));

  UnitSet walked;
  // A key counts together with the kind of its value: the array under "text" is skipped, while the
  // string "inner" under the same key is taken. In the action "task" is taken, but "owner" and
  // "evidence" are not.
  collect_texts(*core::json::parse(R"({"text":["array text"],"segments":["seg",{"text":"inner"}],
      "actions":[{"task":"Do it","owner":"Ana","evidence":["cited"]}],"source":"never","title":"Title"})"),
                walked);
  EXPECT_EQ(walked, (UnitSet{"Do it", "Title", "inner", "seg"}));
}

TEST_F(TranslationStoreTest, DocumentUnitsComeFromBlocksTasksAndMaps) {
  const Uuid doc = document("Plan");
  const std::string id = format_uuid(doc);
  ok(run(R"({"op":"documents","command":{"op":"add_text","id":")" + id + R"(","text":"Budget review","now_ms":20}})"));
  ok(run(R"({"op":"tasks","command":{"action":"create","title":"Call Ana","document_id":")" + id +
         R"(","owner":"Bob","now_ms":21}})"));
  // Archived just below, so its title must be missing from the units, as must the owner "Bob" of
  // the live task.
  const Value archived = ok(run(R"({"op":"tasks","command":{"action":"create","title":"Old task","document_id":")" +
                                id + R"(","now_ms":22}})"));
  ok(run(R"({"op":"tasks","command":{"action":"archive","id":")" + archived.find("id")->as_string() +
         R"(","archived":true,"now_ms":23}})"));
  ok(run(R"({"op":"mind_map","command":{"action":"add_node","document_id":")" + id +
         R"(","text":"Topic one","now_ms":24}})"));
  auto units = gather_units(*store_, TranslationScope::Document, doc);
  ASSERT_TRUE(units) << units.error().detail;
  EXPECT_EQ(*units, (UnitSet{"Budget review", "Call Ana", "Plan", "Topic one"}));

  // A document in the trash gives an empty set and not an error.
  ok(run(R"({"op":"documents","command":{"op":"organize","id":")" + id +
         R"(","patch":{"trashed":{"before":false,"value":true}},"now_ms":30}})"));
  units = gather_units(*store_, TranslationScope::Document, doc);
  ASSERT_TRUE(units);
  EXPECT_TRUE(units->empty());

  // The flag is not tied to this store, so it must be cleared again or later tests in the process
  // would meet it. The check between is an EXPECT, which does not return early when it fails.
  capture_priority::set(true);
  EXPECT_EQ(gather_units(*store_, TranslationScope::Document, doc).error().variant, EngineError::CapturePriority);
  capture_priority::set(false);
}

}  // namespace
}  // namespace zelvan::translations
