// The "generation_job" family through the engine's C interface: beginning
// jobs, driving their parts and re-planning them as a model runner does,
// and the reading actions on jobs stored directly under the engine lock.
#include "generation_jobs/generation_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "document_generation/document_generation.h"
#include "documents/documents.h"
#include "ffi/engine.h"
#include "generation/note_content.h"
#include "generation/note_text/text_requests.h"
#include "generation/reconcile_pass/batch_text.h"
#include "generation/reconcile_pass/groups.h"
#include "generation/reconciliation/reconciliation_plan.h"
#include "generation/summary_synthesis/synthesis_plan.h"
#include "generation_store/job_store.h"
#include "generation_store/overview_store.h"
#include "json/parse.h"
#include "json/testing/json_text.h"
#include "json/write.h"
#include "note_record/note_record.h"
#include "notes/notes_ops.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "text/base64.h"
#include "text/digest.h"
#include "zelvan_notebook.h"

namespace zelvan::generation_jobs {
namespace {

using core::domain::format_uuid;
using core::json::testing::written_sorted;

// The engine hands over text that the caller must release through zelvan_free, so the text is
// copied before it is freed. A null pointer reads as an empty string, which then fails in parse
// with a readable message.
std::string take(char* text) {
  std::string out = text != nullptr ? text : "";
  zelvan_free(text);
  return out;
}

// A text that does not parse fails the test without stopping it: the null Value returned lets the
// caller go on to its own checks, and the failure message shows the text.
Value parse(const std::string& text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}

// Bytes 6 and 8 carry the version 4 and variant bits of a well-formed UUID; the last two bytes
// tell the ids apart. uuid_n(1, 0xEE) ends in ee01 and uuid_n(1) in 0001, so jobs, blocks and
// attempts can count from 1 without sharing an id.
Uuid uuid_n(std::uint8_t n, std::uint8_t high = 0) {
  Uuid id{};
  id[6] = 0x40;
  id[8] = 0x80;
  id[14] = high;
  id[15] = n;
  return id;
}

// Opens the engine on a temporary folder with one finished recording and one empty document, whose
// ids the tests use as targets. Commands go in as JSON text and come back through raw, ok or
// error, as a runner would send them. Where a test needs a state that commands do not give easily,
// with_store reaches the open store directly. The engine is one instance for the process, so
// TearDown has to close it before the next test opens its own.
class GenerationActions : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string request = R"({"root":")" + folder_.path().string() + R"(","key_base64":")" +
                                core::text::encode_base64(test_support::key_of(7)) + R"(","config":{}})";
    // An ASSERT, since without an open engine nothing after it means anything. The key is sent as
    // base64 because the request is JSON text.
    ASSERT_NE(take(zelvan_open(request.c_str())).find(R"("ok":true)"), std::string::npos);
    const Value note = ok(R"({"op":"create","title":"Call","now_ms":1})");
    recording_ = note.find("capture")->find("recording_id")->as_string();
    ok(R"({"op":"finish","id":")" + recording_ + R"("})");
    const Value document = ok(R"({"op":"documents","command":{"op":"create","title":"Doc","now_ms":1}})");
    document_ = document.find("id")->as_string();
  }
  void TearDown() override {
    // Capture priority is switched off whatever the test left it at, so a test that stopped early
    // while it was on does not hand it to the next one.
    zelvan_capture_priority(false);
    take(zelvan_close());
  }

  Value raw(const std::string& command) { return parse(take(zelvan_call(command.c_str()))); }
  // For commands that must succeed: a refusal fails the test with both the command and the answer
  // shown, and a null Value comes back in place of the data. The null also stands for a success
  // that has no data, so callers that look into the result rely on the action having some.
  Value ok(const std::string& command) {
    Value answer = raw(command);
    EXPECT_EQ(*answer.find("ok"), Value(true)) << command << " -> " << written_sorted(answer);
    const Value* data = answer.find("data");
    return data != nullptr ? *data : Value();
  }
  // For commands that must be refused: gives the error code to compare. An unexpected success
  // returns "ok: " and the whole answer, which equals no code, so the comparison fails and prints
  // what the engine did.
  std::string error(const std::string& command) {
    Value answer = raw(command);
    const Value* failure = answer.find("error");
    if (failure == nullptr) return "ok: " + written_sorted(answer);
    return failure->find("code")->as_string();
  }
  // Takes the members of the command without the braces. The body is pasted in as text, which also
  // lets a test send what a JSON writer would not, such as the same member twice.
  std::string generation(const std::string& body) {
    return R"({"op":"generation_job","command":{)" + body + "}}";
  }

  // Runs `work` on the open store under the engine lock.
  void with_store(const std::function<void(NotebookStore&)>& work) {
    // An ASSERT inside `work` leaves just that lambda, and the test goes on after the call. That
    // is why the callers copy results out into variables declared beforehand and give them a
    // harmless starting value.
    ASSERT_TRUE(ffi::Engine::instance().with_slot([&](std::unique_ptr<NotebookStore>& slot) -> JsonResult {
      work(*slot);
      return Value();
    }));
  }

  // A job built by hand, skipping the planning that a begin command does. It belongs either to the
  // fixture's document or to its recording, and its parts are all the same one-segment request.
  // With parts at 0 the list is empty and the test puts in its own. No token budget is set, so the
  // view shows context_tokens as null.
  Job job_for(std::uint8_t n, bool document, std::size_t parts) const {
    Job job;
    job.id = uuid_n(n, 0xEE);
    if (document) {
      job.document_id = *core::domain::parse_uuid(document_);
    } else {
      job.recording_id = recording_;
    }
    job.model_id = "m";
    job.fingerprint = "f";
    Value chunks = Value::array();
    for (std::size_t i = 0; i < parts; ++i) {
      Value part = parse(R"({"system_prompt":"p","segments":[{"id":"s","text":"t"}]})");
      chunks.push(std::move(part));
    }
    job.prepared = Value::object();
    job.prepared.set("chunks", std::move(chunks));
    return job;
  }
  // The raw text ends in the attempt's own number, so two attempts never hold the same text. The
  // index is the part of the job it answers; several attempts may share one.
  Attempt attempt_for(const Job& job, std::uint8_t n, std::uint64_t index, bool complete) const {
    Attempt attempt;
    attempt.id = uuid_n(n);
    attempt.job_id = job.id;
    attempt.index = index;
    attempt.raw = "raw text " + std::to_string(n);
    attempt.complete = complete;
    return attempt;
  }
  // Stores the job and its attempts in one call. The capture gate is begun with false, the state
  // with no capture priority, so the insert is not refused for that reason.
  void store_job(const Job& job, const std::vector<Attempt>& attempts) {
    with_store([&](NotebookStore& store) {
      auto stored = insert_job(store, job, attempts, *CaptureGate::begin(false));
      ASSERT_TRUE(stored) << stored.error().detail;
    });
  }

  // A minute of the recording's audio, transcribed as one segment of `text`.
  void transcribe(const std::string& text) {
    // The audio is committed before the transcript is set. 60'000'000'000 ns are 60 seconds, which
    // gives the recording a length for the transcript's segment to lie in.
    with_store([&](NotebookStore& store) {
      auto note = recordings::get_note(store, recording_);
      ASSERT_TRUE(note);
      note_record::SegmentCommit audio;
      audio.duration_ns = 60'000'000'000;
      note->capture.committed_segments.push_back(audio);
      ASSERT_TRUE(recordings::save_note(store, *note, false, false));
      ASSERT_TRUE(notes::set_transcript(store, recording_,
                                        notes::TranscriptInput{{{0, 4000, text}}, "asr", 5, false, std::nullopt}));
    });
  }

  // A text block at the end of the document.
  void add_text(const std::string& document, const std::string& text) {
    with_store([&](NotebookStore& store) {
      documents::NoteBlock block;
      // The counter goes up first and then serves as both id and position: the first block gets
      // uuid_n(1, 0xB0) at position 1. It runs on across documents, so a second document's block
      // may start at position 2, which still sorts after anything that document already holds.
      block.id = uuid_n(++blocks_, 0xB0);
      block.document_id = *core::domain::parse_uuid(document);
      block.position = blocks_;
      block.kind = "text";
      block.data = Value::object();
      block.data.set("text", text);
      // The row takes the sealed form of the block, so sealing has to come before the insert, and
      // nothing may change the block in between.
      auto sealed = documents::seal_note_block(store, block);
      ASSERT_TRUE(sealed);
      ASSERT_TRUE(documents::insert_note_block_row(store.db, block, *sealed));
    });
  }
  std::string new_document(const std::string& text) {
    // Leaves document_ alone, so a test can compare a job on this document with one on the
    // fixture's own.
    const Value document = ok(R"({"op":"documents","command":{"op":"create","title":"Other","now_ms":1}})");
    add_text(document.find("id")->as_string(), text);
    return document.find("id")->as_string();
  }
  std::string begin_document(const std::string& document, const std::string& extra = "") {
    // `extra` is added after the closing quote of the document id, so it has to start with a
    // comma. The time is fixed at 77, which lets a test tell the job's own time from the time of a
    // later finish.
    return generation(R"("action":"begin_document","model_id":"desktop/pc/llm/m1","context_tokens":4096,)"
                      R"("now_ms":77,"document_id":")" + document + "\"" + extra);
  }
  // The view of a job over a page of 24 sentences cut into parts of 200 bytes.
  Value begin_paged_document() {
    std::string text;
    // The first ten sentences take 31 bytes and the other fourteen 32, with the space: 310 + 448 =
    // 758 bytes. At 200 bytes a part that gives more than three parts, enough for a test to answer
    // one and still have neighbours pending.
    for (int i = 0; i < 24; ++i) text += "Sentence number " + std::to_string(i) + " of the page. ";
    add_text(document_, text);
    return ok(begin_document(document_, R"(,"chunk_bytes":200)"));
  }
  // An events part over one segment.
  Value events_part(const Uuid& segment, const std::string& text) const {
    // The purpose and the output contract make this an events part, whose answers are judged as
    // ledgers. The segment id is the caller's, so that parts of one job can cite different
    // segments.
    Value part = parse(R"({"purpose":"events","output_contract":"notes-events-v1"})");
    Value entry = Value::object();
    entry.set("id", format_uuid(segment));
    entry.set("text", text);
    part.set("segments", Value(core::json::Array{std::move(entry)}));
    return part;
  }
  std::string checkpoint(const std::string& attempt, const std::string& raw, bool complete) {
    // Built as a Value and then written, not pasted together: raw answers hold quotes and line
    // breaks, which the writer escapes.
    Value command = parse(R"({"op":"generation_job","command":{"action":"checkpoint"}})");
    Value* body = command.find("command");
    body->set("attempt_id", attempt);
    body->set("raw", raw);
    body->set("complete", complete);
    return written_sorted(command);
  }
  std::string attempt(const std::string& job, std::uint64_t index) {
    // Asks for a new attempt at one part. The answer's id is what checkpoint needs afterwards, so
    // the two commands always go in this order.
    return generation(R"("action":"attempt","index":)" + std::to_string(index) + R"(,"job_id":")" + job + "\"");
  }
  std::size_t rows(const char* table) {
    std::size_t count = 0;
    with_store([&](NotebookStore& store) {
      // A table name cannot be bound as a parameter, so it is joined into the statement. The
      // callers pass literals.
      auto counted = sql::query_row<std::int64_t>(store.db, sql::Sql::assembled(std::string("SELECT count(*) FROM ") + table), {});
      ASSERT_TRUE(counted);
      count = static_cast<std::size_t>(std::get<0>(*counted));
    });
    return count;
  }

  test_support::TempFolder folder_{"generation-actions"};
  // Counts the text blocks added during one test, over all its documents; see add_text.
  std::uint8_t blocks_ = 0;
  std::string recording_;
  std::string document_;
};

// An existing target without jobs gives an empty page, while an unknown one is refused. A runner
// can therefore tell "nothing yet" from "no such document".
TEST_F(GenerationActions, EmptyListingsUnknownTargetsAndCapturePriority) {
  const std::string list = generation(R"("action":"list","recording_id":")" + recording_ + R"(")");
  const std::string list_document = generation(R"("action":"list_document","document_id":")" + document_ + R"(")");
  const std::string outputs = generation(R"("action":"outputs","before":null,"document_id":")" + document_ + R"(")");
  EXPECT_EQ(written_sorted(ok(list)), R"({"jobs":[],"next":null,"unreadable":0})");
  EXPECT_EQ(written_sorted(ok(list_document)), R"({"jobs":[],"next":null,"unreadable":0})");
  EXPECT_EQ(written_sorted(ok(outputs)), R"({"next":null,"outputs":[],"unreadable":0})");

  const std::string unknown = format_uuid(uuid_n(99));
  EXPECT_EQ(error(generation(R"("action":"list","recording_id":")" + unknown + R"(")")), "not_found");
  EXPECT_EQ(error(generation(R"("action":"list_document","document_id":")" + unknown + R"(")")), "not_found");
  EXPECT_EQ(error(generation(R"("action":"outputs","document_id":")" + unknown + R"(")")), "not_found");
  EXPECT_EQ(error(generation(R"("action":"get","job_id":")" + unknown + R"(")")), "not_found");

  zelvan_capture_priority(true);
  // Capture priority refuses the outputs listing, but the two attempt listings still answer, and a
  // read of an unknown job is still "not_found". The refusal depends on the action; it does not
  // shut the family as a whole.
  EXPECT_EQ(error(outputs), "capture_priority");
  EXPECT_EQ(written_sorted(ok(list)), R"({"jobs":[],"next":null,"unreadable":0})");
  EXPECT_EQ(written_sorted(ok(list_document)), R"({"jobs":[],"next":null,"unreadable":0})");
  EXPECT_EQ(error(generation(R"("action":"get","job_id":")" + unknown + R"(")")), "not_found");
}

