/*
 * Tests the events requests from the prompt to the filter for copied answer lines, with
 * fake_prepare passed in as the preparation callback. The prompt's own example answers go through
 * parse_ledger and entry_lines, so prompt and line format cannot drift apart unnoticed. The
 * request tests build small JSON requests, run one function on them and check which fields it set,
 * kept or removed. The last test filters parsed entries and counts what remains.
 */
#include "events_contract/events_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "events_contract/ledger_state.h"
#include "json/parse.h"
#include "json/testing/json_text.h"

namespace zelvan::events_contract {
namespace {

using core::json::Value;

using core::json::testing::parsed;

// Stands in for the note text preparation: copies the request's "test_excerpts"
// into "model_input" and checks the contract it is called with.
EngineResult<void> fake_prepare(Value& request, bool title_needed) {
  // The preparation tests set "notes-events-v1", yet "notes-text-v1" is expected here:
  // prepare_events_request has to switch the contract before the callback and restore it
  // afterwards.
  EXPECT_FALSE(title_needed);
  EXPECT_EQ(request.find("output_contract")->as_string(), "notes-text-v1");
  const Value* excerpts = request.find("test_excerpts");
  if (excerpts == nullptr) return engine_failure(EngineError::InvalidEvidence, "no excerpts");
  Value input = Value::object();
  input.set("title_needed", title_needed);
  input.set("excerpts", *excerpts);
  request.set("model_input", std::move(input));
  return {};
}

TEST(EventsPrompt, IsTheExactText) {
  const std::string_view prompt = events_prompt();
  EXPECT_EQ(prompt.size(), 6184u);
  EXPECT_TRUE(prompt.starts_with("You read a meeting transcript or document excerpt and write down only three things"));
  EXPECT_TRUE(prompt.ends_with("add a year that the source does not state. Application code resolves dates separately.\n"));
  EXPECT_EQ(kEventsQuestion, "List the work people will do, the decisions and the open questions.");
}

TEST(EventsPrompt, ExampleAnswersReadAndWriteBackByteForByte) {
  const std::string_view prompt = events_prompt();
  std::vector<std::string> blocks;
  for (std::size_t at = prompt.find("Example answer:\n"); at != std::string_view::npos;
       at = prompt.find("Example answer:\n", at + 1)) {
    // 16 is the length of "Example answer:\n" with its newline, so the block starts at its first
    // entry line. It stops before "END\n", which is why the parse below adds that line again.
    const std::size_t start = at + 16;
    blocks.emplace_back(prompt.substr(start, prompt.find("END\n", start) - start));
  }
  ASSERT_EQ(blocks.size(), 2u);
  // Every example line writes back as it stands, but for the open question
  // whose note the canonical form leaves out.
  const std::string open_line =
      "#5 open | who: ? | what: keep the fair on a Saturday or move it to Sunday | when: - | note: ";
  for (std::string block : blocks) {
    const ParsedLedger parsed = parse_ledger(block + "END\n");
    EXPECT_TRUE(parsed.terminated);
    EXPECT_TRUE(parsed.unparsed_lines.empty());
    std::string written;
    for (const std::string& line : entry_lines(parsed.entries)) written += line + "\n";
    // entry_line writes "-" as the note of an open entry, so this example line cannot come back
    // unchanged. Its real note is checked first and then replaced in the expected text.
    if (const std::size_t at = block.find(open_line); at != std::string::npos) {
      const std::size_t note = at + open_line.size();
      EXPECT_EQ(block.substr(note, block.find('\n', note) - note), "until the survey comes back");
      block.replace(note, block.find('\n', note) - note, "-");
    }
    EXPECT_EQ(written, block);
  }
  // The line form that teaches the grammar is no entry; every example line is.
  EXPECT_EQ(example_descriptions().size(), 11u);
  EXPECT_TRUE(example_descriptions().contains("run a webinar"));
  EXPECT_FALSE(example_descriptions().contains("the work in the source s own words and language"));
}

TEST(EventsPrompt, ExampleDescriptionsBuildOnceAcrossThreads) {
  // Sized before the threads start, so no element moves and each thread writes its own without a
  // lock. Comparing addresses after the joins shows one shared set; equal copies would fail.
  std::vector<const std::set<std::string>*> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &example_descriptions(); });
  for (std::thread& t : threads) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, seen.front());
}

