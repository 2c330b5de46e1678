/*
 * Drives translation commands as JSON against a fixture notebook, mostly along the path prepare,
 * checkpoint, view: prepare returns a job with its requests, the helpers read a request's items
 * and build the answer a model would give, and checkpoint saves it. Results are compared as exact
 * JSON text, and refusals by dumping the stored rows before and after, so a refused command that
 * still writes is noticed. Several tests call the store functions directly, to set up states or to
 * read what is in force. The last test goes through the C functions instead of the fixture.
 */
#include "translations/translation_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "document_generation/document_generation.h"
#include "documents/documents.h"
#include "json/parse.h"
#include "json/testing/json_text.h"
#include "json/write.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "tasks/testing/board_fixture.h"
#include "text/base64.h"
#include "translations/contract.h"
#include "translations/preferences.h"
#include "translations/sources.h"
#include "translations/translation_store.h"
#include "zelvan_notebook.h"

namespace zelvan::translations {
namespace {

using core::domain::format_uuid;
using core::json::Value;

// Builds commands and answers as text, so that the tests pass through the same JSON decoding as a
// real caller.
class TranslationTest : public test_support::BoardTest {
 protected:
  // The capture flag and its scheduled flip are set through free functions and not held by the
  // fixture, so a test that stops halfway would leave them on for the next one.
  void TearDown() override {
    capture_priority::testing::clear();
    capture_priority::set(false);
  }

  // The command is spliced in as it stands, so it must already be the text of a JSON value.
  JsonResult translation(const std::string& command) {
    return run(R"({"op":"translation","command":)" + command + "}");
  }
  // A failed query is reported and gives -1, which no count(*) can equal, so the caller's own
  // comparison fails as well.
  std::int64_t count(sql::Sql query) {
    auto row = sql::query_row<std::int64_t>(store_->db, query, {});
    EXPECT_TRUE(row);
    return row ? std::get<0>(*row) : -1;
  }
  // Dumps the rows that document translation writes, payloads in hex and sorted by key, so two
  // dumps are equal only if nothing changed. Rows of notebook_translations are not included, so it
  // cannot show that a notebook scope stayed untouched.
  std::string stored() {
    return test_support::dump_rows(
        store_->db, {sql::Sql("SELECT id||'|'||hex(payload) FROM document_translations ORDER BY id"),
                     sql::Sql("SELECT id||'|'||hex(payload) FROM translation_work ORDER BY id"),
                     sql::Sql("SELECT id||'|'||hex(payload) FROM translation_language_choices ORDER BY id"),
                     sql::Sql("SELECT name||'|'||hex(payload) FROM meta WHERE name LIKE 'translation%' ORDER BY name")});
  }