// Three commands that break the contract in different ways: an action name with a trailing space,
// a `before` given as a string, and a member that appears twice. All get the same code and
// message, so the answer does not say which rule was broken.
TEST_F(GenerationActions, MalformedCommandsAndUnbuiltActionsTouchNothing) {
  for (const std::string& bad : {generation(R"("action":"get ","job_id":")" + document_ + R"(")"),
                                 generation(R"("action":"list","recording_id":"r","before":"1")"),
                                 generation(R"("action":"get","job_id":")" + document_ + R"(","job_id":")" + document_ +
                                            R"(")")}) {
    const Value answer = raw(bad);
    EXPECT_EQ(written_sorted(*answer.find("error")), R"({"code":"invalid_request","message":"invalid JSON contract"})")
        << bad;
  }
  // This command is well formed, but the id in it is the document's. It gets as far as looking for
  // a job and ends there, with another code than the malformed ones.
  EXPECT_EQ(error(generation(R"("action":"reconciliation_preview","job_id":")" + document_ + R"(")")), "not_found");
}

// Follows the `next` cursor to the end and checks that paging neither drops nor repeats an
// attempt, though the page limit falls in the middle of a job. A page counts attempts, not jobs.
TEST_F(GenerationActions, PagesOfAttemptsNewestFirstGroupedByJob) {
  // Two jobs of the recording, their 45 attempts stored alternately in runs.
  const Job first = job_for(1, false, 45);
  const Job second = job_for(2, false, 45);
  std::vector<Attempt> first_attempts, second_attempts;
  // For i from 0 to 44, the last digits 0 to 4 go to the first job and 5 to 9 to the second: 25
  // and 20 attempts. Ids run from 1 to 45 and part indexes from 0 to 44, which is why both jobs
  // have 45 parts.
  for (std::uint8_t i = 0; i < 45; ++i) {
    (i % 10 < 5 ? first_attempts : second_attempts).push_back(attempt_for(i % 10 < 5 ? first : second, i + 1, i, true));
  }
  // A member this code does not know, as a newer writer might add. It has to survive sealing,
  // reading and listing, and is looked up again at the end.
  first_attempts.front().extra["later_key"] = Value("kept");
  store_job(first, first_attempts);
  store_job(second, second_attempts);

  std::vector<std::size_t> sizes;
  std::vector<std::string> seen;
  std::string before;
  for (;;) {
    // The cursor goes back exactly as it was received; the test does not look inside it. The first
    // request leaves `before` out altogether.
    const Value page = ok(generation(R"("action":"list","recording_id":")" + recording_ + "\"" + before));
    std::size_t size = 0;
    for (const Value& group : page.find("jobs")->as_array()) {
      for (const Value& attempt : group.find("attempts")->as_array()) {
        EXPECT_EQ(attempt.find("job_id")->as_string(), group.find("id")->as_string());
        seen.push_back(attempt.find("id")->as_string());
        ++size;
      }
    }
    sizes.push_back(size);
    EXPECT_EQ(*page.find("unreadable"), Value(0));
    const Value& next = *page.find("next");
    if (next.is_null()) break;
    before = R"(,"before":)" + written_sorted(next);
  }
  // 45 attempts at 20 a page: two full pages and the remaining 5. The first page is the second
  // job's 20 attempts, and the first job's 25 fill the other two.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));
  ASSERT_EQ(seen.size(), 45u);
  // Newest first: the second job's attempts were stored after the first's.
  EXPECT_EQ(seen.front(), format_uuid(second_attempts.back().id));
  EXPECT_EQ(seen.back(), format_uuid(first_attempts.front().id));

  // The loop ended before changing `before`, so it still holds the cursor of the last page and
  // this reads that page again. Its last entry is the oldest attempt, the one with the extra
  // member.
  const Value last = ok(generation(R"("action":"list","recording_id":")" + recording_ + "\"" + before));
  const Value& oldest = last.find("jobs")->as_array().back().find("attempts")->as_array().back();
  EXPECT_EQ(*oldest.find("later_key"), Value("kept"));
}

// One bad row must not hide the rest of a listing, but a job is not opened on part of its
// attempts. So the list counts the row and goes on, while get refuses the whole job.
TEST_F(GenerationActions, ADamagedAttemptIsCountedAndItsJobNoLongerOpens) {
  const Job job = job_for(1, true, 3);
  store_job(job, {attempt_for(job, 1, 0, true), attempt_for(job, 2, 1, false), attempt_for(job, 3, 2, true)});
  std::string payloads;
  with_store([&](NotebookStore& store) {
    // Dumped before the update below, so the checks on the stored bytes see the rows as the engine
    // wrote them.
    payloads = test_support::dump_rows(store.db, {sql::Sql("SELECT hex(payload) FROM document_generation_attempts")});
    // The middle attempt's row now holds another attempt's sealed record.
    ASSERT_TRUE(sql::execute(store.db,
                             sql::Sql("UPDATE document_generation_attempts SET payload=(SELECT payload FROM "
                                      "document_generation_attempts WHERE id=?2) WHERE id=?1"),
                             {format_uuid(uuid_n(2)), format_uuid(uuid_n(1))}));
  });
  // Rows hold sealed payloads only: no plain text of an attempt is stored.
  EXPECT_EQ(payloads.find("7261772074657874"), std::string::npos);  // "raw text"
  // rfind with position 0 can match just at the start, so this checks that the first row's payload
  // begins with these bytes.
  EXPECT_EQ(payloads.rfind("5A565031", 0), 0u);                    // the sealed magic

  const Value page = ok(generation(R"("action":"list_document","document_id":")" + document_ + R"(")"));
  EXPECT_EQ(*page.find("unreadable"), Value(1));
  ASSERT_EQ(page.find("jobs")->as_array().size(), 1u);
  // Attempts 1 and 3 remain readable out of the three stored.
  EXPECT_EQ(page.find("jobs")->as_array()[0].find("attempts")->as_array().size(), 2u);
  EXPECT_EQ(error(generation(R"("action":"get","job_id":")" + format_uuid(job.id) + R"(")")), "authentication_failed");
}

// Part 0 has an incomplete and a complete attempt, part 1 a complete one and part 2 none. One
// complete attempt is enough to mark a part as answered, whatever the other attempts at it hold.
TEST_F(GenerationActions, TheViewMarksAnsweredPartsAndMergeableNeighbours) {
  const Job job = job_for(1, true, 3);
  store_job(job, {attempt_for(job, 1, 0, false), attempt_for(job, 2, 1, true), attempt_for(job, 3, 0, true)});
  const Value view = ok(generation(R"("action":"get","job_id":")" + format_uuid(job.id) + R"(")"));
  EXPECT_EQ(*view.find("document_id"), Value(document_));
  // The side a job does not have shows differently in the view: a document job has an empty
  // recording_id, and a recording job, further down, a null document_id. Readers have to test each
  // in its own way.
  EXPECT_EQ(*view.find("recording_id"), Value(""));
  EXPECT_EQ(*view.find("context_tokens"), Value(nullptr));
  const auto& parts = view.find("prepared")->find("chunks")->as_array();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(*parts[0].find("complete"), Value(true));
  EXPECT_EQ(*parts[1].find("complete"), Value(true));
  EXPECT_EQ(*parts[2].find("complete"), Value(false));
  // Only part 2 is pending, so nothing can be merged.
  EXPECT_EQ(*view.find("prepared")->find("pending_text_mergeable"), Value(false));
  EXPECT_EQ(view.find("attempts")->as_array().size(), 3u);

  const Job fresh = job_for(2, false, 2);
  store_job(fresh, {});
  const Value pending = ok(generation(R"("action":"get","job_id":")" + format_uuid(fresh.id) + R"(")"));
  // With no attempts both parts are pending and next to each other, the least that a merge needs.
  EXPECT_EQ(*pending.find("prepared")->find("pending_text_mergeable"), Value(true));
  EXPECT_EQ(*pending.find("document_id"), Value(nullptr));
  EXPECT_TRUE(pending.find("attempts")->as_array().empty());
}

// The page limit counts rows, not readable outputs. Of 22 revisions the first page covers 22 down
// to 3; revision 21 is damaged, so 19 are listed and 1 is counted. The second page holds revisions
// 2 and 1 and has no further cursor.
TEST_F(GenerationActions, OutputsPageThroughRevisionsPastDamagedOnes) {
  with_store([&](NotebookStore& store) {
    for (std::uint8_t n = 1; n <= 22; ++n) {
      document_generation::DocumentGeneration revision;
      revision.id = uuid_n(n);
      revision.document_id = *core::domain::parse_uuid(document_);
      // The revisions share one job id and differ in their own, so listing must not take them for
      // one output.
      revision.job_id = uuid_n(200);
      revision.draft.title = "Revision " + std::to_string(n);
      ASSERT_TRUE(document_generation::write_generation(store, revision, *CaptureGate::begin(false)));
    }
    // A one-byte payload cannot be opened, so the row is still there to be paged over while its
    // content is gone.
    ASSERT_TRUE(sql::execute(store.db, sql::Sql("UPDATE document_generations SET payload=x'00' WHERE id=?1"),
                             {format_uuid(uuid_n(21))}));
  });
  const Value first = ok(generation(R"("action":"outputs","document_id":")" + document_ + R"(")"));
  EXPECT_EQ(*first.find("unreadable"), Value(1));
  ASSERT_EQ(first.find("outputs")->as_array().size(), 19u);
  EXPECT_EQ(*first.find("outputs")->as_array()[0].find("id"), Value(format_uuid(uuid_n(22))));
  const Value second =
      ok(generation(R"("action":"outputs","document_id":")" + document_ + R"(","before":)" + written_sorted(*first.find("next"))));
  EXPECT_EQ(second.find("outputs")->as_array().size(), 2u);
  EXPECT_EQ(*second.find("outputs")->as_array()[1].find("id"), Value(format_uuid(uuid_n(1))));
  EXPECT_EQ(*second.find("next"), Value(nullptr));
}

// The document id in these commands exists nowhere, which turns "not_found" into the sign that the
// options were accepted: the search for the target comes after them. Any rule on the options that
// fails shows as "invalid_config" before that.
TEST_F(GenerationActions, BeginRulesAnswerBeforeTheTargetIsRead) {
  const std::string unknown = format_uuid(uuid_n(99));
  // The prefix "desktop/pc/llm/" is 15 characters long, so the id has exactly 4096. That length is
  // accepted, and the case with one more "m", 4097, is refused.
  const std::string long_model = "desktop/pc/llm/" + std::string(4096 - 15, 'm');
  struct Case {
    std::string options;
    const char* code;
  };
  // Limits come in pairs, the last value accepted beside the first refused: 1024 against 1023
  // tokens, and 2147483648 as one past the largest signed 32-bit number. The GGUF references pair
  // a name of 64 characters with a short one.
  const Case cases[] = {
      {R"("model_id":"desktop/pc/llm/m","context_tokens":1024)", "not_found"},
      {R"("model_id":"desktop/pc/llm/m","context_tokens":1023)", "invalid_config"},
      {R"("model_id":"desktop/pc/llm/m","context_tokens":2147483648)", "invalid_config"},
      {R"("model_id":")" + long_model + R"(","context_tokens":4096)", "not_found"},
      {R"("model_id":")" + long_model + R"(m","context_tokens":4096)", "invalid_config"},
      {R"("model_id":"m","focused_text":true,"text_output":true,"context_tokens":4096)", "invalid_config"},
      {R"("model_id":"m","events_text":true,"focused_text":true,"text_output":true,"native_eos_records":true,)"
       R"("context_tokens":4096)", "invalid_config"},
      {R"("model_id":"m","text_output":true,"context_tokens":4096)", "invalid_config"},
      {R"("model_id":"desktop/pc/llm/m","text_output":true,"notes_model":"gemma","context_tokens":4096)", "invalid_config"},
      // The reference after "desktop/<device>/<kind>/" is checked alone...
      {R"("model_id":"desktop/pc/llm/gguf/xyz","context_tokens":4096)", "invalid_config"},
      {R"("model_id":"desktop/pc/llm/gguf/)" + std::string(64, 'a') + R"(","context_tokens":4096)", "not_found"},
      // ...and with an empty part the whole id is the reference.
      {R"("model_id":"desktop//llm/gguf/xyz","context_tokens":4096)", "not_found"},
      {R"("model_id":"desktop//llm/gguf/xyz","notes_model":"gguf","context_tokens":4096)", "invalid_config"},
      // A paired desktop's job names the model after its account, device
      // and endpoint: the GGUF offer there is the reference.
      {R"("model_id":"desktop/acct/dev/endpoint/gguf/)" + std::string(64, 'a') + "/" + std::string(64, 'b') +
           R"(","notes_model":"gguf","context_tokens":4096)",
       "not_found"},
      {R"("model_id":"desktop/acct/dev/endpoint/gguf/xyz","notes_model":"gguf","context_tokens":4096)",
       "invalid_config"},
      {R"("model_id":"desktop/acct/dev/endpoint/m","notes_model":"gguf","context_tokens":4096)", "invalid_config"},
      {R"("model_id":"gemma/m","text_output":true,"notes_model":"gemma","context_tokens":4096)", "not_found"},
      {R"("model_id":"gemma/m","context_tokens":4096)", "not_found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error(generation(R"("action":"begin_document","now_ms":1,"document_id":")" + unknown + "\"," + c.options)),
              c.code)
        << c.options;
  }
  EXPECT_EQ(error(generation(R"("action":"begin_notebook","model_id":"desktop/a/b/m","context_tokens":4096,)"
                             R"("now_ms":1,"notebook_id":")" + unknown + "\"")),
            "not_found");

  // The document has text now and the options are good, so capture priority is the one reason left
  // to refuse. The count after it covers this begin and the refused cases above: none of them left
  // a job behind.
  add_text(document_, "Some words.");
  zelvan_capture_priority(true);
  EXPECT_EQ(error(begin_document(document_)), "capture_priority");
  zelvan_capture_priority(false);
  EXPECT_EQ(rows("document_generation_jobs"), 0u);
}

