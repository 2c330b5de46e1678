#include "command/decode.h"

#include <span>

#include "json/parse.h"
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

Decoded<Fields> fields_of(const Members& members, std::span<const std::string_view> names) {
  return members.fields(names);
}

// ---- family commands ----

Decoded<FamilyCommand> read_family_command(const Family& family, const Value& value) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(value, family.tag, family.actions, family.index_tags,
                                          family.array_form ? core::json::Shapes::ObjectOrArray
                                                            : core::json::Shapes::ObjectOnly));
  FamilyCommand out{&family, tagged.variant, last_member_wins(value), {}};
  if (family.reader != nullptr) {
    ZV_TRY_ASSIGN(out.typed, family.reader(value));
  }
  return out;
}

Decoded<Command> decode_family_op(Op op, const Members& members) {
  const Family& family = *family_of(op);
  Command out{op, {}};
  if (op == Op::Direct) {
    static constexpr std::string_view kNames[] = {"peer", "command"};
    ZV_TRY_ASSIGN(const Fields fields, fields_of(members, kNames));
    if (members.by_position && members.positional.size() != 2) return decode_failure("peer and command");
    cmd::Direct direct;
    ZV_TRY_ASSIGN(direct.peer, read_required(fields, 0, peers::read_peer_scope));
    ZV_TRY_ASSIGN(const Value* command, fields.required(1));
    ZV_TRY_ASSIGN(direct.command, read_family_command(family, *command));
    out.args = std::move(direct);
    return out;
  }
  static constexpr std::string_view kNames[] = {"command"};
  ZV_TRY_ASSIGN(const Fields fields, fields_of(members, kNames));
  ZV_TRY_ASSIGN(const Value* command, fields.required(0));
  ZV_TRY_ASSIGN(FamilyCommand family_command, read_family_command(family, *command));
  out.args = cmd::Family{std::move(family_command)};
  return out;
}

// ---- operations with their own members ----

Decoded<cmd::NoteId> read_note_id(const Fields& f) {
  cmd::NoteId out;
  ZV_TRY_ASSIGN(out.id, read_required(f, 0, read_text));
  return out;
}

