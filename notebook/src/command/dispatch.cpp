/*
 * Routes one decoded command to the module that owns its operation and returns that module's JSON
 * answer or error. The op picks a case, and the case takes the payload out of command.args: plain
 * ops have a struct of their own there, while family ops carry a cmd::Family whose typed field
 * holds the module's own command type in a std::any. The op and its payload must agree, because
 * std::get and std::any_cast throw on a mismatch instead of returning an error result. Nothing is
 * kept between calls here; lasting state is reached through the store or inside the modules.
 */
#include "command/dispatch.h"

#include "account_session/session_store.h"
#include "assistant/assistant_handler.h"
#include "attachments/extraction.h"
#include "audio_tracks/audio_actions.h"
#include "audio_tracks/render_import.h"
#include "automations/automation_handler.h"
#include "backup/snapshot.h"
#include "cloud_sync/integrations_command.h"
#include "command/budget_ops.h"
#include "desktop_jobs/desktop_jobs.h"
#include "direct/conflicts.h"
#include "document_edits/document_actions.h"
#include "documents/capture_sources.h"
#include "exports/export_command.h"
#include "fleet_pairing/fleet_command.h"
#include "generation/note_content.h"
#include "generation/notes_validation.h"
#include "generation_jobs/generation_handler.h"
#include "legacy_recovery/legacy_command.h"
#include "mind_maps/map_actions.h"
#include "notebook_overview/overview_handler.h"
#include "notebooks/notebook_command.h"
#include "notes/notes_ops.h"
#include "output_edits/output_handler.h"
#include "pairing/pairing_command.h"
#include "peer_requests/commands.h"
#include "peers/peer_command.h"
#include "recording_controls/recording_controls.h"
#include "recordings/capture_journal.h"
#include "recordings/live_capture.h"
#include "recordings/notes.h"
#include "search/search_command.h"
#include "settings/settings_store.h"
#include "sharing/sharing_command.h"
#include "speakers/speakers.h"
#include "sync/inventory.h"
#include "sync/probe.h"
#include "sync/staging.h"
#include "tasks/task_actions.h"
#include "tasks/task_columns.h"
#include "transcription_jobs/transcription_jobs.h"
#include "translations/translation_handler.h"

