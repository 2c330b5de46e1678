// The "generation_job" family through the engine's C interface: the reading
// actions as a caller sees them, on jobs stored directly under the engine
// lock (the actions that begin jobs are not part of this build).
#include "generation_jobs/generation_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/documents.h"
#include "document_generation/document_generation.h"
#include "ffi/engine.h"
#include "generation_jobs/job_store.h"
#include "json/parse.h"
#include "json/write.h"
#include "sql/run.h"
#include "store/notes.h"
#include "store/testing/notebook_fixture.h"
#include "text/base64.h"
#include "zelvan_notebook.h"

namespace zelvan::generation_jobs {
namespace {

using core::domain::format_uuid;

std::string take(char* text) {
  std::string out = text != nullptr ? text : "";
  zelvan_free(text);
  return out;
}

Value parse(const std::string& text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}

std::string text_of(const Value& value) { return *core::json::write(value, core::json::MemberOrder::Sorted); }

Uuid uuid_n(std::uint8_t n, std::uint8_t high = 0) {
  Uuid id{};
  id[6] = 0x40;
  id[8] = 0x80;
  id[14] = high;
  id[15] = n;
  return id;
}

class GenerationActions : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string request = R"({"root":")" + folder_.path().string() + R"(","key_base64":")" +
                                core::text::encode_base64(test_support::key_of(7)) + R"(","config":{}})";
    ASSERT_NE(take(zelvan_open(request.c_str())).find(R"("ok":true)"), std::string::npos);
    const Value note = ok(R"({"op":"create","title":"Call","now_ms":1})");
    recording_ = note.find("capture")->find("recording_id")->as_string();
    ok(R"({"op":"finish","id":")" + recording_ + R"("})");
    const Value document = ok(R"({"op":"documents","command":{"op":"create","title":"Doc","now_ms":1}})");
    document_ = document.find("id")->as_string();
  }
  void TearDown() override {
    zelvan_capture_priority(false);
    take(zelvan_close());
  }

  Value raw(const std::string& command) { return parse(take(zelvan_call(command.c_str()))); }
  Value ok(const std::string& command) {
    Value answer = raw(command);
    EXPECT_EQ(*answer.find("ok"), Value(true)) << command << " -> " << text_of(answer);
    const Value* data = answer.find("data");
    return data != nullptr ? *data : Value();
  }
  std::string error(const std::string& command) {
    Value answer = raw(command);
    const Value* failure = answer.find("error");
    if (failure == nullptr) return "ok: " + text_of(answer);
    return failure->find("code")->as_string();
  }
  std::string generation(const std::string& body) {
    return R"({"op":"generation_job","command":{)" + body + "}}";
  }

  // Runs `work` on the open store under the engine lock.
  void with_store(const std::function<void(NotebookStore&)>& work) {
    ASSERT_TRUE(ffi::Engine::instance().with_slot([&](std::unique_ptr<NotebookStore>& slot) -> JsonResult {
      work(*slot);
      return Value();
    }));
  }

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
  Attempt attempt_for(const Job& job, std::uint8_t n, std::uint64_t index, bool complete) const {
    Attempt attempt;
    attempt.id = uuid_n(n);
    attempt.job_id = job.id;
    attempt.index = index;
    attempt.raw = "raw text " + std::to_string(n);
    attempt.complete = complete;
    return attempt;
  }
  void store_job(const Job& job, const std::vector<Attempt>& attempts) {
    with_store([&](NotebookStore& store) {
      auto stored = insert_job(store, job, attempts, *CaptureGate::begin(false));
      ASSERT_TRUE(stored) << stored.error().detail;
    });
  }

  test_support::TempFolder folder_{"generation-actions"};
  std::string recording_;
  std::string document_;
};