TEST(EventsRequests, Recognisers) {
  const Value events = parsed(R"({"purpose":"events","output_contract":"notes-events-v1"})");
  // Purpose and contract must both match, so the events purpose with the text contract is not
  // enough. A purpose of the wrong JSON type or a null request must answer false too.
  const Value half = parsed(R"({"purpose":"events","output_contract":"notes-text-v1"})");
  const Value reconcile = parsed(R"({"purpose":"reconcile","output_contract":"notes-reconcile-v1"})");
  const Value plain = parsed(R"({"output_contract":"notes-text-v1"})");
  EXPECT_TRUE(is_events_request(events));
  EXPECT_FALSE(is_events_request(half));
  EXPECT_FALSE(is_events_request(parsed(R"({"purpose":["events"],"output_contract":"notes-events-v1"})")));
  EXPECT_FALSE(is_events_request(Value(nullptr)));

  const core::json::Array requests = {events, half, reconcile, plain, events};
  // Events requests stand at positions 0 and 4. A limit of 99 runs past the five elements and
  // finds both; a limit of 4 covers positions 0 to 3 and finds one.
  EXPECT_EQ(count_events_requests(requests, 99), 2u);
  EXPECT_EQ(count_events_requests(requests, 4), 1u);
  EXPECT_FALSE(is_plain_request(5, requests, 0));
  EXPECT_TRUE(is_plain_request(5, requests, 1));
  EXPECT_FALSE(is_plain_request(5, requests, 2));
  EXPECT_TRUE(is_plain_request(5, requests, 3));
  // Position 3 is plain but not below the limit of 3; position 5 is below 9 but past the end of
  // the list.
  EXPECT_FALSE(is_plain_request(3, requests, 3));
  EXPECT_FALSE(is_plain_request(9, requests, 5));

  // The terminator may be lower case and may come before an entry: "end" on the first line still
  // makes the answer complete. An empty answer has no terminator and counts as cut off.
  const struct {
    std::string answer;
    bool unterminated;
  } answers[] = {
      {"#1 assigned | what: x", true},
      {"#1 assigned | what: x\nEND", false},
      {"end\n#1 assigned | what: x", false},
      {"none", false},
      {"", true},
  };
  for (const auto& a : answers) {
    EXPECT_EQ(answer_unterminated(a.answer, events), a.unterminated) << a.answer;
    EXPECT_FALSE(answer_unterminated(a.answer, plain)) << a.answer;
  }
}

TEST(EventsRequests, PreparesTheSourceContext) {
  // In the first case the spaces after "hello" stay, while the one after "hi", before the change
  // of source, goes. A null source counts as present. In the passage case the newline before "one"
  // does not reach the result, and a trailing white space of 7, not being a string, adds nothing.
  // An owner of 3 gives "?", a missing due date "-", and an empty field object no line.
  const struct {
    const char* name;
    std::string request;
    std::string context;
  } cases[] = {
      {"excerpts of one source follow on the next line, a new source after a blank line",
       R"({"test_excerpts":[{"text":"Ana: hello  ","source":1},{"text":"Ben: hi ","source":1},{"text":"Cy: yes","source":2}]})",
       "Ana: hello  \nBen: hi\n\nCy: yes"},
      {"missing sources are equal, a missing and a present one differ",
       R"({"test_excerpts":[{"text":"a"},{"text":"b"},{"text":"c","source":null}]})", "a\nb\n\nc"},
      {"passages keep their own white space",
       R"({"input_contract":"notes-text-passages-v6","test_excerpts":[)"
       R"({"text":"one","source":"s","leading_whitespace":"\n","trailing_whitespace":" "},)"
       R"({"text":"two","source":"s","trailing_whitespace":7}]})",
       "one two"},
      {"known task fields",
       R"({"test_excerpts":[{"text":"update the list","known_task_fields":{"owner":"Jonas"}},)"
       R"({"text":"ship","known_task_fields":{"due_date":"2026-05-01","owner":3}},{"text":"x","known_task_fields":{}}]})",
       "update the list\nship\nx\nKNOWN FIELDS\n- who: Jonas | what: update the list | due: -\n"
       "- who: ? | what: ship | due: 2026-05-01\n"},
  };
  for (const auto& c : cases) {
    Value request = parsed(c.request);
    request.set("purpose", "events");
    request.set("output_contract", "notes-events-v1");
    request.set("ledger_placeholder", true);
    ASSERT_TRUE(prepare_events_request(request, fake_prepare)) << c.name;
    EXPECT_EQ(request.find("source_context")->as_string(), c.context) << c.name;
    EXPECT_EQ(request.find("system_prompt")->as_string(), events_prompt()) << c.name;
    EXPECT_EQ(request.find("question")->as_string(), kEventsQuestion) << c.name;
    EXPECT_EQ(request.find("output_contract")->as_string(), "notes-events-v1") << c.name;
    EXPECT_EQ(request.find("ledger_placeholder"), nullptr) << c.name;
  }
}