  // A recorded note with a transcript, and the document that shows it.
  std::string recorded_document(const std::vector<std::string>& segments, const char* language = "en") {
    // The title "Sync" matters to the tests: it becomes a unit of the document beside the
    // transcript's segments.
    const std::string recording = ok(run(R"({"op":"create","title":"Sync","now_ms":1000})"))
                                      .find("capture")->find("recording_id")->as_string();
    // The samples are all zero because the words come from set_transcript below; the sound itself
    // is never transcribed here.
    const std::string silence = core::text::encode_base64(std::vector<std::uint8_t>(320000, 0));
    ok(run(R"({"op":"append","id":")" + recording + R"(","sequence":0,"start_ns":0,"pcm_base64":")" + silence +
           R"("})"));
    ok(run(R"({"op":"finish","id":")" + recording + R"("})"));
    std::string list;
    // Segments are laid out without overlap: the first runs from 0 to 900 ms, the second from 1000
    // to 1900 ms. text_of quotes and escapes each text.
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i > 0) list += ",";
      list += R"({"start_ms":)" + std::to_string(i * 1000) + R"(,"end_ms":)" + std::to_string(i * 1000 + 900) +
              R"(,"text":)" + text_of(Value(segments[i])) + "}";
    }
    ok(run(R"({"op":"set_transcript","id":")" + recording + R"(","model_id":"asr","now_ms":5,"user_edit":false,)" +
           R"("detected_language":")" + language + R"(","segments":[)" + list + "]}"));
    // No document was created by hand, so its id is asked for by recording.
    return ok(run(R"({"op":"documents","command":{"op":"for_recording","recording_id":")" + recording + R"("}})"))
        .find("document")->find("id")->as_string();
  }

  // Only builds the command text; the caller passes it to translation. The context of 8192 tokens
  // is fixed here, and the budget arithmetic in the end-to-end test relies on that same number.
  std::string prepare(const std::string& doc, std::uint64_t chunk_bytes = 4096, const char* language = "fr") {
    return R"({"action":"prepare","scope":"document","scope_id":")" + doc + R"(","target_language":")" + language +
           R"(","context_tokens":8192,"chunk_bytes":)" + std::to_string(chunk_bytes) + "}";
  }
  // Answers with the job's own revision unless another is given, which lets a test play an answer
  // that arrives for an older plan. The raw answer is escaped as a JSON string, so it may hold
  // quotes, line breaks or no JSON at all.
  static std::string checkpoint(const Value& job, std::uint64_t index, const std::string& raw,
                                std::optional<std::uint64_t> revision = std::nullopt) {
    const std::uint64_t r = revision ? *revision : *job.find("revision")->to_u64();
    return R"({"action":"checkpoint","job_id":")" + job.find("id")->as_string() + R"(","index":)" +
           std::to_string(index) + R"(,"revision":)" + std::to_string(r) + R"(,"raw":)" + text_of(Value(raw)) +
           R"(,"model_id":"llm","now_ms":77})";
  }
  // The items of one request's user text.
  static std::vector<std::string> items_of(const Value& job, std::size_t n) {
    // The user text of such a request is itself JSON, an object with an "items" array, and so is
    // parsed a second time. This does not hold for a plain request, whose text is the bare source.
    const Value& request = job.find("prepared")->find("chunks")->as_array()[n];
    const auto user = core::json::parse(request.find("segments")->as_array()[0].find("text")->as_string());
    std::vector<std::string> out;
    for (const Value& item : user->find("items")->as_array()) out.push_back(item.as_string());
    return out;
  }
  // Gives one text per item in the same order, since position is what ties an answer to its
  // source. With an empty prefix the result is the request's own user text, which the end-to-end
  // test uses to measure its size.
  static std::string answer_of(const std::vector<std::string>& items, const std::string& prefix = "FR ") {
    Value texts = Value::array();
    for (const std::string& item : items) texts.push(prefix + item);
    Value answer = Value::object();
    answer.set("items", std::move(texts));
    return text_of(answer);
  }
};

TEST_F(TranslationTest, PreferencesFollowChoicesAndSurviveReopening) {
  // A new notebook answers with defaults, and the count that follows shows that asking did not
  // store them.
  EXPECT_EQ(text_of(ok(translation(R"({"action":"preferences"})"))), R"({"automatic":true,"target_language":null})");
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM meta WHERE name='translation-preferences'")), 0);

  // A device language is a fallback target only: no language choice.
  EXPECT_EQ(ok(translation(R"({"action":"preferences","device_language":"EN-US"})")).find("target_language")->as_string(),
            "en-us");
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM translation_language_choices")), 0);
  // "de" has no effect because the previous command stored "en-us", and a device language only
  // fills an empty target.
  ok(translation(R"({"action":"preferences","device_language":"de"})"));
  EXPECT_EQ(ok(translation(R"({"action":"preferences"})")).find("target_language")->as_string(), "en-us");

  // A bad tag changes nothing.
  const std::string before = stored();
  // The tag is checked before anything is written, so "automatic":false in the same command is
  // dropped along with it.
  EXPECT_EQ(error_of(translation(R"({"action":"preferences","target_language":"x","automatic":false})")),
            EngineError::InvalidConfig);
  EXPECT_EQ(stored(), before);

  // "FR" and "fr" normalize to one tag, so the second command adds no choice. The later "DE"
  // differs and gets revision 2.
  ok(translation(R"({"action":"preferences","target_language":"FR"})"));
  ok(translation(R"({"action":"preferences","target_language":"fr"})"));
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM translation_language_choices")), 1);
  const Value de = ok(translation(R"({"action":"preferences","target_language":"DE"})"));
  EXPECT_EQ(de.find("target_language")->as_string(), "de");
  auto current = current_language_choice(*store_);
  // The first test is for the read having succeeded, the second for a choice being there.
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->revision, 2u);

  reopen();
  // Changing one preference after reopening must keep the other: the target still comes from the
  // saved choice.
  const Value after = ok(translation(R"({"action":"preferences","automatic":false})"));
  EXPECT_EQ(text_of(after), R"({"automatic":false,"target_language":"de"})");
}

