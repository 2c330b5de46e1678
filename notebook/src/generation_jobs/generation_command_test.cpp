/*
 * Checks which generation commands decode and what the decoded structs hold. The first test runs a
 * table of member lists through the whole engine command and looks only at success or refusal. The
 * second calls the generation reader directly and inspects defaults, repeated keys and nested
 * records. Both build their JSON from the shared text fragments below, which carry no outer
 * braces.
 */
#include "generation_jobs/generation_command.h"

#include <gtest/gtest.h>

#include <string>

#include "command/decode.h"
#include "json/parse.h"

namespace zelvan::generation_jobs {
namespace {

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kOther = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The whole engine command around a generation command's members.
bool decodes(const std::string& members) {
  // The raw prefix leaves two objects open and "}}" closes them, so members must be a bare list
  // such as "action":"get","job_id":"..." without braces of its own.
  return decode_command(R"({"op":"generation_job","command":{)" + members + "}}").has_value();
}

GenerationCommand read(const std::string& members) {
  auto value = core::json::parse("{" + members + "}");
  EXPECT_TRUE(value) << members;
  auto command = read_generation_command_value(value ? *value : core::json::Value());
  EXPECT_TRUE(command) << members << ": " << (command ? "" : command.error().detail);
  // The EXPECT checks record a failure but do not stop, so something must still be returned. The
  // default variant holds Begin; a caller asking std::get for another action then gets
  // std::bad_variant_access.
  return command ? *command : GenerationCommand{};
}

// Leaves out the action so that cases can vary that word alone. The empty recording_id and the
// negative now_ms are deliberate: both must decode.
const std::string kBeginKeys = R"("recording_id":"","model_id":"m","context_tokens":4096,"now_ms":-3)";
// Uses kId while being initialized, so it has to stay below it: strings at namespace scope in one
// file are constructed in order of definition.
const std::string kVisionKeys =
    R"("action":"begin_document_vision","document_id":")" + kId + R"(","model_id":"m","context_tokens":1,"now_ms":1)";
// A supersede needs its replacement: the table has the same operation without one, and it is
// refused.
const std::string kPlan = R"({"snapshot":"s","operations":[{"op":"supersede","target":3,"replacement":7,"sources":[0]}]})";

// One row: the members to wrap and whether the command should decode.
struct Case {
  std::string members;
  bool ok;
};

TEST(GenerationCommand, DecodesTheAcceptedFormsAndRefusesTheMalformedOnes) {
  // Valid as it stands, so when a row appends to it, a refusal can only come from the appended
  // part.
  const std::string get = R"("action":"get","job_id":")" + kId + R"(")";
  // Refused rows mostly spoil one thing in an otherwise valid command, which ties the refusal to
  // that rule. Numbers are judged by how they are written: 1e0 and 1.0 equal whole numbers and
  // still fail. Limits are hit one past the end: total_pages 4294967296 is 2^32, too large for 32
  // bits. An accepted row proves only that the command decodes, not what was stored.
  const Case cases[] = {
      // the action word
      {R"("action":"begin",)" + kBeginKeys, true},
      {R"("action":"Begin",)" + kBeginKeys, false},
      {R"("action":"begin ",)" + kBeginKeys, false},
      {kBeginKeys, false},
      {R"("action":"begin","action":"begin",)" + kBeginKeys, false},
      {R"("action":["get"],"job_id":")" + kId + R"(")", false},
      {R"("action":13,"job_id":")" + kId + R"(")", false},
      {R"("job_id":")" + kId + R"(","action":"get")", true},
      {"\"action\":\"get \",\"job_id\":\"" + kId + "\"", false},
      // unknown keys are skipped whatever they hold; repeated keys fail
      {get + R"(,"expected_version":3,"document_id":{"x":[1]})", true},
      {get + R"(,"job_id":")" + kId + R"(")", false},
      {R"("action":"get","job_id":"not-a-uuid")", false},
      {R"("action":"get","job_id":")" + std::string("0F8FAD5BD9CB469FA16570867728950E") + R"(")", true},
      // integers
      {R"("action":"attempt","job_id":")" + kId + R"(","index":0)", true},
      {R"("action":"attempt","job_id":")" + kId + R"(","index":-1)", false},
      {R"("action":"attempt","job_id":")" + kId + R"(","index":1.5)", false},
      {R"("action":"attempt","job_id":")" + kId + R"(","index":1e0)", false},
      {R"("action":"attempt","job_id":")" + kId + R"(","index":"1")", false},
      {R"("action":"begin","recording_id":"r","model_id":"m","context_tokens":1,"now_ms":9223372036854775808)",
       false},
      // required keys and defaults
      {R"("action":"checkpoint","attempt_id":")" + kId + R"(","raw":"x")", false},
      {R"("action":"checkpoint","attempt_id":")" + kId + R"(","raw":"x","complete":false)", true},
      {R"("action":"begin","recording_id":"r","model_id":"m","context_tokens":1)", false},
      {R"("action":"begin",)" + kBeginKeys + R"(,"chunk_bytes":null,"notes_model":null)", true},
      {R"("action":"begin",)" + kBeginKeys + R"(,"notes_model":"Gemma")", false},
      {R"("action":"begin",)" + kBeginKeys + R"(,"text_output":null)", false},
      {R"("action":"rebudget","job_id":")" + kId + R"(","context_tokens":1,"chunk_bytes":null)", false},
      {R"("action":"rebudget","job_id":")" + kId + R"(","context_tokens":1,"chunk_bytes":2,"token_groups":[)"
       R"({"start":0,"end":1,"input_tokens":3,"output_tokens":4,"x":0}])",
       true},
      {R"("action":"rebudget","job_id":")" + kId + R"(","context_tokens":1,"chunk_bytes":2,"token_groups":[)"
       R"({"start":0,"end":1,"input_tokens":3}])",
       false},
      {R"("action":"finish","job_id":")" + kId + R"(","now_ms":1,"synthesize_summary":null)", false},
      {R"("action":"finish","job_id":")" + kId + R"(","now_ms":1,"reconciliation":)" + kPlan, true},
      {R"("action":"finish","job_id":")" + kId + R"(","now_ms":1,"reconciliation":{"snapshot":"s","operations":[],"x":1})",
       false},
      {R"("action":"finish","job_id":")" + kId + R"(","now_ms":1,"reconciliation":{"snapshot":"s","operations":[)"
       R"({"op":"Withdraw","target":1,"sources":[0]}]})",
       false},
      {R"("action":"finish","job_id":")" + kId + R"(","now_ms":1,"reconciliation":{"snapshot":"s","operations":[)"
       R"({"op":"resolve","target":1,"replacement":2,"sources":[0]}]})",
       false},
      {R"("action":"finish","job_id":")" + kId + R"(","now_ms":1,"reconciliation":{"snapshot":"s","operations":[)"
       R"({"op":"supersede","target":1,"sources":[0]}]})",
       false},
      // page manifests
      {kVisionKeys, true},
      {kVisionKeys + R"(,"pdf_manifests":{})", true},
      {kVisionKeys + R"(,"pdf_manifests":null)", false},
      {kVisionKeys + R"(,"pdf_manifests":[])", false},
      {kVisionKeys + R"(,"pdf_manifests":{"page-one":{"sha256":"a","total_pages":1}})", false},
      {kVisionKeys + R"(,"pdf_manifests":{")" + kOther + R"(":{"sha256":"a","total_pages":1,"x":1}})", false},
      {kVisionKeys + R"(,"pdf_manifests":{")" + kOther + R"(":{"sha256":"a","total_pages":4294967296}})", false},
      {kVisionKeys + R"(,"pdf_manifests":{")" + kOther + R"(":{"sha256":"a","total_pages":-1}})", false},
      // listings
      {R"("action":"list","recording_id":"r","before":null)", true},
      {R"("action":"list_document","document_id":")" + kId + R"(","before":-4)", true},
      {R"("action":"outputs","document_id":")" + kId + R"(","before":1.0)", false},
      // reconciliation steps
      {R"("action":"reconciliation_select_step","job_id":")" + kId + R"(","chunk":0,"snapshot":"s","responses":[])",
       true},
      {R"("action":"reconciliation_select_step","job_id":")" + kId + R"(","chunk":0,"snapshot":"s")", false},
      {R"("action":"reconciliation_select_step","job_id":")" + kId +
           R"(","chunk":0,"snapshot":"s","responses":[{"target":1,"raw":"A","extra":true}])",
       false},
      {R"("action":"reconciliation_select_step","job_id":")" + kId +
           R"(","chunk":0,"snapshot":"s","responses":[{"target":2.0,"raw":"A"}])",
       false},
      {R"("action":"reconciliation_step","job_id":")" + kId + R"(","chunk":1,"prior":null)", true},
      {R"("action":"image_start","job_id":")" + kId + R"(","index":0,"source_id":")" + kOther + R"(")", true},
      {R"("action":"image_release")", false},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the printed members identify the
  // row that failed.
  for (const Case& c : cases) EXPECT_EQ(decodes(c.members), c.ok) << c.members;
}