namespace zelvan {
namespace {

// The decoded command of a family op.
const FamilyCommand& family_command(const Command& command) { return std::get<cmd::Family>(command.args).command; }

}  // namespace

// The command is taken by value, so this call owns its payload: cases may move large fields out,
// and references or views into it stay valid until the module returns. The switch has no default
// label on purpose, since adding one would silence the compiler's warning about an op without a
// case.
JsonResult dispatch_command(NotebookStore& store, Command command) {
  switch (command.op) {
    case Op::List:
      return recordings::list_command(store, std::get<cmd::List>(command.args).query);
    // Get, Finish, Delete, RenderWav and ExportMarkdown share the cmd::NoteId payload. The type
    // held in args therefore does not tell them apart, and a wrong op with a NoteId would run the
    // wrong action without any throw.
    case Op::Get:
      return recordings::get_command(store, std::get<cmd::NoteId>(command.args).id);
    // Creation goes to capture_sources and not to recordings like the neighbouring note ops, and
    // it passes a document id along. The CaptureSources family further down reaches the same
    // module through its run_command.
    case Op::Create: {
      const auto& args = std::get<cmd::Create>(command.args);
      return capture_sources::create_command(store, args.title, args.now_ms, args.document_id);
    }
    case Op::Gap: {
      const auto& args = std::get<cmd::Gap>(command.args);
      return recordings::gap_command(store, args.id, args.start_ns, args.duration_ns);
    }
    case Op::Finish:
      return recordings::finish_command(store, std::get<cmd::NoteId>(command.args).id);
    case Op::Fail: {
      const auto& args = std::get<cmd::Fail>(command.args);
      return recordings::fail_command(store, args.id, args.code);
    }
    case Op::SetProcessing: {
      const auto& args = std::get<cmd::SetProcessing>(command.args);
      return recordings::set_processing_command(store, args.id, args.state);
    }
    case Op::Delete:
      return recordings::delete_command(store, std::get<cmd::NoteId>(command.args).id);
    case Op::Settings:
      return settings::settings_command(store);
    case Op::SetSettings:
      // std::get on the non-const command gives a mutable reference, so std::move can hand over
      // the settings. Binding args as const first would turn this quietly into a copy.
      return settings::set_settings(store, std::move(std::get<cmd::SetSettings>(command.args).settings));
    case Op::PatchSettings:
      return settings::patch_settings(store, std::get<cmd::PatchSettings>(command.args).patch);
    case Op::ValidateModel: {
      // Only the kind and the hash are passed on, not the store, so this op also works with a
      // notebook that was never opened.
      const auto& args = std::get<cmd::ValidateModel>(command.args);
      return settings::validate_model(args.kind, args.sha256);
    }
    // The three budget ops pass their whole argument struct and no store. A new input for one of
    // them belongs in its cmd struct, and this switch then needs no change.
    case Op::SeparationBudget:
      return inference_budget::run_separation_budget(std::get<cmd::SeparationBudget>(command.args));
    case Op::RudozazirerBudget:
      return inference_budget::run_rudozazirer_budget(std::get<cmd::RudozazirerBudget>(command.args));
    case Op::InferenceBudget:
      return inference_budget::run_inference_budget(std::get<cmd::InferenceBudget>(command.args));
    case Op::SyncProbe:
      return sync::probe(store);
    case Op::SyncVerify:
      // The probe to verify comes from the command itself. Nothing from an earlier SyncProbe is
      // remembered here, so the caller has to send it back.
      return sync::verify(store, std::get<cmd::SyncVerify>(command.args).probe);
    case Op::SyncInventory:
      return sync::inventory(store);
    case Op::SyncObject: {
      const auto& args = std::get<cmd::SyncObject>(command.args);
      return sync::read_object(store, args.id, args.sequence);
    }
    case Op::SyncStage: {
      const auto& args = std::get<cmd::SyncStage>(command.args);
      return sync::stage_object(store, args.hash, args.data);
    }
    // Apply and acknowledge carry the same SyncHeadArgs payload, so the op alone decides which of
    // the two runs on the head.
    case Op::SyncApply:
      return sync::apply_object(store, std::get<cmd::SyncHeadArgs>(command.args).head);
    case Op::SyncAck:
      return sync::acknowledge(store, std::get<cmd::SyncHeadArgs>(command.args).head);
    case Op::Snapshot: {
      // A failed snapshot returns its error from this line. On success the module gives a bare
      // path, which is wrapped here as an object with one "path" key, in the platform's native
      // narrow encoding that path.string() produces.
      ZV_TRY_ASSIGN(const std::filesystem::path path, backup::write_snapshot(store));
      core::json::Value data = core::json::Value::object();
      data.set("path", path.string());
      return data;
    }
    case Op::CleanupScratch:
      // The prepared input is dropped before the cleanup that can fail, so it is gone even when
      // this op answers with the cleanup's error. A successful run has nothing to report and
      // answers a default-constructed JSON value.
      desktop_jobs::drop_prepared_input();
      ZV_TRY(store::cleanup_scratch(store));
      return core::json::Value();
    case Op::Append: {
      const auto& args = std::get<cmd::Append>(command.args);
      // The audio text is passed as a view, without a copy and still undecoded. The view takes its
      // length from size(), so it needs no terminator, and it points into command, which outlives
      // the call.
      return capture_journal::append_command(store, args.id, args.sequence, args.start_ns,
                                             std::string_view(args.pcm_base64.data(), args.pcm_base64.size()));
    }
    case Op::CaptureSources:
      // The cast has to name exactly the type that the family's reader stored, because std::any
      // does not convert between types. Casting to a const reference avoids copying the command.
      // The other cases that go through family_command follow the same pattern, so changing a
      // module's command type means changing its reader and its case together.
      return capture_sources::run_command(
          store, std::any_cast<const capture_sources::CaptureSourcesCommand&>(family_command(command).typed));
    case Op::CaptureControl:
      return recording_controls::run_command(
          store, std::any_cast<const recording_controls::CaptureControl&>(family_command(command).typed));
    case Op::CloudIntegrations:
      return cloud_sync::run_integrations_command(
          store, std::any_cast<const cloud_sync::CloudIntegrationCommand&>(family_command(command).typed));
    case Op::LiveCapture:
      return live_capture::run_command(
          store, std::any_cast<const live_capture::LiveCaptureCommand&>(family_command(command).typed));
    case Op::Audio:
      return audio_tracks::run_command(store, std::any_cast<const audio_tracks::AudioCommand&>(family_command(command).typed));
    // Rendering by note id is an op of its own, separate from the "render" action of the Audio
    // family above, and it goes to a different function.
    case Op::RenderWav:
      return wav::render_wav_command(store, std::get<cmd::NoteId>(command.args).id);
    case Op::ImportWav: {
      const auto& args = std::get<cmd::ImportWav>(command.args);
      return wav::import_wav_command(store, args.path, args.title, args.now_ms);
    }
    case Op::AccountSession:
      return account_session::run_command(
          store, std::any_cast<const account_session::AccountSessionCommand&>(family_command(command).typed));
    case Op::Peers:
      return peers::run_command(store, std::any_cast<const peers::PeerCommand&>(family_command(command).typed));
    case Op::FleetPairing:
      return fleet_pairing::run_command(
          store, std::any_cast<const fleet_pairing::FleetPairingCommand&>(family_command(command).typed));
    case Op::Pairing:
      return pairing::run_command(store, std::any_cast<const pairing::PairingCommand&>(family_command(command).typed));
    case Op::DesktopJob:
      return desktop_jobs::run_command(
          store, std::any_cast<const desktop_jobs::DesktopJobCommand&>(family_command(command).typed));
    case Op::Speakers:
      return speakers::run_command(store, std::any_cast<const speakers::SpeakerCommand&>(family_command(command).typed));
    case Op::Documents:
      return documents::run_command(
          store, std::any_cast<const documents::DocumentCommand&>(family_command(command).typed));
    case Op::GenerationJob:
      return generation_jobs::run_command(
          store, std::any_cast<const generation_jobs::GenerationCommand&>(family_command(command).typed));
    case Op::TranscriptionJob:
      return transcription_jobs::run_command(
          store, std::any_cast<const transcription_jobs::TranscriptionCommand&>(family_command(command).typed));
    case Op::Tasks:
      return tasks::run_command(store, std::any_cast<const tasks::TaskCommand&>(family_command(command).typed));
    case Op::TaskColumns:
      return task_columns::run_command(
          store, std::any_cast<const task_columns::TaskColumnCommand&>(family_command(command).typed));
    case Op::Extraction:
      return attachment_extraction::run_command(
          store, std::any_cast<const attachment_extraction::ExtractionCommand&>(family_command(command).typed));
    case Op::Notebooks:
      return notebooks::run_command(
          store, std::any_cast<const notebooks::NotebookCommand&>(family_command(command).typed));
    case Op::Automation:
      return automations::run_command(
          store, std::any_cast<const automations::AutomationCommand&>(family_command(command).typed));
    case Op::Output:
      return output_edits::run_command(
          store, std::any_cast<const output_edits::OutputCommand&>(family_command(command).typed));
    case Op::NotebookOverview:
      return notebook_overview::run_command(
          store, std::any_cast<const notebook_overview::OverviewCommand&>(family_command(command).typed));
    case Op::MindMap:
      return mindmap::run_command(store, std::any_cast<const mindmap::MapCommand&>(family_command(command).typed));
    case Op::Search:
      return search::run_command(store, std::any_cast<const search::SearchCommand&>(family_command(command).typed));
    case Op::Export:
      return exports::run_command(store, std::any_cast<const exports::ExportCommand&>(family_command(command).typed));
    case Op::Assistant:
      return assistant::run_command(
          store, std::any_cast<const assistant::AssistantCommand&>(family_command(command).typed));
    case Op::Translation:
      return translations::run_command(
          store, std::any_cast<const translations::TranslationCommand&>(family_command(command).typed));
    case Op::Sharing:
      return sharing::run_command(store, std::any_cast<const sharing::SharedCommand&>(family_command(command).typed));
    case Op::SetTranscript: {
      // The reference is non-const so that the segments, model id and detected language can be
      // moved out. TranscriptInput is filled by position, so this list must keep the order of its
      // fields. The id is passed separately and is not moved.
      auto& args = std::get<cmd::SetTranscript>(command.args);
      return notes::set_transcript(store, args.id,
                                   notes::TranscriptInput{std::move(args.segments), std::move(args.model_id),
                                                          args.now_ms, args.user_edit,
                                                          std::move(args.detected_language)});
    }
    case Op::PrepareNotes: {
      const auto& args = std::get<cmd::PrepareNotes>(command.args);
      return notes::prepare_notes_command(store, args.id, args.chunk_bytes, args.notes_model);
    }
    case Op::AttachSources: {
      // Uses no store. The drafts are moved into the check, while the chunks are only passed
      // along. One draft with one chunk gives a list of one text; two drafts for one chunk, or
      // none for none, fail with InvalidModelOutput, and that error is returned before any array
      // is built.
      auto& args = std::get<cmd::AttachSources>(command.args);
      ZV_TRY_ASSIGN(std::vector<std::string> entries,
                    generation_jobs::check_answer_count(std::move(args.drafts), args.chunks));
      // The move iterators turn each string into a JSON value without copying its text. The
      // entries are left in a moved-from state and must not be read afterwards.
      return core::json::Value(core::json::Array(std::make_move_iterator(entries.begin()),
                                                 std::make_move_iterator(entries.end())));
    }
    case Op::SaveGenerated: {
      const auto& args = std::get<cmd::SaveGenerated>(command.args);
      return notes::save_generated(store, args.id, args.revision_id, args.drafts, args.model_id, args.now_ms);
    }
    case Op::Edit: {
      // The caller's expected version goes to edit_note unchanged and is not compared here. As in
      // the other cases that carry now_ms, the time comes from the command, so dispatch itself
      // reads no clock.
      const auto& args = std::get<cmd::Edit>(command.args);
      return notes::edit_note(store, args.id, args.expected_version, args.title, args.body, args.now_ms);
    }
    case Op::ExportMarkdown:
      return notes::export_markdown(store, std::get<cmd::NoteId>(command.args).id);
    case Op::NotesContract:
      return notes::notes_contract();
    case Op::LegacyRecovery:
      return legacy_recovery::run_command(
          store, std::any_cast<const legacy_recovery::LegacyRecoveryCommand&>(family_command(command).typed));
    // Conflicts shares the direct namespace with the Direct op below but has its own entry point
    // and command type, so the two cases cannot be merged.
    case Op::Conflicts:
      return direct::run_conflicts_command(
          store, std::any_cast<const direct::ConflictCommand&>(family_command(command).typed));
    case Op::Direct: {
      // Direct has a row in the family table, yet its payload is cmd::Direct and not cmd::Family,
      // because the peer travels beside the typed command. Calling family_command here would throw
      // std::bad_variant_access.
      const auto& args = std::get<cmd::Direct>(command.args);
      return direct::run_command(store, args.peer, std::any_cast<const direct::RecordCommand&>(args.command.typed));
    }
  }
  // Every op has its case above (the compiler names one that has none); a
  // value outside the enumeration never decodes.
  return engine_failure(EngineError::UnsupportedVersion);
}

}  // namespace zelvan