TEST_F(TranslationTest, UnusableDeviceLanguagesFallBackToEnglish) {
  // The last entry is an "n" after the two UTF-8 bytes of an accented e, so it is not ASCII. The
  // hex escape ends at "n" because that is no hex digit.
  for (const char* device : {"und", "und-Latn", "e", "\xc3\xa9n"}) {
    test_support::TempFolder folder("translation-device");
    // Each device needs a fresh store: once the first fallback has stored "en", later device
    // languages would not be looked at and the test would pass for the wrong reason.
    auto store = test_support::open_notebook(folder.path());
    ASSERT_TRUE(store);
    // The action is built as a struct, so these tags reach run_command without passing through the
    // JSON decoder.
    action::Preferences command;
    command.device_language = device;
    auto answer = run_command(*store, TranslationCommand{command});
    ASSERT_TRUE(answer) << device;
    EXPECT_EQ(answer->find("target_language")->as_string(), "en") << device;
  }
}

TEST_F(TranslationTest, ScopesListOpenDocumentsNewestFirstThenFolders) {
  const std::string older = ok(run(R"({"op":"documents","command":{"op":"create","title":"A","now_ms":1}})"))
                                .find("id")->as_string();
  const std::string archived = ok(run(R"({"op":"documents","command":{"op":"create","title":"B","now_ms":2}})"))
                                   .find("id")->as_string();
  const std::string newer = ok(run(R"({"op":"documents","command":{"op":"create","title":"C","now_ms":3}})"))
                                .find("id")->as_string();
  // The patch states the old value beside the new one. Archiving has to hide "B" from the scopes
  // although its row is still there.
  ok(run(R"({"op":"documents","command":{"op":"organize","id":")" + archived +
         R"(","patch":{"archived":{"before":false,"value":true}},"now_ms":4}})"));
  const std::string folder = ok(run(R"({"op":"notebooks","command":{"action":"create","name":"Work","now_ms":5}})"))
                                 .find("id")->as_string();
  // An unknown member in the command is tolerated. The expected order is "C", "A" and then the
  // folder, with "B" left out.
  EXPECT_EQ(text_of(ok(translation(R"({"action":"scopes","ignored":[1]})"))),
            R"([{"scope":"document","scope_id":")" + newer + R"("},{"scope":"document","scope_id":")" + older +
                R"("},{"scope":"notebook","scope_id":")" + folder + R"("}])");
}

