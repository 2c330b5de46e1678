// Fuzzes the engine with sequences of commands against an open notebook.
//
// Each input opens a fresh notebook in a private folder (on tmpfs where
// there is one), runs its steps through the exports the desktop program
// uses (zelvan_open, zelvan_call, zelvan_capture_priority, zelvan_close),
// then closes the notebook and opens it once more.
//
// An input is a list of steps, each [template][length][length field bytes],
// where a template byte of 255 takes a second byte after it (the entries
// from 255 on). The template byte picks one entry of the table templates() assembles from
// the families' spans (sequence_templates_*.cpp); the field bytes fill its
// fields in order, and a field whose byte is missing or 0 takes its sensible
// value: the id the latest answer returned for that member, the next audio
// sequence and timeline end of the recording, a plain text, a valid chunk of
// PCM. Other bytes pick ids returned earlier, boundary numbers, odd Unicode,
// bad encodings. So most inputs reach the handlers rather than stopping in
// the command reader (fuzzed on its own by command_fuzz).
//
// A failure, besides a crash or a sanitizer report: an answer that is not
// one JSON object of the envelope, the engine lock poisoned, an answer
// slower than kSlowAnswer, a close or a reopen that fails, or a note that
// "list" names and "get" cannot read.
//
// Every module that lands adds its family's templates to the table (at its
// end, so that stored inputs keep their meaning; and a seed to kSeeds when
// it brings a new flow), so that this target keeps reaching every handler
// the engine has: every_action_test sends one command of every action. An input that failed once is kept
// in sequence_regressions/ beside this file, which scripts/fuzz replays.
//
// ZELVAN_SEQUENCE_SEEDS=DIR writes the seed inputs into DIR and exits;
// ZELVAN_SEQUENCE_TRACE=1 prints every command and answer; and
// ZELVAN_SEQUENCE_STATS=1 prints, at exit, the answers of each operation
// (family commands by action) that succeeded and failed.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/engine.h"
#include "ffi/sequence_fields.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/clock.h"
#include "platform/free_space.h"
#include "platform/random.h"
#include "zelvan_notebook.h"