TEST_F(GenerationActions, EmptyListingsUnknownTargetsAndCapturePriority) {
  const std::string list = generation(R"("action":"list","recording_id":")" + recording_ + R"(")");
  const std::string list_document = generation(R"("action":"list_document","document_id":")" + document_ + R"(")");
  const std::string outputs = generation(R"("action":"outputs","before":null,"document_id":")" + document_ + R"(")");
  EXPECT_EQ(text_of(ok(list)), R"({"jobs":[],"next":null,"unreadable":0})");
  EXPECT_EQ(text_of(ok(list_document)), R"({"jobs":[],"next":null,"unreadable":0})");
  EXPECT_EQ(text_of(ok(outputs)), R"({"next":null,"outputs":[],"unreadable":0})");

  const std::string unknown = format_uuid(uuid_n(99));
  EXPECT_EQ(error(generation(R"("action":"list","recording_id":")" + unknown + R"(")")), "not_found");
  EXPECT_EQ(error(generation(R"("action":"list_document","document_id":")" + unknown + R"(")")), "not_found");
  EXPECT_EQ(error(generation(R"("action":"outputs","document_id":")" + unknown + R"(")")), "not_found");
  EXPECT_EQ(error(generation(R"("action":"get","job_id":")" + unknown + R"(")")), "not_found");

  zelvan_capture_priority(true);
  EXPECT_EQ(error(outputs), "capture_priority");
  EXPECT_EQ(text_of(ok(list)), R"({"jobs":[],"next":null,"unreadable":0})");
  EXPECT_EQ(text_of(ok(list_document)), R"({"jobs":[],"next":null,"unreadable":0})");
  EXPECT_EQ(error(generation(R"("action":"get","job_id":")" + unknown + R"(")")), "not_found");
}

TEST_F(GenerationActions, MalformedCommandsAndUnbuiltActionsTouchNothing) {
  for (const std::string& bad : {generation(R"("action":"get ","job_id":")" + document_ + R"(")"),
                                 generation(R"("action":"list","recording_id":"r","before":"1")"),
                                 generation(R"("action":"get","job_id":")" + document_ + R"(","job_id":")" + document_ +
                                            R"(")")}) {
    const Value answer = raw(bad);
    EXPECT_EQ(text_of(*answer.find("error")), R"({"code":"invalid_request","message":"invalid JSON contract"})")
        << bad;
  }
  EXPECT_EQ(error(generation(R"("action":"attempt","index":0,"job_id":")" + document_ + R"(")")),
            "unsupported_version");
}

TEST_F(GenerationActions, PagesOfAttemptsNewestFirstGroupedByJob) {
  // Two jobs of the recording, their 45 attempts stored alternately in runs.
  const Job first = job_for(1, false, 45);
  const Job second = job_for(2, false, 45);
  std::vector<Attempt> first_attempts, second_attempts;
  for (std::uint8_t i = 0; i < 45; ++i) {
    (i % 10 < 5 ? first_attempts : second_attempts).push_back(attempt_for(i % 10 < 5 ? first : second, i + 1, i, true));
  }
  first_attempts.front().extra["later_key"] = Value("kept");
  store_job(first, first_attempts);
  store_job(second, second_attempts);

  std::vector<std::size_t> sizes;
  std::vector<std::string> seen;
  std::string before;
  for (;;) {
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
    before = R"(,"before":)" + text_of(next);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));
  ASSERT_EQ(seen.size(), 45u);
  // Newest first: the second job's attempts were stored after the first's.
  EXPECT_EQ(seen.front(), format_uuid(second_attempts.back().id));
  EXPECT_EQ(seen.back(), format_uuid(first_attempts.front().id));

  const Value last = ok(generation(R"("action":"list","recording_id":")" + recording_ + "\"" + before));
  const Value& oldest = last.find("jobs")->as_array().back().find("attempts")->as_array().back();
  EXPECT_EQ(*oldest.find("later_key"), Value("kept"));
}