// A document's transcript translated end to end: the exact requests, a
// refused answer that stores nothing, a fenced answer that stores all, the
// view in unit order and corrections over the translation in force.
TEST_F(TranslationTest, DocumentTranslatesEndToEnd) {
  // "42" is there to be left out: a segment with no words gives no unit.
  const std::string doc = recorded_document({"We ship on Friday.", "Ana sends the numbers.", "42"});
  const Value job = ok(translation(prepare(doc)));
  ASSERT_EQ(*job.find("done"), Value(false)) << text_of(job);
  // Units come sorted by text and not in spoken order, and the title "Sync" sits among the
  // segments.
  const std::vector<std::string> units = {"Ana sends the numbers.", "Sync", "We ship on Friday."};
  ASSERT_EQ(items_of(job, 0), units);

  // The sum repeats the planner's own, so a change to the prompt is followed here but a change to
  // either constant must be made in both places.
  const std::uint64_t overhead = texts_prompt("fr").size() + 133 + 128;
  // The budget is a quarter of what the overhead leaves. The overhead is at least 261, so the
  // quarter is at most 7931 / 4 = 1982, and the 4096 asked for by prepare is not what limits it
  // here.
  const std::uint64_t budget = std::min<std::uint64_t>(4096, (8192 - overhead) / 4);
  Value unit_texts = Value::array();
  for (const std::string& unit : units) unit_texts.push(unit);
  // The job id is derived from this array written as JSON, so equal inputs give the same job
  // again. Changing a member, its order or the budget gives another id, and work already stored
  // would no longer be found.
  const std::string plan = *core::json::write(Value(core::json::Array{
      Value("translation-texts-v2"), Value("document"), Value(doc), Value("fr"), unit_texts, Value(budget)}));
  EXPECT_EQ(job.find("id")->as_string(), format_uuid(content_id(plan)));
  // The request id is derived from the job id and the chunk index, so it too stays the same when
  // the job is prepared again.
  EXPECT_EQ(job.find("request_id")->as_string(),
            format_uuid(content_id("[\"" + job.find("id")->as_string() + "\",0]")));
  EXPECT_EQ(*job.find("chunk_bytes"), Value(budget));
  EXPECT_EQ(text_of(*job.find("indices")), "[0]");
  const Value& request = job.find("prepared")->find("chunks")->as_array()[0];
  const std::string user_text = answer_of(units, "");
  // The output limit is what remains of the context, counting each byte of the user text as one
  // token.
  EXPECT_EQ(*request.find("max_output_tokens"), Value(8192 - user_text.size() - overhead));
  EXPECT_EQ(*request.find("output_contract"), Value("translation-texts-v2"));
  EXPECT_EQ(*job.find("prepared")->find("system_prompt"), Value(texts_prompt("fr")));
  // The same inputs find the same job.
  EXPECT_EQ(text_of(ok(translation(prepare(doc)))), text_of(job));

  const std::string before = stored();
  // Each answer fails for its own reason: two texts for three units, no JSON at all, an empty text
  // in the middle, and a fence whose label is in capitals.
  for (const std::string& raw : {answer_of({units[0], units[1]}), std::string("not json"),
                                std::string(R"({"items":["a","","c"]})"), "```JSON\n" + answer_of(units) + "\n```"}) {
    EXPECT_EQ(error_of(translation(checkpoint(job, 0, raw))), EngineError::InvalidTranslation) << raw;
  }
  EXPECT_EQ(stored(), before);

  // The same answer passes once the fence is labelled in lower case, which shows that the label
  // alone was refused above.
  const Value saved = ok(translation(checkpoint(job, 0, "```json\n" + answer_of(units) + "\n```")));
  EXPECT_EQ(text_of(saved), R"({"completed_units":3,"saved":true})");
  // A chunk that is already saved accepts a repeated answer without reading it: "again" is not
  // JSON, yet the reply is a success, without completed_units because nothing new was stored.
  EXPECT_EQ(text_of(ok(translation(checkpoint(job, 0, "again")))), R"({"saved":true})");
  // With no unit left, prepare returns neither a job id nor requests.
  EXPECT_EQ(text_of(ok(translation(prepare(doc)))), R"({"done":true})");

  // The command asks for "FR" and must find translations saved under "fr"; the view reports the
  // normalized tag.
  const std::string view_command = R"({"action":"view","scope":"document","scope_id":")" + doc +
                                   R"(","target_language":"FR"})";
  const Value view = ok(translation(view_command));
  EXPECT_EQ(*view.find("total"), Value(3));
  EXPECT_EQ(*view.find("completed"), Value(3));
  // The answer named no source language, so "en" goes back to the language detected for the
  // transcript.
  EXPECT_EQ(text_of(*view.find("source_languages")), R"(["en"])");
  EXPECT_EQ(*view.find("target_language"), Value("fr"));
  const auto& entries = view.find("entries")->as_array();
  ASSERT_EQ(entries.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].find("source")->as_string(), units[i]);
    EXPECT_EQ(entries[i].find("text")->as_string(), "FR " + units[i]);
    EXPECT_EQ(*entries[i].find("model_id"), Value("llm"));
  }

  // The id is read once and used for every correction below, so after the first success it names a
  // translation that is no longer in force.
  const std::string id = entries[2].find("id")->as_string();
  const auto correct = [&](const std::string& before_text, const std::string& text) {
    return translation(R"({"action":"correct","scope":"document","id":")" + id + R"(","before":)" +
                       text_of(Value(before_text)) + R"(,"text":)" + text_of(Value(text)) + R"(,"now_ms":5})");
  };
  // One trailing space is enough for a conflict, since the text is compared exactly.
  EXPECT_EQ(error_of(correct("FR We ship on Friday. ", "x")), EngineError::Conflict);
  const Value corrected = ok(correct("FR We ship on Friday.", "Nous livrons vendredi."));
  EXPECT_EQ(*corrected.find("user_edited"), Value(true));
  EXPECT_EQ(*corrected.find("source"), Value("We ship on Friday."));
  // The old translation still has this text, so it is the check on what is in force that refuses
  // the repeat.
  EXPECT_EQ(error_of(correct("FR We ship on Friday.", "Nous livrons vendredi.")), EngineError::Conflict);
  // The correction has time 5 and the model's translation 77, so the edited text is in force here
  // although its time is the earlier one.
  EXPECT_EQ(ok(translation(view_command)).find("entries")->as_array()[2].find("text")->as_string(),
            "Nous livrons vendredi.");
}

