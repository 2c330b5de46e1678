/*
 * Turns one command text into a Command that pairs an op with the argument struct belonging to it.
 * decode_command parses the text, takes out the "op" member and sends the rest down one of three
 * paths: unit ops carry nothing, family ops hand their "command" value to the family's own reader,
 * and the other ops are read through a constexpr record. The first failure ends the decoding and
 * becomes the result. Value pointers passed between the steps point into a parsed tree local to
 * decode_command, so a finished Command must not keep one.
 */
#include "command/decode.h"

#include <span>

#include "json/parse.h"
#include "json/record.h"
#include "json/tagged.h"

namespace zelvan {
namespace {

using core::json::Decoded;
using core::json::decode_failure;
using core::json::Fields;
using core::json::Member;
using core::json::Value;
using namespace core::json;  // kind readers

// The op's members, as the text gave them: by name (object form, "op"
// taken out) or by position (array form, the name taken out).
using Members = core::json::Tagged;

// A name's place in names is the index callers later pass to fields.required, and in the array
// form it is also the element's position. Reordering a kNames list therefore changes the accepted
// input.
Decoded<Fields> fields_of(const Members& members, std::span<const std::string_view> names) {
  return members.fields(names);
}

// ---- family commands ----

Decoded<FamilyCommand> read_family_command(const Family& family, const Value& value) {
  // The value is read twice. This split settles the shape and which listed action is meant, so an
  // unknown action is refused before family.reader runs; the reader then gets the whole value
  // again, action included.
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(value, family.tag, family.actions, family.index_tags,
                                          family.array_form ? core::json::Shapes::ObjectOrArray
                                                            : core::json::Shapes::ObjectOnly));
  // Keeps the address of the family entry, not a copy, so the entry has to outlive the Command.
  FamilyCommand out{&family, tagged.variant, {}};
  ZV_TRY_ASSIGN(out.typed, family.reader(value));
  return out;
}

Decoded<Command> decode_family_op(Op op, const Members& members) {
  // Dereferenced without a check because decode_command comes here only after family_of gave a
  // non-null entry for the same op. Direct has no case in decode_member_op, so it depends on
  // having an entry too.
  const Family& family = *family_of(op);
  Command out{op, {}};
  if (op == Op::Direct) {
    static constexpr std::string_view kNames[] = {"peer", "command"};
    ZV_TRY_ASSIGN(const Fields fields, fields_of(members, kNames));
    // positional no longer holds the op name: ["direct",peer,command] counts 2 and goes on,
    // ["direct",peer] counts 1 and is refused here.
    if (members.by_position && members.positional.size() != 2) return decode_failure("peer and command");
    cmd::Direct direct;
    ZV_TRY_ASSIGN(direct.peer, read_required(fields, 0, peers::read_peer_scope));
    // Fetched as a raw Value, since its layout is known only to the family's reader.
    ZV_TRY_ASSIGN(const Value* command, fields.required(1));
    ZV_TRY_ASSIGN(direct.command, read_family_command(family, *command));
    out.args = std::move(direct);
    return out;
  }
  // Every family op except Direct has this single member, so anything beside it, such as
  // "expected_version", refuses the op.
  static constexpr std::string_view kNames[] = {"command"};
  ZV_TRY_ASSIGN(const Fields fields, fields_of(members, kNames));
  ZV_TRY_ASSIGN(const Value* command, fields.required(0));
  ZV_TRY_ASSIGN(FamilyCommand family_command, read_family_command(family, *command));
  out.args = cmd::Family{std::move(family_command)};
  return out;
}

// ---- operations with their own members ----
//
// Each reads its members strictly: an unnamed member refuses it; the array
// form gives them in declared order, trailing ones left off as absent.

namespace field = core::json::field;
namespace kind = core::json::kind;

constexpr auto kText = kind::text;

constexpr auto kListRecord = record<cmd::List>({}, field::required("query", &cmd::List::query, kText));
// Shared by get, finish, delete, render_wav and export_markdown; a member added here is added to
// all five.
constexpr auto kNoteIdRecord = record<cmd::NoteId>({}, field::required("id", &cmd::NoteId::id, kText));
// document_id must parse as a UUID, unlike the note ids, which are read as plain text. Leaving it
// out and giving null both mean none. now_ms is signed, so -1 is accepted.
constexpr auto kCreateRecord = record<cmd::Create>(
    {}, field::required("title", &cmd::Create::title, kText), field::required("now_ms", &cmd::Create::now_ms, kind::i64),
    field::optional("document_id", &cmd::Create::document_id, kind::uuid));
// sequence and start_ns take unsigned integer literals only: -1, 3.0, 1e9 and "3" are all refused.
constexpr auto kAppendRecord = record<cmd::Append>(
    {}, field::required("id", &cmd::Append::id, kText), field::required("sequence", &cmd::Append::sequence, kind::u64),
    field::required("start_ns", &cmd::Append::start_ns, kind::u64),
    field::required("pcm_base64", &cmd::Append::pcm_base64, kind::secure_text));
constexpr auto kGapRecord = record<cmd::Gap>(
    {}, field::required("id", &cmd::Gap::id, kText), field::required("start_ns", &cmd::Gap::start_ns, kind::u64),
    field::required("duration_ns", &cmd::Gap::duration_ns, kind::u64));
// Codes match with case, so "Cancelled" is refused, while the object spelling {"cancelled":null}
// is accepted like the bare name.
constexpr auto kFailRecord = record<cmd::Fail>(
    {}, field::required("id", &cmd::Fail::id, kText),
    field::required("code", &cmd::Fail::code, kind::enumeration<FailureCode>(kFailureCodeNames)));
constexpr auto kSetProcessingRecord = record<cmd::SetProcessing>(
    {}, field::required("id", &cmd::SetProcessing::id, kText),
    field::required("state", &cmd::SetProcessing::state, kind::enumeration<ProcessingState>(kProcessingStateNames)));
// Segments are read one by one by the transcription reader, as objects or arrays. A segment with
// start_ms 5 and end_ms 1 still decodes, so the order of the times is not settled here.
constexpr auto kSetTranscriptRecord = record<cmd::SetTranscript>(
    {}, field::required("id", &cmd::SetTranscript::id, kText),
    field::required("segments", &cmd::SetTranscript::segments,
                    kind::list(kind::reader(transcription_jobs::read_incoming_segment))),
    field::required("model_id", &cmd::SetTranscript::model_id, kText),
    field::required("now_ms", &cmd::SetTranscript::now_ms, kind::i64),
    field::required("user_edit", &cmd::SetTranscript::user_edit, kind::boolean),
    field::optional("detected_language", &cmd::SetTranscript::detected_language, kText));
// notes_model goes straight to settings::read_notes_model, without the string check that
// read_model_kind puts in front of it for validate_model.
constexpr auto kPrepareNotesRecord = record<cmd::PrepareNotes>(
    {}, field::required("id", &cmd::PrepareNotes::id, kText),
    field::optional("chunk_bytes", &cmd::PrepareNotes::chunk_bytes, kind::u64),
    field::optional("notes_model", &cmd::PrepareNotes::notes_model, kind::reader(settings::read_notes_model)));

// A source chunk is passed on with its repeated members collapsed.
Decoded<Value> read_chunk(const Value& value) { return last_member_wins(value); }

// Drafts must be strings, but a chunk may be any JSON value, null included, because read_chunk
// does not look at its kind.
constexpr auto kAttachSourcesRecord = record<cmd::AttachSources>(
    {}, field::required("drafts", &cmd::AttachSources::drafts, kind::texts),
    field::required("chunks", &cmd::AttachSources::chunks, kind::list(kind::reader(read_chunk))));
constexpr auto kSaveGeneratedRecord = record<cmd::SaveGenerated>(
    {}, field::required("id", &cmd::SaveGenerated::id, kText),
    field::required("revision_id", &cmd::SaveGenerated::revision_id, kText),
    field::required("drafts", &cmd::SaveGenerated::drafts, kind::texts),
    field::required("model_id", &cmd::SaveGenerated::model_id, kText),
    field::required("now_ms", &cmd::SaveGenerated::now_ms, kind::i64));
// expected_version is only read here, as an unsigned number, so -2 is refused; comparing it with a
// stored version is not part of decoding.
constexpr auto kEditRecord = record<cmd::Edit>(
    {}, field::required("id", &cmd::Edit::id, kText),
    field::required("expected_version", &cmd::Edit::expected_version, kind::u64),
    field::required("title", &cmd::Edit::title, kText), field::required("body", &cmd::Edit::body, kText),
    field::required("now_ms", &cmd::Edit::now_ms, kind::i64));
constexpr auto kImportWavRecord = record<cmd::ImportWav>(
    {}, field::required("path", &cmd::ImportWav::path, kText), field::required("title", &cmd::ImportWav::title, kText),
    field::required("now_ms", &cmd::ImportWav::now_ms, kind::i64));
constexpr auto kSyncVerifyRecord =
    record<cmd::SyncVerify>({}, field::required("probe", &cmd::SyncVerify::probe, kText));
// In the array form every member stands, "sequence" as null for none.
constexpr auto kSyncObjectRecord = record<cmd::SyncObject>(
    {.min_elements = 2}, field::required("id", &cmd::SyncObject::id, kText),
    field::optional("sequence", &cmd::SyncObject::sequence, kind::u64));
// Both members are plain text: data such as "!!" decodes, since its content is not interpreted at
// this step.
constexpr auto kSyncStageRecord = record<cmd::SyncStage>(
    {}, field::required("hash", &cmd::SyncStage::hash, kText), field::required("data", &cmd::SyncStage::data, kText));
// Serves sync_apply and sync_ack alike; only the op stored in the Command tells them apart.
constexpr auto kSyncHeadRecord = record<cmd::SyncHeadArgs>(
    {}, field::required("head", &cmd::SyncHeadArgs::head, kind::reader(sync::read_sync_head)));
constexpr auto kSetSettingsRecord = record<cmd::SetSettings>(
    {}, field::required("settings", &cmd::SetSettings::settings, kind::reader(settings::read_model_settings)));

// The patch's members, a repeated name keeping its last value at the first one's place.
Decoded<Object> read_patch(const Value& patch) {
  // Has to come before as_object, which is meant for objects; a patch of [] or null stops here.
  if (!patch.is_object()) return decode_failure("patch is an object");
  Value merged = Value::object();
  // With language "en", use_gpu true, language "de", the third pass overwrites the first entry,
  // leaving language "de" followed by use_gpu. Setting names are not checked here.
  for (const Member& member : patch.as_object()) merged.set(member.name, member.value);
  return std::move(merged.as_object());
}

constexpr auto kPatchSettingsRecord =
    record<cmd::PatchSettings>({}, field::required("patch", &cmd::PatchSettings::patch, kind::reader(read_patch)));

// The model kind is a name only.
Decoded<settings::NotesModel> read_model_kind(const Value& kind) {
  // Enumerations elsewhere also accept an object such as {"qwen":null}; this check refuses that
  // spelling for validate_model.
  if (!kind.is_string()) return decode_failure("model kind is a name");
  return settings::read_notes_model(kind);
}

constexpr auto kValidateModelRecord = record<cmd::ValidateModel>(
    {}, field::required("kind", &cmd::ValidateModel::kind, kind::reader(read_model_kind)),
    field::required("sha256", &cmd::ValidateModel::sha256, kText));

constexpr auto kResources = kind::reader(core::processing_devices::read_inference_resources);

constexpr auto kSeparationBudgetRecord = record<cmd::SeparationBudget>(
    {}, field::required("resources", &cmd::SeparationBudget::resources, kResources),
    field::required("model_bytes", &cmd::SeparationBudget::model_bytes, kind::u64),
    field::required("audio_samples", &cmd::SeparationBudget::audio_samples, kind::u64),
    field::defaulted("running", &cmd::SeparationBudget::running, kind::boolean));
// streaming may be left out of the object form, but it comes first, so the array form must give
// it: in ["rudozazirer_budget",resources,1,2] the resources land on streaming and are refused as
// no boolean.
constexpr auto kRudozazirerBudgetRecord = record<cmd::RudozazirerBudget>(
    {}, field::defaulted("streaming", &cmd::RudozazirerBudget::streaming, kind::boolean),
    field::required("resources", &cmd::RudozazirerBudget::resources, kResources),
    field::required("model_bytes", &cmd::RudozazirerBudget::model_bytes, kind::u64),
    field::required("audio_samples", &cmd::RudozazirerBudget::audio_samples, kind::u64),
    field::defaulted("running", &cmd::RudozazirerBudget::running, kind::boolean));
// audio_samples may be left out here, unlike in the other two budgets. It and running come last,
// so ["inference_budget",resources,1,"whisper"] is complete.
constexpr auto kInferenceBudgetRecord = record<cmd::InferenceBudget>(
    {}, field::required("resources", &cmd::InferenceBudget::resources, kResources),
    field::required("model_bytes", &cmd::InferenceBudget::model_bytes, kind::u64),
    field::required("kind", &cmd::InferenceBudget::kind,
                    kind::reader(core::processing_devices::read_inference_model_kind)),
    field::defaulted("audio_samples", &cmd::InferenceBudget::audio_samples, kind::u64),
    field::defaulted("running", &cmd::InferenceBudget::running, kind::boolean));

// The record's type fixes the argument struct, and with it the alternative stored in args. Because
// several ops share a record, op has to be stored beside it.
template <class Description>
Decoded<Command> command_from(Op op, const Members& members, const Description& description) {
  ZV_TRY_ASSIGN(typename Description::record_type args, description.read(members));
  return Command{op, std::move(args)};
}

// An op that is neither a unit op nor in a family needs a case here. The default means a forgotten
// one still compiles and shows up only as a refusal at run time.
Decoded<Command> decode_member_op(Op op, const Members& members) {
  switch (op) {
    case Op::List: return command_from(op, members, kListRecord);
    case Op::Get:
    case Op::Finish:
    case Op::Delete:
    case Op::RenderWav:
    case Op::ExportMarkdown: return command_from(op, members, kNoteIdRecord);
    case Op::Create: return command_from(op, members, kCreateRecord);
    case Op::Append: return command_from(op, members, kAppendRecord);
    case Op::Gap: return command_from(op, members, kGapRecord);
    case Op::Fail: return command_from(op, members, kFailRecord);
    case Op::SetProcessing: return command_from(op, members, kSetProcessingRecord);
    case Op::SetTranscript: return command_from(op, members, kSetTranscriptRecord);
    case Op::PrepareNotes: return command_from(op, members, kPrepareNotesRecord);
    case Op::AttachSources: return command_from(op, members, kAttachSourcesRecord);
    case Op::SaveGenerated: return command_from(op, members, kSaveGeneratedRecord);
    case Op::Edit: return command_from(op, members, kEditRecord);
    case Op::ImportWav: return command_from(op, members, kImportWavRecord);
    case Op::SyncVerify: return command_from(op, members, kSyncVerifyRecord);
    case Op::SyncObject: return command_from(op, members, kSyncObjectRecord);
    case Op::SyncStage: return command_from(op, members, kSyncStageRecord);
    case Op::SyncApply:
    case Op::SyncAck: return command_from(op, members, kSyncHeadRecord);
    case Op::SetSettings: return command_from(op, members, kSetSettingsRecord);
    case Op::PatchSettings: return command_from(op, members, kPatchSettingsRecord);
    case Op::ValidateModel: return command_from(op, members, kValidateModelRecord);
    case Op::SeparationBudget: return command_from(op, members, kSeparationBudgetRecord);
    case Op::RudozazirerBudget: return command_from(op, members, kRudozazirerBudgetRecord);
    case Op::InferenceBudget: return command_from(op, members, kInferenceBudgetRecord);
    default: return decode_failure("not an operation with members");
  }
}

// These ops skip the strict member reading altogether, so an op listed here by mistake would
// silently drop its arguments.
bool is_unit_op(Op op) {
  switch (op) {
    case Op::NotesContract:
    case Op::SyncInventory:
    case Op::SyncProbe:
    case Op::Snapshot:
    case Op::Settings:
    case Op::CleanupScratch:
      return true;
    default:
      return false;
  }
}

}  // namespace