namespace fs = std::filesystem;
namespace zelvan::sequence_fuzz {
namespace {

// Compared once the call has returned, so a call that does not return at all is left to the
// fuzzer's own timeout.
constexpr auto kSlowAnswer = std::chrono::seconds(5);
// Bytes left over after this many steps are ignored, which bounds the work of one input.
constexpr std::size_t kMaxSteps = 48;
// A template byte of 255 is followed by a second one, which names the
// templates from 255 on: a table of more than 255 entries stays reachable.
constexpr std::size_t kTemplateEscape = 0xFF;

// Aborting is what makes the fuzzer record the input as a crash. The message is flushed first
// because abort need not flush streams, and neither exit handlers nor static destructors run after
// it.
[[noreturn]] void fail(const std::string& what, const std::string& detail = {}) {
  std::fprintf(stderr, "sequence_fuzz: %s\n%s\n", what.c_str(), detail.c_str());
  std::fflush(stderr);
  std::abort();
}

// A variable that is unset, empty or exactly "0" counts as off; other values count as on.
bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// ---- the process's fixed surroundings ----

// Repeatable random draws and a clock that moves a millisecond per reading:
// an input runs the same way every time.
std::uint64_t g_random_state = 0;
std::int64_t g_clock_ms = 0;
bool g_low_space = false;
// Whether the sequence holds capture priority.
bool g_priority_held = false;

// Run at the start of each input, so that the draws and clock readings of one input do not depend
// on those before it. It leaves g_priority_held alone, because that flag must change together with
// the engine's own state.
void reset_surroundings() {
  g_random_state = 0x9e3779b97f4a7c15ull;
  g_clock_ms = 1'700'000'000'000;
  g_low_space = false;
}

// Each byte advances the 64-bit state by a fixed step, mixes a copy of it and keeps the low eight
// bits. The output therefore depends only on the starting state and on how many bytes were drawn
// before, and a draw does not fail.
bool draw_random(std::span<std::uint8_t> out) {
  for (std::uint8_t& byte : out) {
    g_random_state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = g_random_state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    byte = static_cast<std::uint8_t>(z ^ (z >> 31));
  }
  return true;
}

// Holds the replacements for the random source, the clock and the free-space query. They work
// through the globals above, so reset_surroundings can rewind them without installing them again.
struct Surroundings {
  core::platform::testing::ScopedRandomSource random{draw_random};
  // The increment comes after the reading, so the first reading of an input is exactly the value
  // reset_surroundings sets.
  core::platform::testing::ScopedClock clock{[] { return g_clock_ms++; }};
  core::platform::testing::ScopedFreeSpace space{[](const fs::path&) -> std::optional<std::uint64_t> {
    // The low answer of 4096 bytes lies under the minimum_free_storage_bytes of 65536 in
    // open_request; the usual answer, 2 to the power of 40, lies far above it.
    return g_low_space ? std::uint64_t{4096} : std::uint64_t{1} << 40;
  }};
  fs::path folder;  // private to this process
};

// Built on the first call and not deleted, so the replaced clock, random source and free-space
// query stay in place until the process ends.
Surroundings& surroundings() {
  static Surroundings* s = [] {
    auto* made = new Surroundings;
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "zelvan-sequence-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, which is why it gets a
    // modifiable string, and it creates the folder for this user alone.
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a private folder under " + base.string());
    made->folder = pattern;
    // Removes the folder on a normal exit. By then the static pointer is set, so calling
    // surroundings() here finds the existing object. After fail() the handler does not run and the
    // folder stays behind with the notebook in it.
    std::atexit([] { std::error_code ignored; fs::remove_all(surroundings().folder, ignored); });
    return made;
  }();
  return *s;
}

// ---- answers ----

struct Stats {
  std::map<std::string, std::array<std::uint64_t, 2>> by_command;  // [ok, refused]
  // g_stats is static, so this prints during a normal exit; a run that ends in fail() prints no
  // counts.
  ~Stats() {
    if (!env_set("ZELVAN_SEQUENCE_STATS")) return;
    for (const auto& [name, counts] : by_command) {
      std::fprintf(stderr, "%-40s ok %10llu  refused %10llu\n", name.c_str(),
                   static_cast<unsigned long long>(counts[0]), static_cast<unsigned long long>(counts[1]));
    }
  }
};
Stats g_stats;
// Both switches are read once, while the program starts, so that the test for them costs little on
// each command.
const bool g_trace = env_set("ZELVAN_SEQUENCE_TRACE");
const bool g_count = env_set("ZELVAN_SEQUENCE_STATS");

// The answer checked against the envelope: {"data":any,"ok":true} or
// {"error":{"code":text,"message":text},"ok":false}, nothing else.
Value checked_answer(char* text, std::string_view what) {
  // Takes over the engine's text: it is copied and released at once, before the checks that may
  // abort. The command or call name in what goes into each failure message, so that the report
  // shows which step caused it.
  if (text == nullptr) fail("no answer", std::string(what));
  const std::string answer(text);
  zelvan_free(text);
  if (g_trace) std::fprintf(stderr, "  -> %s\n", answer.c_str());
  auto parsed = core::json::parse(answer);
  if (!parsed || !parsed->is_object()) fail("answer is not one JSON object", std::string(what) + "\n" + answer);
  const Value* ok = parsed->find("ok");
  // The count of two shuts out extra members; the branches below then require data beside a true
  // ok, or an error object beside a false one.
  bool shaped = ok != nullptr && ok->is_bool() && parsed->as_object().size() == 2;
  if (shaped && ok->as_bool()) {
    shaped = parsed->find("data") != nullptr;
  } else if (shaped) {
    const Value* error = parsed->find("error");
    shaped = error != nullptr && error->is_object() && error->as_object().size() == 2 && error->find("code") &&
             error->find("code")->is_string() && !error->find("code")->as_string().empty() &&
             error->find("message") && error->find("message")->is_string();
  }
  if (!shaped) fail("answer is not of the envelope", std::string(what) + "\n" + answer);
  // The shape alone would not show this, because a poisoned engine still answers a well-formed
  // conflict envelope. It is checked after each answer so that the command named is the one that
  // was running.
  if (zelvan::ffi::Engine::instance().poisoned()) fail("engine lock poisoned", std::string(what) + "\n" + answer);
  return std::move(*parsed);
}

// Takes only answers that passed checked_answer, which has made sure that ok is there and is a
// boolean.
bool answer_ok(const Value& answer) { return answer.find("ok")->as_bool(); }

template <class Call>
Value timed(Call&& call, std::string_view what) {
  // The steady clock is needed here: the replaced clock moves one millisecond per reading and so
  // cannot measure time. The second reading comes right after the call, which leaves parsing and
  // checking the answer out of the measure.
  const auto start = std::chrono::steady_clock::now();
  char* text = call();
  if (std::chrono::steady_clock::now() - start > kSlowAnswer) fail("answer slower than the limit", std::string(what));
  return checked_answer(text, what);
}

// The counting name of a command: its op, and a family's action.
std::string command_name(const std::string& command) {
  // Built commands may be malformed on purpose, so one that does not parse is counted under "?"
  // instead of stopping the run.
  auto parsed = core::json::parse(command);
  if (!parsed || !parsed->is_object()) return "?";
  const Value* op = parsed->find("op");
  std::string name = op != nullptr && op->is_string() ? op->as_string() : "?";
  if (const Value* inner = parsed->find("command"); inner != nullptr && inner->is_object()) {
    const Value* action = inner->find("action");
    // The documents family names its action "op", so that is the second choice:
    // {"op":"documents","command":{"op":"list"}} counts as "documents.list". An action that is not
    // a text is counted by its JSON form.
    if (action == nullptr) action = inner->find("op");
    if (action != nullptr) name += "." + (action->is_string() ? action->as_string() : *core::json::write(*action));
  }
  return name;
}

// ---- the notebook ----

constexpr std::string_view kKey = "ZmV6ZmV6ZmV6ZmV6ZmV6ZmV6ZmV6ZmV6ZmV6ZmV6ZmU=";  // 32 bytes

// Low limits let short inputs reach them: one chunk from Fields::pcm can hold 65536 bytes or
// slightly more, right at max_chunk_bytes. The key and limits are the same in each request, so a
// reopen asks for the notebook just as it was created.
std::string open_request(const fs::path& root) {
  // A small configuration: parts of at most 64 KiB, a low free-space floor.
  Value request = Value::object();
  request.set("root", root.string());
  request.set("key_base64", std::string(kKey));
  Value config = Value::object();
  config.set("max_chunk_bytes", std::uint64_t{65536});
  config.set("max_object_bytes", std::uint64_t{1} << 20);
  config.set("minimum_free_storage_bytes", std::uint64_t{65536});
  config.set("compression_level", std::int64_t{1});
  config.set("note_chunk_bytes", std::uint64_t{2000});
  request.set("config", std::move(config));
  return *core::json::write(request);
}


// The steps of the surroundings: capture priority, free space, a reopen.
const Template kSurroundingsTemplates[] = {
    {"capture_priority.reserve", Kind::PriorityOn, nullptr},
    {"capture_priority.release", Kind::PriorityOff, nullptr},
    {"free_space.low", Kind::LowSpace, nullptr},
    {"reopen", Kind::Reopen, nullptr},
};

// The table the template byte indexes: the families' spans in the order
// stored inputs rely on.
const std::vector<Template>& templates() {
  // Built once by copying the spans. An entry's position is its number in stored inputs, so adding
  // one anywhere but at the very end of the table shifts those after it and changes what the
  // inputs mean. The surroundings' steps sit between the families for the same reason and must
  // keep their place.
  static const std::vector<Template> table = [] {
    std::vector<Template> all;
    for (std::span<const Template> span : {capture_templates(), content_templates(), peer_templates(),
                                           generation_templates(), std::span<const Template>(kSurroundingsTemplates),
                                           library_templates(), sync_templates()}) {
      all.insert(all.end(), span.begin(), span.end());
    }
    return all;
  }();
  return table;
}

// ---- seeds: real flows, every field at its sensible value ----
// A step is a template's name, or "name:hex" with its first field bytes.

struct Seed {
  // The name becomes the file name of the seed. The views point at string literals, so nothing has
  // to be kept alive for them.
  std::string_view name;
  std::vector<std::string_view> steps;
};

// The order within a flow matters, because later steps use what earlier answers returned: "create"
// comes before "append" so that there is a recording to append to. In "tasks.move:0000ff" the
// first two field bytes are 0 and the third is 255. Renaming a template means renaming it here
// too, or writing the seeds fails.
const std::vector<Seed> kSeeds = {
    {"task_board",
     {"documents.create", "task_columns.list", "task_columns.create", "tasks.create", "tasks.create",
      "tasks.create:02", "tasks.create:01", "tasks.move", "tasks.move:0000ff", "tasks.move_to_column", "tasks.edit",
      "tasks.archive", "tasks.query", "tasks.query:ff", "tasks.query:fc", "tasks.list", "task_columns.create",
      "task_columns.rename", "task_columns.move", "task_columns.archive", "capture_priority.reserve", "tasks.create", "tasks.query",
      "capture_priority.release", "reopen", "tasks.list", "tasks.sources", "tasks.query"}},
    {"record_pause_finish",
     {"create", "capture_priority.reserve", "append", "append", "capture_control.pause",
      "capture_control.pause_progress", "capture_control.resume", "append", "gap", "append",
      "capture_control.add_marker", "capture_control.markers", "capture_control.edit_marker", "live_capture.read",
      "finish", "capture_priority.release", "get", "list", "delete", "list"}},
    {"two_sources_reopen",
     {"capture_sources.create", "append", "append", "reopen", "append", "live_capture.read", "finish", "reopen",
      "list", "render_wav", "import_wav", "get"}},
    {"transcribe_and_speakers",
     {"create", "append", "append", "append", "append", "finish", "transcription_job.local_begin",
      "transcription_job.local_checkpoint", "transcription_job.finish", "transcription_job.list", "speakers.save",
      "speakers.list", "speakers.rename", "speakers.assign", "speakers.select", "get", "delete"}},
    {"audio_tracks",
     {"create", "append", "append", "append", "finish", "audio.start", "audio.step", "audio.step", "audio.step",
      "audio.list", "audio.select", "audio.render", "audio.export_start", "audio.export_step", "audio.export_step",
      "audio.preview_start", "audio.voice_begin", "audio.voice_part", "audio.voice_part:0001", "audio.voice_finish",
      "audio.voice_status",
      "audio.voice_cleanup", "delete"}},
    {"peer_jobs",
     {"create", "append", "append", "finish", "transcription_job.find", "transcription_job.begin",
      "transcription_job.prepare", "transcription_job.prepare", "transcription_job.prepare",
      "transcription_job.part", "transcription_job.checkpoint", "transcription_job.get", "desktop_job.incoming",
      "desktop_job.incoming:0003", "desktop_job.start", "desktop_job.audio_step", "desktop_job.checkpoint", "desktop_job.pause",
      "transcription_job.end"}},
    {"settings_session_budgets",
     {"settings", "patch_settings", "set_settings", "validate_model", "account_session.save", "account_session.load",
      "reopen", "account_session.load", "account_session.clear", "inference_budget", "separation_budget",
      "rudozazirer_budget", "live_capture.budget", "sync_probe", "sync_verify", "snapshot", "cleanup_scratch",
      "notes_contract"}},
    {"sync_round_trip",
     {"create", "append", "append", "finish", "sync_inventory", "sync_object", "sync_stage", "sync_object:0001",
      "sync_stage", "sync_ack", "sync_inventory", "sync_apply", "capture_priority.reserve", "sync_inventory",
      "sync_object", "sync_ack", "capture_priority.release", "delete", "sync_inventory", "reopen", "sync_inventory"}},
    {"storage_pressure",
     {"create", "append", "free_space.low", "append", "gap", "capture_sources.create", "audio.start", "finish",
      "list"}},
    {"documents",
     {"documents.create", "documents.add_text", "documents.add_text", "documents.move_block", "documents.edit_text",
      "documents.update_text", "documents.remove_block", "documents.removed_blocks", "documents.rename",
      "documents.organize", "documents.list", "create", "append", "finish", "documents.for_recording",
      "documents.get", "reopen", "documents.list", "documents.get_attachment"}},
    {"attachments",
     {"documents.create", "documents.begin_attachment", "documents.append_attachment",
      "documents.append_attachment:00", "documents.finish_attachment", "documents.get_attachment",
      "documents.attachment_thumbnail", "documents.attachment_thumbnail", "documents.read_attachment_chunk",
      "extraction.capabilities", "extraction.step", "extraction.import_page", "extraction.import_page",
      "extraction.status", "extraction.reset", "documents.begin_attachment", "documents.append_attachment",
      "documents.abort_attachment", "documents.abort_attachment", "reopen", "documents.attachment_thumbnail"}},
    {"notes",
     {"create", "append", "append", "finish", "set_transcript", "prepare_notes", "edit", "edit", "export_markdown",
      "set_transcript", "capture_priority.reserve", "prepare_notes", "capture_priority.release", "reopen",
      "export_markdown"}},
    {"generated_notes",
     {"create", "append", "finish", "set_transcript", "prepare_notes", "save_generated", "save_generated",
      "export_markdown", "capture_priority.reserve", "save_generated", "capture_priority.release", "reopen",
      "export_markdown"}},
    {"task_imports",
     {"create", "append", "finish", "set_transcript", "prepare_notes", "save_generated", "tasks.list",
      "tasks.process_next", "save_generated", "tasks.import_actions", "tasks.process_next", "output.get",
      "tasks.import_output", "capture_priority.reserve", "tasks.process_next", "capture_priority.release", "reopen",
      "tasks.process_next", "tasks.list"}},
    {"outputs",
     {"documents.create", "output.get", "generation_job.outputs", "output.select", "output.edit",
      "output.compare", "output.select", "capture_priority.reserve", "output.edit", "capture_priority.release",
      "reopen", "output.get"}},
    {"notebooks",
     {"notebooks.create", "notebooks.create", "documents.create", "notebooks.assign", "notebooks.list",
      "notebooks.rename", "create", "notebooks.list", "notebooks.delete", "notebooks.assign", "reopen",
      "notebooks.list"}},
    {"device_pairing",
     {"pairing.status", "pairing.create", "account_session.save", "pairing.create", "pairing.show", "pairing.lookup",
      "pairing.create", "reopen", "pairing.status", "pairing.clear", "pairing.show", "fleet_pairing.choice",
      "fleet_pairing.dismiss", "fleet_pairing.choice", "fleet_pairing.pending", "fleet_pairing.sent"}},
    {"peer_roster",
     {"peers.identity", "peers.list", "peers.decide", "account_session.save", "peers.reconcile", "peers.decide_from_roster",
      "peers.list", "peers.decide:02", "peers.reconcile", "reopen", "peers.list", "account_session.clear",
      "peers.reconcile"}},
    {"direct_records",
     {"create", "append", "append", "finish", "direct.change_hint", "direct.flush", "direct.flush", "direct.flush",
      "direct.flush", "direct.flush", "direct.flush", "direct.inventory", "direct.part", "direct.advance",
      "direct.cursor", "reopen", "direct.cursor", "capture_priority.reserve", "direct.flush", "direct.change_hint",
      "capture_priority.release", "direct.receive", "direct.project", "direct.untrusted", "delete", "direct.flush",
      "direct.inventory"}},
    {"fail_and_processing",
     {"create", "append", "fail", "set_processing", "get", "capture_sources.create", "append", "delete", "reopen",
      "list"}},
    {"mind_map",
     {"documents.create", "mind_map.add_node", "mind_map.add_node", "mind_map.add_node", "mind_map.edit_node",
      "mind_map.collapse", "mind_map.get", "mind_map.connect", "mind_map.edit_edge", "mind_map.reparent",
      "mind_map.position", "mind_map.parent_choices", "capture_priority.reserve", "mind_map.edit_node",
      "mind_map.sources", "mind_map.import_output", "capture_priority.release", "mind_map.archive_node",
      "mind_map.archive_edge", "mind_map.import_summary", "reopen", "mind_map.get"}},
    {"generation_listings",
     {"documents.create", "generation_job.list_document", "generation_job.outputs", "generation_job.begin_document",
      "create", "append", "finish", "generation_job.list", "generation_job.get", "capture_priority.reserve",
      "generation_job.outputs", "generation_job.list_document", "capture_priority.release", "reopen",
      "generation_job.outputs"}},
    {"notebook_overview",
     {"notebooks.create", "documents.create", "notebooks.assign", "notebook_overview.get",
      "notebook_overview.auto_update", "notebook_overview.automatic_for_document", "notebook_overview.versions",
      "notebook_overview.select", "notebook_overview.edit", "notebook_overview.map", "capture_priority.reserve",
      "notebook_overview.get", "capture_priority.release", "notebooks.rename", "reopen", "notebook_overview.get"}},
    {"search_index",
     {"documents.create", "documents.add_text", "search.status", "search.step", "search.step", "search.step",
      "search.step", "search.step", "search.step:ff", "search.status", "capture_priority.reserve", "search.step",
      "search.status", "capture_priority.release", "documents.add_text", "search.rebuild", "search.step",
      "search.close", "search.close", "reopen", "search.step", "search.status"}},
    {"generation_parts",
     {"documents.create", "documents.add_text", "documents.add_text", "generation_job.begin_desktop",
      "generation_job.merge_preview", "generation_job.attempt", "generation_job.checkpoint",
      "generation_job.checkpoint", "generation_job.checkpoint", "generation_job.get", "generation_job.rebudget",
      "capture_priority.reserve", "generation_job.begin_desktop", "capture_priority.release", "reopen",
      "generation_job.begin_desktop", "generation_job.rebudget:ff"}},
    {"search_query",
     {"documents.create", "documents.add_text", "search.step", "search.step", "search.step", "search.step",
      "search.query", "search.devices", "search.semantic_next", "search.semantic_next", "search.semantic_commit",
      "search.semantic_query", "search.semantic_query:80", "documents.add_text", "search.semantic_query:80",
      "capture_priority.reserve", "search.query", "capture_priority.release", "search.rebuild",
      "search.semantic_commit", "reopen", "search.query"}},
    {"image_transfer",
     {"documents.create", "generation_job.image_start", "generation_job.image_step", "generation_job.image_release",
      "generation_job.image_step", "capture_priority.reserve", "generation_job.image_start",
      "capture_priority.release", "reopen", "generation_job.image_release"}},
    {"exports",
     {"create", "append", "append", "finish", "set_transcript", "speakers.save", "documents.for_recording",
      "export.authorize", "export.render", "export.history", "export.finish", "export.finish", "export.release",
      "export.render", "capture_priority.reserve", "export.render", "export.authorize",
      "capture_priority.release", "reopen", "export.history", "export.cleanup", "export.options"}},
    {"automations",
     {"create", "append", "append", "finish", "documents.for_recording", "automation.save", "automation.rules",
      "set_transcript", "automation.step", "automation.next", "automation.part", "automation.publish_folder",
      "automation.complete", "automation.history", "capture_priority.reserve", "automation.step",
      "capture_priority.release", "automation.retry", "automation.cancel", "automation.enable", "automation.remove",
      "automation.cleanup", "reopen", "automation.rules", "automation.history"}},
    {"generation_finish",
     {"documents.create", "documents.add_text", "documents.add_text", "generation_job.begin_local",
      "generation_job.attempt", "generation_job.checkpoint", "generation_job.events_ledger_state",
      "generation_job.reconciliation_preview", "generation_job.finish", "generation_job.get", "generation_job.finish",
      "capture_priority.reserve", "generation_job.finish", "capture_priority.release", "reopen",
      "generation_job.finish"}},
    {"assistant",
     {"documents.create", "documents.add_text", "assistant.grant", "assistant.tools", "assistant.authorize:0001",
      "assistant.call:000005", "assistant.call:000005", "assistant.call:000004", "assistant.call:000003",
      "assistant.call:000001", "assistant.list", "assistant.update", "assistant.grant:80",
      "capture_priority.reserve", "assistant.call:000005", "capture_priority.release", "reopen", "assistant.tools",
      "assistant.revoke", "assistant.tools"}},
    {"direct_inbox",
     {"create", "append", "finish", "direct.flush", "direct.flush", "direct.flush", "direct.inventory",
      "direct.begin", "direct.receive", "direct.begin", "direct.finish", "capture_priority.reserve", "direct.begin",
      "direct.project", "capture_priority.release", "direct.receive", "direct.finish", "direct.project", "reopen",
      "direct.begin", "direct.finish", "direct.project"}},
    {"cloud_links",
     {"account_session.save", "cloud.control_list", "cloud.control_accept", "cloud.links", "cloud.control_offer",
      "cloud.control_accept", "cloud.control_confirm", "cloud.status", "capture_priority.reserve", "cloud.links",
      "capture_priority.release", "reopen", "cloud.links", "account_session.clear", "cloud.links"}},
    {"translations",
     {"create", "append", "append", "finish", "set_transcript", "documents.for_recording", "translation.preferences",
      "translation.scopes", "translation.prepare", "translation.checkpoint", "translation.view", "translation.correct",
      "translation.prepare", "translation.pause", "translation.repair", "translation.retry", "translation.prepare",
      "capture_priority.reserve", "translation.checkpoint", "translation.view", "capture_priority.release",
      "translation.contract", "reopen", "translation.view", "translation.preferences"}},
    {"cloud_objects",
     {"account_session.save", "cloud.control_accept", "cloud.control_offer", "cloud.control_confirm", "create",
      "append", "finish", "cloud.prepare", "cloud.prepare", "cloud.outgoing", "cloud.read", "cloud.uploaded",
      "cloud.uploaded", "cloud.receive_begin", "cloud.receive_part", "cloud.receive_finish", "cloud.apply",
      "capture_priority.reserve", "cloud.apply", "capture_priority.release", "cloud.apply", "cloud.status",
      "cloud.replay_known_delta", "cloud.reconcile_direct", "cloud.maintenance_receipts", "cloud.garbage_list",
      "cloud.garbage_authorize", "cloud.garbage_deleted", "cloud.collect", "cloud.collect_ready",
      "cloud.receive_cancel", "reopen", "cloud.receive_finish", "cloud.apply"}},
    {"cloud_integrations",
     {"cloud_integrations.list", "account_session.save", "cloud_integrations.list", "cloud_integrations.configure",
      "cloud_integrations.list", "cloud_integrations.credentials", "cloud_integrations.cloudkit_reserve",
      "cloud_integrations.cloudkit_reserve", "cloud_integrations.cloudkit_settle:01",
      "cloud_integrations.cloudkit_reserve", "cloud_integrations.cloudkit_settle:02",
      "cloud_integrations.cloudkit_reject", "cloud_integrations.update_credential", "capture_priority.reserve",
      "cloud_integrations.cloudkit_reserve", "cloud_integrations.cloudkit_settle", "capture_priority.release",
      "cloud_integrations.cleanup_revoked", "reopen", "cloud_integrations.disable", "cloud_integrations.list",
      "account_session.clear", "cloud_integrations.list"}},
    {"legacy_recovery",
     {"create", "append", "finish", "sync_inventory", "legacy_recovery.inspect_head", "sync_object", "sync_stage",
      "sync_object:0001", "sync_stage", "sync_inventory", "legacy_recovery.inspect_head", "legacy_recovery.retain",
      "legacy_recovery.retain", "legacy_recovery.list", "legacy_recovery.get", "legacy_recovery.keep_copy",
      "legacy_recovery.keep_copy", "list", "legacy_recovery.dismiss", "capture_priority.reserve",
      "legacy_recovery.get", "capture_priority.release", "reopen", "legacy_recovery.list:01"}},
    {"conflicts",
     {"create", "append", "finish", "edit", "conflicts.list", "edit", "conflicts.list", "conflicts.list",
      "conflicts.get", "conflicts.resolve", "conflicts.resolve", "conflicts.get", "capture_priority.reserve",
      "conflicts.list", "conflicts.resolve", "capture_priority.release", "reopen", "conflicts.get",
      "conflicts.resolve"}},
    {"sharing",
     {"documents.create", "sharing.authorize", "account_session.save", "sharing.authorize", "sharing.authorize",
      "sharing.authorize:01", "sharing.accept", "sharing.accept", "sharing.accept:000000ff", "reopen",
      "sharing.revoke", "sharing.authorize", "sharing.list", "sharing.transfer", "account_session.clear",
      "sharing.revoke", "sharing.revoke:02", "direct.shared", "direct.shared:01", "notebook_overview.shared_map"}},
};

// Finds the position in the assembled table, not within a family's span, because that is the
// number a step stores. If two entries shared a name, the first would be taken. An unknown name
// aborts rather than leaving the step out of the seed.
std::size_t template_index(std::string_view name) {
  const std::vector<Template>& table = templates();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].name == name) return i;
  }
  fail("a seed names no template", std::string(name));
}