// Takes one job from begin to its stored output and checks what may be repeated on the way. The
// same begin, checkpoint or finish sent twice gives the same answer and stores nothing more, so a
// runner that lost an answer can just send the command again.
TEST_F(GenerationActions, ADocumentJobIsPlannedResumedAndAnsweredPartByPart) {
  add_text(document_, std::string(500, 'w'));
  const Value view = ok(begin_document(document_));
  const std::string job = view.find("id")->as_string();
  EXPECT_EQ(*view.find("chunk_bytes"), Value(12000));
  EXPECT_EQ(*view.find("created_at"), Value(77));
  const Value& prepared = *view.find("prepared");
  ASSERT_EQ(prepared.find("chunks")->as_array().size(), 1u);
  // At 500 characters the page counts as brief, and the prompt ends in the sentence checked below;
  // the 560 characters of the other document are past that limit.
  EXPECT_EQ(*prepared.find("chunks")->as_array()[0].find("max_output_tokens"), Value(628));
  EXPECT_TRUE(prepared.find("system_prompt")->as_string().ends_with("into a new question."));
  // The open job for the same document and options is found and returned, so the row count stays
  // at 1.
  EXPECT_EQ(ok(begin_document(document_)).find("id")->as_string(), job);
  EXPECT_EQ(rows("document_generation_jobs"), 1u);

  // 560 characters are no longer brief.
  const Value longer = ok(begin_document(new_document(std::string(560, 'w'))));
  EXPECT_FALSE(longer.find("prepared")->find("system_prompt")->as_string().ends_with("into a new question."));

  // The job has one part, so index 0 is the only one it can open; index 1 is refused as a bad
  // request, not as something unknown.
  EXPECT_EQ(error(attempt(job, 1)), "invalid_config");
  const std::string first = ok(attempt(job, 0)).find("id")->as_string();
  // Checkpoints of one attempt may just add to the saved text. "AB" extends "A" and is saved; "AX"
  // does not extend "AB", so it conflicts and the saved text stays "AB", as the view shows further
  // down.
  EXPECT_EQ(written_sorted(ok(checkpoint(first, "A", false))), R"({"saved":true})");
  EXPECT_EQ(written_sorted(ok(checkpoint(first, "AB", false))), R"({"saved":true})");
  EXPECT_EQ(error(checkpoint(first, "AX", false)), "conflict");

  // Blank answers never complete a part, and are kept with the reason.
  for (const std::string blank : {"", "  \n"}) {
    // Each blank answer needs an attempt of its own. The first attempt stays open beside them and
    // is completed later in the test.
    const std::string retry = ok(attempt(job, 0)).find("id")->as_string();
    EXPECT_EQ(error(checkpoint(retry, blank, true)), "invalid_model_output") << blank;
  }
  const Value after_blanks = ok(generation(R"("action":"get","job_id":")" + job + "\""));
  const auto& attempts = after_blanks.find("attempts")->as_array();
  // The first attempt and the two blank ones. Orders count from 1, so the last has order 3 at
  // position 2. The part is still pending, since a refused answer is kept but does not count.
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(*attempts[2].find("validation_error"), Value("incomplete_model_response"));
  EXPECT_EQ(*attempts[2].find("complete"), Value(false));
  EXPECT_EQ(*attempts[2].find("order"), Value(3));
  EXPECT_EQ(*attempts[0].find("model_id"), Value("desktop/pc/llm/m1"));
  EXPECT_EQ(*attempts[0].find("raw"), Value("AB"));
  EXPECT_EQ(*after_blanks.find("prepared")->find("chunks")->as_array()[0].find("complete"), Value(false));

  // Has to start with the saved "AB" to be taken as its continuation. The object after those
  // letters is what makes the answer readable.
  const std::string answer = R"(AB{"title":"T"})";
  EXPECT_EQ(written_sorted(ok(checkpoint(first, answer, true))), R"({"saved":true})");
  // Once complete, an attempt is closed: the identical text is answered as saved again, any other
  // text conflicts whether it is marked complete or not, and no new attempt can be opened on the
  // part.
  EXPECT_EQ(written_sorted(ok(checkpoint(first, answer, true))), R"({"saved":true})");
  EXPECT_EQ(error(checkpoint(first, answer + "!", true)), "conflict");
  EXPECT_EQ(error(checkpoint(first, answer + "!", false)), "conflict");
  EXPECT_EQ(error(attempt(job, 0)), "conflict");
  const Value done = ok(generation(R"("action":"get","job_id":")" + job + "\""));
  EXPECT_EQ(*done.find("prepared")->find("chunks")->as_array()[0].find("complete"), Value(true));
  EXPECT_EQ(done.find("attempts")->as_array()[0].find("validation_error"), nullptr);

  EXPECT_EQ(error(checkpoint(format_uuid(uuid_n(98)), "x", false)), "not_found");

  // Finishing stores one revision, made at the job's time, under an id the answers derive.
  const std::string finish = generation(R"("action":"finish","now_ms":999,"job_id":")" + job + "\"");
  EXPECT_EQ(written_sorted(ok(finish)), R"({"completed":1,"partial":false,"total":1})");
  EXPECT_EQ(written_sorted(ok(finish)), R"({"completed":1,"partial":false,"total":1})");
  const Value outputs = ok(generation(R"("action":"outputs","document_id":")" + document_ + "\""));
  ASSERT_EQ(outputs.find("outputs")->as_array().size(), 1u);
  const Value& output = outputs.find("outputs")->as_array()[0];
  EXPECT_EQ(*output.find("created_at_unix_ms"), Value(77));
  EXPECT_EQ(*output.find("job_id"), Value(job));
  EXPECT_EQ(*output.find("model_id"), Value("desktop/pc/llm/m1"));
  // Holds the accepted attempt alone; the two refused ones have no part in the id.
  Value ids = Value::array();
  ids.push(first);
  // The id is derived from a fixed label, the job and the accepted attempts. The same answers lead
  // to the same id, which is how the second finish finds its output already stored, and other
  // answers would lead to another one.
  const auto derived = core::domain::derive_content_id(Value(core::json::Array{Value("document-output-v1"), Value(job), ids}));
  EXPECT_EQ(*output.find("id"), Value(format_uuid(*derived)));
  EXPECT_EQ(rows("document_generations"), 1u);
  // A finished job is not resumed: the same begin makes a new one.
  EXPECT_NE(ok(begin_document(document_)).find("id")->as_string(), job);
}

// The output and its events are written together or not at all. An output without its event would
// leave automations unaware of it, and a later finish would find the output there and have no
// reason to queue anything.
TEST_F(GenerationActions, ADocumentOutputIsStoredOnlyWithItsReadyEvents) {
  add_text(document_, std::string(500, 'w'));
  const std::string job = ok(begin_document(document_)).find("id")->as_string();
  const std::string first = ok(attempt(job, 0)).find("id")->as_string();
  ASSERT_EQ(written_sorted(ok(checkpoint(first, R"({"title":"T"})", true))), R"({"saved":true})");
  // The statements are run as a batch on the store's own connection, outside the engine's
  // commands.
  const auto run_sql = [&](const char* text) {
    with_store([&](NotebookStore& store) { ASSERT_TRUE(sql::execute_batch(store.db, sql::Sql::assembled(text))); });
  };

  // The events cannot be queued: the output is not kept either.
  run_sql("CREATE TRIGGER refuse_events BEFORE INSERT ON automation_events BEGIN SELECT RAISE(ABORT,'full'); END;");
  const std::string finish = generation(R"("action":"finish","now_ms":999,"job_id":")" + job + "\"");
  EXPECT_EQ(error(finish), "storage_failure");
  EXPECT_EQ(rows("document_generations"), 0u);
  EXPECT_EQ(rows("automation_events"), 0u);

  // Finishing again stores the output and its events together.
  run_sql("DROP TRIGGER refuse_events;");
  // The failed finish left the job as it was, so the same command succeeds as soon as the events
  // can be stored.
  EXPECT_EQ(written_sorted(ok(finish)), R"({"completed":1,"partial":false,"total":1})");
  EXPECT_EQ(rows("document_generations"), 1u);
  EXPECT_EQ(rows("automation_events"), 1u);
}

// A recording has no separate table of outputs: the finished draft becomes an entry in the
// generations of its note. The second finish has to recognise the job's entry and not add another.
TEST_F(GenerationActions, ARecordingJobSavesOneGenerationOnItsNote) {
  transcribe("We agreed to ship on Friday.");
  const std::string begin = generation(R"("action":"begin","model_id":"desktop/pc/llm/m1","context_tokens":4096,)"
                                       R"("now_ms":10,"recording_id":")" + recording_ + "\"");
  const Value view = ok(begin);
  const std::string job = view.find("id")->as_string();
  EXPECT_EQ(*view.find("recording_id"), Value(recording_));
  // A text that is no id at all is a malformed request. That differs from a well-formed id that
  // nothing has, which is "not_found".
  EXPECT_EQ(error(generation(R"("action":"begin","model_id":"desktop/pc/llm/m1","context_tokens":4096,)"
                             R"("now_ms":10,"recording_id":"not an id")")),
            "invalid_request");
  const std::string first = ok(attempt(job, 0)).find("id")->as_string();
  ASSERT_EQ(written_sorted(ok(checkpoint(first, R"({"title":"Ship","summary":[{"text":"Ship on Friday."}]})", true))),
            R"({"saved":true})");
  const std::string finish = generation(R"("action":"finish","now_ms":4242,"job_id":")" + job + "\"");
  EXPECT_EQ(written_sorted(ok(finish)), R"({"completed":1,"partial":false,"total":1})");
  EXPECT_EQ(written_sorted(ok(finish)), R"({"completed":1,"partial":false,"total":1})");
  with_store([&](NotebookStore& store) {
    auto note = recordings::get_note(store, recording_);
    ASSERT_TRUE(note);
    ASSERT_EQ(note->generations.size(), 1u);
    const note_record::Generation& generation = note->generations[0];
    EXPECT_EQ(generation.checkpoint_job, core::domain::parse_uuid(job));
    EXPECT_EQ(generation.completed_chunks, std::optional<std::uint64_t>(1));
    EXPECT_EQ(generation.total_chunks, std::optional<std::uint64_t>(1));
    // The time is that of the finish, 4242, and not the 10 of the begin. Document outputs go the
    // other way and carry the job's time.
    EXPECT_EQ(generation.created_at_unix_ms, 4242);
    EXPECT_EQ(generation.model_id, "desktop/pc/llm/m1");
    EXPECT_EQ(generation.draft.title, "Ship");
  });
}

// The transcript's single segment is cut into its two sentences, and each becomes an excerpt. Both
// come from the one recording and so bear the same letter, "A".
TEST_F(GenerationActions, ARecordingPlannedForAModelReadsExcerptsLabelledBySource) {
  transcribe("We agreed to ship. Ana sends the notes.");
  // Without text output the request keeps the excerpt input: its excerpts
  // carry no index and name their source, the recording, by letter.
  const Value view = ok(generation(R"("action":"begin","model_id":"m","context_tokens":8192,)"
                                   R"("now_ms":10,"recording_id":")" + recording_ + "\""));
  const Value& plan = *view.find("prepared");
  EXPECT_EQ(*plan.find("input_contract"), Value("notes-excerpts-v2"));
  EXPECT_EQ(*plan.find("output_contract"), Value("notes-delta-v8"));
  const Value& part = plan.find("chunks")->as_array().at(0);
  // The part names its input contract too, the same as the plan, so a part can be read without the
  // plan around it.
  EXPECT_EQ(*part.find("input_contract"), Value("notes-excerpts-v2"));
  EXPECT_EQ(written_sorted(*part.find("model_input")),
            R"({"excerpts":[{"source":"A","text":"We agreed to ship."},{"source":"A","text":"Ana sends the notes."}],)"
            R"("title_needed":true})");
}

// A finish does not need every part. One answer, here to the second part, is enough to store an
// output that says how much of the source it covers.
TEST_F(GenerationActions, APartialFinishStoresWhatWasAnswered) {
  const Value view = begin_paged_document();
  const std::string job = view.find("id")->as_string();
  const std::size_t parts = view.find("prepared")->find("chunks")->as_array().size();
  const std::string first = ok(attempt(job, 1)).find("id")->as_string();
  ASSERT_EQ(written_sorted(ok(checkpoint(first, R"({"title":"Part","summary":["One"],"actions":[{"task":"Send the deck"}]})",
                                  true))),
            R"({"saved":true})");
  // Taking an answer does not bring in its tasks. They are imported when finish stores the output,
  // which the count after it shows.
  EXPECT_EQ(rows("document_task_imports"), 0u);
  const Value answer = ok(generation(R"("action":"finish","now_ms":5,"job_id":")" + job + "\""));
  // The stored output is the one in force: its task waits for the board.
  EXPECT_EQ(rows("document_task_imports"), 1u);
  EXPECT_EQ(*answer.find("partial"), Value(true));
  EXPECT_EQ(*answer.find("completed"), Value(1));
  EXPECT_EQ(*answer.find("total"), Value(parts));
  const Value outputs = ok(generation(R"("action":"outputs","document_id":")" + document_ + "\""));
  ASSERT_EQ(outputs.find("outputs")->as_array().size(), 1u);
  EXPECT_EQ(*outputs.find("outputs")->as_array()[0].find("completed_chunks"), Value(1));
  EXPECT_EQ(*outputs.find("outputs")->as_array()[0].find("total_chunks"), Value(parts));

  // The pending neighbours still merge; the answered part does not.
  EXPECT_EQ(*ok(generation(R"("action":"merge_preview","start":2,"end":4,"job_id":")" + job + "\"")).find("mergeable"),
            Value(true));
  EXPECT_EQ(*ok(generation(R"("action":"merge_preview","start":0,"end":2,"job_id":")" + job + "\"")).find("mergeable"),
            Value(false));
}

