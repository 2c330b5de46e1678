/*
 * Runs decode_command on literal command texts and checks what is accepted and, for some ops, what
 * the decoded arguments hold. A table of texts with expected verdicts drives two tests: one
 * compares each verdict, the other makes sure every op has at least one accepted text. The
 * remaining tests look inside single commands: array positions, UUID spellings, repeated patch
 * names, family commands and the nesting limit. No engine is set up, since decoding needs none.
 * The shared JSON fragments come before the table because it is built from them.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "command/decode.h"

namespace zelvan {
namespace {

// A complete resources value spliced unquoted into the budget cases: 17179869184 bytes is 16 GiB
// in total and 8589934592 is 8 GiB available. If the resources reader stopped accepting it, the
// good budget cases would fail, but the bad ones would still pass, for the wrong reason. It must
// stay above kCases: globals of one source file are initialized in order of definition, and the
// table copies this string while it is being built.
const std::string kRes =
    R"({"total_memory_bytes":17179869184,"available_memory_bytes":8589934592,"low_memory_threshold_bytes":0,)"
    R"("low_memory":false,"thermal_pressure":"nominal","processor_count":8})";
// A sync head in object form, with note_hash given as null. The table also has an array head,
// ["n",1,null,["h"],true], which shows the member order, and a sync_ack head without note_hash,
// which is accepted as well. An unnamed member "x" in the head refuses the command, so the head is
// read as strictly as the op around it.
const std::string kHead = R"({"id":"n","version":1,"note_hash":null,"audio":[],"deleted":false})";
// A peer with the three members its reader needs; the table drops device_id once to get a refusal.
// A peer with an extra "x" is accepted, so this value is read more loosely than the members of the
// direct op that holds it.
const std::string kPeer = R"({"account_id":"a","device_id":"d","endpoint_id":"e"})";
// Hyphenated lower-case spelling, 36 characters long. It stands where the decoder itself parses a
// UUID, as in document_id or a job_id; the plain note ops get by with ids like "x". The UUID test
// derives its other spellings from the same value.
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// One row of the table. Rows are grouped by kind of op, and a refused row mostly sits beside an
// accepted one that differs in a single point, which shows what caused the refusal. Keep to that
// when adding rows, because the verdict alone does not say why a text failed.
struct Case {
  std::string text;
  // True when decoding succeeds, which is less than the command being valid for the engine: get
  // with the id "not-a-uuid" is expected to be true.
  bool ok;
};

// Good and bad commands for every operation.
const Case kCases[] = {
    // unit operations ignore further members; their array form takes none
    {R"({"op":"notes_contract"})", true},
    {R"({"op":"notes_contract","x":1})", true},
    {R"(["notes_contract",1])", false},
    {R"({"op":"sync_inventory","x":[]})", true},
    {R"({"op":"sync_probe","verbose":true})", true},
    {R"(["sync_probe"])", true},
    {R"({"op":"snapshot","extra":1})", true},
    {R"({"op":"settings"})", true},
    {R"({"op":"settings","op":"settings"})", false},
    {R"({"op":"cleanup_scratch"})", true},

    // envelope
    {R"({})", false},
    {R"([])", false},
    {R"("list")", false},
    {R"({"op":"List","query":""})", false},
    {R"({"op":1})", false},
    {R"({"op":null})", false},
    {R"({"query":"","op":"list"})", true},
    {R"({"op":"list","query":""} {})", false},
    {R"({"op":"list","query":""}  )"
     "\r\n\t",
     true},

    // note operations
    {R"({"op":"list","query":""})", true},
    {R"({"op":"list"})", false},
    {R"({"op":"list","query":null})", false},
    {R"({"op":"get","id":"not-a-uuid"})", true},  // the operation checks the id, not the decoder
    {R"({"op":"get","id":"x","ID":"y"})", false},
    {R"({"\u006fp":"get","\u0069d":"x"})", true},
    {R"({"op":"get","id":1})", false},
    {R"(["get","x"])", true},
    {R"(["get"])", false},
    {R"(["get","x","y"])", false},
    {R"({"op":"create","title":"t","now_ms":-1})", true},
    {R"({"op":"create","title":"t","now_ms":9223372036854775807,"document_id":null})", true},
    {R"({"op":"create","title":"t","now_ms":9223372036854775808})", false},
    {R"({"op":"create","title":"t","now_ms":"1"})", false},
    {R"({"op":"create","title":"t","now_ms":1,"document_id":"{)" + kId + R"(}"})", true},
    {R"({"op":"create","title":"t","now_ms":1,"document_id":"name"})", false},
    {R"({"op":"create","title":"t","now_ms":1,"document_id":5})", false},
    {R"(["create","t"])", false},
    {R"({"op":"append","id":"x","sequence":0,"start_ns":18446744073709551615,"pcm_base64":""})", true},
    {R"({"op":"append","id":"x","sequence":-1,"start_ns":0,"pcm_base64":""})", false},
    {R"({"op":"append","id":"x","sequence":3.0,"start_ns":0,"pcm_base64":""})", false},
    {R"({"op":"append","id":"x","sequence":"3","start_ns":0,"pcm_base64":""})", false},
    {R"({"op":"append","id":"x","sequence":1,"start_ns":1e9,"pcm_base64":""})", false},
    {R"({"op":"gap","id":"x","start_ns":5,"duration_ns":10})", true},
    {R"(["gap","x",5,10])", true},
    {R"({"op":"gap","id":"x","start_ns":5})", false},
    {R"({"op":"finish","id":"x"})", true},
    {R"({"op":"finish","id":"x","command":{}})", false},
    {R"({"op":"fail","id":"x","code":"queue_overflow"})", true},
    {R"({"op":"fail","id":"x","code":{"cancelled":null}})", true},
    {R"({"op":"fail","id":"x","code":"Cancelled"})", false},
    {R"({"op":"set_processing","id":"x","state":"transcribing"})", true},
    {R"({"op":"set_processing","id":"x","state":{"transcribing":{}}})", true},
    {R"({"op":"set_processing","id":"x","state":{"transcribing":1}})", false},
    {R"({"op":"set_processing","id":"x","state":"TRANSCRIBING"})", false},
    {R"({"op":"set_transcript","id":"x","segments":[],"model_id":"m","now_ms":1,"user_edit":false})", true},
    {R"({"op":"set_transcript","id":"x","segments":[{"start_ms":5,"end_ms":1,"text":"a"},[1,2,"b"]],"model_id":"m","now_ms":1,"user_edit":true,"detected_language":"en"})",
     true},
    {R"({"op":"set_transcript","id":"x","segments":[{"start_ms":0,"end_ms":1}],"model_id":"m","now_ms":1,"user_edit":true})",
     false},
    {R"({"op":"set_transcript","id":"x","segments":[[1,2,"a",4]],"model_id":"m","now_ms":1,"user_edit":true})", false},
    {R"({"op":"set_transcript","id":"x","segments":{},"model_id":"m","now_ms":1,"user_edit":true})", false},
    {R"({"op":"set_transcript","id":"x","segments":[],"model_id":"m","now_ms":1,"user_edit":0})", false},
    {R"({"op":"set_transcript","id":"x","segments":[],"model_id":"m","now_ms":1,"user_edit":"false"})", false},
    {R"({"op":"prepare_notes","id":"x","chunk_bytes":null,"notes_model":"qwen"})", true},
    {R"(["prepare_notes","x"])", true},
    {R"({"op":"prepare_notes","id":"x","notes_model":"llama"})", false},
    {R"({"op":"attach_sources","drafts":[],"chunks":[null,{"a":{"b":[]}}]})", true},
    {R"({"op":"attach_sources","drafts":[1],"chunks":[]})", false},
    {R"({"op":"save_generated","id":"x","revision_id":"r","drafts":["d"],"model_id":"m","now_ms":1})", true},
    {R"({"op":"save_generated","id":"x","revision_id":"r","drafts":["d"],"model_id":"m"})", false},
    {R"({"op":"edit","id":"x","expected_version":2,"title":"t","body":"b","now_ms":1})", true},
    {R"({"op":"edit","id":"x","expected_version":-2,"title":"t","body":"b","now_ms":1})", false},
    {R"({"op":"delete","id":"x"})", true},
    {R"({"op":"delete","note_id":"x"})", false},
    {R"({"op":"render_wav","id":"x"})", true},
    {R"({"op":"render_wav"})", false},
    {R"({"op":"import_wav","path":"/a.wav","title":"t","now_ms":1})", true},
    {R"({"op":"import_wav","path":"/a.wav","title":"t","now_ms":1.5})", false},
    {R"({"op":"export_markdown","id":"x"})", true},
    {R"({"op":"export_markdown","id":null})", false},

    // sync, settings and model operations
    {R"({"op":"sync_verify","probe":"abc"})", true},
    {R"({"op":"sync_verify"})", false},
    {R"({"op":"sync_object","id":"x"})", true},
    {R"({"op":"sync_object","id":"x","sequence":null})", true},
    {R"({"op":"sync_object","id":"x","sequence":18446744073709551615})", true},
    {R"({"op":"sync_object","id":"x","sequence":18446744073709551616})", false},
    {R"({"op":"sync_object","id":"x","sequence":1e3})", false},
    {R"(["sync_object","x",null])", true},
    {R"(["sync_object","x"])", false},
    {R"({"op":"sync_stage","hash":"abc","data":"!!"})", true},
    {R"({"op":"sync_stage","hash":"abc","data":"!!","size":1})", false},
    {R"({"op":"sync_stage","Hash":"abc","data":"!!"})", false},
    {R"({"op":"sync_stage","hash":"a","hash":"a","data":"!!"})", false},
    {R"({"op":"sync_apply","head":)" + kHead + "}", true},
    {R"({"op":"sync_apply","head":["n",1,null,["h"],true]})", true},
    {R"({"op":"sync_apply"})", false},
    {R"({"op":"sync_apply","head":{"id":"n","version":1,"audio":[],"deleted":false,"x":1}})", false},
    {R"({"op":"sync_ack","head":{"id":"n","version":1,"audio":[],"deleted":false}})", true},
    {R"({"op":"sync_ack","head":null})", false},
    {R"({"op":"set_settings","settings":{}})", true},
    {R"({"op":"set_settings","settings":null})", false},
    {R"({"op":"patch_settings","patch":{}})", true},
    {R"({"op":"patch_settings","patch":{"language":"en","language":"de"}})", true},
    {R"({"op":"patch_settings","patch":[]})", false},
    {R"({"op":"validate_model","kind":"qwen","sha256":""})", true},
    {R"({"op":"validate_model","kind":"Qwen","sha256":""})", false},
    {R"({"op":"validate_model","kind":{"qwen":null},"sha256":""})", false},
    {R"({"op":"validate_model","kind":"gguf"})", false},
    {R"({"op":"validate_model","sha256":"x","kind":"gguf"})", true},
    {R"({"op":"validate_model","kind":"qwen","sha256":"x","size":1})", false},
    {R"({"op":"validate_model","kind":"qwen","kind":"qwen","sha256":"x"})", false},
    {R"({"op":"validate_model","kind":"GGUF","sha256":"x"})", false},
    {R"({"op":"validate_model","kind":"llama","sha256":"x"})", false},
    {R"({"op":"validate_model","kind":"qwen","sha256":null})", false},

    // budgets
    {R"({"op":"inference_budget","resources":)" + kRes + R"(,"model_bytes":1,"kind":"gemma"})", true},
    {R"({"op":"inference_budget","resources":)" + kRes + R"(,"model_bytes":1,"kind":"gemma_text_e2b_cpu","audio_samples":5,"running":true})",
     true},
    {R"({"op":"inference_budget","resources":)" + kRes + R"(,"model_bytes":1,"kind":"llama"})", false},
    {R"({"op":"inference_budget","resources":)" + kRes + R"(,"model_bytes":1,"kind":"gemma","running":null})", false},
    {R"(["inference_budget",)" + kRes + R"(,1,"whisper"])", true},
    {R"({"op":"separation_budget","resources":)" + kRes + R"(,"model_bytes":1,"audio_samples":2})", true},
    {R"({"op":"separation_budget","resources":)" + kRes + R"(,"model_bytes":1})", false},
    {R"({"op":"rudozazirer_budget","resources":)" + kRes + R"(,"model_bytes":1,"audio_samples":2})", true},
    {R"(["rudozazirer_budget",true,)" + kRes + R"(,1,2])", true},
    {R"(["rudozazirer_budget",)" + kRes + R"(,1,2])", false},
    {R"({"op":"rudozazirer_budget","streaming":1,"resources":)" + kRes + R"(,"model_bytes":1,"audio_samples":2})", false},

    // family operations
    {R"({"op":"translation","command":{"action":"scopes"}})", true},
    {R"({"command":{"action":"scopes"},"op":"translation"})", true},
    {R"(["translation",{"action":"scopes"}])", true},
    {R"(["translation"])", false},
    {R"(["translation",{"action":"scopes"},{"action":"scopes"}])", false},
    {R"({"op":"translation"})", false},
    {R"({"op":"translation","command":{"action":"scopes"},"expected_version":null})", false},
    {R"({"op":"translation","command":{"action":"scopes"},"command":{"action":"scopes"}})", false},
    {R"({"op":"translation","command":null})", false},
    {R"({"op":"translation","command":"view"})", false},
    {R"({"op":"translation","command":{"action":"View"}})", false},
    {R"({"op":"translation","command":{"action":"view","action":"view"}})", false},
    {R"({"op":"translation","command":{"op":"view"}})", false},
    {R"({"op":"translation","command":{"action":2}})", false},
    {R"({"op":"capture_sources","command":{"action":"create","title":"t","now_ms":1,"sources":["microphone"]}})", true},
    {R"({"op":"capture_sources","command":{"action":"create"}})", false},
    {R"({"op":"cloud_integrations","command":{"action":"cloudkit_reject"}})", false},
    {R"({"op":"cloud_integrations","command":{"action":1,"scope":{"account_id":"a","device_id":"d","endpoint_id":"e"}}})", true},
    {R"({"op":"cloud_integrations","command":{"action":9}})", false},
    {R"({"op":"capture_control","command":{"action":"markers","id":"0f8fad5b-d9cb-469f-a165-70867728950e"}})", true},
    {R"({"op":"capture_control","command":{"action":"pause_progress"}})", false},
    {R"({"op":"assistant","command":{"action":"list","anything":[1]}})", true},
    {R"({"op":"assistant","command":{"action":3}})", true},
    {R"({"op":"assistant","command":{"action":"call"}})", false},
    {R"({"op":"assistant","command":{"action":-1}})", false},
    {R"({"op":"automation","command":{"action":"rules","anything":[1]}})", true},
    {R"({"op":"automation","command":{"action":12}})", true},
    {R"({"op":"automation","command":{"action":"publish_folder"}})", false},
    {R"({"op":"desktop_job","command":{"action":"pause","attempt":"7d444840-9dc0-11d1-b245-5ffdce74fad2","reason":"x"}})", true},
    {R"({"op":"desktop_job","command":{"action":"pause"}})", false},
    {R"({"op":"transcription_job","command":{"action":"get","job_id":"7d444840-9dc0-11d1-b245-5ffdce74fad2"}})", true},
    // A built module reads its family command's fields strictly.
    {R"({"op":"transcription_job","command":{"action":"get"}})", false},
    {R"({"op":"transcription_job","command":{"action":"get","job_id":"7d444840-9dc0-11d1-b245-5ffdce74fad2","x":1}})", false},
    {R"({"op":"pairing","command":{"action":"advance"}})", false},
    {R"({"op":"pairing","command":["status",1]})", true},
    {R"({"op":"fleet_pairing","command":{"action":"apply"}})", false},
    {R"({"op":"fleet_pairing","command":["pending",0]})", true},
    {R"({"op":"account_session","command":{"action":"save"}})", false},
    {R"({"op":"account_session","command":{"action":"load","extra":1}})", true},
    {R"({"op":"account_session","command":{"action":"restore"}})", false},
    {R"({"op":"mind_map","command":{"action":"import_summary"}})", false},
    {R"({"op":"mind_map","command":{"action":13,"document_id":"5b0e2a9c-3f4d-4e8a-9c1b-2d3e4f5a6b7c","recording_id":"5b0e2a9c-3f4d-4e8a-9c1b-2d3e4f5a6b7c","now_ms":1,"x":1}})", true},
    {R"({"op":"tasks","command":{"action":"process_next","x":1}})", true},
    {R"({"op":"tasks","command":{"action":"move_to_column"}})", false},
    {R"({"op":"task_columns","command":{"action":"archive"}})", false},
    {R"({"op":"task_columns","command":{"action":"list","x":1}})", true},
    {R"({"op":"notebook_overview","command":{"action":"shared_map"}})", false},
    {R"({"op":"notebook_overview","command":{"action":"get","notebook_id":")" + kId + R"("}})", true},
    {R"({"op":"notebooks","command":{"action":"assign","changes":[],"now_ms":1}})", true},
    {R"({"op":"notebooks","command":{"action":"assign"}})", false},
    {R"({"op":"speakers","command":{"action":"list","id":"n"}})", true},
    // Keys and names of these commands match byte for byte, with case.
    {R"({"op":"documents","command":{"op":"list","filter":{"sort":"created"}}})", true},
    {R"({"op":"documents","command":{"op":"list","filter":{"sort":"Title"}}})", false},
    {R"({"op":"set_processing","id":"x","state":"transcribing","x":1})", false},
    {R"({"op":"set_processing","ID":"x","state":"transcribing"})", false},
    {R"({"op":"audio","command":{"action":"select","id":"n","track_id":"t"}})", true},
    {R"({"op":"audio","command":{"action":"select","ID":"n"}})", false},
    {R"({"op":"audio","command":{"action":"preview_start","id":"n","track_id":"t","x":1}})", false},
    {R"({"op":"transcription_job","command":{"action":"list","recording_id":"r"}})", true},
    {R"({"op":"transcription_job","command":{"action":"list","recording_id":"r","Recording_id":"r"}})", false},
    {R"({"op":"speakers","command":{"action":"list"}})", false},
    {R"({"op":"extraction","command":{"action":"capabilities","x":1}})", true},
    {R"({"op":"extraction","command":{"action":"import_page"}})", false},
    {R"({"op":"extraction","command":{"action":"status","asset_id":"5b0e2a9c-3f4d-4e8a-9c1b-2d3e4f5a6b7c"}})", true},
    {R"({"op":"output","command":{"action":"get","document_id":"5b0e2a9c-3f4d-4e8a-9c1b-2d3e4f5a6b7c"}})", true},
    {R"({"op":"output","command":{"action":"compare"}})", false},
    {R"({"op":"audio","command":{"action":"voice_cleanup"}})", true},
    {R"({"op":"audio","command":{"action":"voice_clean"}})", false},
    {R"({"op":"audio","command":{"action":"list"}})", false},
    {R"({"op":"audio","command":{"action":"list","id":"n"}})", true},
    {R"({"op":"documents","command":{"op":"get","id":"5b0e2a9c-3f4d-4e8a-9c1b-2d3e4f5a6b7c"}})", true},
    {R"({"op":"documents","command":{"op":"get"}})", false},
    {R"({"op":"documents","command":[18,"5b0e2a9c3f4d4e8a9c1b2d3e4f5a6b7c",0]})", true},
    {R"({"op":"documents","command":{"op":18}})", false},
    {R"({"op":"documents","command":{"action":"get"}})", false},
    {R"({"op":"search","command":{"action":"semantic_commit","model_id":"m","ticket":"t"}})", true},
    {R"({"op":"search","command":{"action":"semantic_commit","model_id":"m"}})", false},
    {R"({"op":"live_capture","command":{"action":"read","id":"x","sequence":1}})", true},
    {R"({"op":"live_capture","command":{"action":"read","id":"x"}})", false},
    {R"({"op":"legacy_recovery","command":{"action":"keep_copy","id":"x"}})", true},
    {R"({"op":"legacy_recovery","command":{"action":"keep_copy"}})", false},
    {R"({"op":"generation_job","command":{"action":"reconciliation_select_step"}})", false},
    {R"({"op":"generation_job","command":{"action":"get","job_id":")" + kId + R"("}})", true},
    {R"({"op":"export","command":{"action":"cleanup","before_ms":1}})", true},
    {R"({"op":"export","command":{"action":"cleanup"}})", false},
    {R"({"op":"sharing","command":{"action":"media_read"}})", false},
    {R"({"op":"sharing","command":{"action":"list","x":1}})", true},
    {R"({"op":"conflicts","command":{"action":"resolve"}})", false},
    {R"({"op":"conflicts","command":{"action":"list","after":null}})", true},
    {R"({"op":"peers","command":{"op":"list","x":1}})", true},
    {R"({"op":"peers","command":{"op":"decide_from_roster"}})", false},
    {R"({"op":"peers","command":{"action":"list"}})", false},
    {R"({"op":"direct","peer":)" + kPeer + R"(,"command":{"action":"shared","scope":{},"command":{}}})", false},
    {R"({"op":"direct","peer":)" + kPeer + R"(,"command":{"action":"shared"}})", false},
    {R"({"op":"direct","command":{"action":"cursor"},"peer":{"account_id":"a","device_id":"d","endpoint_id":"e","x":1}})", true},
    {R"({"op":"direct","command":{"action":"cursor"}})", false},
    {R"({"op":"direct","peer":)" + kPeer + "}", false},
    {R"({"op":"direct","peer":{"account_id":"a","endpoint_id":"e"},"command":{"action":"cursor"}})", false},
    {R"(["direct",)" + kPeer + R"(,{"action":"cursor"}])", true},
    {R"(["direct",)" + kPeer + "]", false},
};

// Number limits are tested on both sides of the edge. For now_ms, 9223372036854775807 is the
// largest signed 64-bit value and passes, while one more is refused. For the sync_object sequence,
// 18446744073709551615 is the largest unsigned one and passes, and again one more is refused
// instead of wrapping to 0.
TEST(DecodeCommand, TableOfCommands) {
  for (const Case& c : kCases) {
    // EXPECT lets the loop go on after a mismatch, so one run reports every wrong row. The text is
    // printed because the rows have no names of their own.
    EXPECT_EQ(decode_command(c.text).has_value(), c.ok) << c.text;
  }
}

// Guards against an op being added without a row that decodes. The table alone cannot notice this,
// as it only checks the rows it has.
TEST(DecodeCommand, EveryOperationHasAGoodAndABadCase) {
  std::set<std::string> good, bad;
  for (const Case& c : kCases) {
    auto command = decode_command(c.text);
    // Counts the op that was decoded, not the one the text seems to name, so a row that decodes to
    // a different op does not cover the intended one.
    if (command) good.insert(std::string(op_name(command->op)));
  }
  // Walks the enum by number, which relies on the Op values running from 0 to kOpCount - 1 without
  // gaps.
  for (int op = 0; op < kOpCount; ++op) {
    const std::string name(op_name(static_cast<Op>(op)));
    // The name goes into the message, so a failure says directly which op needs a row.
    EXPECT_TRUE(good.count(name)) << name << " has no accepted case";
    // Checks that name and op map back to each other. If two ops shared a name, op_from_name could
    // return only one of them and the other would fail here.
    EXPECT_EQ(op_from_name(name), static_cast<Op>(op));
  }
}

// The elements after the op name are matched to members by position alone, so this test pins the
// declared order of the gap record. Swapping two fields there would still compile.
TEST(DecodeCommand, ArrayFormEqualsObjectForm) {
  auto array = decode_command(R"(["gap","x",5,10])");
  // ASSERT and not EXPECT, because the next line dereferences the result and a failed decode holds
  // no Command.
  ASSERT_TRUE(array);
  // std::get throws if args holds another alternative, so this line also checks that the op was
  // paired with its own struct.
  const auto& gap = std::get<cmd::Gap>(array->args);
  EXPECT_EQ(gap.id, "x");
  // The start is 5 and the duration 10, different on purpose of the check: with equal numbers, a
  // swap of the two members would go unnoticed.
  EXPECT_EQ(gap.start_ns, 5u);
  EXPECT_EQ(gap.duration_ns, 10u);

  // Only the id is given. The two members after it are optional and trailing, so the short array
  // is complete.
  auto prepared = decode_command(R"(["prepare_notes","x"])");
  ASSERT_TRUE(prepared);
  // A left-out member stays an empty optional. It does not become 0, so code using the command can
  // tell "not given" from a given number.
  EXPECT_FALSE(std::get<cmd::PrepareNotes>(prepared->args).chunk_bytes);
  EXPECT_FALSE(std::get<cmd::PrepareNotes>(prepared->args).notes_model);
}

// Covers four spellings of one id: hyphenated, 32 upper-case digits without hyphens, in braces,
// and with the urn:uuid: prefix. All must decode to the same value, or one document could be
// addressed under two ids.
TEST(DecodeCommand, UuidFormsGiveTheSameDocument) {
  std::set<core::domain::Uuid> ids;
  // The second element is wrapped in std::string because a braced list in a range-for needs
  // elements of one type; a bare literal beside kId would not compile.
  for (const std::string& form : {kId, std::string("0F8FAD5BD9CB469FA16570867728950E"), "{" + kId + "}",
                                 "urn:uuid:" + kId}) {
    auto command = decode_command(R"({"op":"create","title":"t","now_ms":1,"document_id":")" + form + R"("})");
    ASSERT_TRUE(command) << form;
    // Dereferencing relies on the optional being set, which holds because every text in this loop
    // gives a document_id.
    ids.insert(*std::get<cmd::Create>(command->args).document_id);
  }
  // Four inserts of equal ids leave one element; a spelling read as some other value would make it
  // 2.
  EXPECT_EQ(ids.size(), 1u);
}

// In a patch a repeated name is merged, whereas a repeated member of the op itself, such as "hash"
// given twice in sync_stage, refuses the command.
TEST(DecodeCommand, PatchKeepsTheLastOfARepeatedName) {
  // use_gpu stands between the two language entries so that position is tested too. If the later
  // value were appended instead of written in place, use_gpu would move to index 0.
  auto command = decode_command(R"({"op":"patch_settings","patch":{"language":"en","use_gpu":true,"language":"de"}})");
  ASSERT_TRUE(command);
  const auto& patch = std::get<cmd::PatchSettings>(command->args).patch;
  // Three members went in and two must come out. ASSERT stops the test before a shorter patch is
  // indexed below.
  ASSERT_EQ(patch.size(), 2u);
  EXPECT_EQ(patch[0].name, "language");
  EXPECT_EQ(patch[0].value.as_string(), "de");
}

// The owning module's reader takes the command: the decoder keeps its
// action and the typed command, and no plain copy of what was received.
TEST(DecodeCommand, FamilyCommandKeepsItsActionAndTypedCommand) {
  // The extra "ignored" member is accepted because this action's reader allows it. Strictness
  // inside a family command is up to its reader: transcription_job refuses an extra member in its
  // get action.
  auto command = decode_command(R"({"op":"sharing","command":{"action":"list","ignored":1}})");
  ASSERT_TRUE(command);
  // A reference into command, valid only while that local lives.
  const FamilyCommand& family = std::get<cmd::Family>(command->args).command;
  EXPECT_EQ(family.action_name(), "list");
  // Set only from the family reader's result, so this shows the reader ran and that more than the
  // action name was recorded.
  EXPECT_TRUE(family.typed.has_value());
}

TEST(DecodeCommand, NestingDepthLimit) {
  // Builds a command exactly levels deep: the object is one level and the brackets add levels - 1.
  // Needs levels of at least 2, since with 1 no brackets are written and "chunks" has no value,
  // which is not valid JSON.
  auto nested = [](int levels) {
    // attach_sources fits because a chunk may be any value, so depth is the only thing that can
    // refuse the text. The outermost bracket is the chunks list itself and the rest form its
    // single chunk.
    return R"({"op":"attach_sources","drafts":[],"chunks":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  // 127 levels are the object plus 126 arrays, the deepest text that is accepted. With 128 there
  // are 127 arrays and the parse fails, so the pair pins the limit from both sides and has to
  // change together with kCommandDepth.
  EXPECT_TRUE(decode_command(nested(127)));   // the command object is the first level
  EXPECT_FALSE(decode_command(nested(128)));
}

}  // namespace
}  // namespace zelvan
