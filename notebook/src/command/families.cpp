/*
 * Holds the two constant tables that describe the operations, and the lookups over them. One table
 * has a row for each op family: its command type name, the JSON key that selects an action, the
 * action names, the other forms accepted, and the reader that builds the typed command which
 * dispatch later casts back. The other table gives every op its name in the JSON commands. Names
 * and ops are matched by position in that table, while family rows are matched by their op field,
 * so order matters in the first case and not in the second.
 */
#include <array>

#include "account_session/session_store.h"
#include "assistant/assistant_records.h"
#include "attachments/extraction_command.h"
#include "audio_tracks/audio_command.h"
#include "automations/automation_command.h"
#include "cloud_sync/integrations_command.h"
#include "command/command.h"
#include "desktop_jobs/desktop_job_command.h"
#include "direct/conflicts.h"
#include "documents/capture_sources.h"
#include "documents/document_command.h"
#include "exports/export_records.h"
#include "fleet_pairing/fleet_command.h"
#include "generation_jobs/generation_command.h"
#include "legacy_recovery/legacy_records.h"
#include "mind_maps/map_command.h"
#include "notebook_overview/overview_command.h"
#include "notebooks/notebook_command.h"
#include "output_edits/output_command.h"
#include "pairing/pairing_command.h"
#include "peer_requests/commands.h"
#include "peers/peer_command.h"
#include "recording_controls/recording_controls.h"
#include "recordings/live_capture.h"
#include "search/search_command.h"
#include "sharing/sharing_records.h"
#include "speakers/speaker_command.h"
#include "tasks/task_command.h"
#include "transcription_jobs/transcription_command.h"
#include "translations/translation_command.h"