// A rebudget plans the job again under other limits. Budgets that change nothing give the same job
// back, refused ones store nothing, and a real change makes a new job beside the old one, which
// stays usable: the last rebudget here starts from the original again.
TEST_F(GenerationActions, RebudgetReplansPendingPartsAndCarriesAnswers) {
  const Value view = begin_paged_document();
  const std::string job = view.find("id")->as_string();
  const std::size_t parts = view.find("prepared")->find("chunks")->as_array().size();
  ASSERT_GE(parts, 3u);
  const auto rebudget = [&](const std::string& budgets) {
    return generation(R"("action":"rebudget","job_id":")" + job + R"(",)" + budgets);
  };
  EXPECT_EQ(ok(rebudget(R"("context_tokens":4096,"chunk_bytes":200)")).find("id")->as_string(), job);
  // One limit is broken at a time and the rest is kept as planned: a context below 1024, a part
  // size of 95, an input as large as the whole context, another execution model, and a token
  // group. All are refused before anything is written.
  for (const char* refused : {R"("context_tokens":1023,"chunk_bytes":200)",
                              R"("context_tokens":4096,"chunk_bytes":95)",
                              R"("context_tokens":4096,"chunk_bytes":200,"max_input_tokens":4096)",
                              R"("context_tokens":4096,"chunk_bytes":200,"execution_model_id":"gemma/abc")",
                              R"("context_tokens":4096,"chunk_bytes":200,"token_groups":[{"start":1,"end":2,)"
                              R"("input_tokens":5,"output_tokens":5}])"}) {
    EXPECT_EQ(error(rebudget(refused)), "invalid_config") << refused;
  }
  EXPECT_EQ(rows("document_generation_jobs"), 1u);

  const Value preview = ok(generation(R"("action":"merge_preview","start":0,"end":2,"job_id":")" + job + "\""));
  EXPECT_EQ(*preview.find("mergeable"), Value(true));
  // The parts were cut from one text block, so merging them gives back one segment and not two.
  EXPECT_EQ(preview.find("chunk")->find("segments")->as_array().size(), 1u);

  const std::string first = ok(attempt(job, 0)).find("id")->as_string();
  ASSERT_EQ(written_sorted(ok(checkpoint(first, "{}", true))), R"({"saved":true})");
  // Part 0 has its answer now, so the same range is refused. The answer then holds the flag alone,
  // without a chunk.
  EXPECT_EQ(written_sorted(ok(generation(R"("action":"merge_preview","start":0,"end":2,"job_id":")" + job + "\""))),
            R"({"mergeable":false})");

  // A larger part size folds the pending parts; the answered one moves along with its answer.
  const Value larger = ok(rebudget(R"("context_tokens":8192,"chunk_bytes":4000)"));
  EXPECT_NE(larger.find("id")->as_string(), job);
  EXPECT_EQ(*larger.find("context_tokens"), Value(8192));
  // The answered part is never folded into others, so it stays a part of its own; the pending ones
  // fit into 4000 bytes together. That makes 2.
  ASSERT_EQ(larger.find("prepared")->find("chunks")->as_array().size(), 2u);
  const auto& carried = larger.find("attempts")->as_array();
  ASSERT_EQ(carried.size(), 1u);
  // The answer is copied into the new job as an attempt with a link to the one it came from, so
  // the part counts as answered without running the model again.
  EXPECT_EQ(*carried[0].find("resumed_from_attempt"), Value(first));
  EXPECT_EQ(*larger.find("prepared")->find("chunks")->as_array()[0].find("complete"), Value(true));

  // The group covers the pending parts from index 1 up to, but not including, `parts`. With the
  // answered part 0 before it the new plan has 2 parts.
  std::string groups = R"("context_tokens":4096,"chunk_bytes":200,"token_groups":[{"start":1,"end":)" +
                       std::to_string(parts) + R"(,"input_tokens":900,"output_tokens":300}])";
  const Value grouped = ok(rebudget(groups));
  EXPECT_EQ(grouped.find("prepared")->find("chunks")->as_array().size(), 2u);
  EXPECT_EQ(*grouped.find("prepared")->find("token_plan")->find("source_job"), Value(job));
  // The original, the one with larger parts and the grouped one: no rebudget replaced another's
  // row.
  EXPECT_EQ(rows("document_generation_jobs"), 3u);
}

}  // namespace
}  // namespace zelvan::generation_jobs

namespace zelvan::generation_jobs {
namespace {

// An events answer is a ledger of numbered lines closed by "END". The state for a part is folded
// from the ledgers of the parts before it, so a part's own answer does not show up in its own
// state.
TEST_F(GenerationActions, EventsPartsAreJudgedAsLedgersAndFoldedForLaterParts) {
  Job job = job_for(1, true, 0);
  Value chunks = Value::array();
  for (const char* text : {"Ana books the room.", "Ben orders food.", "Cy prints flyers."}) {
    // The list grows as the loop runs, so its size plus 1 numbers the segments 1, 2 and 3.
    chunks.push(events_part(uuid_n(static_cast<std::uint8_t>(chunks.as_array().size() + 1), 0x5E), text));
  }
  job.prepared.set("chunks", std::move(chunks));
  job.prepared.set("events_text", true);
  store_job(job, {});
  const std::string id = format_uuid(job.id);
  const auto state = [&](std::uint64_t index) {
    return generation(R"("action":"events_ledger_state","index":)" + std::to_string(index) + R"(,"job_id":")" + id +
                      "\"");
  };
  // Nothing comes before part 0, so its state is the text for an empty ledger.
  EXPECT_EQ(written_sorted(ok(state(0))), R"x({"parts_folded":0,"state_text":"(none)"})x");

  // A ledger without its final "END" is cut short: kept, but the part stays pending.
  const std::string first = ok(attempt(id, 0)).find("id")->as_string();
  EXPECT_EQ(error(checkpoint(first, "#1 assigned | who: Ana | what: book the room", true)), "invalid_model_output");
  const Value pending = ok(generation(R"("action":"get","job_id":")" + id + "\""));
  EXPECT_EQ(*pending.find("attempts")->as_array()[0].find("validation_error"), Value("incomplete_model_response"));
  // The cut ledger is on record but not accepted, so it is not folded: the state for part 2 is
  // still empty.
  EXPECT_EQ(written_sorted(ok(state(2))), R"x({"parts_folded":0,"state_text":"(none)"})x");

  // The same attempt is used again. The new text starts with the kept one and adds the closing
  // line, so it counts as a continuation and completes the attempt that was refused a moment ago.
  EXPECT_EQ(written_sorted(ok(checkpoint(first, "#1 assigned | who: Ana | what: book the room\nEND", true))),
            R"({"saved":true})");
  const std::string second = ok(attempt(id, 1)).find("id")->as_string();
  EXPECT_EQ(written_sorted(ok(checkpoint(second, "#1 assigned | who: Ben | what: order food\nEND", true))),
            R"({"saved":true})");
  // Part 1 is answered by now, yet its state shows part 0 alone. The state for part 2 then folds
  // both.
  const Value one = ok(state(1));
  EXPECT_EQ(*one.find("parts_folded"), Value(1));
  EXPECT_NE(one.find("state_text")->as_string().find("book the room"), std::string::npos);
  EXPECT_EQ(one.find("state_text")->as_string().find("order food"), std::string::npos);
  const Value two = ok(state(2));
  EXPECT_EQ(*two.find("parts_folded"), Value(2));
  EXPECT_NE(two.find("state_text")->as_string().find("order food"), std::string::npos);

  // The job has parts 0 to 2, so index 3 is out of range. A job without events parts is refused at
  // any index, as it has no ledger to fold.
  EXPECT_EQ(error(state(3)), "invalid_config");
  const Job plain = job_for(2, true, 2);
  store_job(plain, {});
  EXPECT_EQ(error(generation(R"("action":"events_ledger_state","index":0,"job_id":")" + format_uuid(plain.id) + "\"")),
            "invalid_config");
}

}  // namespace
}  // namespace zelvan::generation_jobs

namespace zelvan::generation_jobs {
namespace {

// Under this contract the model does not repeat the source but points to it: a decision is the
// position of an excerpt, and an action a position with an owner and a third value. Finish puts
// the excerpt's own words into the output.
TEST_F(GenerationActions, LocalModelPlansQuoteTheirSourceAndFinishIntoOneOutput) {
  add_text(document_, "Ana will send the deck. We chose the blue logo.");
  const std::string begin = generation(R"("action":"begin_document","model_id":"gemma/m","notes_model":"gemma",)"
                                       R"("context_tokens":4096,"now_ms":5,"document_id":")" + document_ + "\"");
  const Value view = ok(begin);
  const std::string job = view.find("id")->as_string();
  const Value& part = view.find("prepared")->find("chunks")->as_array().at(0);
  EXPECT_EQ(*part.find("output_contract"), Value("notes-delta-v8"));
  // The two sentences of the page, at positions 0 and 1.
  EXPECT_EQ(part.find("model_input")->find("excerpts")->as_array().size(), 2u);
  EXPECT_EQ(ok(begin).find("id")->as_string(), job);

  // A position past the excerpts is misread; the answer is kept with its reason.
  const std::string wrong = ok(attempt(job, 0)).find("id")->as_string();
  // Position 7 points past the two excerpts. The JSON itself reads well, so the kept reason names
  // the reference and not the form.
  EXPECT_EQ(error(checkpoint(wrong, R"({"title":"Deck","summary":["Plans"],"decisions":[7]})", true)),
            "invalid_model_output");
  EXPECT_EQ(*ok(generation(R"("action":"get","job_id":")" + job + "\"")).find("attempts")->as_array()[0].find(
                "validation_error"),
            Value("invalid_content_reference"));
  const std::string right = ok(attempt(job, 0)).find("id")->as_string();
  // The text lacks its closing brace, so it cannot be read as an object; the part stays pending
  // for the next attempt.
  EXPECT_EQ(error(checkpoint(right, R"({"title":"Deck","summary":["Plans"])", true)), "invalid_model_output");
  const std::string answer = R"({"title":"Deck","summary":["Plans"],"decisions":[1],"actions":[[0,"Ana",null]],)"
                             R"("questions":[]})";
  const std::string fresh = ok(attempt(job, 0)).find("id")->as_string();
  EXPECT_EQ(written_sorted(ok(checkpoint(fresh, answer, true))), R"({"saved":true})");
  EXPECT_EQ(written_sorted(ok(generation(R"("action":"finish","now_ms":9,"job_id":")" + job + "\""))),
            R"({"completed":1,"partial":false,"total":1})");
  with_store([&](NotebookStore& store) {
    auto output = document_generation::current_generation(store, *core::domain::parse_uuid(document_));
    ASSERT_TRUE(output);
    ASSERT_TRUE(*output);
    const note_record::DraftNotes& draft = (*output)->draft;
    EXPECT_EQ(draft.title, "Deck");
    ASSERT_EQ(draft.decisions.size(), 1u);
    // Position 1 in the answer is the second excerpt, which becomes the decision's text. Position
    // 0 in the action is the first, with "Ana" as its owner.
    EXPECT_EQ(draft.decisions[0].text, "We chose the blue logo.");
    ASSERT_EQ(draft.actions.size(), 1u);
    EXPECT_EQ(draft.actions[0].task, "Ana will send the deck.");
    EXPECT_EQ(draft.actions[0].owner, std::optional<std::string>("Ana"));
  });
}

// The same document and model under three sets of switches: each set gives its own contracts, and
// therefore its own job. None of the later begins resumes an earlier job.
TEST_F(GenerationActions, TextFocusedAndEventsPlansTakeTheirContracts) {
  add_text(document_, "Ana will send the deck. We chose the blue logo. Who books the room?");
  const auto begin = [&](const std::string& switches) {
    // `switches` goes in front of another member, so a non-empty one has to end with a comma.
    return ok(generation(R"("action":"begin_document","model_id":"gemma/m","notes_model":"gemma",)"
                         R"("context_tokens":4096,"now_ms":5,"text_output":true,"native_eos_records":true,)" +
                         switches + R"("document_id":")" + document_ + "\""));
  };
  const Value text = begin("");
  const Value& text_part = text.find("prepared")->find("chunks")->as_array().at(0);
  EXPECT_EQ(*text_part.find("output_contract"), Value("notes-text-v1"));
  EXPECT_EQ(*text.find("prepared")->find("input_contract"), Value("notes-text-passages-v6"));

  const Value focused = begin(R"("focused_text":true,)");
  EXPECT_EQ(*focused.find("prepared")->find("task_requirements_enabled"), Value(true));
  // Focused text asks two questions of the same source, one part for the content and one for the
  // actions, in this order.
  std::vector<std::string> contracts;
  for (const Value& part : focused.find("prepared")->find("chunks")->as_array()) {
    contracts.push_back(part.find("output_contract")->as_string());
  }
  EXPECT_EQ(contracts, (std::vector<std::string>{"notes-focused-content-v2", "notes-focused-actions-v2"}));

  // Events parts are capped so that the ledger and its prompt fit the context.
  const Value events = begin(R"("events_text":true,)");
  // No part size was asked for, so the cap applies instead of the 12000 that a plain begin gets.
  EXPECT_EQ(*events.find("chunk_bytes"), Value(1953));
  EXPECT_EQ(*events.find("prepared")->find("events_text"), Value(true));
  EXPECT_EQ(*events.find("prepared")->find("chunks")->as_array().at(0).find("purpose"), Value("events"));
  EXPECT_NE(events.find("id")->as_string(), text.find("id")->as_string());
  EXPECT_EQ(rows("document_generation_jobs"), 3u);
}

}  // namespace
}  // namespace zelvan::generation_jobs

namespace zelvan::generation_jobs {
namespace {

// Shows the finish of a job in stages: the first finish stores what the parts gave and answers
// with "continue", a view with one more part for the runner to answer. The finish after that
// answer stores the final output.
TEST_F(GenerationActions, FinishAsksForTheTitleAndSummaryThenStoresItOnce) {
  std::string text;
  // Six sentences of 31 bytes are 186, more than one part of 120 can hold, so there are at least
  // two summaries to combine.
  for (int i = 0; i < 6; ++i) text += "Sentence number " + std::to_string(i) + " of the page. ";
  add_text(document_, text);
  const Value view = ok(generation(R"("action":"begin_document","model_id":"gemma/m","notes_model":"gemma",)"
                                   R"("chunk_bytes":120,"context_tokens":4096,"now_ms":5,"document_id":")" +
                                   document_ + "\""));
  const std::string job = view.find("id")->as_string();
  const std::size_t parts = view.find("prepared")->find("chunks")->as_array().size();
  ASSERT_GE(parts, 2u);
  for (std::size_t k = 0; k < parts; ++k) {
    const std::string id = ok(attempt(job, k)).find("id")->as_string();
    ASSERT_EQ(written_sorted(ok(checkpoint(id, R"({"title":"Page","summary":["Part )" + std::to_string(k) + R"("]})", true))),
              R"({"saved":true})");
  }
  const std::string finish =
      generation(R"("action":"finish","synthesize_summary":true,"now_ms":9,"job_id":")" + job + "\"");
  const Value staged = ok(finish);
  ASSERT_NE(staged.find("continue"), nullptr) << written_sorted(staged);
  // The parts' own output is stored before the stage is asked for.
  EXPECT_EQ(rows("document_generations"), 1u);
  const auto& chunks = staged.find("continue")->find("prepared")->find("chunks")->as_array();
  // The stage is added after the source parts, so their indexes stay valid and the stage's index
  // is `parts`.
  ASSERT_EQ(chunks.size(), parts + 1);
  const Value& stage = chunks.back();
  EXPECT_EQ(*stage.find("purpose"), Value("summary_synthesis"));
  EXPECT_EQ(*stage.find("complete"), Value(false));
  // The model writes the summary alone, held to its schema while pending.
  EXPECT_EQ(*stage.find("output_contract"), Value("notes-summary-json-v1"));
  EXPECT_EQ(written_sorted(*staged.find("continue")->find("prepared")->find("output_schema")->find("required")),
            R"(["summary"])");