// The reverse of the reading loop in LLVMFuzzerTestOneInput, so the two must change together.
// Template 3 without field bytes is written as 03 00, with ":02" as 03 01 02, and template 300
// without field bytes as ff 2d 00, since 300 - 255 is 45.
void write_seeds(const fs::path& folder) {
  fs::create_directories(folder);
  for (const Seed& seed : kSeeds) {
    std::string bytes;
    for (std::string_view step : seed.steps) {
      const std::size_t colon = step.find(':');
      // Without a colon the hex part must be empty. The test is needed because npos + 1 wraps to
      // 0, and substr would then take the whole name as hex.
      const std::string_view hex = colon == std::string_view::npos ? std::string_view() : step.substr(colon + 1);
      const std::size_t index = template_index(step.substr(0, colon));
      if (index >= kTemplateEscape) {
        // The second byte adds at most 255, so 510 is the last template a step can name.
        if (index - kTemplateEscape > 0xFF) fail("a seed's template lies past what a step can name", std::string(step));
        bytes += static_cast<char>(kTemplateEscape);
        bytes += static_cast<char>(index - kTemplateEscape);
      } else {
        bytes += static_cast<char>(index);
      }
      // The length is a single byte, so a step can carry at most 255 field bytes. An odd last hex
      // digit is left out both here and in the loop below, which keeps the length and the bytes in
      // step.
      bytes += static_cast<char>(hex.size() / 2);
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
      }
    }
    std::ofstream(folder / seed.name, std::ios::binary) << bytes;
  }
}