Decoded<Command> decode_command(std::string_view text) {
  auto parsed = core::json::parse(text, core::json::kCommandDepth);
  // The error text is moved out before the wiper exists, as a failed parse leaves no value to
  // wipe.
  if (!parsed) return decode_failure(std::move(parsed.error().detail));
  // Commands may carry recorded audio: the parsed copy is wiped on every path.
  struct Wiper {
    Value& value;
    // Runs on every return after a successful parse. The wiper is declared after parsed, so it is
    // destroyed first and its reference is still valid.
    ~Wiper() { core::json::wipe_strings(value); }
  } wiper{*parsed};
  const Value& root = *parsed;

  // Takes "op" out wherever it stands in the object, and refuses a text where it is missing or
  // repeated, so the tag read next is present.
  ZV_TRY_ASSIGN(const Members members, core::json::split_tagged(root, "op"));
  const Value* op_value = members.tag;
  if (!op_value->is_string()) return decode_failure("op is a name");
  const std::optional<Op> op = op_from_name(op_value->as_string());
  if (!op) return decode_failure("unknown op");

  // Tested before the other two paths, because those refuse unnamed members and a unit op
  // tolerates them in the object form.
  if (is_unit_op(*op)) {
    // Members beside "op" are ignored; the array form takes none.
    if (members.by_position && !members.positional.empty()) return decode_failure("unit op takes no members");
    return Command{*op, cmd::None{}};
  }
  if (family_of(*op) != nullptr) return decode_family_op(*op, members);
  return decode_member_op(*op, members);
}

}  // namespace zelvan