Decoded<Command> decode_member_op(Op op, const Members& members) {
  Command out{op, {}};
  auto with = [&](const auto& names, auto&& build) -> Decoded<Command> {
    ZV_TRY_ASSIGN(const Fields fields, fields_of(members, names));
    ZV_TRY_ASSIGN(out.args, build(fields));
    return std::move(out);
  };
  using Args = decltype(Command::args);
  static constexpr std::string_view kId[] = {"id"};

  switch (op) {
    case Op::List: {
      static constexpr std::string_view names[] = {"query"};
      return with(names, [](const Fields& f) -> Decoded<Args> {
        cmd::List a;
        ZV_TRY_ASSIGN(a.query, read_required(f, 0, read_text));
        return Args(std::move(a));
      });
    }
    case Op::Get:
    case Op::Finish:
    case Op::Delete:
    case Op::RenderWav:
    case Op::ExportMarkdown:
      return with(kId, [](const Fields& f) -> Decoded<Args> {
        ZV_TRY_ASSIGN(cmd::NoteId a, read_note_id(f));
        return Args(std::move(a));
      });
    case Op::Create: {
      static constexpr std::string_view names[] = {"title", "now_ms", "document_id"};
      return with(names, [](const Fields& f) -> Decoded<Args> {
        cmd::Create a;
        ZV_TRY_ASSIGN(a.title, read_required(f, 0, read_text));
        ZV_TRY_ASSIGN(a.now_ms, read_required(f, 1, read_i64));
        ZV_TRY_ASSIGN(a.document_id, read_optional(f, 2, read_uuid));
        return Args(std::move(a));
      });
    }
    case Op::Append: {
      static constexpr std::string_view names[] = {"id", "sequence", "start_ns", "pcm_base64"};
      return with(names, [](const Fields& f) -> Decoded<Args> {
        cmd::Append a;
        ZV_TRY_ASSIGN(a.id, read_required(f, 0, read_text));
        ZV_TRY_ASSIGN(a.sequence, read_required(f, 1, read_u64));
        ZV_TRY_ASSIGN(a.start_ns, read_required(f, 2, read_u64));
        ZV_TRY_ASSIGN(const Value* pcm, f.required(3));
        if (!pcm->is_string()) return decode_failure("expected a string");
        a.pcm_base64.assign(pcm->as_string().begin(), pcm->as_string().end());
        return Args(std::move(a));
      });
    }
    case Op::Gap: {
      static constexpr std::string_view names[] = {"id", "start_ns", "duration_ns"};
      return with(names, [](const Fields& f) -> Decoded<Args> {
        cmd::Gap a;
        ZV_TRY_ASSIGN(a.id, read_required(f, 0, read_text));
        ZV_TRY_ASSIGN(a.start_ns, read_required(f, 1, read_u64));
        ZV_TRY_ASSIGN(a.duration_ns, read_required(f, 2, read_u64));
        return Args(std::move(a));
      });
    }
    case Op::Fail: {
      static constexpr std::string_view names[] = {"id", "code"};
      return with(names, [](const Fields& f) -> Decoded<Args> {
        cmd::Fail a;
        ZV_TRY_ASSIGN(a.id, read_required(f, 0, read_text));
        ZV_TRY_ASSIGN(a.code, read_required(f, 1, enum_reader<FailureCode>(kFailureCodeNames)));
        return Args(std::move(a));
      });
    }
    case Op::SetProcessing: {
      static constexpr std::string_view names[] = {"id", "state"};
      return with(names, [](const Fields& f) -> Decoded<Args> {
        cmd::SetProcessing a;
        ZV_TRY_ASSIGN(a.id, read_required(f, 0, read_text));
        ZV_TRY_ASSIGN(a.state, read_required(f, 1, enum_reader<ProcessingState>(kProcessingStateNames)));
        return Args(std::move(a));
      });
    }
    case Op::SetTranscript: {
      static constexpr std::string_view names[] = {"id", "segments", "model_id", "now_ms", "user_edit",
                                                   "detected_language"};
      return with(names, [](const Fields& f) -> Decoded<Args> {
        cmd::SetTranscript a;
        ZV_TRY_ASSIGN(a.id, read_required(f, 0, read_text));
        ZV_TRY_ASSIGN(a.segments, read_required(f, 1, [](const Value& v) {
                        return read_list<transcription_jobs::IncomingSegment>(
                            v, transcription_jobs::read_incoming_segment);
                      }));
        ZV_TRY_ASSIGN(a.model_id, read_required(f, 2, read_text));
        ZV_TRY_ASSIGN(a.now_ms, read_required(f, 3, read_i64));
        ZV_TRY_ASSIGN(a.user_edit, read_required(f, 4, read_bool));
        ZV_TRY_ASSIGN(a.detected_language, read_optional(f, 5, read_text));
        return Args(std::move(a));
      });
    }
    case Op::PrepareNotes: {
      static constexpr std::string_view names[] = {"id", "chunk_bytes", "notes_model"};
      return with(names, [](const Fields& f) -> Decoded<Args> {
        cmd::PrepareNotes a;
        ZV_TRY_ASSIGN(a.id, read_required(f, 0, read_text));
        ZV_TRY_ASSIGN(a.chunk_bytes, read_optional(f, 1, read_u64));
        ZV_TRY_ASSIGN(a.notes_model, read_optional(f, 2, settings::read_notes_model));
        return Args(std::move(a));
      });
    }
    case Op::AttachSources: {
      static constexpr std::string_view names[] = {"drafts", "chunks"};
      return with(names, [](const Fields& f) -> Decoded<Args> {
        cmd::AttachSources a;
        ZV_TRY_ASSIGN(a.drafts, read_required(f, 0, read_texts));
        ZV_TRY_ASSIGN(const Value* chunks, f.required(1));
        if (!chunks->is_array()) return decode_failure("expected an array");
        for (const Value& chunk : chunks->as_array()) a.chunks.push_back(last_member_wins(chunk));
        return Args(std::move(a));
      });
    }
    case Op::SaveGenerated: {
      static constexpr std::string_view names[] = {"id", "revision_id", "drafts", "model_id", "now_ms"};
      return with(names, [](const Fields& f) -> Decoded<Args> {
        cmd::SaveGenerated a;
        ZV_TRY_ASSIGN(a.id, read_required(f, 0, read_text));
        ZV_TRY_ASSIGN(a.revision_id, read_required(f, 1, read_text));
        ZV_TRY_ASSIGN(a.drafts, read_required(f, 2, read_texts));
        ZV_TRY_ASSIGN(a.model_id, read_required(f, 3, read_text));
        ZV_TRY_ASSIGN(a.now_ms, read_required(f, 4, read_i64));
        return Args(std::move(a));
      });
    }
    case Op::Edit: {
      static constexpr std::string_view names[] = {"id", "expected_version", "title", "body", "now_ms"};
      return with(names, [](const Fields& f) -> Decoded<Args> {
        cmd::Edit a;
        ZV_TRY_ASSIGN(a.id, read_required(f, 0, read_text));
        ZV_TRY_ASSIGN(a.expected_version, read_required(f, 1, read_u64));
        ZV_TRY_ASSIGN(a.title, read_required(f, 2, read_text));
        ZV_TRY_ASSIGN(a.body, read_required(f, 3, read_text));
        ZV_TRY_ASSIGN(a.now_ms, read_required(f, 4, read_i64));
        return Args(std::move(a));
      });
    }
    case Op::ImportWav: {
      static constexpr std::string_view names[] = {"path", "title", "now_ms"};
      return with(names, [](const Fields& f) -> Decoded<Args> {
        cmd::ImportWav a;
        ZV_TRY_ASSIGN(a.path, read_required(f, 0, read_text));
        ZV_TRY_ASSIGN(a.title, read_required(f, 1, read_text));
        ZV_TRY_ASSIGN(a.now_ms, read_required(f, 2, read_i64));
        return Args(std::move(a));
      });
    }
    case Op::SyncVerify: {
      static constexpr std::string_view names[] = {"probe"};
      return with(names, [](const Fields& f) -> Decoded<Args> {
        cmd::SyncVerify a;
        ZV_TRY_ASSIGN(a.probe, read_required(f, 0, read_text));
        return Args(std::move(a));
      });
    }
    case Op::SyncObject: {
      static constexpr std::string_view names[] = {"id", "sequence"};
      // In the array form every member stands, "sequence" as null for none.
      if (members.by_position && members.positional.size() != 2) return decode_failure("id and sequence");
      return with(names, [](const Fields& f) -> Decoded<Args> {
        cmd::SyncObject a;
        ZV_TRY_ASSIGN(a.id, read_required(f, 0, read_text));
        ZV_TRY_ASSIGN(a.sequence, read_optional(f, 1, read_u64));
        return Args(std::move(a));
      });
    }
    case Op::SyncStage: {
      static constexpr std::string_view names[] = {"hash", "data"};
      return with(names, [](const Fields& f) -> Decoded<Args> {
        cmd::SyncStage a;
        ZV_TRY_ASSIGN(a.hash, read_required(f, 0, read_text));
        ZV_TRY_ASSIGN(a.data, read_required(f, 1, read_text));
        return Args(std::move(a));
      });
    }
    case Op::SyncApply:
    case Op::SyncAck: {
      static constexpr std::string_view names[] = {"head"};
      return with(names, [](const Fields& f) -> Decoded<Args> {
        cmd::SyncHeadArgs a;
        ZV_TRY_ASSIGN(a.head, read_required(f, 0, sync::read_sync_head));
        return Args(std::move(a));
      });
    }
    case Op::SetSettings: {
      static constexpr std::string_view names[] = {"settings"};
      return with(names, [](const Fields& f) -> Decoded<Args> {
        cmd::SetSettings a;
        ZV_TRY_ASSIGN(a.settings, read_required(f, 0, settings::read_model_settings));
        return Args(std::move(a));
      });
    }
    case Op::PatchSettings: {
      static constexpr std::string_view names[] = {"patch"};
      return with(names, [](const Fields& f) -> Decoded<Args> {
        ZV_TRY_ASSIGN(const Value* patch, f.required(0));
        if (!patch->is_object()) return decode_failure("patch is an object");
        Value merged = Value::object();
        for (const Member& member : patch->as_object()) merged.set(member.name, member.value);
        return Args(cmd::PatchSettings{std::move(merged.as_object())});
      });
    }
    case Op::ValidateModel: {
      static constexpr std::string_view names[] = {"kind", "sha256"};
      return with(names, [](const Fields& f) -> Decoded<Args> {
        cmd::ValidateModel a;
        ZV_TRY_ASSIGN(const Value* kind, f.required(0));
        if (!kind->is_string()) return decode_failure("model kind is a name");
        ZV_TRY_ASSIGN(a.kind, settings::read_notes_model(*kind));
        ZV_TRY_ASSIGN(a.sha256, read_required(f, 1, read_text));
        return Args(std::move(a));
      });
    }
    case Op::SeparationBudget: {
      static constexpr std::string_view names[] = {"resources", "model_bytes", "audio_samples", "running"};
      return with(names, [](const Fields& f) -> Decoded<Args> {
        cmd::SeparationBudget a;
        ZV_TRY_ASSIGN(a.resources, read_required(f, 0, core::processing_devices::read_inference_resources));
        ZV_TRY_ASSIGN(a.model_bytes, read_required(f, 1, read_u64));
        ZV_TRY_ASSIGN(a.audio_samples, read_required(f, 2, read_u64));
        ZV_TRY_ASSIGN(a.running, read_defaulted(f, 3, false, read_bool));
        return Args(std::move(a));
      });
    }
    case Op::RudozazirerBudget: {
      static constexpr std::string_view names[] = {"streaming", "resources", "model_bytes", "audio_samples",
                                                   "running"};
      return with(names, [](const Fields& f) -> Decoded<Args> {
        cmd::RudozazirerBudget a;
        ZV_TRY_ASSIGN(a.streaming, read_defaulted(f, 0, false, read_bool));
        ZV_TRY_ASSIGN(a.resources, read_required(f, 1, core::processing_devices::read_inference_resources));
        ZV_TRY_ASSIGN(a.model_bytes, read_required(f, 2, read_u64));
        ZV_TRY_ASSIGN(a.audio_samples, read_required(f, 3, read_u64));
        ZV_TRY_ASSIGN(a.running, read_defaulted(f, 4, false, read_bool));
        return Args(std::move(a));
      });
    }
    case Op::InferenceBudget: {
      static constexpr std::string_view names[] = {"resources", "model_bytes", "kind", "audio_samples", "running"};
      return with(names, [](const Fields& f) -> Decoded<Args> {
        cmd::InferenceBudget a;
        ZV_TRY_ASSIGN(a.resources, read_required(f, 0, core::processing_devices::read_inference_resources));
        ZV_TRY_ASSIGN(a.model_bytes, read_required(f, 1, read_u64));
        ZV_TRY_ASSIGN(a.kind, read_required(f, 2, core::processing_devices::read_inference_model_kind));
        ZV_TRY_ASSIGN(a.audio_samples, read_defaulted(f, 3, std::uint64_t{0}, read_u64));
        ZV_TRY_ASSIGN(a.running, read_defaulted(f, 4, false, read_bool));
        return Args(std::move(a));
      });
    }
    default:
      return decode_failure("not an operation with members");
  }
}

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
  if (!parsed) return decode_failure(std::move(parsed.error().detail));
  // Commands may carry recorded audio: the parsed copy is wiped on every path.
  struct Wiper {
    Value& value;
    ~Wiper() { core::json::wipe_strings(value); }
  } wiper{*parsed};
  const Value& root = *parsed;

  ZV_TRY_ASSIGN(const Members members, core::json::split_tagged(root, "op"));
  const Value* op_value = members.tag;
  if (!op_value->is_string()) return decode_failure("op is a name");
  const std::optional<Op> op = op_from_name(op_value->as_string());
  if (!op) return decode_failure("unknown op");

  if (is_unit_op(*op)) {
    // Members beside "op" are ignored; the array form takes none.
    if (members.by_position && !members.positional.empty()) return decode_failure("unit op takes no members");
    return Command{*op, cmd::None{}};
  }
  if (family_of(*op) != nullptr) return decode_family_op(*op, members);
  return decode_member_op(*op, members);
}

}  // namespace zelvan