// ---- running one input ----

Value call(const std::string& command) {
  // Printed before the call, so that after a crash inside the engine the last command in the trace
  // is the one that caused it.
  if (g_trace) std::fprintf(stderr, "%s\n", command.c_str());
  Value answer = timed([&] { return zelvan_call(command.c_str()); }, command);
  // Slot 0 counts successes and slot 1 refusals, the order in which Stats prints them. The name is
  // worked out only when counting is on, as it parses the command a second time.
  if (g_count) ++g_stats.by_command[command_name(command)][answer_ok(answer) ? 0 : 1];
  return answer;
}

// Tells a refusal that goes away once priority is released from a real failure to open. A
// successful answer has no error member and gives false.
bool refused_for_capture(const Value& answer) {
  const Value* error = answer.find("error");
  return error != nullptr && error->is_object() && error->find("code") != nullptr &&
         *error->find("code") == Value("capture_priority");
}

// Opens the notebook or ends the run. With fresh set no refusal is tolerated; a reopen may be
// refused once, and only while this sequence itself holds priority.
void open_notebook(const fs::path& root, bool fresh) {
  const std::string request = open_request(root);
  Value answer = timed([&] { return zelvan_open(request.c_str()); }, "open");
  if (!fresh && g_priority_held && refused_for_capture(answer)) {
    // Opening recovers interrupted recordings, which gives way to a capture
    // holding priority; the caller opens again once it is released.
    zelvan_capture_priority(false);
    // Kept in step with the engine, so that a later reopen is not excused by a priority that is no
    // longer held.
    g_priority_held = false;
    // The second answer is final: if it is refused too, whatever the code, the check below fails.
    answer = timed([&] { return zelvan_open(request.c_str()); }, "open");
  }
  if (!answer_ok(answer)) fail(fresh ? "a fresh notebook does not open" : "reopen after a clean close fails",
                               *core::json::write(answer));
}