// A failed chunk is planned again smaller; answers to an older plan are
// refused; a pause holds the job until a retry.
TEST_F(TranslationTest, PauseRepairAndRetryReplan) {
  const std::string doc = recorded_document({"We ship on Friday.", "Ana sends the numbers."});
  // With 96 bytes per chunk the three units no longer fit one request: the first takes two of them
  // and the second takes the last.
  Value job = ok(translation(prepare(doc, 96)));
  ASSERT_EQ(job.find("prepared")->find("chunks")->as_array().size(), 2u) << text_of(job);
  EXPECT_EQ(items_of(job, 0).size(), 2u);
  const std::string job_id = job.find("id")->as_string();
  const auto reasoned = [&](const char* action, const char* reason) {
    return translation(std::string(R"({"action":")") + action + R"(","job_id":")" + job_id + R"(","reason":")" +
                       reason + "\"}");
  };
  // Reasons are matched exactly, capitals included, and repair refuses a timeout, which a smaller
  // plan would not cure.
  EXPECT_EQ(error_of(reasoned("pause", "Output_limit")), EngineError::InvalidConfig);
  EXPECT_EQ(error_of(reasoned("repair", "provider_timeout")), EngineError::InvalidConfig);
  EXPECT_EQ(text_of(ok(reasoned("repair", "output_limit"))), R"({"repaired":true})");
  // The answer itself is well formed and meant for the second chunk. It is refused only because
  // revision 0 belongs to the plan from before the repair.
  EXPECT_EQ(error_of(translation(checkpoint(job, 1, answer_of(items_of(job, 1)), 0))), EngineError::Conflict);

  EXPECT_TRUE(ok(reasoned("pause", "invalid_translation")).is_null());
  // A paused job gives its id and reason but no requests, so a caller has nothing to send until
  // the retry.
  EXPECT_EQ(text_of(ok(translation(prepare(doc, 96)))),
            R"({"done":false,"id":")" + job_id + R"(","paused":"invalid_translation"})");
  // Retry names the scope and language instead of the job, and "FR" has to reach the job prepared
  // for "fr".
  EXPECT_TRUE(ok(translation(R"({"action":"retry","scope":"document","scope_id":")" + doc +
                             R"(","target_language":"FR"})"))
                  .is_null());
  job = ok(translation(prepare(doc, 96)));
  // The repair, pause and retry above have together moved the job to revision 2, so the next
  // checkpoint must carry the number from this new answer.
  EXPECT_EQ(*job.find("revision"), Value(2));
  // The first chunk went to the plain contract with a prompt of its own.
  const Value& plain = job.find("prepared")->find("chunks")->as_array()[0];
  EXPECT_EQ(*plain.find("output_contract"), Value("translation-plain-v1"));
  EXPECT_EQ(*plain.find("system_prompt"), Value(plain_prompt("fr")));
  // A plain request carries the source as it is, without the "items" object, so it can be used
  // directly as the key in translation_map.
  const std::string source = plain.find("segments")->as_array()[0].find("text")->as_string();
  // Under the plain contract the whole answer is the translation. The outer spaces are trimmed but
  // the fence marks stay, since they may belong to the text.
  EXPECT_EQ(text_of(ok(translation(checkpoint(job, 0, "  ```json x```  ")))), R"({"completed_units":1,"saved":true})");
  auto in_force = translation_map(*store_, TranslationScope::Document, *core::domain::parse_uuid(doc), "fr");
  ASSERT_TRUE(in_force);
  EXPECT_EQ(in_force->at(source).text, "```json x```");
}

TEST_F(TranslationTest, CaptureStopsCheckpointsAndViewsWithoutWriting) {
  const std::string doc = recorded_document({"We ship on Friday."});
  const Value job = ok(translation(prepare(doc)));
  const std::string answer = answer_of(items_of(job, 0));
  const std::string before = stored();
  // While the flag is on, the view is refused as well as the checkpoint, although it only reads.
  capture_priority::set(true);
  EXPECT_EQ(error_of(translation(checkpoint(job, 0, answer))), EngineError::CapturePriority);
  EXPECT_EQ(error_of(translation(R"({"action":"view","scope":"document","scope_id":")" + doc +
                                 R"(","target_language":"fr"})")),
            EngineError::CapturePriority);
  capture_priority::set(false);
  // A capture that begins while the translations are written undoes them all.
  capture_priority::testing::flip_at_check(6, true);
  // The flip happens at a counted check, so adding or removing a capture check on the checkpoint
  // path moves it. The count must still fall among the writes, or this no longer shows that they
  // are undone.
  EXPECT_EQ(error_of(translation(checkpoint(job, 0, answer))), EngineError::CapturePriority);
  EXPECT_EQ(stored(), before);
  capture_priority::set(false);
  // The refusals must not have used up the chunk: the same answer is now accepted for both units,
  // the title and the segment.
  EXPECT_EQ(text_of(ok(translation(checkpoint(job, 0, answer)))), R"({"completed_units":2,"saved":true})");
}