  // Planned again for a larger context, the stage moves along with its answered sources (its
  // pending request cut to the part size).
  const Value moved = ok(generation(R"("action":"rebudget","context_tokens":8192,"chunk_bytes":120,"job_id":")" + job +
                                    "\""));
  EXPECT_NE(moved.find("id")->as_string(), job);
  const Value& plan = *moved.find("prepared");
  const std::size_t planned = plan.find("chunks")->as_array().size();
  ASSERT_GT(planned, parts);
  EXPECT_EQ(*plan.find("summary_synthesis")->find("start"), Value(parts));
  EXPECT_EQ(*plan.find("summary_synthesis")->find("count"), Value(planned - parts));
  EXPECT_EQ(moved.find("attempts")->as_array().size(), parts);

  // Goes on with the original job, not the one planned again; making the other did not close it.
  // The blank summary is refused and needs a new attempt.
  const std::string summary = ok(attempt(job, parts)).find("id")->as_string();
  EXPECT_EQ(error(checkpoint(summary, R"({"summary":" "})", true)), "invalid_model_output");
  const std::string again = ok(attempt(job, parts)).find("id")->as_string();
  ASSERT_EQ(written_sorted(ok(checkpoint(again, R"({"summary":"The whole page."})", true))), R"({"saved":true})");
  // Completed counts the stage too, hence parts + 1.
  const std::string counts = R"({"completed":)" + std::to_string(parts + 1) + R"(,"partial":false,"total":)" +
                             std::to_string(parts + 1) + "}";
  EXPECT_EQ(written_sorted(ok(finish)), counts);
  EXPECT_EQ(written_sorted(ok(finish)), counts);
  // One output from the parts and one with the combined summary. The repeated finish and the
  // rebudget added none.
  EXPECT_EQ(rows("document_generations"), 2u);
  with_store([&](NotebookStore& store) {
    auto output = document_generation::current_generation(store, *core::domain::parse_uuid(document_));
    ASSERT_TRUE(output);
    ASSERT_TRUE(*output);
    const note_record::DraftNotes& draft = (*output)->draft;
    ASSERT_EQ(draft.summary.size(), 1u);
    EXPECT_EQ(draft.summary[0].text, "The whole page.");
    // Traced back to the segments behind the parts' summaries.
    EXPECT_FALSE(draft.summary[0].evidence.empty());
    EXPECT_EQ((*output)->completed_chunks, parts + 1);
  });
}

// Tasks come from the ledger, while the title and the summary come from a stage that reads both
// the source and the folded ledger. The final output joins the two.
TEST_F(GenerationActions, AnEventsJobFinishesIntoTheNotesOfItsLedger) {
  add_text(document_, "Ana books the room. We chose the blue logo.");
  const Value view = ok(generation(R"("action":"begin_document","model_id":"gemma/m","notes_model":"gemma",)"
                                   R"("text_output":true,"native_eos_records":true,"events_text":true,)"
                                   R"("context_tokens":4096,"now_ms":5,"document_id":")" + document_ + "\""));
  const std::string job = view.find("id")->as_string();
  ASSERT_EQ(view.find("prepared")->find("chunks")->as_array().size(), 1u);
  const std::string id = ok(attempt(job, 0)).find("id")->as_string();
  // The passage is made of the source text, the active ledger lines and the request itself. A
  // field the ledger leaves out shows as "-".
  ASSERT_EQ(written_sorted(ok(checkpoint(id, "#1 assigned | who: Ana | what: book the room\nEND", true))),
            R"({"saved":true})");
  const std::string finish = generation(R"("action":"finish","now_ms":9,"job_id":")" + job + "\"");
  // The ledger's notes are stored, then the title and summary are asked for
  // over the source and the ledger's state.
  const Value staged = ok(finish);
  ASSERT_NE(staged.find("continue"), nullptr);
  const Value& request = staged.find("continue")->find("prepared")->find("chunks")->as_array().at(1);
  EXPECT_EQ(*request.find("purpose"), Value("summary_synthesis"));
  EXPECT_EQ(*request.find("model_input")->find("passage"),
            Value("NOTES\nAna books the room. We chose the blue logo.\n\nCURRENT STATE\n"
                  "active | who: Ana | what: book the room | note: -\n\nWrite the title and the summary."));
  EXPECT_EQ(rows("document_generations"), 1u);
  const std::string titled = ok(attempt(job, 1)).find("id")->as_string();
  ASSERT_EQ(written_sorted(ok(checkpoint(titled, "Title: The room\nSummary: Ana books the room.\nEND", true))),
            R"({"saved":true})");
  EXPECT_EQ(written_sorted(ok(finish)), R"({"completed":2,"partial":false,"total":2})");
  EXPECT_EQ(written_sorted(ok(finish)), R"({"completed":2,"partial":false,"total":2})");
  EXPECT_EQ(rows("document_generations"), 2u);
  with_store([&](NotebookStore& store) {
    auto output = document_generation::current_generation(store, *core::domain::parse_uuid(document_));
    ASSERT_TRUE(output);
    ASSERT_TRUE(*output);
    // The task is the ledger's "what" and the owner its "who"; the stage's answer does not touch
    // them.
    ASSERT_EQ((*output)->draft.actions.size(), 1u);
    EXPECT_EQ((*output)->draft.actions[0].task, "book the room");
    EXPECT_EQ((*output)->draft.actions[0].owner, std::optional<std::string>("Ana"));
    EXPECT_EQ((*output)->draft.title, "The room");
    ASSERT_EQ((*output)->draft.summary.size(), 1u);
    EXPECT_EQ((*output)->draft.summary[0].text, "Ana books the room.");
    EXPECT_FALSE((*output)->draft.summary[0].evidence.empty());
  });
}

}  // namespace
}  // namespace zelvan::generation_jobs

namespace zelvan::generation_jobs {
namespace {

// The steps read the job's answers and give back a question or a plan. The work in between stays
// with the runner, so the test checks that the outputs stay at 0 and that the preview is unchanged
// after all steps.
TEST_F(GenerationActions, ReconciliationStepsReadTheAnswersAndStoreNothing) {
  std::string text;
  for (int i = 0; i < 6; ++i) text += "Ana sends report number " + std::to_string(i) + " today. ";
  add_text(document_, text);
  const Value view = ok(generation(R"("action":"begin_document","model_id":"gemma/m","notes_model":"gemma",)"
                                   R"("chunk_bytes":120,"context_tokens":4096,"now_ms":5,"document_id":")" +
                                   document_ + "\""));
  const std::string job = view.find("id")->as_string();
  const std::size_t parts = view.find("prepared")->find("chunks")->as_array().size();
  ASSERT_GE(parts, 2u);
  const std::string preview = generation(R"("action":"reconciliation_preview","job_id":")" + job + "\"");
  // Every part must be answered first.
  EXPECT_EQ(error(preview), "invalid_model_output");
  EXPECT_EQ(error(generation(R"("action":"finish","now_ms":9,"reconciliation":{"snapshot":"s","operations":[]},)"
                             R"("job_id":")" + job + "\"")),
            "invalid_model_output");
  for (std::size_t k = 0; k < parts; ++k) {
    const std::string id = ok(attempt(job, k)).find("id")->as_string();
    // One action per part, each pointing at the part's first excerpt. That makes as many
    // candidates as parts.
    ASSERT_EQ(written_sorted(ok(checkpoint(id, R"({"summary":["Reports"],"actions":[[0,"Ana",null]]})", true))),
              R"({"saved":true})");
  }
  const Value state = ok(preview);
  const std::string snapshot = state.find("snapshot")->as_string();
  EXPECT_EQ(state.find("candidates")->as_array().size(), parts);
  EXPECT_EQ(*state.find("step_count"), Value(parts));

  // Steps are numbered like the parts, from 0, so the step `parts` is the first one out of range.
  const Value question = ok(generation(R"("action":"reconciliation_step","chunk":1,"job_id":")" + job + "\""));
  EXPECT_TRUE(question.is_object()) << written_sorted(question);
  EXPECT_EQ(error(generation(R"("action":"reconciliation_step","chunk":)" + std::to_string(parts) +
                             R"(,"job_id":")" + job + "\"")),
            "invalid_config");
  // The snapshot ties an answer to the state its question was asked on. Another snapshot is
  // refused even with no responses, since they could speak of other candidates.
  EXPECT_EQ(error(generation(R"("action":"reconciliation_select_step","chunk":1,"snapshot":"other","responses":[],)"
                             R"("job_id":")" + job + "\"")),
            "invalid_evidence");
  EXPECT_EQ(rows("document_generations"), 0u);
  EXPECT_EQ(written_sorted(ok(preview)), written_sorted(state));

  // The settled plan goes with the output, once; it is part of the output's id.
  const std::string finish = generation(R"("action":"finish","now_ms":9,"reconciliation":{"snapshot":")" + snapshot +
                                        R"(","operations":[]},"job_id":")" + job + "\"");
  const std::string counts = R"({"completed":)" + std::to_string(parts) + R"(,"partial":false,"total":)" +
                             std::to_string(parts) + "}";
  EXPECT_EQ(written_sorted(ok(finish)), counts);
  EXPECT_EQ(written_sorted(ok(finish)), counts);
  EXPECT_EQ(rows("document_generations"), 1u);
  with_store([&](NotebookStore& store) {
    auto output = document_generation::current_generation(store, *core::domain::parse_uuid(document_));
    ASSERT_TRUE(output);
    ASSERT_TRUE(*output);
    const Value notes = note_record::draft_notes_to_value((*output)->draft);
    const Value* record = notes.find("semantic_reconciliation");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(*record->find("hash"),
              Value(reconciliation::plan_digest(reconciliation::ReconciliationPlan{snapshot, {}})));
  });
  // Without the plan the same answers make another output.
  EXPECT_EQ(*ok(generation(R"("action":"finish","now_ms":9,"job_id":")" + job + "\"")).find("partial"), Value(false));
  EXPECT_EQ(rows("document_generations"), 2u);
}

}  // namespace
}  // namespace zelvan::generation_jobs

namespace zelvan::generation_jobs {
namespace {

// Unlike the summary stage, the questions about tasks come before any output: their answers
// replace the task texts, so storing the notes first would show tasks that are about to change.
TEST_F(GenerationActions, FocusedJobsAskTheirTaskQuestionsBeforeTheOutput) {
  add_text(document_, "Ana will send the deck. We chose the blue logo.");
  const Value view = ok(generation(R"("action":"begin_document","model_id":"gemma/m","notes_model":"gemma",)"
                                   R"("text_output":true,"native_eos_records":true,"focused_text":true,)"
                                   R"("context_tokens":4096,"now_ms":5,"document_id":")" + document_ + "\""));
  const std::string job = view.find("id")->as_string();
  ASSERT_EQ(view.find("prepared")->find("chunks")->as_array().size(), 2u);
  const std::string content = ok(attempt(job, 0)).find("id")->as_string();
  ASSERT_EQ(written_sorted(ok(checkpoint(content, "T: Deck\nS: The deck and the logo.\nEND", true))),
            R"({"saved":true})");
  const std::string actions = ok(attempt(job, 1)).find("id")->as_string();
  // "END." is not the closing line "END", so this ledger of tasks is refused and the part gets a
  // new attempt.
  EXPECT_EQ(error(checkpoint(actions, "Task: send the deck | Owner: Ana\nEND.", true)), "invalid_model_output");
  const std::string retry = ok(attempt(job, 1)).find("id")->as_string();
  ASSERT_EQ(written_sorted(ok(checkpoint(retry, "Task: send the deck | Owner: Ana\nEND", true))), R"({"saved":true})");

  const std::string finish = generation(R"("action":"finish","now_ms":9,"job_id":")" + job + "\"");
  const Value staged = ok(finish);
  ASSERT_NE(staged.find("continue"), nullptr) << written_sorted(staged);
  // The first finish added the question and stored nothing yet.
  EXPECT_EQ(rows("document_generations"), 0u);
  const auto& chunks = staged.find("continue")->find("prepared")->find("chunks")->as_array();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(*chunks[2].find("output_contract"), Value("notes-task-requirements-v1"));

  const std::string question = ok(attempt(job, 2)).find("id")->as_string();
  // "NONE" is no answer to this question; the part stays open for another attempt.
  EXPECT_EQ(error(checkpoint(question, "NONE", true)), "invalid_model_output");
  const std::string answered = ok(attempt(job, 2)).find("id")->as_string();
  ASSERT_EQ(written_sorted(ok(checkpoint(answered, "Send the deck to the board\nEND", true))), R"({"saved":true})");
  // The reconciliation reads the actions with their answered requirements.
  const Value state = ok(generation(R"("action":"reconciliation_preview","job_id":")" + job + "\""));
  const auto& candidates = state.find("candidates")->as_array();
  ASSERT_EQ(candidates.size(), 1u) << written_sorted(state);
  // The preview already reads the task as the question's answer put it, not as the actions part
  // first wrote it. The stored output below holds the same text.
  EXPECT_EQ(*candidates[0].find("content")->find("task"), Value("Send the deck to the board"));
  EXPECT_EQ(written_sorted(ok(finish)), R"({"completed":3,"partial":false,"total":3})");
  EXPECT_EQ(written_sorted(ok(finish)), R"({"completed":3,"partial":false,"total":3})");
  EXPECT_EQ(rows("document_generations"), 1u);
  with_store([&](NotebookStore& store) {
    auto output = document_generation::current_generation(store, *core::domain::parse_uuid(document_));
    ASSERT_TRUE(output);
    ASSERT_TRUE(*output);
    EXPECT_EQ((*output)->draft.title, "Deck");
    ASSERT_EQ((*output)->draft.actions.size(), 1u);
    EXPECT_EQ((*output)->draft.actions[0].owner, std::optional<std::string>("Ana"));
    EXPECT_EQ((*output)->draft.actions[0].task, "Send the deck to the board");
    // The content part, the actions part and the question about the task.
    EXPECT_EQ((*output)->completed_chunks, 3u);
  });
}