// A refused close is a failure in any state, including a reopen step taken while priority is held
// or free space is low.
void close_notebook() {
  Value answer = timed([] { return zelvan_close(); }, "close");
  if (!answer_ok(answer)) fail("close fails", *core::json::write(answer));
}

// Every note "list" names can be read with "get".
void check_notes_readable() {
  // Sent through call(), so these commands are timed, checked, traced and counted like the steps.
  // The caller must first release priority and restore free space, or a refusal caused by the
  // surroundings would be reported as an unreadable note.
  Value listed = call(R"({"op":"list","query":""})");
  if (!answer_ok(listed)) fail("list fails", *core::json::write(listed));
  // No null test is needed: checked_answer has made sure that a successful answer has data.
  const Value* notes = listed.find("data");
  if (!notes->is_array()) fail("list answers no array", *core::json::write(listed));
  for (const Value& note : notes->as_array()) {
    // Looks before each step down, so that a note of an unexpected shape ends in the message below
    // with its text rather than in a crash here.
    const Value* capture = note.is_object() ? note.find("capture") : nullptr;
    const Value* id = capture != nullptr && capture->is_object() ? capture->find("recording_id") : nullptr;
    if (id == nullptr || !id->is_string()) fail("a listed note has no id", *core::json::write(note));
    Value got = call(R"({"op":"get","id":)" + json_text(id->as_string()) + "}");
    if (!answer_ok(got)) fail("list names a note that get cannot read", id->as_string() + "\n" + *core::json::write(got));
  }
}


}  // namespace