TEST_F(GenerationActions, ADamagedAttemptIsCountedAndItsJobNoLongerOpens) {
  const Job job = job_for(1, true, 3);
  store_job(job, {attempt_for(job, 1, 0, true), attempt_for(job, 2, 1, false), attempt_for(job, 3, 2, true)});
  std::string payloads;
  with_store([&](NotebookStore& store) {
    payloads = test_support::dump_rows(store.db, {sql::Sql("SELECT hex(payload) FROM document_generation_attempts")});
    // The middle attempt's row now holds another attempt's sealed record.
    ASSERT_TRUE(sql::execute(store.db,
                             sql::Sql("UPDATE document_generation_attempts SET payload=(SELECT payload FROM "
                                      "document_generation_attempts WHERE id=?2) WHERE id=?1"),
                             {format_uuid(uuid_n(2)), format_uuid(uuid_n(1))}));
  });
  // Rows hold sealed payloads only: no plain text of an attempt is stored.
  EXPECT_EQ(payloads.find("7261772074657874"), std::string::npos);  // "raw text"
  EXPECT_EQ(payloads.rfind("5A565031", 0), 0u);                    // the sealed magic

  const Value page = ok(generation(R"("action":"list_document","document_id":")" + document_ + R"(")"));
  EXPECT_EQ(*page.find("unreadable"), Value(1));
  ASSERT_EQ(page.find("jobs")->as_array().size(), 1u);
  EXPECT_EQ(page.find("jobs")->as_array()[0].find("attempts")->as_array().size(), 2u);
  EXPECT_EQ(error(generation(R"("action":"get","job_id":")" + format_uuid(job.id) + R"(")")), "authentication_failed");
}

TEST_F(GenerationActions, TheViewMarksAnsweredPartsAndMergeableNeighbours) {
  const Job job = job_for(1, true, 3);
  store_job(job, {attempt_for(job, 1, 0, false), attempt_for(job, 2, 1, true), attempt_for(job, 3, 0, true)});
  const Value view = ok(generation(R"("action":"get","job_id":")" + format_uuid(job.id) + R"(")"));
  EXPECT_EQ(*view.find("document_id"), Value(document_));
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
  EXPECT_EQ(*pending.find("prepared")->find("pending_text_mergeable"), Value(true));
  EXPECT_EQ(*pending.find("document_id"), Value(nullptr));
  EXPECT_TRUE(pending.find("attempts")->as_array().empty());
}

TEST_F(GenerationActions, OutputsPageThroughRevisionsPastDamagedOnes) {
  with_store([&](NotebookStore& store) {
    for (std::uint8_t n = 1; n <= 22; ++n) {
      document_generation::DocumentGeneration revision;
      revision.id = uuid_n(n);
      revision.document_id = *core::domain::parse_uuid(document_);
      revision.job_id = uuid_n(200);
      revision.draft.title = "Revision " + std::to_string(n);
      ASSERT_TRUE(document_generation::write_generation(store, revision, *CaptureGate::begin(false)));
    }
    ASSERT_TRUE(sql::execute(store.db, sql::Sql("UPDATE document_generations SET payload=x'00' WHERE id=?1"),
                             {format_uuid(uuid_n(21))}));
  });
  const Value first = ok(generation(R"("action":"outputs","document_id":")" + document_ + R"(")"));
  EXPECT_EQ(*first.find("unreadable"), Value(1));
  ASSERT_EQ(first.find("outputs")->as_array().size(), 19u);
  EXPECT_EQ(*first.find("outputs")->as_array()[0].find("id"), Value(format_uuid(uuid_n(22))));
  const Value second =
      ok(generation(R"("action":"outputs","document_id":")" + document_ + R"(","before":)" + text_of(*first.find("next"))));
  EXPECT_EQ(second.find("outputs")->as_array().size(), 2u);
  EXPECT_EQ(*second.find("outputs")->as_array()[1].find("id"), Value(format_uuid(uuid_n(1))));
  EXPECT_EQ(*second.find("next"), Value(nullptr));
}

}  // namespace
}  // namespace zelvan::generation_jobs