// A notebook job reads the outputs of the documents filed in the notebook,
// keeps the overview's own prompt, goes through its reduce levels and ends
// in one stored version.
TEST_F(GenerationActions, ANotebookJobReducesItsNotesIntoOneOverviewVersion) {
  const Value folder = ok(R"({"op":"notebooks","command":{"action":"create","name":"Book","now_ms":5}})");
  const std::string book = folder.find("id")->as_string();
  std::string filler;
  // Twenty times 34 characters make each note longer than 680. Two of them cannot share a part of
  // 900 bytes, so the notes are spread over several parts and there is something to reduce.
  for (int k = 0; k < 20; ++k) filler += " Nothing else happened here today.";
  std::uint8_t tag = 0;
  for (const char* title : {"Alpha", "Beta", "Gamma"}) {
    with_store([&](NotebookStore& store) {
      // The document is filed in the notebook as it is made. The tag is still 0, 1 or 2 here and
      // goes up when the output's id is set below.
      auto made = documents::create_document(store, title, 10 + tag, core::domain::parse_uuid(book));
      ASSERT_TRUE(made);
      document_generation::DocumentGeneration output;
      output.id = uuid_n(++tag, 0xD0);
      output.document_id = made->id;
      output.job_id = output.id;
      output.created_at_unix_ms = 100 + tag;
      output.draft = *note_record::read_draft_notes(parse(std::string(R"({"title":"x","summary":[{"text":"Notes of )") +
                                                          title + "." + filler + R"(","evidence":[]}]})"));
      ASSERT_TRUE(document_generation::save_generation(store, output));
    });
  }
  const std::string begin = generation(R"("action":"begin_notebook","model_id":"qwen/notes","notes_model":"qwen",)"
                                       R"("context_tokens":4096,"chunk_bytes":900,"now_ms":77,"notebook_id":")" +
                                       book + "\"");
  Value view = ok(begin);
  const std::string job = view.find("id")->as_string();
  EXPECT_FALSE(view.find("prepared")->find("system_prompt")->as_string().empty());
  EXPECT_NE(view.find("prepared")->find("system_prompt")->as_string(), notes::notes_instructions());

  // Every open part is answered, then finish appends the next level or stores the version.
  std::size_t levels = 0;
  // Runs as a runner does, without knowing how many levels there will be: answer what is open,
  // finish, and go on with the view in "continue" until there is none.
  for (;;) {
    const auto& chunks = view.find("prepared")->find("chunks")->as_array();
    for (std::uint64_t index = 0; index < chunks.size(); ++index) {
      const Value* complete = chunks[index].find("complete");
      // Parts answered on earlier levels are marked complete and have to be skipped, since a new
      // attempt at them would be a conflict. A part without the mark counts as open.
      if (complete != nullptr && complete->is_bool() && complete->as_bool()) continue;
      const std::string attempt_id = ok(attempt(job, index)).find("id")->as_string();
      ok(checkpoint(attempt_id, R"({"summary":[{"text":"Notes of Beta"}]})", true));
    }
    const Value finished = ok(generation(R"("action":"finish","now_ms":999,"job_id":")" + job + "\""));
    const Value* next = finished.find("continue");
    if (next == nullptr) {
      EXPECT_FALSE(finished.find("partial")->as_bool()) << written_sorted(finished);
      break;
    }
    view = *next;
    // Stops a job that keeps adding levels: the fourth "continue" fails the test instead of
    // looping on.
    ASSERT_LT(++levels, 4u);
  }
  EXPECT_GE(levels, 1u);
  with_store([&](NotebookStore& store) {
    // The id is derived from a fixed label and the job alone. Unlike a document output's id it
    // does not take in the attempts, so a notebook job has one version to store.
    const auto id = core::domain::derive_content_id(parse(R"(["notebook-output-v1",")" + job + R"("])"));
    auto stored = notebook_overview::load_output(store, *id);
    ASSERT_TRUE(stored) << stored.error().detail;
    ASSERT_EQ(stored->draft.summary.size(), 1u);
    // Traced through every level to the one note it quotes.
    EXPECT_EQ(stored->draft.summary[0].evidence.size(), 1u);
  });
}

}  // namespace
}  // namespace zelvan::generation_jobs

namespace zelvan::generation_jobs {
namespace {

// Two parts may note the same thing in different words. Finish picks out the lines that look
// alike, asks one batch to group them, folds the groups and then asks for the title, storing an
// output at each of the three stages.
TEST_F(GenerationActions, AnEventsJobAsksOnceWhichLedgerLinesAreTheSame) {
  // The two tasks about the hall look alike, and so do the two decisions about the fair. "blue
  // posters" resembles nothing, so it takes no part in the batch and is always kept.
  const std::vector<std::string> parts = {
      "#1 assigned | who: Dan | what: book the town hall for the spring fair\n"
      "#2 decided | what: hold the spring fair in the town hall\n#3 decided | what: blue posters\nEND",
      "#1 assigned | who: ? | what: reserve the town hall for the spring fair by Friday\n"
      "#2 decided | what: the spring fair will be held in the town hall\nEND"};
  struct Case {
    const char* name;
    const char* reply;  // the reconcile batch's answer
    std::size_t tasks;
    std::size_t decisions;
    const char* reconciled;
  };
  const std::vector<Case> cases = {
      {"both groups fold", "GROUP: 1 2\nGROUP: 3 4\nEND", 1, 2,
       R"({"decision_groups":1,"question_groups":0,"task_groups":1})"},
      {"malformed lines count for nothing", "GROUP 1\nGROUP: 1 1\ngroup: 3 4\nGROUP: 2 3\nGROUP: 0 1\nEND", 2, 3,
       R"({"decision_groups":0,"question_groups":0,"task_groups":0})"},
  };
  std::uint8_t n = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A document for each case, so that current_generation below cannot return the output of the
    // case before.
    const std::string document = new_document("The fair.");
    Job job = job_for(++n, true, 0);
    job.document_id = *core::domain::parse_uuid(document);
    Value chunks = Value::array();
    for (std::size_t k = 0; k < parts.size(); ++k) {
      chunks.push(events_part(uuid_n(static_cast<std::uint8_t>(k + 1), n),
                              "Dan books the town hall for the spring fair by Friday."));
    }
    job.prepared.set("chunks", std::move(chunks));
    job.prepared.set("events_text", true);
    job.prepared.set("sources", Value::object());
    store_job(job, {});
    const std::string id = format_uuid(job.id);
    for (std::uint64_t k = 0; k < parts.size(); ++k) {
      const std::string part = ok(attempt(id, k)).find("id")->as_string();
      ASSERT_EQ(written_sorted(ok(checkpoint(part, parts[k], true))), R"({"saved":true})");
    }
    const std::string finish = generation(R"("action":"finish","now_ms":9,"job_id":")" + id + "\"");
    // Taken per case, since the table keeps the outputs of earlier cases.
    const std::size_t before = rows("document_generations");

    // The parts' notes are stored, then one batch of the look-alike lines is asked for.
    const Value staged = ok(finish);
    ASSERT_NE(staged.find("continue"), nullptr) << written_sorted(staged);
    EXPECT_EQ(rows("document_generations"), before + 1);
    const Value& plan = *staged.find("continue")->find("prepared");
    // The two events parts and the batch, which is part 2. The lines are numbered through both
    // subjects, 1 to 4, so a number in the reply names one line without its subject.
    ASSERT_EQ(plan.find("chunks")->as_array().size(), 3u);
    const Value& batch = plan.find("chunks")->as_array()[2];
    EXPECT_EQ(*batch.find("purpose"), Value("reconcile"));
    EXPECT_EQ(batch.find("segments")->as_array()[0].find("text")->as_string(),
              "SUBJECT 1\nLINES\n1. part 1, assigned, Dan, book the town hall for the spring fair, -, -\n"
              "2. part 2, assigned, ?, reserve the town hall for the spring fair by Friday, -, -\n\n\n"
              "SUBJECT 2\nLINES\n3. part 1, decided, ?, hold the spring fair in the town hall, -, -\n"
              "4. part 2, decided, ?, the spring fair will be held in the town hall, -, -");
    EXPECT_EQ(written_sorted(*plan.find("reconcile")->find("chunks")->as_array()[0].find("index")), "2");

    const std::string answer = ok(attempt(id, 2)).find("id")->as_string();
    // Even a reply with no usable group is saved as a complete answer. Bad lines cost just the
    // folding they asked for and do not hold up the job.
    ASSERT_EQ(written_sorted(ok(checkpoint(answer, c.reply, true))), R"({"saved":true})");
    // The reconciled notes are stored, then the title request comes.
    ASSERT_NE(ok(finish).find("continue"), nullptr);
    EXPECT_EQ(rows("document_generations"), before + 2);
    const std::string titled = ok(attempt(id, 3)).find("id")->as_string();
    ASSERT_EQ(written_sorted(ok(checkpoint(titled, "Title: The fair\nSummary: The fair is in the town hall.\nEND", true))),
              R"({"saved":true})");
    EXPECT_EQ(written_sorted(ok(finish)), R"({"completed":4,"partial":false,"total":4})");
    EXPECT_EQ(written_sorted(ok(finish)), R"({"completed":4,"partial":false,"total":4})");
    EXPECT_EQ(rows("document_generations"), before + 3);
    with_store([&](NotebookStore& store) {
      auto output = document_generation::current_generation(store, *job.document_id);
      ASSERT_TRUE(output);
      ASSERT_TRUE(*output);
      const note_record::DraftNotes& draft = (*output)->draft;
      EXPECT_EQ(draft.actions.size(), c.tasks);
      EXPECT_EQ(draft.decisions.size(), c.decisions);
      // Two events parts, one batch and one title request.
      EXPECT_EQ((*output)->completed_chunks, 4u);
      EXPECT_EQ(draft.title, "The fair");
      // How many groups were folded is kept in a member of the draft that has no field of its own,
      // so it has to be searched for by name.
      const auto reconciled = std::find_if(draft.other_members.begin(), draft.other_members.end(),
                                           [](const core::json::Member& m) { return m.name == "events_reconciled"; });
      ASSERT_NE(reconciled, draft.other_members.end());
      EXPECT_EQ(written_sorted(reconciled->value), c.reconciled);
    });
  }
}

// Skipping the batch still has to leave a trace. The empty record tells a later finish that the
// lines were compared, so it goes on to the title.
TEST_F(GenerationActions, AnEventsJobWithNothingAlikeAsksNoBatchAndKeepsAnEmptyReconcileRecord) {
  Job job = job_for(60, true, 0);
  job.prepared.set("chunks", Value(core::json::Array{events_part(uuid_n(1, 60), "Ana books the room."),
                                                     events_part(uuid_n(2, 60), "Bo paints the fence.")}));
  job.prepared.set("events_text", true);
  job.prepared.set("sources", Value::object());
  store_job(job, {});
  const std::string id = format_uuid(job.id);
  const char* answers[] = {"#1 assigned | who: Ana | what: book the room\nEND",
                           "#1 assigned | who: Bo | what: paint the fence\nEND"};
  for (std::uint64_t k = 0; k < 2; ++k) {
    const std::string answer = ok(attempt(id, k)).find("id")->as_string();
    ASSERT_EQ(written_sorted(ok(checkpoint(answer, answers[k], true))), R"({"saved":true})");
  }
  const std::string finish = generation(R"("action":"finish","now_ms":9,"job_id":")" + id + "\"");
  // Straight to the title request: no batch, but the record of a pass that
  // found nothing alike is kept with the plan, in the answer and when read again.
  const Value staged = ok(finish);
  ASSERT_NE(staged.find("continue"), nullptr);
  // Both start and source_end are 2: the two events parts end there, and a batch would have
  // started there. The count of 0 says that none was added.
  const std::string record = R"({"candidate_version":2,"chunks":[],"count":0,"source_end":2,"start":2})";
  // Compares the view in finish's answer with the one read back from the store, so a record that
  // was shown but not stored would fail here.
  for (const Value& view : {*staged.find("continue"), ok(generation(R"("action":"get","job_id":")" + id + "\""))}) {
    const Value& plan = *view.find("prepared");
    ASSERT_EQ(plan.find("chunks")->as_array().size(), 3u);
    EXPECT_EQ(*plan.find("chunks")->as_array()[2].find("purpose"), Value("summary_synthesis"));
    ASSERT_NE(plan.find("reconcile"), nullptr);
    EXPECT_EQ(written_sorted(*plan.find("reconcile")), record);
  }
  // The title's answer finishes the job over both parts and the title.
  const std::string titled = ok(attempt(id, 2)).find("id")->as_string();
  ASSERT_EQ(written_sorted(ok(checkpoint(titled, "Title: Chores\nSummary: Ana books the room; Bo paints.\nEND", true))),
            R"({"saved":true})");
  EXPECT_EQ(written_sorted(ok(finish)), R"({"completed":3,"partial":false,"total":3})");
}

}  // namespace
}  // namespace zelvan::generation_jobs

