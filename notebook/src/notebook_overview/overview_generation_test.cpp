/*
 * Takes the making of an overview from its input to the stored version. build_overview_input
 * gathers the notes' outputs into a plan of chunks, and the tests write the answers to those
 * chunks by hand. build_reduce_request appends further levels of chunks to the same plan while
 * they are needed, save_reduce_result stores the outcome, and finish_overview_job covers both
 * steps. A version's id is derived from its job id, so a test can find what a job stored without
 * being told the id.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "generation/job_records/job_records.h"
#include "notebook_overview/overview_helpers.h"
#include "notebook_overview/overview_input.h"
#include "notebook_overview/overview_reduce.h"
#include "notebook_overview/overview_result.h"
#include "notebook_overview/testing/overview_fixture.h"
#include "sql/run.h"
#include "tasks/task_store.h"

namespace zelvan::notebook_overview {
namespace {

using core::json::Array;
using core::json::Value;

// Fixed segment ids: the reading of answers wants UUIDs.
const std::string kS1 = "00000000-0000-4000-8000-000000000001";
const std::string kS2 = "00000000-0000-4000-8000-000000000002";
const std::string kS3 = "00000000-0000-4000-8000-000000000003";
// Stands for a reduced segment and not for a note: reduce_plan maps it to kS2 and kS1, and
// evidence has to name those two in its place.
const std::string kR = "00000000-0000-4000-8000-0000000000aa";

class OverviewGeneration : public test_support::OverviewTest {
 protected:
  // A test may end with the priority on, as the one about refused inputs does; clearing it here
  // keeps it from refusing work in the next test.
  void TearDown() override { capture_priority::set(false); }

  // A failed query also gives 0, which the exact counts of 2 and 3 expected by the callers would
  // expose.
  std::uint64_t cached_rows() {
    auto rows = sql::query_texts(store_->db, sql::Sql("SELECT id FROM notebook_overview_inputs"));
    return rows ? rows->size() : 0;
  }
  // Source ids are derived while the input is built, so tests look a source up by its text. That
  // text has to be unique among the sources, because the first match is returned.
  static std::string source_id_for(const Value& input, std::string_view text) {
    for (const auto& member : input.find("sources")->as_object()) {
      if (member.value.find("text")->as_string() == text) return member.name;
    }
    ADD_FAILURE() << "no source " << text;
    return {};
  }
  static const Value& chunk_at(const Value& plan, std::size_t index) { return plan.find("chunks")->as_array().at(index); }
  // Builds the version's id again from the job id. The literal tag and the shape of the array have
  // to agree with what is used when a job's result is saved, or nothing is found.
  Overview stored(const Uuid& job) {
    const auto id = core::domain::derive_content_id(json(R"(["notebook-output-v1",")" + id_text(job) + R"("])"));
    auto loaded = load_output(*store_, *id);
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : Overview{};
  }
  template <class T>
  static std::optional<EngineError::Variant> failure(const EngineResult<T>& result) {
    // nullopt on success makes a comparison with an expected variant fail, where reading error()
    // of a result that holds a value would not be allowed.
    if (result) return std::nullopt;
    return result.error().variant;
  }
  // Sets the version digit to 4 and the variant bits to 10, so the id is a well-formed UUID. The
  // tag in the last byte tells jobs and tasks apart.
  static Uuid job(std::uint8_t tag) {
    Uuid id{};
    id[6] = 0x40;
    id[8] = 0x80;
    id[15] = tag;
    return id;
  }
};

TEST_F(OverviewGeneration, PromptsAndWordOverlap) {
  // The sizes and the two line breaks pin the prompts, so a change of wording that alters a length
  // shows up here.
  EXPECT_EQ(overview_prompt().size(), 647u);
  EXPECT_EQ(question_check_prompt().size(), 357u);
  EXPECT_EQ(std::count(overview_prompt().begin(), overview_prompt().end(), '\n'), 2);
  struct Case {
    const char* a;
    const char* b;
    double overlap;
  };
  // The overlap is the number of shared words over the number of distinct words in both texts. In
  // the first case 5 words meet 4, since "is" is too short to count; 3 are shared and 6 are
  // distinct, which gives 3/6.
  const Case cases[] = {
      {"Which vendor runs the migration?", "The migration vendor is Acme", 3.0 / 6.0},
      {"to be or no", "to be or no", 0.0},                    // no word of 3 bytes
      {"Budget BUDGET budget", "budget", 1.0},               // lower-cased, counted once
      {"abc_plan", "plan", 1.0 / 2.0},                       // "_" splits words
      {"Größe prüfen", "größe", 1.0 / 2.0},                   // letters beyond ASCII
      {"", "anything", 0.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(word_overlap(c.a, c.b), c.overlap) << c.a << " / " << c.b;
}

TEST_F(OverviewGeneration, InputRefusesBadBudgetsAndNotebooksWithoutEntries) {
  const Uuid book = notebook("Book");
  // Zero and one byte more than the store's largest object are both refused as bad configuration.
  EXPECT_EQ(error_of(build_overview_input(*store_, book, 0)), EngineError::InvalidConfig);
  EXPECT_EQ(error_of(build_overview_input(*store_, book, store_->config.max_object_bytes + 1)),
            EngineError::InvalidConfig);
  const auto bare = document("Bare", book);
  // A document without an output, and then one whose output has only empty sections, lead to the
  // same error: there is nothing to make an overview from.
  EXPECT_EQ(error_of(build_overview_input(*store_, book, std::nullopt)), EngineError::InvalidEvidence);
  generation(bare, 1, R"({"title":"Bare","summary":[],"decisions":[],"actions":[],"questions":[]})");
  EXPECT_EQ(error_of(build_overview_input(*store_, book, std::nullopt)), EngineError::InvalidEvidence);
  Uuid missing = book;
  missing[15] ^= 1;
  EXPECT_EQ(error_of(build_overview_input(*store_, missing, std::nullopt)), EngineError::NotFound);
  capture_priority::set(true);
  EXPECT_EQ(error_of(build_overview_input(*store_, book, std::nullopt)), EngineError::CapturePriority);
}

TEST_F(OverviewGeneration, InputGathersSourcesOriginalsChunksAndACache) {
  const Uuid book = notebook("Book");
  const auto first = document("Kickoff", book, 10);
  const auto blank = document("Blank", book, 15);
  const auto second = document("Review", book, 20);
  generation(first, 1, R"({"title":"Kickoff","summary":[{"text":"Planning started","evidence":[]}],
      "decisions":[{"text":"Keep the old vendor for billing","evidence":[]}],
      "actions":[{"task":"Draft plan","owner":"Ana","evidence":[]}],
      "questions":[{"text":"Which vendor handles the cloud migration?","evidence":[]},
                   {"text":"When is the launch party?","evidence":[]}]})");
  generation(second, 2, R"({"title":"Review","summary":[{"text":"Vendors compared","evidence":[]}],
      "decisions":[{"text":"Acme handles the cloud migration","evidence":[]},
                   {"text":"Globex handles the cloud migration","evidence":[]}],
      "actions":[],"questions":[],"outline":[{"text":"Vendors","children":[],"evidence":[]}]})");

  auto built = build_overview_input(*store_, book, std::nullopt);
  ASSERT_TRUE(built) << built.error().detail;
  const Value& input = *built;
  // The blank document counts as an input too, although it has no output; it is listed among the
  // omissions as well.
  EXPECT_EQ(input.find("inputs")->as_array().size(), 3u);
  ASSERT_EQ(input.find("omissions")->as_array().size(), 1u);
  EXPECT_EQ(input.find("omissions")->as_array()[0].find("document_id")->as_string(), id_text(blank.id));
  // Each note entry gives one source: summary, decision, action and two questions make 5 for the
  // first output, and summary, two decisions and one theme make 4 for the second.
  EXPECT_EQ(input.find("sources")->as_object().size(), 9u);
  // The first level starts at chunk 0 and holds one chunk. The question check that follows as
  // chunk 1 lies outside it.
  EXPECT_EQ(input.find("reduce_start")->to_u64(), 0u);
  EXPECT_EQ(input.find("reduce_count")->to_u64(), 1u);
  EXPECT_EQ(*input.find("output_schema"), overview_output_schema());
  EXPECT_EQ(input.find("local_system_prompt")->as_string(), overview_prompt());

  // Each original names its own source, whose text and note entry it keeps.
  const std::string acme = source_id_for(input, "Acme handles the cloud migration");
  const Value& decisions = *input.find("originals")->find("decisions");
  ASSERT_EQ(decisions.as_array().size(), 3u);
  for (const Value& decision : decisions.as_array()) {
    const std::string id = decision.find("evidence")->as_array().at(0).as_string();
    EXPECT_EQ(input.find("sources")->find(id)->find("text")->as_string(), decision.find("text")->as_string());
  }
  const Value& acme_source = *input.find("sources")->find(acme);
  EXPECT_EQ(acme_source.find("field")->as_string(), "decisions");
  EXPECT_EQ(acme_source.find("document_id")->as_string(), id_text(second.id));
  EXPECT_TRUE(acme_source.find("passages")->is_array());
  EXPECT_EQ(input.find("originals")->find("outline")->as_array().size(), 1u);
  EXPECT_EQ(input.find("originals")->find("unstructured"), nullptr);
  // The listing order of documents is the table's; find the action's segment by its id.
  const Array& segments = chunk_at(input, 0).find("segments")->as_array();
  const auto segment = std::find_if(segments.begin(), segments.end(), [&](const Value& s) {
    return s.find("id")->as_string() == source_id_for(input, "Draft plan");
  });
  ASSERT_NE(segment, segments.end());
  // The segment's text is itself JSON, with its keys in byte order. date is the document's time of
  // 10 and note its title; the due date that the action does not give is written as null.
  EXPECT_EQ(segment->find("text")->as_string(),
            R"({"date":10,"due_date":null,"kind":"actions","note":"Kickoff","owner":"Ana","text":"Draft plan"})");

  // One check: the migration question against the later decision of most
  // words in common (of two equal ones, the later); the launch question has none.
  ASSERT_EQ(input.find("chunks")->as_array().size(), 2u);
  const Value& check = chunk_at(input, 1);
  EXPECT_EQ(check.find("system_prompt")->as_string(), question_check_prompt());
  EXPECT_EQ(check.find("output_contract")->as_string(), kOverviewContract);
  // Both migration decisions share four words with the question, handles, the, cloud and
  // migration, so the tie goes to the one listed later.
  EXPECT_EQ(check.find("question_check")->find("decision")->as_string(),
            source_id_for(input, "Globex handles the cloud migration"));
  EXPECT_EQ(check.find("question_check")->find("question")->as_string(),
            source_id_for(input, "Which vendor handles the cloud migration?"));
  EXPECT_EQ(chunk_at(input, 0).find("output_contract")->as_string(), kOverviewContract);

  // The cache: one row per output, found again; a renamed document gets new ids.
  EXPECT_EQ(cached_rows(), 2u);
  // Built again from the same outputs, the input has to be equal in every member and the cache
  // must gain no row.
  auto again = build_overview_input(*store_, book, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, input);
  EXPECT_EQ(cached_rows(), 2u);
  // Changes the title of the second note only. Its output gets a third cache row beside the two
  // older ones and its source ids change, while those of the first note stay.
  ASSERT_TRUE(documents::rename_document(*store_, second.id, "Review", "Vendor review", 30));
  auto renamed = build_overview_input(*store_, book, std::nullopt);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(cached_rows(), 3u);
  EXPECT_EQ(renamed->find("sources")->find(acme), nullptr);
  EXPECT_NE(renamed->find("sources")->find(source_id_for(input, "Planning started")), nullptr);

  // A budget that the check's segment does not fit leaves the check out.
  auto tight = build_overview_input(*store_, book, 150);
  // Leaving a check out is no error, so the build itself still has to succeed.
  ASSERT_TRUE(tight) << tight.error().detail;
  for (const Value& chunk : tight->find("chunks")->as_array()) EXPECT_EQ(chunk.find("question_check"), nullptr);
}

// A plan made by hand whose level covers chunks 0 and 1 of three. Chunk 0 holds the note kS1,
// chunk 1 mixes the reduced id kR with the note kS3, and chunk 2 lies outside the level. The
// caller picks chunk_bytes because it decides whether a smaller next level can be built.
Value reduce_plan(std::uint64_t chunk_bytes) {
  const auto chunk = [](std::vector<std::string> ids) {
    Array segments;
    for (const std::string& id : ids) segments.push_back(Value(core::json::Object{{"id", Value(id)}, {"text", "x"}}));
    return Value(core::json::Object{{"segments", Value(std::move(segments))}});
  };
  return Value(core::json::Object{
      {"chunk_bytes", Value(chunk_bytes)},
      {"chunks", Value(Array{chunk({kS1}), chunk({kR, kS3}), chunk({kS2})})},
      {"output_schema", overview_output_schema()},
      {"reduce_count", Value(2)},
      {"reduce_sources", core::json::testing::parsed(R"({")" + kR + R"(":[")" + kS2 + R"(",")" + kS1 + R"("]})")},
      {"reduce_start", Value(0)},
  });
}

TEST_F(OverviewGeneration, ReduceAppendsASmallerLevelThenStops) {
  Value plan = reduce_plan(12000);
  const std::vector<ChunkAnswer> answers = {{0, R"({"summary":[{"text":"Alpha"}]})"},
                                            {1, R"({"summary":[{"text":"Beta"}],"outline":[{"text":"T","children":[{"text":"c"}]}]})"},
                                            {2, R"({"summary":[]})"}};  // outside the level: never read
  auto more = build_reduce_request(plan, answers);
  ASSERT_TRUE(more) << more.error().detail;
  EXPECT_TRUE(*more);
  // The next level is appended and replaces nothing: with three chunks already there it starts at
  // 3, and both answers fit into its one chunk.
  EXPECT_EQ(plan.find("reduce_start")->to_u64(), 3u);
  EXPECT_EQ(plan.find("reduce_count")->to_u64(), 1u);
  ASSERT_EQ(plan.find("chunks")->as_array().size(), 4u);
  const Value& level = chunk_at(plan, 3);
  EXPECT_EQ(level.find("output_contract")->as_string(), kOverviewContract);
  const Array& segments = level.find("segments")->as_array();
  ASSERT_EQ(segments.size(), 2u);
  // The second answer belongs to chunk 1, which held kR and kS3. kR opens to kS2 and kS1, so this
  // new id has to stand for all three notes, listed in sorted order.
  const std::string second_id = segments[1].find("id")->as_string();
  // The id is derived from the answer's whole text, so a different answer gives a different
  // segment id.
  EXPECT_EQ(second_id, *content_id_text(Value(Array{Value("notebook-reduce-v1"), Value(1), Value(answers[1].second)})));
  // A reduce id stands for the notes it collected, never for itself.
  EXPECT_EQ(text_of(*plan.find("reduce_sources")->find(second_id)),
            R"([")" + kS1 + R"(",")" + kS2 + R"(",")" + kS3 + R"("])");
  // A segment's text is JSON again, and the answer's outline appears in it under the name themes.
  const Value theme = json(segments[1].find("text")->as_string());
  EXPECT_EQ(theme.find("themes")->as_array()[0].find("text")->as_string(), "T");

  const Value before = plan;
  // A level of one chunk needs no further one. The result is then false, which is a success and
  // not an error, and the plan stays as it was.
  auto last = build_reduce_request(plan, {{{3, R"({"summary":[{"text":"All"}]})"}}});
  ASSERT_TRUE(last);
  EXPECT_FALSE(*last);
  EXPECT_EQ(plan, before);
}

TEST_F(OverviewGeneration, ReduceFailuresLeaveThePlanUnchanged) {
  struct Case {
    const char* name;
    Value plan;
    std::vector<ChunkAnswer> answers;
    EngineError::Variant error;
  };
  // This plan and the next are each broken in one member: a count below zero, and text where a
  // number belongs.
  Value no_count = reduce_plan(12000);
  no_count.set("reduce_count", Value(-1));
  Value no_chunk_bytes = reduce_plan(12000);
  no_chunk_bytes.set("chunk_bytes", "big");
  const std::string answer = R"({"summary":[{"text":"Alpha beta gamma delta"}]})";
  std::vector<Case> cases;
  cases.push_back({"negative count", no_count, {}, EngineError::InvalidConfig});
  cases.push_back({"chunk bytes", no_chunk_bytes, {{0, answer}}, EngineError::InvalidConfig});
  cases.push_back({"empty summary", reduce_plan(12000), {{0, R"({"summary":[]})"}}, EngineError::InvalidModelOutput});
  // At 60 bytes a chunk the two answers do not pack into fewer chunks than the two they came from.
  // A level that does not shrink is refused, as reducing could otherwise go on without end.
  cases.push_back({"not shrinking", reduce_plan(60), {{0, answer}, {1, answer}}, EngineError::InvalidModelOutput});
  for (Case& c : cases) {
    // The call changes the plan in place, so a copy is kept. After a failure the plan has to equal
    // it, with no half-built level left behind.
    const Value before = c.plan;
    EXPECT_EQ(failure(build_reduce_request(c.plan, c.answers)), c.error) << c.name;
    EXPECT_EQ(c.plan, before) << c.name;
  }
}

TEST_F(OverviewGeneration, ResolvedEntriesNameTheirNotes) {
  const Value plan = reduce_plan(12000);
  const Value sources = json(R"({")" + kS1 + R"(":{"text":" Budget approved "},")" + kS2 +
                             R"(":{"text":"Budget approved"},")" + kS3 +
                             R"(":{"text":"The launch moved to March after the vendor review."}})");
  const CaptureGate gate = *CaptureGate::begin(true);
  const ReduceContext context(plan, sources, gate);
  struct Case {
    const char* text;
    std::vector<std::string> evidence;
    std::vector<std::string> resolved;
    const char* scope;
  };
  // The first text equals kS1 and kS2 once blanks at the ends are ignored, so both are named and
  // kS3 is dropped. The second is only a part of kS3's text, and that note alone is kept. The
  // third matches no note, so kR opens to the notes behind it and the scope becomes
  // notebook_inputs.
  const Case cases[] = {
      {"Budget approved", {kR, kS3}, {kS1, kS2}, "related_note_outputs"},           // exact, both
      {"The launch moved to March", {kR, kS3}, {kS3}, "related_note_outputs"},     // attributed
      {"Hiring is frozen", {kR}, {kS1, kS2}, "notebook_inputs"},                   // neither
  };
  for (const Case& c : cases) {
    std::vector<std::string> evidence = c.evidence;
    // The call rewrites evidence and extra in place: source_chunk_hashes has to go, source_scope
    // is added, and kept shows that an unrelated member survives.
    core::json::Object extra{{"source_chunk_hashes", Value(Array{"ab"})}, {"kept", Value(1)}};
    ASSERT_TRUE(resolve_reduce_sources(context, c.text, evidence, extra));
    EXPECT_EQ(evidence, c.resolved) << c.text;
    EXPECT_EQ(text_of(Value(extra)), std::string(R"({"kept":1,"source_scope":")") + c.scope + R"("})") << c.text;
  }
}

TEST_F(OverviewGeneration, AJobsAnswersBecomeAModelVersion) {
  const Uuid book = notebook("Book");
  const auto first = document("Kickoff", book, 10);
  const auto second = document("Review", book, 20);
  generation(first, 1, R"({"title":"Kickoff","summary":[{"text":"Planning started","evidence":[]}],
      "decisions":[],"actions":[{"task":"Draft plan","evidence":[]}],
      "questions":[{"text":"Which vendor handles the cloud migration?","evidence":[]}]})");
  generation(second, 2, R"({"title":"Review","summary":[{"text":"Vendors compared","evidence":[]}],
      "decisions":[{"text":"Acme handles the cloud migration","evidence":[]}],"actions":[],"questions":[]})");
  auto made = documents::create_document(*store_, "Loose", 1, std::nullopt);
  ASSERT_TRUE(made);
  // Two tasks belong to a document of the notebook, one of them done and archived. The third
  // belongs to a document filed nowhere and must not reach the version's task_states.
  core::tasks::TaskRecord open_task, done_task, loose_task;
  open_task.id = job(0x71);
  open_task.document_id = first.id;
  open_task.title = "Draft plan";
  done_task = open_task;
  done_task.id = job(0x72);
  done_task.status = core::tasks::TaskStatus::Done;
  done_task.archived = true;
  loose_task = open_task;
  loose_task.id = job(0x73);
  loose_task.document_id = made->id;
  const CaptureGate gate = *CaptureGate::begin(true);
  ASSERT_TRUE(tasks::save_tasks(*store_, std::vector{open_task, done_task, loose_task}, std::nullopt, gate));

  auto input = build_overview_input(*store_, book, std::nullopt);
  ASSERT_TRUE(input) << input.error().detail;
  // Chunk 0 carries the notes; chunk 1 checks the open question against the later note's decision.
  ASSERT_EQ(input->find("chunks")->as_array().size(), 2u);
  // The theme comes twice, as "Vendors" and "vendors", and topics_added below is still 1, so
  // themes are told apart without regard to case. The answer's own decision is there to be
  // discarded.
  const std::vector<ChunkAnswer> answers = {
      {0, R"({"summary":[{"text":"Vendors compared"}],"decisions":[{"text":"model decision"}],
            "outline":[{"text":"Vendors","children":[{"text":"Acme handles the cloud migration"}]},
                       {"text":"vendors","children":[]}]})"},
      {1, R"({"summary":[{"text":" Answered "}]})"}};
  ASSERT_TRUE(save_reduce_result(*store_, book, job(1), "model-a", *input, answers, 500));

  const Overview v1 = stored(job(1));
  EXPECT_EQ(v1.version, 1u);
  EXPECT_EQ(v1.origin, "model");
  EXPECT_EQ(v1.model_id, "model-a");
  EXPECT_EQ(v1.created_at_unix_ms, 500);
  EXPECT_EQ(v1.draft.title, "Book");
  // The last input with an output, in listing order.
  EXPECT_EQ(v1.after_title, input->find("inputs")->as_array().back().find("title")->as_string());
  EXPECT_FALSE(v1.parent_revision_id);
  // With no earlier version everything is new. The archived task is already done, yet it counts as
  // added and not as done, because it has no earlier state to have changed from.
  EXPECT_EQ(text_of(v1.changes), R"({"questions_answered":1,"tasks_added":2,"tasks_done":0,"topics_added":1})");
  EXPECT_EQ(v1.task_states, (std::map<std::string, std::string>{{id_text(job(0x71)), "todo"}, {id_text(job(0x72)), "done"}}));
  ASSERT_EQ(v1.draft.summary.size(), 1u);
  const std::string compared = source_id_for(*input, "Vendors compared");
  // The summary repeats a note's text exactly, so it is traced to that one source and not to all
  // the notes of the chunk.
  EXPECT_EQ(v1.draft.summary[0].evidence, std::vector<std::string>{compared});
  EXPECT_EQ(text_of(*Value(v1.draft.summary[0].other_members).find("source_scope")), R"("related_note_outputs")");
  // The notes' own decisions replace the model's; the question carries its answer.
  ASSERT_EQ(v1.draft.decisions.size(), 1u);
  EXPECT_EQ(v1.draft.decisions[0].text, "Acme handles the cloud migration");
  ASSERT_EQ(v1.draft.questions.size(), 1u);
  // Set because the answer to chunk 1 reads "answered" once trimmed and lower-cased; its value is
  // the source id of the decision in that check.
  EXPECT_EQ(Value(v1.draft.questions[0].other_members).find("answer_source")->as_string(),
            source_id_for(*input, "Acme handles the cloud migration"));
  EXPECT_EQ(v1.draft.actions.size(), 1u);
  EXPECT_EQ(generation_jobs::sorted_members(v1.sources), generation_jobs::sorted_members(*input->find("sources")));

  // The next job's version follows it; the same job stored twice fails.
  open_task.status = core::tasks::TaskStatus::Done;
  ASSERT_TRUE(tasks::save_tasks(*store_, std::vector{open_task}, std::nullopt, gate));
  ASSERT_TRUE(save_reduce_result(*store_, book, job(2), "model-b", *input, answers, 600));
  const Overview v2 = stored(job(2));
  EXPECT_EQ(v2.version, 2u);
  EXPECT_EQ(v2.parent_revision_id, v1.id);
  EXPECT_EQ(text_of(v2.changes), R"({"questions_answered":0,"tasks_added":0,"tasks_done":1,"topics_added":0})");
  // A version's id follows from its job id, so storing job(2) again clashes with the row already
  // there and fails in the database.
  EXPECT_EQ(failure(save_reduce_result(*store_, book, job(2), "m", *input, answers, 700)), EngineError::Database);
  reopen();
  // The whole version, compared as one value, has to survive closing and reopening the store.
  EXPECT_EQ(stored(job(2)), v2);
}

TEST_F(OverviewGeneration, QuestionChecksAndRefusals) {
  const Uuid book = notebook("Book");
  version(book, 0x31, 4, "user", R"({"title":"Book"})");
  // Chunks 0 and 1 check the same question against two decisions. The original question lists q1
  // second in its evidence, so matching a check to its question has to look beyond the first id.
  const auto input_with = [](std::uint64_t reduce_start) {
    return core::json::testing::parsed(
        R"({"chunks":[{"question_check":{"question":"q1","decision":"d1"}},
                      {"question_check":{"question":"q1","decision":"d2"}},
                      {"segments":[{"id":")" + kS1 + R"(","text":"x"}]}],
            "reduce_start":)" + std::to_string(reduce_start) + R"(,"sources":{},"inputs":[],"omissions":[],
            "originals":{"questions":[{"text":"Q","evidence":["q0","q1"]}]}})");
  };
  struct Case {
    const char* first;
    const char* second;
    const char* answer_source;  // nullptr: none
  };
  // Only the bare word counts, trimmed and in upper or lower case; a full stop after it or a
  // second word leaves the question open.
  const Case cases[] = {
      {R"({"summary":[{"text":" Answered "}]})", R"({"summary":[{"text":"OPEN"}]})", "d1"},
      {R"({"summary":[{"text":"ANSWERED."}]})", R"({"summary":[{"text":"Answered yes"}]})", nullptr},
      {R"({"summary":[{"text":"answered"}]})", R"({"summary":[{"text":"ANSWERED"}]})", "d2"},  // the later one
  };
  std::uint8_t tag = 0x40;
  for (const Case& c : cases) {
    const std::vector<ChunkAnswer> answers = {{0, c.first}, {1, c.second}};
    // Each case uses a job of its own, as a job can store only one version.
    ASSERT_TRUE(save_reduce_result(*store_, book, job(++tag), "m", input_with(1), answers, 9));
    const Overview made = stored(job(tag));
    EXPECT_EQ(made.version, 5u);  // above the user's version, which is never the parent
    EXPECT_FALSE(made.parent_revision_id);
    // Answers to question checks are not summary text. With reduce_start at 1 the second check's
    // answer lies within the last level, and the summary still stays empty.
    EXPECT_TRUE(made.draft.summary.empty());
    const Value members(made.draft.questions.at(0).other_members);
    const Value* source = members.find("answer_source");
    if (c.answer_source == nullptr) {
      EXPECT_EQ(source, nullptr) << c.first;
    } else {
      ASSERT_NE(source, nullptr) << c.first;
      EXPECT_EQ(source->as_string(), c.answer_source);
    }
    // The next case starts again from the user's version alone.
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM notebook_outputs WHERE id=?1"), {id_text(made.id)}));
  }

  // Taken once the loop has deleted its versions, so the refused calls are measured against the
  // user's version alone.
  const std::string rows_before = rows();
  const auto refused = [&](const Value& input, std::vector<ChunkAnswer> answers) {
    return failure(save_reduce_result(*store_, book, job(0x60), "m", input, answers, 9));
  };
  // Chunk 2 holds a note, so an empty summary in its answer is refused, while the checks above
  // were stored with no summary at all.
  EXPECT_EQ(refused(input_with(2), {{2, R"({"summary":[]})"}}), EngineError::InvalidModelOutput);
  // From here on no answers are passed, so each error comes from the input, the priority or the
  // notebook.
  Value no_sources = input_with(2);
  no_sources.set("sources", Value::array());
  EXPECT_EQ(refused(no_sources, {}), EngineError::Json);
  Value bad_original = input_with(2);
  // Replaces the decisions with one that has evidence but no text.
  bad_original.find("originals")->set("decisions", json(R"([{"evidence":[]}])"));
  EXPECT_EQ(refused(bad_original, {}), EngineError::Json);
  capture_priority::set(true);
  EXPECT_EQ(refused(input_with(2), {}), EngineError::CapturePriority);
  capture_priority::set(false);
  ok(run(R"({"op":"notebooks","command":{"action":"delete","id":")" + id_text(book) +
         R"(","expected_version":1,"now_ms":9}})"));
  // Unlike an edit, which stores its version before it answers Conflict, a job's result for a
  // deleted notebook leaves nothing behind.
  EXPECT_EQ(refused(input_with(2), {}), EngineError::Conflict);
  // Equal although the notebook was deleted in between, so rows() does not reflect that deletion.
  EXPECT_EQ(rows(), rows_before);
}

TEST_F(OverviewGeneration, AJobReducesLevelByLevelThenStoresItsVersion) {
  const Uuid book = notebook("Book");
  // Twenty sentences of 34 bytes add 680 bytes to each note, so a chunk of 900 bytes holds one
  // note but not two.
  std::string filler;
  for (int k = 0; k < 20; ++k) filler += " Nothing else happened here today.";
  std::uint8_t tag = 0;
  for (const char* title : {"Alpha", "Beta", "Gamma"}) {
    const auto made = document(title, book, 10 + tag);
    generation(made, ++tag, std::string(R"({"title":"x","summary":[{"text":"Notes of )") + title + "." + filler +
                                R"(","evidence":[]}],"decisions":[],"actions":[],"questions":[]})");
  }
  auto built = build_overview_input(*store_, book, 900);  // one note a chunk
  ASSERT_TRUE(built) << built.error().detail;
  // finish_overview_job appends levels to this plan, so the same object has to be passed in each
  // round.
  Value plan = *built;
  ASSERT_EQ(plan.find("reduce_count")->to_u64(), 3u);

  // Each level's answers come in; a level of two or more chunks makes the next.
  std::vector<ChunkAnswer> answers;
  // Answers the current level only. Its bounds are read anew because the last call may have moved
  // them, and earlier answers stay in the list under their own chunk numbers.
  const auto answer_level = [&] {
    const std::uint64_t start = *plan.find("reduce_start")->to_u64();
    for (std::uint64_t k = start; k < start + *plan.find("reduce_count")->to_u64(); ++k) {
      // The same short text for every chunk, small enough for the answers to pack into fewer
      // chunks on the next level.
      answers.push_back({k, R"({"summary":[{"text":"Notes of Beta"}]})"});
    }
  };
  std::size_t levels = 0;
  // A true result asks for another level, false means that the version is stored. Two further
  // levels are allowed, and a third fails the test instead of looping for ever.
  for (;;) {
    answer_level();
    auto more = finish_overview_job(*store_, book, job(9), "model-a", plan, answers, 50);
    ASSERT_TRUE(more) << more.error().detail;
    if (!*more) break;
    ASSERT_LT(++levels, 3u);
  }
  // Makes sure that at least one reduction took place, without which the tracing below would prove
  // nothing about levels.
  EXPECT_GE(levels, 1u);
  const Overview made = stored(job(9));
  ASSERT_EQ(made.draft.summary.size(), 1u);
  // Traced through every level to the one note it quotes.
  EXPECT_EQ(made.draft.summary[0].evidence, std::vector<std::string>{source_id_for(plan, "Notes of Beta." + filler)});
}

}  // namespace
}  // namespace zelvan::notebook_overview