namespace zelvan {
namespace {

// Actions in their declared order. index_tags / array_form say which other
// forms the owning module's reader takes. The last field names that reader;
// the module's run_command takes the typed command it gives.
const std::array<Family, 30> kFamilies = {{
    {Op::Translation, "TranslationCommand", "action",
     {"preferences", "scopes", "view", "prepare", "checkpoint", "correct", "pause", "retry", "repair", "contract"},
     false, false, translations::read_translation_command},
    {Op::CaptureSources, "CaptureSourcesCommand", "action", {"create"}, false, true, capture_sources::read_capture_sources_command},
    {Op::CloudIntegrations, "CloudIntegrationCommand", "action",
     {"cleanup_revoked", "list", "configure", "disable", "credentials", "update_credential", "cloudkit_reserve",
      "cloudkit_settle", "cloudkit_reject"},
     true, true, cloud_sync::read_cloud_integrations_command},
    {Op::CaptureControl, "CaptureControl", "action",
     {"pause", "pause_progress", "resume", "add_marker", "edit_marker", "markers"}, true, true, recording_controls::read_capture_control_command},
    {Op::Assistant, "AssistantCommand", "action",
     {"grant", "update", "revoke", "list", "tools", "authorize", "call"}, true, true,
     assistant::read_assistant_command},
    {Op::Automation, "AutomationCommand", "action",
     {"rules", "save", "enable", "remove", "cleanup", "step", "next", "part", "publish_folder", "complete", "retry",
      "cancel", "history"},
     true, false, automations::read_automation_command},
    {Op::DesktopJob, "DesktopJobCommand", "action",
     {"attachment_input", "attachment_part", "attachment_step", "audio_step", "audio_end", "incoming", "start",
      "checkpoint", "pause"},
     true, true, desktop_jobs::read_desktop_job_command},
    {Op::TranscriptionJob, "TranscriptionCommand", "action",
     {"local_begin", "local_checkpoint", "find", "begin", "prepare", "part", "checkpoint", "finish", "get", "list",
      "end"},
     true, true, transcription_jobs::read_transcription_command},
    {Op::Pairing, "PairingCommand", "action", {"create", "lookup", "join", "advance", "status", "show", "clear"},
     false, true, pairing::read_pairing_command},
    {Op::FleetPairing, "FleetPairingCommand", "action",
     {"options", "create", "choice", "dismiss", "pending", "sent", "apply"}, false, true,
     fleet_pairing::read_fleet_command},
    {Op::AccountSession, "AccountSessionCommand", "action", {"load", "save", "clear"}, false, false,
     account_session::read_account_session_command},
    {Op::MindMap, "MapCommand", "action",
     {"sources", "get", "add_node", "edit_node", "position", "collapse", "parent_choices", "reparent",
      "archive_node", "connect", "edit_edge", "archive_edge", "import_output", "import_summary"},
     true, true, mindmap::read_map_command_any},
    {Op::Tasks, "TaskCommand", "action",
     {"list", "query", "sources", "create", "edit", "move", "move_to_column", "archive", "process_next",
      "import_output", "import_actions"},
     true, true, tasks::read_task_command},
    {Op::TaskColumns, "TaskColumnCommand", "action", {"list", "create", "rename", "move", "archive"}, true, true,
     task_columns::read_column_command},
    {Op::NotebookOverview, "OverviewCommand", "action",
     {"get", "versions", "select", "edit", "auto_update", "automatic_for_document", "map", "shared_map"}, true,
     false, notebook_overview::read_overview_command},
    {Op::Notebooks, "NotebookCommand", "action", {"list", "create", "rename", "delete", "assign"}, true, true,
     notebooks::read_notebook_command},
    {Op::Speakers, "SpeakerCommand", "action", {"save", "list", "select", "rename", "assign"}, true, true,
     speakers::read_speaker_command},
    {Op::Extraction, "ExtractionCommand", "action", {"capabilities", "status", "step", "reset", "import_page"},
     true, true, attachment_extraction::read_extraction_command},
    {Op::Output, "OutputCommand", "action", {"get", "edit", "select", "compare"}, true, true,
     output_edits::read_output_command},
    {Op::Audio, "AudioCommand", "action",
     {"start", "step", "cancel", "list", "select", "render", "export_start", "preview_start", "voice_begin",
      "voice_part", "voice_finish", "voice_cancel", "voice_status", "voice_cleanup", "export_step",
      "export_cancel"},
     true, true, audio_tracks::read_audio_command},
    {Op::Documents, "DocumentCommand", "op",
     {"list", "get", "for_recording", "create", "rename", "organize", "move_block", "remove_block",
      "removed_blocks", "edit_text", "add_text", "update_text", "begin_attachment", "append_attachment",
      "finish_attachment", "abort_attachment", "get_attachment", "attachment_thumbnail", "read_attachment_chunk"},
     true, true, documents::read_document_command},
    {Op::Search, "SearchCommand", "action",
     {"status", "step", "query", "devices", "semantic_next", "semantic_commit", "semantic_query", "rebuild",
      "close"},
     false, false, search::read_search_command},
    {Op::LiveCapture, "LiveCaptureCommand", "action", {"read", "budget"}, true, true, live_capture::read_live_capture_command},
    {Op::LegacyRecovery, "LegacyRecoveryCommand", "action",
     {"inspect_head", "retain", "list", "get", "keep_copy", "dismiss"}, false, false,
     legacy_recovery::read_legacy_recovery_command},
    {Op::GenerationJob, "GenerationCommand", "action",
     {"begin", "begin_document", "begin_notebook", "begin_document_vision", "image_start", "image_step",
      "image_release", "list_document", "outputs", "attempt", "checkpoint", "finish", "list", "get", "rebudget",
      "merge_preview", "events_ledger_state", "reconciliation_preview", "reconciliation_step",
      "reconciliation_select_step"},
     false, false, generation_jobs::read_generation_command},
    {Op::Export, "ExportCommand", "action",
     {"authorize", "render", "finish", "release", "options", "history", "cleanup"}, false, false,
     exports::read_export_command},
    {Op::Sharing, "SharedCommand", "action",
     {"authorize", "accept", "revoke", "media_list", "media_read", "list", "get", "transfer"}, false, true,
     sharing::read_shared_command},
    {Op::Conflicts, "ConflictCommand", "action", {"list", "get", "resolve"}, false, false,
     direct::read_conflict_command},
    {Op::Direct, "RecordCommand", "action",
     {"shared", "change_hint", "cloud", "flush", "project", "inventory", "part", "begin", "receive", "finish",
      "cursor", "advance"},
     false, false, direct::read_record_command},
    {Op::Peers, "PeerCommand", "op", {"identity", "list", "decide", "decide_from_roster", "reconcile"}, false,
     false, peers::read_peer_command},
}};

// The position is the link: the name at index i belongs to the Op whose value is i, so this list
// must follow the declaration order of the enumeration. For example, "notes_contract" is at 0,
// "translation" at 1 and "get" at 37. Swapping two names still compiles but sends each command to
// the other's handler. Too many names fail to compile, while too few leave empty names at the end,
// so a new op needs its name inserted here at the matching place.
constexpr std::array<std::string_view, kOpCount> kOpNames = {
    "notes_contract", "translation", "capture_sources", "cloud_integrations", "capture_control", "assistant",
    "automation", "desktop_job", "transcription_job", "pairing", "fleet_pairing", "account_session", "mind_map",
    "tasks", "task_columns", "notebook_overview", "notebooks", "separation_budget", "rudozazirer_budget",
    "speakers", "extraction", "output", "audio", "documents", "search", "validate_model", "live_capture",
    "inference_budget", "sync_inventory", "legacy_recovery", "sync_probe", "sync_verify", "sync_object",
    "sync_stage", "sync_apply", "sync_ack", "list", "get", "create", "append", "gap", "finish", "fail",
    "set_processing", "set_transcript", "generation_job", "prepare_notes", "attach_sources", "save_generated",
    "edit", "delete", "render_wav", "import_wav", "export_markdown", "export", "snapshot", "sharing", "conflicts",
    "direct", "peers", "settings", "set_settings", "patch_settings", "cleanup_scratch",
};

}  // namespace

// The op must be a declared enumerator, because operator[] on std::array does no range check. The
// returned view points at a string literal, so it stays valid for the whole run and the caller may
// keep it.
std::string_view op_name(Op op) { return kOpNames[static_cast<std::size_t>(op)]; }

// The inverse of op_name, done as a linear scan over the small table. For "get" the loop stops at
// index 37 and returns the Op with that value. These are the names of top-level ops only: "list"
// here is the plain List op, although many families also have an action called "list", which is
// matched within the family and not by this function.
std::optional<Op> op_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kOpNames.size(); ++i) {
    // The comparison is exact and case-sensitive, so "Get" or a name with a trailing space does
    // not match. The cast is valid only because the table follows the enumeration's order.
    if (kOpNames[i] == name) return static_cast<Op>(i);
  }
  // An unknown name is an ordinary outcome and not an error at this level; the caller has to check
  // the optional and choose how to report it.
  return std::nullopt;
}

// Finds the family row for an op. The pointer refers to the static table, so the caller must not
// free it, and it stays valid until the program ends. The table is const but not constexpr and may
// be filled during program start, so this should not be called from another file's static
// initialiser.
const Family* family_of(Op op) {
  for (const Family& family : kFamilies) {
    // The first match wins, so each op may have one row only; a second row for the same op would
    // never be reached. The place of a row in the table has no meaning, unlike in kOpNames.
    if (family.op == op) return &family;
  }
  // A null result means that the op takes plain arguments and no family command, as with List,
  // Settings or SyncProbe. Callers must test for it before reading the row. A family op whose row
  // was forgotten would look just the same, so a new family needs its row here as well as its name
  // above and its case in dispatch_command.
  return nullptr;
}

}  // namespace zelvan
