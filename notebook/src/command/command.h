// The engine command: one JSON text naming an operation in "op", with that
// operation's members beside it, read strictly and whole before any work.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/ids.h"
#include "json/value.h"
#include "note_record/note_record.h"
#include "processing_devices/resources.h"
#include "settings/model_settings.h"
#include "settings/notes_model.h"
#include "store/note_states.h"
#include "sync/sync_head.h"
#include "text/secure.h"
#include "transcription_jobs/incoming_segment.h"
#include "trust/peer_scope.h"

namespace zelvan {

// The 64 operations in declaration order.
enum class Op : std::uint8_t {
  NotesContract, Translation, CaptureSources, CloudIntegrations, CaptureControl, Assistant, Automation,
  DesktopJob, TranscriptionJob, Pairing, FleetPairing, AccountSession, MindMap, Tasks, TaskColumns,
  NotebookOverview, Notebooks, SeparationBudget, RudozazirerBudget, Speakers, Extraction, Output, Audio,
  Documents, Search, ValidateModel, LiveCapture, InferenceBudget, SyncInventory, LegacyRecovery, SyncProbe,
  SyncVerify, SyncObject, SyncStage, SyncApply, SyncAck, List, Get, Create, Append, Gap, Finish, Fail,
  SetProcessing, SetTranscript, GenerationJob, PrepareNotes, AttachSources, SaveGenerated, Edit, Delete,
  RenderWav, ImportWav, ExportMarkdown, Export, Snapshot, Sharing, Conflicts, Direct, Peers, Settings,
  SetSettings, PatchSettings, CleanupScratch,
};
inline constexpr int kOpCount = 64;

std::string_view op_name(Op op);
std::optional<Op> op_from_name(std::string_view name);

// The owning module's strict reader of its family command: the typed command
// (held in a std::any) or a refusal. Runs before the engine lock.
using FamilyReader = core::json::Decoded<std::any> (*)(const core::json::Value& command);

// The family of a family op: its command type's tag member and its actions
// in declared order. The owning module reads the action's own fields with
// its reader.
struct Family {
  Op op;
  std::string_view type_name;
  std::string_view tag;  // "action", or "op" for documents and peers
  std::vector<std::string_view> actions;
  bool index_tags;       // the tag may also be the action's position
  bool array_form;       // the command may be an array whose first element is the tag
  FamilyReader reader;
};
// The family of a family op, or null for the other ops.
const Family* family_of(Op op);

// A decoded family command: the action chosen and the owning module's typed
// command. No plain copy of what was received is kept (secrets stay in the
// module's wiped storage).
struct FamilyCommand {
  const Family* family = nullptr;
  std::size_t action = 0;
  std::any typed;  // the owning module's command type, read by its reader
  std::string_view action_name() const { return family->actions[action]; }
};

namespace cmd {

struct None {};                     // operations without members
struct NoteId { std::string id; };  // get, finish, delete, render_wav, export_markdown
struct List { std::string query; };
struct Create {
  std::string title;
  std::int64_t now_ms = 0;
  std::optional<core::domain::Uuid> document_id;
};
struct Append {
  std::string id;
  std::uint64_t sequence = 0;
  std::uint64_t start_ns = 0;
  core::text::SecureString pcm_base64;  // recorded audio: wiped on release
};
struct Gap {
  std::string id;
  std::uint64_t start_ns = 0;
  std::uint64_t duration_ns = 0;
};
struct Fail {
  std::string id;
  FailureCode code{};
};
struct SetProcessing {
  std::string id;
  ProcessingState state{};
};
struct SetTranscript {
  std::string id;
  std::vector<transcription_jobs::IncomingSegment> segments;
  std::string model_id;
  std::int64_t now_ms = 0;
  bool user_edit = false;
  std::optional<std::string> detected_language;
};
struct PrepareNotes {
  std::string id;
  std::optional<std::uint64_t> chunk_bytes;
  std::optional<settings::NotesModel> notes_model;
};
struct AttachSources {
  std::vector<std::string> drafts;
  std::vector<core::json::Value> chunks;
};
struct SaveGenerated {
  std::string id;
  std::string revision_id;
  std::vector<std::string> drafts;
  std::string model_id;
  std::int64_t now_ms = 0;
};
struct Edit {
  std::string id;
  std::uint64_t expected_version = 0;
  std::string title;
  std::string body;
  std::int64_t now_ms = 0;
};
struct ImportWav {
  std::string path;
  std::string title;
  std::int64_t now_ms = 0;
};
struct SyncVerify { std::string probe; };
struct SyncObject {
  std::string id;
  std::optional<std::uint64_t> sequence;
};
struct SyncStage {
  std::string hash;
  std::string data;
};
struct SyncHeadArgs { sync::SyncHead head; };  // sync_apply, sync_ack
struct SetSettings { settings::ModelSettings settings; };
struct PatchSettings { core::json::Object patch; };  // a repeated name: the last one wins
struct ValidateModel {
  settings::NotesModel kind{};
  std::string sha256;
};
struct SeparationBudget {
  core::processing_devices::InferenceResources resources;
  std::uint64_t model_bytes = 0;
  std::uint64_t audio_samples = 0;
  bool running = false;
};
struct RudozazirerBudget {
  bool streaming = false;
  core::processing_devices::InferenceResources resources;
  std::uint64_t model_bytes = 0;
  std::uint64_t audio_samples = 0;
  bool running = false;
};
struct InferenceBudget {
  core::processing_devices::InferenceResources resources;
  std::uint64_t model_bytes = 0;
  core::processing_devices::InferenceModelKind kind{};
  std::uint64_t audio_samples = 0;
  bool running = false;
};
struct Family { FamilyCommand command; };
struct Direct {
  peers::PeerScope peer;
  FamilyCommand command;
};

}  // namespace cmd

struct Command {
  Op op{};
  std::variant<cmd::None, cmd::NoteId, cmd::List, cmd::Create, cmd::Append, cmd::Gap, cmd::Fail,
               cmd::SetProcessing, cmd::SetTranscript, cmd::PrepareNotes, cmd::AttachSources,
               cmd::SaveGenerated, cmd::Edit, cmd::ImportWav, cmd::SyncVerify, cmd::SyncObject,
               cmd::SyncStage, cmd::SyncHeadArgs, cmd::SetSettings, cmd::PatchSettings, cmd::ValidateModel,
               cmd::SeparationBudget, cmd::RudozazirerBudget, cmd::InferenceBudget, cmd::Family, cmd::Direct>
      args;
};

}  // namespace zelvan