TEST(EventsRequests, PreparationFailures) {
  // The first failure comes from the callback, the other two from the excerpts it delivered. In
  // the third case the first excerpt is good, so the absent source context shows that no partial
  // text is stored.
  const struct {
    const char* name;
    std::string request;
    EngineError::Variant error;
  } cases[] = {
      {"the preparation's own failure", R"({})", EngineError::InvalidEvidence},
      {"excerpts not a list", R"({"test_excerpts":{"text":"a"}})", EngineError::InvalidEvidence},
      {"excerpt without text", R"({"test_excerpts":[{"text":"a"},{"source":1}]})", EngineError::InvalidEvidence},
  };
  for (const auto& c : cases) {
    Value request = parsed(c.request);
    request.set("purpose", "events");
    request.set("output_contract", "notes-events-v1");
    const EngineResult<void> result = prepare_events_request(request, fake_prepare);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().variant, c.error) << c.name;
    // The contract is restored even when the preparation fails.
    EXPECT_EQ(request.find("output_contract")->as_string(), "notes-events-v1") << c.name;
    EXPECT_EQ(request.find("source_context"), nullptr) << c.name;
  }

  // Not an events request: untouched, the preparation never called.
  Value half = parsed(R"({"purpose":"events","output_contract":"notes-text-v1","question":"q","ledger_placeholder":true})");
  // The full copy lets the comparison catch a changed, added or removed field. Without
  // "test_excerpts" a call of the callback would fail as well.
  const Value before = half;
  ASSERT_TRUE(prepare_events_request(half, fake_prepare));
  EXPECT_EQ(half, before);
  // This function works on a request that is no events request too: `half` loses its question and
  // placeholder and gets the events prompt.
  make_request_self_contained(half);
  EXPECT_EQ(half.find("question"), nullptr);
  EXPECT_EQ(half.find("ledger_placeholder"), nullptr);
  EXPECT_EQ(half.find("system_prompt")->as_string(), events_prompt());
}

TEST(EventsRequests, ConvertsAPlan) {
  // Chunks 0 and 4 qualify; the empty image list of chunk 4 counts as no images. Chunk 1 has an
  // image, chunk 2 no segment and chunk 3 another contract. These three carry no "test_excerpts",
  // so preparing one by mistake would fail.
  Value plan = parsed(R"({"chunks":[
    {"output_contract":"notes-text-v1","segments":[{"id":"s","text":"t"}],"test_excerpts":[{"text":"t"}]},
    {"output_contract":"notes-text-v1","segments":[{"id":"s","text":"t"}],"images":[{"page":1}]},
    {"output_contract":"notes-text-v1","segments":[]},
    {"output_contract":"notes-visual-v1","segments":[{"id":"s","text":"t"}]},
    {"output_contract":"notes-text-v1","segments":[{"id":"s","text":"u"}],"images":[],"test_excerpts":[{"text":"u"}]}
  ]})");
  ASSERT_TRUE(convert_to_events_requests(plan, fake_prepare));
  const core::json::Array& chunks = plan.find("chunks")->as_array();
  const bool converted[] = {true, false, false, false, true};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(is_events_request(chunks[i]), converted[i]) << i;
    if (!converted[i]) continue;
    EXPECT_TRUE(chunks[i].find("output_regex")->is_null());
    EXPECT_EQ(*chunks[i].find("native_eos_records"), Value(true));
    EXPECT_EQ(chunks[i].find("source_context")->as_string(), i == 0 ? "t" : "u");
  }
  EXPECT_EQ(*plan.find("events_text"), Value(true));
  EXPECT_EQ(*plan.find("task_requirements_enabled"), Value(false));
  EXPECT_EQ(plan.find("output_contract")->as_string(), "notes-events-v1");
  EXPECT_EQ(plan.find("system_prompt")->as_string(), events_prompt());

  Value no_chunks = parsed(R"({"chunks":{}})");
  const EngineResult<void> failed = convert_to_events_requests(no_chunks, fake_prepare);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().variant, EngineError::InvalidConfig);
}

TEST(EventsRequests, DropsEchoedExampleLines) {
  // An echoed description stays only if the source says it as whole words. "Should we RUN, a
  // webinar?" becomes " should we run a webinar ", which contains " run a webinar "; " running a
  // webinar " does not.
  const std::string webinar = "#3 proposed | who: Speaker 2 | what: run a webinar | when: - | note: -";
  const struct {
    std::string source;
    std::size_t dropped;
  } cases[] = {
      {"We talked about the budget.", 1},
      {"Should we RUN, a webinar?", 0},
      {"running a webinar", 1},
  };
  for (const auto& c : cases) {
    // The second line repeats no example and must survive in every case, so it is last whether one
    // or two entries remain.
    std::vector<LedgerEntry> entries = parse_ledger(webinar + "\n#4 assigned | what: book the bus").entries;
    EXPECT_EQ(drop_echoed_entries(entries, " " + normalize_text(c.source) + " "), c.dropped) << c.source;
    EXPECT_EQ(entries.size(), 2 - c.dropped) << c.source;
    EXPECT_EQ(entries.back().what, "book the bus") << c.source;
  }
}

}  // namespace
}  // namespace zelvan::events_contract