// A notebook folder's units are its documents' titles, not their blocks;
// its translations go to the notebook's own table.
TEST_F(TranslationTest, NotebookScopeTranslatesTitlesIntoItsOwnTable) {
  const std::string folder = ok(run(R"({"op":"notebooks","command":{"action":"create","name":"Work","now_ms":5}})"))
                                 .find("id")->as_string();
  auto filed = documents::create_document(*store_, "Quarterly plan", 6, core::domain::parse_uuid(folder));
  ASSERT_TRUE(filed);
  // The block gives the document a text that a document scope might translate, so its absence from
  // the items below means something.
  ASSERT_TRUE(documents::add_text_block(*store_, filed->id, "Block text", 7));
  // The scope is written here as an object with a null member; other commands in these tests write
  // it as a plain string, and both forms are accepted.
  const Value job = ok(translation(R"({"action":"prepare","scope":{"notebook":null},"scope_id":")" + folder +
                                   R"(","target_language":"de","context_tokens":4096,"chunk_bytes":4096})"));
  ASSERT_EQ(items_of(job, 0), std::vector<std::string>{"Quarterly plan"});
  EXPECT_EQ(text_of(ok(translation(checkpoint(job, 0, R"({"items":["Quartalsplan"]})")))),
            R"({"completed_units":1,"saved":true})");
  // The two counts belong together: the first shows that the translation was saved, the second
  // that it did not also land in the documents' table.
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM notebook_translations")), 1);
  EXPECT_EQ(count(sql::Sql("SELECT count(*) FROM document_translations")), 0);
}

// A notebook folder's units follow every write to its documents between two
// reads: an output, a task, an archived task, a title, a document filed away.
TEST_F(TranslationTest, NotebookUnitsFollowEveryWriteBetweenReads) {
  const std::string folder = ok(run(R"({"op":"notebooks","command":{"action":"create","name":"Work","now_ms":5}})"))
                                 .find("id")->as_string();
  const auto book = core::domain::parse_uuid(folder);
  auto alpha = documents::create_document(*store_, "Alpha plan", 6, book);
  auto beta = documents::create_document(*store_, "Beta plan", 7, book);
  ASSERT_TRUE(alpha && beta);
  // This document lies in no folder, so its title must never appear in the lists below.
  ASSERT_TRUE(documents::create_document(*store_, "Elsewhere", 8, std::nullopt));
  // Every call gathers the units again through the same store, so a result kept from an earlier
  // read and not renewed after a write would show as a wrong list. The texts come out sorted.
  const auto units = [&]() {
    auto gathered = gather_units(*store_, TranslationScope::Notebook, *book);
    EXPECT_TRUE(gathered);
    return gathered ? std::vector<std::string>(gathered->begin(), gathered->end()) : std::vector<std::string>{};
  };
  using Texts = std::vector<std::string>;
  EXPECT_EQ(units(), (Texts{"Alpha plan", "Beta plan"}));

  document_generation::DocumentGeneration output;
  output.id = alpha->id;
  // Changing bits of the first byte gives an id that differs from the document's own without
  // needing a generator.
  output.id[0] ^= 0x5a;
  output.document_id = alpha->id;
  output.job_id = output.id;
  output.created_at_unix_ms = 100;
  // Both the title and the summary text of the draft become units, so one output adds "Digest" and
  // "Budget agreed".
  output.draft = *note_record::read_draft_notes(
      core::json::testing::parsed(R"({"title":"Digest","summary":[{"text":"Budget agreed","evidence":[]}]})"));
  ASSERT_TRUE(document_generation::save_generation(*store_, output));
  EXPECT_EQ(units(), (Texts{"Alpha plan", "Beta plan", "Budget agreed", "Digest"}));

  // The task is tied to the second document and the output to the first, so the units must be
  // collected from both.
  const std::string task = ok(tasks(R"({"action":"create","title":"Call Ana","now_ms":10,"document_id":")" +
                                    format_uuid(beta->id) + R"("})"))
                               .find("id")->as_string();
  EXPECT_EQ(units(), (Texts{"Alpha plan", "Beta plan", "Budget agreed", "Call Ana", "Digest"}));
  ok(tasks(R"({"action":"archive","id":")" + task + R"(","archived":true,"now_ms":11})"));
  EXPECT_EQ(units(), (Texts{"Alpha plan", "Beta plan", "Budget agreed", "Digest"}));

  ok(run(R"({"op":"documents","command":{"op":"rename","id":")" + format_uuid(beta->id) +
         R"(","expected_title":"Beta plan","title":"Gamma plan","now_ms":12}})"));
  // Filing the first document away also removes the texts of its output, so "Digest" and "Budget
  // agreed" go with "Alpha plan". What remains is the second document under its new title.
  ok(run(R"({"op":"notebooks","command":{"action":"assign","notebook_id":null,"now_ms":13,"changes":[)"
         R"({"document_id":")" + format_uuid(alpha->id) + R"(","before":")" + folder + R"("}]}})"));
  EXPECT_EQ(units(), (Texts{"Gamma plan"}));
}