namespace zelvan::generation_jobs {
namespace {

// A pending batch that is too large for a smaller context is cut between its subjects. Lines are
// numbered from 1 again in each piece, so the record has to say which ledger line each number
// stands for.
TEST_F(GenerationActions, RebudgetCutsAPendingReconcileBatchThatNoLongerFits) {
  // An answered events part, then a batch of two subjects of long lines.
  Job job = job_for(70, true, 1);
  job.context_tokens = 4096;
  job.chunk_bytes = 2000;
  std::vector<reconcile_pass::ReconcileItem> items;
  for (std::uint64_t k = 1; k <= 4; ++k) {
    // Four lines of 700 characters, of the letters b, c, d and e, with k as 1 to 4. The letter
    // shows later which line ended up in which piece.
    items.push_back({"", "", "", std::string(700, static_cast<char>('a' + k)), "assigned", k, 0});
  }
  const reconcile_pass::BatchText text = reconcile_pass::render_subjects(items, {{0, 1}, {2, 3}});
  Value batch = Value::object();
  batch.set("purpose", "reconcile");
  batch.set("reconcile_batch", 0);
  batch.set("segments", parse(R"([{"id":"b","text":""}])"));
  batch.find("segments")->as_array()[0].set("text", text.text);
  batch.set("model_input", Value(core::json::Object{{"passage", Value(text.text + "\n\nGroup the lines.")}}));
  batch.set("system_prompt", "p");
  batch.set("output_contract", "notes-reconcile-v1");
  batch.set("max_output_tokens", 96);
  job.prepared.find("chunks")->as_array().push_back(batch);
  Value entry = Value::object();
  entry.set("index", 1);
  // Lists the ledger line behind each numbered line of the request. It has to match the text it
  // was rendered with, or answers would be read as groups of other lines.
  entry.set("items", Value(text.evidence));
  job.prepared.set("reconcile", parse(R"({"candidate_version":2,"source_end":1,"start":1,"count":1})"));
  job.prepared.find("reconcile")->set("chunks", Value(core::json::Array{entry}));
  // Just the events part has an attempt. The batch must be pending, since an answered one would
  // not be cut.
  store_job(job, {attempt_for(job, 71, 0, true)});
  const auto rebudget = [&](const std::string& budgets) {
    return generation(R"("action":"rebudget","job_id":")" + format_uuid(job.id) + R"(",)" + budgets);
  };

  // Still fits: the same job.
  EXPECT_EQ(ok(rebudget(R"("context_tokens":4096,"chunk_bytes":2000)")).find("id")->as_string(), format_uuid(job.id));

  const Value cut = ok(rebudget(R"("context_tokens":1024,"chunk_bytes":2000)"));
  const Value& plan = *cut.find("prepared");
  const auto& chunks = plan.find("chunks")->as_array();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(cut.find("attempts")->as_array().size(), 1u);
  for (std::size_t k = 1; k < 3; ++k) {
    EXPECT_EQ(*chunks[k].find("reconcile_batch"), Value(0));
    EXPECT_EQ(*chunks[k].find("system_prompt"), Value("p"));
    EXPECT_TRUE(chunks[k].find("segments")->as_array()[0].find("text")->as_string().starts_with(
        "SUBJECT 1\nLINES\n1. " + std::string(700, static_cast<char>('a' + 2 * k - 1))));
    EXPECT_EQ(*chunks[k].find("max_output_tokens"), Value(80));
  }
  const Value& record = *plan.find("reconcile");
  EXPECT_EQ(written_sorted(record.find("chunks")->as_array()[1]),
            R"({"index":2,"items":[["assigned",3],["assigned",4]]})");
  EXPECT_EQ(*record.find("start"), Value(1));
  EXPECT_EQ(*record.find("count"), Value(2));
  EXPECT_EQ(*record.find("source_end"), Value(1));

  // The pieces' answers read back against the moved record.
  const reconcile_pass::AnsweredRequest answers[] = {{1, "GROUP: 1 2"}, {2, "GROUP: 2 1"}};
  const auto groups = reconcile_pass::read_reconcile_answers(plan, answers);
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->task_groups, (std::vector<reconcile_pass::Group>{{1, 2}, {4, 3}}));
}

}  // namespace
}  // namespace zelvan::generation_jobs

namespace zelvan::generation_jobs {
namespace {

// A stored job whose plan was written under contract v5 is taken up again when it is the v5 form
// of what would be planned now. The fingerprint decides this, not how alike the plans look.
TEST_F(GenerationActions, AJobPlannedUnderAnOlderPassageContractIsResumed) {
  add_text(document_, "Ana books the room for Friday. We chose the blue logo.");
  const std::string begin = generation(R"("action":"begin_document","model_id":"gemma/m","notes_model":"gemma",)"
                                       R"("text_output":true,"native_eos_records":true,)"
                                       R"("context_tokens":4096,"now_ms":5,"document_id":")" + document_ + "\"");
  const std::string current = ok(begin).find("id")->as_string();
  struct Case {
    const char* name;
    bool same_answers;  // the stored job is what the plan would have been under v5
    std::uint8_t id;
  };
  for (const Case& c : {Case{"another plan", false, 81}, Case{"the v5 form of this plan", true, 82}}) {
    SCOPED_TRACE(c.name);
    Job older;
    with_store([&](NotebookStore& store) {
      auto loaded = load_job(store, *core::domain::parse_uuid(current));
      ASSERT_TRUE(loaded);
      older = *loaded;
    });
    // Rewrites the current plan to the older contract, which gives a job as it would have been
    // stored then. The source fingerprint is cleared as well, so the begin has to work it out.
    auto v5 = note_text::retarget_passages_request(older.prepared, "notes-text-passages-v5", false);
    ASSERT_TRUE(v5);
    older.prepared = *v5;
    older.id = uuid_n(c.id, 0xA5);
    older.source_fingerprint.reset();
    // The fingerprint is a digest over the model, the context size and the plan, with members
    // sorted so that their order does not matter. The first case stores "0" instead, which no
    // digest equals.
    const auto text = core::json::write(Value(core::json::Array{Value("gemma/m"), Value(4096), older.prepared}),
                                        core::json::MemberOrder::Sorted);
    older.fingerprint = c.same_answers ? core::text::sha256_hex(*text) : "0";
    store_job(older, {});
    const Value view = ok(begin);
    // With the wrong fingerprint the begin returns to the current job. With the right one the
    // older job comes back, although the current one is still open.
    EXPECT_EQ(view.find("id")->as_string(), c.same_answers ? format_uuid(older.id) : current);
    if (!c.same_answers) continue;
    // Its missing source fingerprint is the v5 one, not the new plan's.
    with_store([&](NotebookStore& store) {
      auto resumed = load_job(store, older.id);
      auto planned = load_job(store, *core::domain::parse_uuid(current));
      ASSERT_TRUE(resumed && planned);
      // The begin filled in the fingerprint that was cleared above. It belongs to the older plan
      // and so differs from the current job's.
      ASSERT_TRUE(resumed->source_fingerprint);
      EXPECT_NE(resumed->source_fingerprint, planned->source_fingerprint);
    });
  }
}

}  // namespace
}  // namespace zelvan::generation_jobs

namespace zelvan::generation_jobs {
namespace {

// On a recording a job has one entry in the note for as many answers as it has now, with or
// without a plan. The document job above differs: there, leaving the plan out makes a second
// output.
TEST_F(GenerationActions, ARecordingJobFinishedWithASettledPlanIsStoredOnce) {
  with_store([&](NotebookStore& store) {
    auto note = recordings::get_note(store, recording_);
    ASSERT_TRUE(note);
    note_record::SegmentCommit audio;
    audio.duration_ns = 60'000'000'000;
    note->capture.committed_segments.push_back(audio);
    ASSERT_TRUE(recordings::save_note(store, *note, false, false));
    notes::TranscriptInput transcript{{}, "asr", 5, false, std::nullopt};
    for (std::uint64_t i = 0; i < 6; ++i) {
      // Segment i starts at i * 4000 and lasts 3000, so the last runs from 20000 to 23000 and none
      // overlaps the next.
      transcript.segments.push_back({i * 4000, i * 4000 + 3000, "Ana sends report number " + std::to_string(i) + " today."});
    }
    ASSERT_TRUE(notes::set_transcript(store, recording_, transcript));
  });
  const Value view = ok(generation(R"("action":"begin","model_id":"gemma/m","notes_model":"gemma","chunk_bytes":120,)"
                                   R"("context_tokens":4096,"now_ms":10,"recording_id":")" + recording_ + "\""));
  const std::string job = view.find("id")->as_string();
  const std::size_t parts = view.find("prepared")->find("chunks")->as_array().size();
  ASSERT_GE(parts, 2u);
  for (std::size_t k = 0; k < parts; ++k) {
    const std::string id = ok(attempt(job, k)).find("id")->as_string();
    ASSERT_EQ(written_sorted(ok(checkpoint(id, R"({"summary":["Reports"],"actions":[[0,"Ana",null]]})", true))),
              R"({"saved":true})");
  }
  const std::string snapshot =
      ok(generation(R"("action":"reconciliation_preview","job_id":")" + job + "\"")).find("snapshot")->as_string();
  const std::string finish = generation(R"("action":"finish","now_ms":4242,"reconciliation":{"snapshot":")" + snapshot +
                                        R"(","operations":[]},"job_id":")" + job + "\"");
  const std::string counts = R"({"completed":)" + std::to_string(parts) + R"(,"partial":false,"total":)" +
                             std::to_string(parts) + "}";
  EXPECT_EQ(written_sorted(ok(finish)), counts);
  EXPECT_EQ(written_sorted(ok(finish)), counts);
  const auto generations = [&] {
    // Copied out under the lock, so the lists taken before and after the last finish can be
    // compared as wholes.
    std::vector<note_record::Generation> listed;
    with_store([&](NotebookStore& store) {
      auto note = recordings::get_note(store, recording_);
      ASSERT_TRUE(note);
      listed = note->generations;
    });
    return listed;
  };
  const std::vector<note_record::Generation> settled = generations();
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].checkpoint_job, core::domain::parse_uuid(job));
  EXPECT_EQ(settled[0].completed_chunks, std::optional<std::uint64_t>(parts));
  const Value notes = note_record::draft_notes_to_value(settled[0].draft);
  const Value* record = notes.find("semantic_reconciliation");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(*record->find("hash"), Value(reconciliation::plan_digest(reconciliation::ReconciliationPlan{snapshot, {}})));

  // The note already holds this job's output of as many answers: a finish
  // without the plan stores nothing either.
  EXPECT_EQ(written_sorted(ok(generation(R"("action":"finish","now_ms":4244,"job_id":")" + job + "\""))), counts);
  // Equal as wholes, not just in number: the entry keeps its plan's hash and its time of 4242, and
  // the finish at 4244 changes nothing.
  EXPECT_EQ(generations(), settled);
}

}  // namespace
}  // namespace zelvan::generation_jobs

namespace zelvan::generation_jobs {
namespace {

// Title-and-summary stages as a model runner meets them through the engine.
class SummaryStages : public GenerationActions {
 protected:
  // Two parts of one sentence each, planned for a 1024-token context.
  Value begin_two_parts(const std::string& model, const std::string& switches) {
    // Two blocks, so that each part gets a segment of its own and a test can tell which part a
    // summary goes back to. `switches` is put before another member and has to end with a comma
    // unless it is empty.
    add_text(document_, "The office budget was approved.");
    add_text(document_, "Ana sends the notes on Friday.");
    const Value view = ok(generation(R"("action":"begin_document","model_id":")" + model + R"(",)" + switches +
                                     R"("chunk_bytes":96,"context_tokens":1024,"now_ms":5,"document_id":")" +
                                     document_ + "\""));
    EXPECT_EQ(view.find("prepared")->find("chunks")->as_array().size(), 2u);
    return view;
  }
  void answer(const std::string& job, std::uint64_t part, const std::string& raw) {
    // Opens a fresh attempt for each answer and completes it in one checkpoint. It is meant for
    // answers that are accepted; refused ones are sent by the tests themselves.
    const std::string id = ok(attempt(job, part)).find("id")->as_string();
    ASSERT_EQ(written_sorted(ok(checkpoint(id, raw, true))), R"({"saved":true})") << raw;
  }
  std::string finish(const std::string& job, bool synthesize = false) {
    // Without `synthesize` the member is left out, not sent as false. Text jobs ask for their
    // stage without it, while a JSON job is given it.
    return generation(R"("action":"finish","now_ms":9,)" +
                      std::string(synthesize ? R"("synthesize_summary":true,)" : "") + R"("job_id":")" + job + "\"");
  }
  std::size_t planned_parts(const std::string& job) {
    // Reads the job again from the store, so it shows whether a finish really added a part,
    // whatever its answer said.
    return ok(generation(R"("action":"get","job_id":")" + job + "\""))
        .find("prepared")->find("chunks")->as_array().size();
  }
  // A text job of two answered parts whose finish asked for its one stage.
  std::string staged_text_job(const std::string& first_part) {
    // Ends with the stage pending as part 2 and the parts' own output stored. The caller chooses
    // the first part's answer, since the tests differ in whether it holds a title.
    const Value view = begin_two_parts("gemma/m", R"("notes_model":"gemma","text_output":true,)");
    const std::string job = view.find("id")->as_string();
    answer(job, 0, first_part);
    answer(job, 1, "S: Ana sends notes\nEND");
    const Value staged = ok(finish(job));
    EXPECT_NE(staged.find("continue"), nullptr) << written_sorted(staged);
    EXPECT_EQ(rows("document_generations"), 1u);
    return job;
  }
  note_record::DraftNotes stored_draft() {
    // Stays an empty draft if the output cannot be read: the ASSERT leaves the lambda, the failure
    // is recorded, and the caller's checks then fail as well.
    note_record::DraftNotes draft;
    with_store([&](NotebookStore& store) {
      auto output = document_generation::current_generation(store, *core::domain::parse_uuid(document_));
      ASSERT_TRUE(output);
      ASSERT_TRUE(*output);
      draft = (*output)->draft;
    });
    return draft;
  }
  static std::vector<std::string> segment_ids(const Value& part) {
    std::vector<std::string> ids;
    for (const Value& segment : part.find("segments")->as_array()) ids.push_back(segment.find("id")->as_string());
    return ids;
  }
};