// Covers what a yes or no cannot show: which value an absent key leaves behind and which of two
// repeated entries survives.
TEST(GenerationCommand, FillsDefaultsAndKeepsWhatWasGiven) {
  const auto begin = std::get<actions::Begin>(read(R"("action":"begin",)" + kBeginKeys));
  EXPECT_EQ(begin.recording_id, "");
  EXPECT_EQ(begin.options.now_ms, -3);
  // Empty, not zero: the reader leaves it to later code to tell "not given" from a size of 0.
  EXPECT_FALSE(begin.options.chunk_bytes);
  EXPECT_FALSE(begin.switches.text_output || begin.switches.events_text);

  // The same attachment id is given twice with different manifests, the second with its keys in
  // reverse order. Its total_pages, 4294967295, is the largest 32-bit value, one below the number
  // refused in the table.
  const auto vision = std::get<actions::BeginDocumentVision>(read(
      kVisionKeys + R"(,"events_text":true,"notes_model":"gguf","pdf_manifests":{")" + kOther +
      R"(":{"sha256":"a","total_pages":1},")" + kOther + R"(":{"total_pages":4294967295,"sha256":"b"}})"));
  EXPECT_TRUE(vision.switches.events_text);
  // Comparing the optional with a plain value also fails when it is empty, so no separate presence
  // check is needed.
  EXPECT_EQ(vision.options.notes_model, settings::NotesModel::Gguf);
  // Must stop the test on failure, since begin() of an empty map may not be dereferenced below.
  ASSERT_EQ(vision.pdf_manifests.size(), 1u);
  // "b" comes from the second entry; "a" here would mean that the first one was kept.
  EXPECT_EQ(vision.pdf_manifests.begin()->second, (PdfVisionManifest{"b", 4294967295u}));

  const auto rebudget = std::get<actions::Rebudget>(
      read(R"("action":"rebudget","job_id":")" + kId + R"(","context_tokens":1,"chunk_bytes":2,"token_groups":[])"));
  // An empty list has to arrive as a present optional. The ASSERT also guards the access through
  // the optional on the next line.
  ASSERT_TRUE(rebudget.token_groups);
  EXPECT_TRUE(rebudget.token_groups->empty());

  const auto finish = std::get<actions::Finish>(
      read(R"("action":"finish","now_ms":1,"job_id":")" + kId + R"(","reconciliation":)" + kPlan));
  ASSERT_TRUE(finish.reconciliation);
  // Guards the index 0 used below.
  ASSERT_EQ(finish.reconciliation->operations.size(), 1u);
  // Shows that the word "supersede" became the matching enumerator and that its replacement, 7,
  // was carried along.
  EXPECT_EQ(finish.reconciliation->operations[0].kind, reconciliation::OperationKind::Supersede);
  EXPECT_EQ(finish.reconciliation->operations[0].replacement, 7u);
  // The key was not sent, so this is the struct's default coming through.
  EXPECT_FALSE(finish.synthesize_summary);

  const auto list = std::get<actions::List>(read(R"("action":"list","recording_id":"r","before":17)"));
  EXPECT_EQ(list.before, 17);
}

}  // namespace
}  // namespace zelvan::generation_jobs