// A notebook's view reads its filed documents in statements whose number
// does not grow with the documents that have no outputs, tasks or maps.
TEST_F(TranslationTest, NotebookViewStatementsDoNotGrowWithPlainDocuments) {
  const std::string folder = ok(run(R"({"op":"notebooks","command":{"action":"create","name":"Work","now_ms":5}})"))
                                 .find("id")->as_string();
  const std::string view = R"({"action":"view","scope":"notebook","scope_id":")" + folder +
                           R"(","target_language":"de"})";
  // Counts the statements run on this connection while one view command is handled; the count ends
  // with the scope of the lambda.
  const auto statements = [&]() {
    test_support::StatementCount count(store_->db);
    EXPECT_TRUE(translation(view));
    return count.runs();
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(documents::create_document(*store_, "Note " + std::to_string(i), 6, core::domain::parse_uuid(folder)));
  }
  statements();  // what a first command of the family sets up
  const std::uint64_t few = statements();
  for (int i = 3; i < 30; ++i) {
    ASSERT_TRUE(documents::create_document(*store_, "Note " + std::to_string(i), 6, core::domain::parse_uuid(folder)));
  }
  // There are now 30 documents instead of 3, so even one query for each document would raise the
  // count by 27.
  EXPECT_EQ(statements(), few);
  // Equal counts would also result if the new documents were overlooked; the total of 30 titles
  // rules that out.
  EXPECT_EQ(*ok(translation(view)).find("total")->to_i64(), 30);
}

// Sharing carries the translations whose source is a text of the shared content.
TEST_F(TranslationTest, SharedTranslationsFollowTheSharedTexts) {
  auto doc = documents::create_document(*store_, "Plan", 1, std::nullopt);
  ASSERT_TRUE(doc);
  for (const auto& [n, source] : std::vector<std::pair<std::uint8_t, std::string>>{{1, "Hello"}, {2, "Bye"}}) {
    Translation t;
    // The last byte keeps the two ids apart, and the next two lines set the version and variant
    // bits of a version 4 UUID.
    t.id[15] = n;
    t.id[6] = 0x40;
    t.id[8] = 0x80;
    t.scope_id = doc->id;
    // The two translations have different target languages, while the call below names none.
    t.target_language = n == 1 ? "fr" : "de";
    t.source = source;
    t.text = "x";
    t.model_id = "m";
    ASSERT_TRUE(save_translation(*store_, TranslationScope::Document, t));
  }
  // "Hello" is a title and is carried. "Bye" occurs only as the value of "id", which is not a text
  // to translate, so its translation stays behind.
  auto shared = shared_translations(*store_, TranslationScope::Document, doc->id,
                                    *core::json::parse(R"({"title":"Hello","id":"Bye","blocks":[{"text":"Other"}]})"));
  ASSERT_TRUE(shared);
  ASSERT_EQ(shared->as_array().size(), 1u);
  EXPECT_EQ(*shared->as_array()[0].find("source"), Value("Hello"));
}