// Defined outside the unnamed namespace because the header declares it for the template files. The
// first call also creates the folder and installs the replacements, whichever file makes it.
const fs::path& private_folder() { return surroundings().folder; }

}  // namespace zelvan::sequence_fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace zelvan::sequence_fuzz;
  // Writing the seeds ends the process here, before the fuzzer gets to run any input.
  if (const char* folder = std::getenv("ZELVAN_SEQUENCE_SEEDS"); folder != nullptr && *folder != '\0') {
    write_seeds(folder);
    std::exit(0);
  }
  (void)surroundings();
  return 0;
}

// Runs one input from an empty folder to an empty folder. A step's bytes pick a template and fill
// its fields, the command goes to the engine, and what the answer returned is kept in seq for the
// fields of later steps. Problems end the process through fail(), so reaching the end means that
// nothing was found.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelvan::sequence_fuzz;
  Surroundings& s = surroundings();
  reset_surroundings();
  // The priority belongs to the process, not to the notebook, so removing the folder does not
  // clear it. Both it and the flag are reset before the open, which would otherwise meet a capture
  // that this input did not start.
  zelvan_capture_priority(false);
  g_priority_held = false;
  const fs::path root = s.folder / "notebook";
  std::error_code ignored;
  fs::remove_all(root, ignored);

  open_notebook(root, true);
  // Must come after the open, as it writes into the open notebook, and before the steps, which may
  // name the peer.
  if (const auto refused = approve_peer()) fail("cannot approve the peer", *refused);
  const std::vector<Template>& table = templates();
  Sequence seq;
  std::size_t at = 0;
  // Each turn uses up at least one byte, so the loop ends even without the limit on steps.
  for (std::size_t step = 0; step < kMaxSteps && at < size; ++step) {
    std::size_t index = data[at];
    // The bytes ff 2d 02 aa bb give template 255 + 45 = 300 with the fields aa bb. Moving at
    // forward here lets the lines below read the length the same way for both forms. A 255 that is
    // the last byte stays template 255.
    if (index == kTemplateEscape && at + 1 < size) index += data[++at];
    // The remainder makes any byte a valid choice. Numbers past the end of the table wrap around
    // to its start, so what they pick changes when the table grows.
    const Template& t = table[index % table.size()];
    const std::size_t length = at + 1 < size ? data[at + 1] : 0;
    // Both ends are cut to the input's size, since a step may be cut short or claim more bytes
    // than are left. The span then holds what there is, and Fields reads the missing bytes as 0.
    const std::size_t begin = std::min(size, at + 2);
    const std::size_t end = std::min(size, begin + length);
    at = end;
    // Fields::id puts this number into the ids it makes up, so it must be set before the command
    // is built.
    seq.counter = step;
    Fields fields(seq, std::span(data + begin, end - begin));
    switch (t.kind) {
      case Kind::PriorityOn:
        zelvan_capture_priority(true);
        g_priority_held = true;
        break;
      case Kind::PriorityOff:
        zelvan_capture_priority(false);
        g_priority_held = false;
        break;
      case Kind::LowSpace:
        // Toggles, so a second such step brings the free space back.
        g_low_space = !g_low_space;
        break;
      case Kind::Reopen:
        close_notebook();
        // Here seq is kept, so later steps still use ids returned before the reopen. Opening may
        // also release a held priority.
        open_notebook(root, false);
        break;
      case Kind::Call: {
        // Cleared so that took() sees only what this step's builder chose and not what an earlier
        // step left there.
        seq.chosen = {};
        const std::string command = t.build(fields);
        // The answer is recorded before the next step is built, which is how a following append
        // finds the new sequence number and timeline end.
        seq.took(t, call(command));
        break;
      }
    }
  }

  // Free space and priority go back to normal before the closing checks, because a refusal there
  // counts as a failure and must not come from what the steps left set.
  g_low_space = false;
  zelvan_capture_priority(false);
  g_priority_held = false;
  check_notes_readable();
  close_notebook();
  // The second round asks the same of a notebook read back from disk: notes that were readable
  // before the close must still be readable after it.
  open_notebook(root, false);
  check_notes_readable();
  close_notebook();
  // Frees the space between inputs, which matters where the folder lies in memory.
  fs::remove_all(root, ignored);
  return 0;
}
