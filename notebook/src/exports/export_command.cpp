/*
 * Carries out one export command on a notebook store and answers its JSON result. The dispatcher
 * at the end picks the branch by the command's type and applies the limit and capture checks
 * there, while rendering applies its own gates. A render fills a scratch file, closes it, and
 * saves a history event in the prepared state under the same id as the file. Finishing moves that
 * event to its outcome, and releasing deletes the file; both find the event by id, so a render
 * must have come first.
 */
#include "exports/export_command.h"

#include <filesystem>
#include <system_error>

#include "capture_gate/capture_gate.h"
#include "documents/documents.h"
#include "documents/folders.h"
#include "exports/export_guard.h"
#include "exports/export_history.h"
#include "exports/export_options.h"
#include "exports/render.h"
#include "recordings/notes.h"
#include "store/scratch.h"
#include "text/unicode.h"

namespace zelvan::exports {
namespace {

using core::domain::format_uuid;
using core::json::Value;
namespace action = export_action;

// Both ends are included: 1 and 100 pass, 0 and 101 are refused. History commands are passed on
// without this check.
EngineResult<void> require_limit(std::uint64_t limit) {
  if (limit < 1 || limit > kMaxLimit) return engine_failure(EngineError::InvalidConfig, "limit outside 1..100");
  return {};
}

// The first `count` characters of a text (scalar values; an ill-formed
// byte counts as one).
std::string first_characters(std::string_view text, std::size_t count) {
  // The offset moves by whole characters, so the cut cannot split one. For "né!" and a count of 2
  // it goes 0, 1, 3 and the answer is the three bytes of "né". A text shorter than the count comes
  // back whole.
  std::size_t offset = 0;
  for (std::size_t taken = 0; taken < count && offset < text.size(); ++taken) {
    (void)core::text::next_code_point(text, offset);
  }
  return std::string(text.substr(0, offset));
}

// The export's title, and the recording note it was taken from when it was.
struct ExportTitle {
  std::string text;
  std::optional<note_record::NotebookNote> note;
};

// A notebook selection wins over the document and takes the folder's name, provided the folder is
// open. Otherwise the title comes from the document's own recording note, unless the document has
// no such recording or its title was overridden.
EngineResult<ExportTitle> export_title(NotebookStore& store, const ExportSelection& selection) {
  if (selection.notebook_id) {
    ZV_TRY(notebooks::require_open_folder(store, *selection.notebook_id));
    ZV_TRY_ASSIGN(const notebooks::NotebookFolder folder, notebooks::load_folder(store, *selection.notebook_id));
    return ExportTitle{folder.name, std::nullopt};
  }
  ZV_TRY_ASSIGN(const documents::Document document, documents::load_document(store, selection.document_id));
  if (document.legacy_recording_id && !document.title_overridden) {
    ZV_TRY_ASSIGN(note_record::NotebookNote note, recordings::load_note(store, format_uuid(*document.legacy_recording_id)));
    // The title is copied out before the note is moved into the result; the note travels along so
    // that the render can be handed it.
    std::string text = note.title;
    return ExportTitle{std::move(text), std::move(note)};
  }
  return ExportTitle{document.title, std::nullopt};
}

// Removal errors are dropped so that the caller reports the failure that led here.
void discard(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

Value one_flag(std::string_view key) {
  Value answer = Value::object();
  answer.set(key, true);
  return answer;
}

JsonResult render(NotebookStore& store, const action::Render& request) {
  ZV_TRY(require_export_allowed(store));
  ZV_TRY_ASSIGN(const CaptureGate cancel, CaptureGate::begin(/*deferrable=*/true));
  const ExportSelection& selection = request.selection;
  ZV_TRY_ASSIGN(const ExportTitle found, export_title(store, selection));
  const std::string& title = found.text;
  ZV_TRY_ASSIGN(store::ScratchFile file,
                store::new_scratch_path(store.root, kExportsArea, core::export_extension(selection.format)));
  // The lambda ends the destination's life before the handle is closed, and closing comes before
  // the file is measured or removed.
  EngineResult<std::uint64_t> rendered = [&] {
    FileDestination destination(file.handle.fd());
    return render_text_export(store, selection, title, destination, cancel, found.note ? &*found.note : nullptr);
  }();
  file.handle.close();
  // This check comes before the render's own result, so a capture that interrupts the walk is
  // reported as capture priority whatever error the walk returned.
  if (!cancel.check()) {
    discard(file.path);
    return engine_failure(EngineError::CapturePriority);
  }
  if (!rendered) {
    discard(file.path);
    return core::fail(std::move(rendered).error());
  }
  // The scratch file's stem serves as the event id, which ties the history entry to its file.
  const std::optional<Uuid> id = core::domain::parse_uuid(file.path.stem().string());
  std::error_code error;
  const std::uintmax_t bytes = std::filesystem::file_size(file.path, error);
  if (!id || error) {
    discard(file.path);
    return engine_failure(EngineError::Io, "rendered export size");
  }
  // The stored title is cut to 512 characters, but the file name is built from the full title.
  const ExportEvent event{
      .id = *id,
      .selection = selection,
      .title = first_characters(title, kMaxTitleCharacters),
      .file_name = core::export_file_name(title, selection.format),
      .bytes = bytes,
      .skipped_subtitle_segments = *rendered,
      .created_at_ms = request.now_ms,
      .updated_at_ms = request.now_ms,
      .state = std::string(kPrepared),
      .destination = std::nullopt,
  };
  // Saving comes last, so an event is written only for a file that was rendered and measured.
  if (auto saved = save_event(store, event); !saved) {
    discard(file.path);
    return core::fail(std::move(saved).error());
  }
  Value answer = Value::object();
  answer.set("id", format_uuid(event.id));
  answer.set("path", file.path.string());
  answer.set("file_name", event.file_name);
  answer.set("bytes", event.bytes);
  answer.set("media_type", core::export_media_type(selection.format));
  answer.set("skipped_subtitle_segments", event.skipped_subtitle_segments);
  return answer;
}

JsonResult finish(NotebookStore& store, const action::Finish& request) {
  // The limit counts bytes, not characters, and is tested before the event is loaded.
  if (request.destination.size() > kMaxDestinationBytes) {
    return engine_failure(EngineError::InvalidConfig, "destination over 512 bytes");
  }
  ZV_TRY_ASSIGN(ExportEvent event, load_event(store, request.id));
  const std::string_view outcome = kExportOutcomeNames[static_cast<std::size_t>(request.outcome)];
  // Repeating an outcome answers the stored event without writing, so the first destination and
  // time stay. A different outcome after that is a conflict.
  if (event.state == outcome) return event_to_value(event);
  if (event.state != kPrepared) return engine_failure(EngineError::Conflict, "export already finished");
  event.state = std::string(outcome);
  event.destination = request.destination;
  event.updated_at_ms = request.now_ms;
  ZV_TRY(save_event(store, event));
  return event_to_value(event);
}

JsonResult release(NotebookStore& store, const action::Release& request) {
  ZV_TRY_ASSIGN(const ExportEvent event, load_event(store, request.id));
  std::error_code error;
  // Removing a file that is already gone sets no error, so a release can be repeated. The event
  // itself stays in the history.
  std::filesystem::remove(scratch_file_of(store, event), error);
  if (error) return engine_failure(EngineError::Io, "release export: " + error.message());
  return one_flag("released");
}

}  // namespace

JsonResult run_command(NotebookStore& store, const ExportCommand& command) {
  return std::visit(
      [&](const auto& chosen) -> JsonResult {
        using Chosen = std::decay_t<decltype(chosen)>;
        if constexpr (std::is_same_v<Chosen, action::Authorize>) {
          // The gate is tried before the setting here, the reverse of a render, which decides the
          // error when both would refuse.
          ZV_TRY(CaptureGate::begin(/*deferrable=*/true));
          ZV_TRY(require_export_allowed(store));
          return one_flag("allowed");
        } else if constexpr (std::is_same_v<Chosen, action::Render>) {
          return render(store, chosen);
        } else if constexpr (std::is_same_v<Chosen, action::Finish>) {
          return finish(store, chosen);
        } else if constexpr (std::is_same_v<Chosen, action::Release>) {
          return release(store, chosen);
        } else if constexpr (std::is_same_v<Chosen, action::Options>) {
          // The limit is checked ahead of the gate, so a bad one is refused as such even during a
          // capture.
          ZV_TRY(require_limit(chosen.limit));
          ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
          return list_options(store, chosen, gate);
        } else if constexpr (std::is_same_v<Chosen, action::History>) {
          ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
          return list_history(store, chosen, gate);
        } else {
          // Cleanup is what remains after the named types; a new command type without its own
          // branch would land here.
          ZV_TRY(require_limit(chosen.limit));
          ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
          return cleanup_history(store, chosen, gate);
        }
      },
      command.action);
}

}  // namespace zelvan::exports