// A work of the earlier contract takes answers with part ids and no
// revision; the pieces of one source join around their own white space, and
// pieces reported in two languages make the source "mixed".
TEST_F(TranslationTest, LegacyWorksTakeAnswersWithIdsAndJoinPieces) {
  const std::string doc = recorded_document({"We ship on Friday."});
  // The work is built by hand and saved directly, because prepare plans with the newer contract.
  Work work;
  work.id = *core::domain::parse_uuid("7d444840-9dc0-41d1-b245-5ffdce74fad2");
  work.scope_id = *core::domain::parse_uuid(doc);
  work.target_language = "fr";
  work.units = {"We ship on Friday."};
  // One unit is cut into two parts that both point to unit 0. The space between them belongs to
  // the first part, "We ship ", and has to be there again in the joined translation.
  work.chunks = {{Part{"0:0", 0, "We ship "}, Part{"0:1", 0, "on Friday."}}};
  ASSERT_TRUE(save_work(*store_, work));
  const auto legacy = [&](const std::string& raw) {
    return translation(R"({"action":"checkpoint","job_id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","index":0,"raw":)" +
                       text_of(Value(raw)) + R"(,"model_id":"old","now_ms":9})");
  };
  // The part "0:0" is answered twice and "0:1" not at all.
  EXPECT_EQ(error_of(legacy(R"({"items":[{"id":"0:0","text":"Nous livrons"},{"id":"0:0","text":"x"}]})")),
            EngineError::InvalidTranslation);
  // Both parts are answered here, so the refusal is due to "english", which is a name and not a
  // language tag.
  EXPECT_EQ(error_of(legacy(R"({"items":[{"id":"0:0","text":"a","source_language":"english"},)"
                            R"({"id":"0:1","text":"b"}]})")),
            EngineError::InvalidTranslation);
  // The parts arrive in reverse and are placed by id. Each text is trimmed and takes the white
  // space of its source part, so "Nous livrons" regains its space and " vendredi. " loses both of
  // its own.
  EXPECT_EQ(text_of(ok(legacy(R"({"items":[{"id":"0:1","text":" vendredi. ","source_language":"de"},)"
                               R"({"id":"0:0","text":"Nous livrons","source_language":"EN"}]})"))),
            R"({"completed_units":1,"saved":true})");
  auto in_force = translation_map(*store_, TranslationScope::Document, work.scope_id, "fr");
  ASSERT_TRUE(in_force);
  const Translation& saved = in_force->at("We ship on Friday.");
  EXPECT_EQ(saved.text, "Nous livrons vendredi.");
  // "EN" and "de" differ even after normalizing, so neither can stand for the whole source.
  EXPECT_EQ(saved.source_language, std::optional<std::string>("mixed"));
  EXPECT_EQ(saved.model_id, "old");
}

// Through the engine's C entry: a malformed command is refused as such.
TEST(TranslationCall, MalformedCommandsAreInvalidRequests) {
  test_support::TempFolder folder("translation-call");
  const std::string open = R"({"root":")" + folder.path().string() + R"(","key_base64":")" +
                           core::text::encode_base64(test_support::key_of(7)) + R"(","config":{}})";
  // A string returned by the C functions has to be given back with zelvan_free, so it is copied
  // first and then released.
  const auto take = [](char* text) {
    std::string out(text);
    zelvan_free(text);
    return out;
  };
  ASSERT_NE(take(zelvan_open(open.c_str())).find(R"("ok":true)"), std::string::npos);
  // The scope is written with a capital in the first command, and legacy is null instead of true
  // or false in the second.
  for (const char* command : {R"({"op":"translation","command":{"action":"view","scope":"Document"}})",
                              R"({"op":"translation","command":{"action":"contract","legacy":null}})"}) {
    // The reply is the same for both commands and does not say which member was wrong.
    EXPECT_EQ(take(zelvan_call(command)),
              R"({"error":{"code":"invalid_request","message":"invalid JSON contract"},"ok":false})");
  }
  // The earlier contract ties answers to parts by id, so its schema requires an id beside each
  // text.
  EXPECT_NE(take(zelvan_call(R"({"op":"translation","command":{"action":"contract","legacy":true}})"))
                .find(R"("required":["id","text"])"),
            std::string::npos);
  // zelvan_call takes no handle, so the open notebook belongs to the whole process and must be
  // closed before the test ends. The reply is released like the others.
  take(zelvan_close());
}

}  // namespace
}  // namespace zelvan::translations