// Checks the stage's request word for word and then the trail behind its summary. The lineage maps
// each text given to the stage to the segments and request digests it came from, so the final
// summary can cite the sources and not the summaries in between.
TEST_F(SummaryStages, ATextJobEndsWithOneStageThatCitesBothParts) {
  const Value view = begin_two_parts("gemma/m", R"("notes_model":"gemma","text_output":true,)");
  const std::string job = view.find("id")->as_string();
  answer(job, 0, "S: Budget approved.\nEND");
  answer(job, 1, "S: Ana sends notes\nEND");

  const Value staged = ok(finish(job));
  ASSERT_NE(staged.find("continue"), nullptr) << written_sorted(staged);
  const Value& plan = *staged.find("continue")->find("prepared");
  const auto& chunks = plan.find("chunks")->as_array();
  ASSERT_EQ(chunks.size(), 3u);
  // Each part's own segment, and the digest of the request it answered.
  const std::vector<std::string> first_ids = segment_ids(chunks[0]);
  const std::vector<std::string> second_ids = segment_ids(chunks[1]);
  ASSERT_EQ(first_ids.size(), 1u);
  ASSERT_EQ(second_ids.size(), 1u);
  ASSERT_NE(first_ids, second_ids);
  // The view marks each part "complete"; the stored request it answered has no such member.
  const auto stored_digest = [](Value part) {
    // Works on a copy, as the part is taken by value. The mark has to go before hashing, or the
    // digest would be that of a request nobody stored.
    auto& members = part.as_object();
    members.erase(std::remove_if(members.begin(), members.end(),
                                 [](const core::json::Member& m) { return m.name == "complete"; }),
                  members.end());
    return notes::json_sha256_hex(part).value();
  };
  const std::string first_hash = stored_digest(chunks[0]);
  const std::string second_hash = stored_digest(chunks[1]);
  const Value& stage = chunks[2];
  // The id of a text in the stage is derived from the text and its evidence ids. The test can
  // therefore work it out beforehand and look it up in the lineage.
  const std::string first = summary_synthesis::synthesis_segment_id(2, "Budget approved.", first_ids).value();
  const std::string second = summary_synthesis::synthesis_segment_id(2, "Ana sends notes", second_ids).value();
  EXPECT_EQ(*stage.find("output_contract"), Value("notes-visual-v1"));
  EXPECT_EQ(stage.find("system_prompt")->as_string(),
            std::string(summary_synthesis::kCombinePrompt) + std::string(summary_synthesis::kEndAddition));
  EXPECT_EQ(stage.find("output_regex")->as_string(), "Summary: [^\\s][^\\r\\n]*\nEND");
  EXPECT_EQ(*stage.find("native_eos_records"), Value(false));
  EXPECT_EQ(*stage.find("max_output_tokens"), Value(336));
  EXPECT_EQ(written_sorted(*stage.find("model_input")), R"({"summaries":["Budget approved.","Ana sends notes"]})");
  EXPECT_EQ(written_sorted(*stage.find("segments")), R"([{"id":")" + first + R"(","text":"Budget approved."},{"id":")" +
                                                  second + R"(","text":"Ana sends notes"}])");
  const auto quoted = [](const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& text : texts) out += (out.empty() ? "\"" : ",\"") + text + "\"";
    return out;
  };
  const std::string lineage_first = R"({"evidence":[)" + quoted(first_ids) + R"(],"hashes":[")" + first_hash + "\"]}";
  const std::string lineage_second = R"({"evidence":[)" + quoted(second_ids) + R"(],"hashes":[")" + second_hash + "\"]}";
  // input_bytes is the length of the two summaries, 16 + 15 = 31. The writer sorts members by name
  // and the ids are digests with no fixed order, so the expected text is put together for
  // whichever comes first.
  EXPECT_EQ(written_sorted(*plan.find("summary_synthesis")),
            R"({"count":1,"events":false,"input_bytes":31,"lineage":{)" +
                (first < second ? "\"" + first + "\":" + lineage_first + ",\"" + second + "\":" + lineage_second
                                : "\"" + second + "\":" + lineage_second + ",\"" + first + "\":" + lineage_first) +
                R"(},"source_end":2,"start":2})");
  // The parts' own output is stored before the stage is asked for.
  EXPECT_EQ(rows("document_generations"), 1u);

  answer(job, 2, "Summary: The budget passed and Ana sends the notes.\nEND");
  EXPECT_EQ(written_sorted(ok(finish(job))), R"({"completed":3,"partial":false,"total":3})");
  EXPECT_EQ(rows("document_generations"), 2u);
  EXPECT_EQ(written_sorted(ok(finish(job))), R"({"completed":3,"partial":false,"total":3})");
  EXPECT_EQ(rows("document_generations"), 2u);
  with_store([&](NotebookStore& store) {
    auto output = document_generation::current_generation(store, *core::domain::parse_uuid(document_));
    ASSERT_TRUE(output);
    ASSERT_TRUE(*output);
    const note_record::DraftNotes& draft = (*output)->draft;
    ASSERT_EQ(draft.summary.size(), 1u);
    EXPECT_EQ(draft.summary[0].text, "The budget passed and Ana sends the notes.");
    // The evidence of the final summary is the sorted union of both parts' segments, so the
    // expected list has to be sorted too.
    std::vector<std::string> both = first_ids;
    both.insert(both.end(), second_ids.begin(), second_ids.end());
    std::sort(both.begin(), both.end());
    EXPECT_EQ(draft.summary[0].evidence, both);
    const auto& members = draft.summary[0].other_members;
    const auto hashes = std::find_if(members.begin(), members.end(),
                                     [](const core::json::Member& m) { return m.name == "source_chunk_hashes"; });
    ASSERT_NE(hashes, members.end());
    std::vector<std::string> digests = {first_hash, second_hash};
    std::sort(digests.begin(), digests.end());
    EXPECT_EQ(written_sorted(hashes->value), "[\"" + digests[0] + "\",\"" + digests[1] + "\"]");
  });
}

// Only an events job asks its stage for a title; a title line in the answer
// of any other stage is not the note's title.
TEST_F(SummaryStages, AStageNotAskedForATitleKeepsThePartsTitle) {
  // The first part gives a title here, which is what the final note has to keep.
  const std::string job = staged_text_job("T: Office budget\nS: Budget approved.\nEND");
  answer(job, 2, "Title: Invented\nSummary: The budget passed and Ana sends the notes.\nEND");
  EXPECT_EQ(written_sorted(ok(finish(job))), R"({"completed":3,"partial":false,"total":3})");
  const note_record::DraftNotes draft = stored_draft();
  EXPECT_EQ(draft.title, "Office budget");
  ASSERT_EQ(draft.summary.size(), 1u);
  EXPECT_EQ(draft.summary[0].text, "The budget passed and Ana sends the notes.");
}

// A last stage whose answer reads but holds no summary leaves the note as it
// was instead of storing it without one.
TEST_F(SummaryStages, ALastStageWithoutASummaryIsRefused) {
  // Neither part gives a title; what matters is the summary that the refused finish must not lose.
  const std::string job = staged_text_job("S: Budget approved.\nEND");
  answer(job, 2, "Decision: none\nEND");
  EXPECT_EQ(error(finish(job)), "invalid_model_output");
  // Still the output from before the stage. The refusal came after the answer was saved as
  // complete, so it is finish that checks for a summary, not the checkpoint.
  EXPECT_EQ(rows("document_generations"), 1u);
}

// Follows the lineage through two levels and a new plan in between. The second stage combines
// summaries made by the first, yet its output must cite the segments of the two parts.
TEST_F(SummaryStages, APendingStageMovesWithARebudgetAndTheNextStageStillTracesToTheSources) {
  const Value view = begin_two_parts("gemma/m", R"("notes_model":"gemma","text_output":true,)");
  const std::string job = view.find("id")->as_string();
  const auto& parts = view.find("prepared")->find("chunks")->as_array();
  std::vector<std::string> sources = segment_ids(parts[0]);
  for (const std::string& id : segment_ids(parts[1])) sources.push_back(id);
  // Sorted for the binary search below and for the comparison with the final evidence.
  std::sort(sources.begin(), sources.end());
  answer(job, 0, "S: The office budget was approved.\nEND");
  answer(job, 1, "S: Ana sends the notes on Friday.\nEND");
  const Value staged = ok(finish(job));
  ASSERT_NE(staged.find("continue"), nullptr);
  // Copied before the rebudget, to be compared with the lineage in the new plan.
  const Value lineage = *staged.find("continue")->find("prepared")->find("summary_synthesis")->find("lineage");

  // A rebudget cuts the pending stage to the part size, in two; the plan
  // follows it and keeps its lineage.
  const Value moved = ok(generation(R"("action":"rebudget","context_tokens":1024,"chunk_bytes":100,"job_id":")" +
                                    job + "\""));
  const Value& plan = *moved.find("prepared");
  ASSERT_EQ(plan.find("chunks")->as_array().size(), 4u);
  const Value& synthesis = *plan.find("summary_synthesis");
  EXPECT_EQ(*synthesis.find("start"), Value(2));
  EXPECT_EQ(*synthesis.find("count"), Value(2));
  EXPECT_EQ(*synthesis.find("lineage"), lineage);

  // From here on the new job is used, as it holds the two pieces at parts 2 and 3 and the carried
  // answers of parts 0 and 1.
  const std::string next = moved.find("id")->as_string();
  answer(next, 2, "Summary: The office budget was approved.\nEND");
  answer(next, 3, "Summary: Ana sends the notes on Friday.\nEND");
  const Value second = ok(finish(next));
  ASSERT_NE(second.find("continue"), nullptr) << written_sorted(second);
  const Value& later = *second.find("continue")->find("prepared");
  ASSERT_EQ(later.find("chunks")->as_array().size(), 5u);
  // The new stage comes after the 2 source parts and the 2 pieces, so it starts at 4. The record
  // describes this stage now and no longer the pieces.
  EXPECT_EQ(*later.find("summary_synthesis")->find("start"), Value(4));
  EXPECT_EQ(*later.find("summary_synthesis")->find("count"), Value(1));
  // Each text of the new stage still names the recording's segments.
  for (const auto& [id, entry] : later.find("summary_synthesis")->find("lineage")->as_object()) {
    for (const Value& evidence : entry.find("evidence")->as_array()) {
      EXPECT_TRUE(std::binary_search(sources.begin(), sources.end(), evidence.as_string())) << id;
    }
  }
  answer(next, 4, "Summary: The budget passed and Ana sends the notes.\nEND");
  EXPECT_EQ(written_sorted(ok(finish(next))), R"({"completed":5,"partial":false,"total":5})");
  with_store([&](NotebookStore& store) {
    auto output = document_generation::current_generation(store, *core::domain::parse_uuid(document_));
    ASSERT_TRUE(output);
    ASSERT_TRUE(*output);
    ASSERT_EQ((*output)->draft.summary.size(), 1u);
    EXPECT_EQ((*output)->draft.summary[0].evidence, sources);
  });
}

// The stage's JSON must hold a summary and nothing else. An extra member is refused even beside a
// good summary, and so is an empty one, and neither changes the stored output.
TEST_F(SummaryStages, AJsonStageRefusesAnAnswerWithAnotherMember) {
  const Value view = begin_two_parts("gemma/m", R"("notes_model":"gemma",)");
  const std::string job = view.find("id")->as_string();
  answer(job, 0, R"({"title":"Office","summary":["Budget approved."]})");
  answer(job, 1, R"({"title":"Office","summary":["Ana sends notes."]})");
  const Value staged = ok(finish(job, true));
  ASSERT_NE(staged.find("continue"), nullptr);
  // The stage is the last part of the plan, so its index is the size less 1.
  const std::size_t stage = staged.find("continue")->find("prepared")->find("chunks")->as_array().size() - 1;
  for (const std::string& bad : {std::string(R"({"summary":"x","extra":1})"), std::string(R"({"summary":""})")}) {
    const std::string id = ok(attempt(job, stage)).find("id")->as_string();
    EXPECT_EQ(error(checkpoint(id, bad, true)), "invalid_model_output") << bad;
  }
  EXPECT_EQ(rows("document_generations"), 1u);
}

// Even a finish that asks for a summary stage adds none when the stage could bring nothing: the
// summaries are the same text, there are no summaries, or the model's JSON job is not one that
// gets a stage. The job then ends with its two parts.
TEST_F(SummaryStages, NoStageWithoutSomethingToCombine) {
  const struct {
    std::string name;
    std::string model;
    std::string switches;
    std::string first;
    std::string second;
  } cases[] = {
      {"byte-equal summaries", "gemma/m", R"("notes_model":"gemma","text_output":true,)", "S: Same.\nEND",
       "S: Same.\nEND"},
      {"decisions only", "gemma/m", R"("notes_model":"gemma","text_output":true,)", "D: Ship it.\nEND",
       "D: Hire Ana.\nEND"},
      {"a JSON job of a model that is no gemma", "desktop/pc/llm/m", "",
       R"({"title":"Office","summary":["Budget approved."]})", R"({"title":"Office","summary":["Ana sends notes."]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fixture's document, since begin_two_parts adds its blocks to document_ and the
    // cases would otherwise pile up in one document.
    document_ = ok(R"({"op":"documents","command":{"op":"create","title":"Doc","now_ms":1}})").find("id")->as_string();
    const Value view = begin_two_parts(c.model, c.switches);
    const std::string job = view.find("id")->as_string();
    answer(job, 0, c.first);
    answer(job, 1, c.second);
    EXPECT_EQ(written_sorted(ok(finish(job, true))), R"({"completed":2,"partial":false,"total":2})");
    EXPECT_EQ(planned_parts(job), 2u);
  }
}

// Finish would both store an output and add a stage. Under capture priority it does neither, so
// the plan still has its 2 parts and a finish sent later starts from the same state.
TEST_F(SummaryStages, UnderCapturePriorityFinishAppendsNothing) {
  const Value view = begin_two_parts("gemma/m", R"("notes_model":"gemma","text_output":true,)");
  const std::string job = view.find("id")->as_string();
  answer(job, 0, "S: Budget approved.\nEND");
  answer(job, 1, "S: Ana sends notes\nEND");
  zelvan_capture_priority(true);
  EXPECT_EQ(error(finish(job)), "capture_priority");
  zelvan_capture_priority(false);
  EXPECT_EQ(planned_parts(job), 2u);
  EXPECT_EQ(rows("document_generations"), 0u);
}

}  // namespace
}  // namespace zelvan::generation_jobs
