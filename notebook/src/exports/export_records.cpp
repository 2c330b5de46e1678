/*
 * Translates export commands, selections and history events between JSON and their C++ types. A
 * constexpr table for each record names its members and how each is read, and selections and
 * events are written from the same table they are read with. Commands are only decoded here, with
 * the "action" member choosing the table. Events also travel as text: save_event seals what
 * event_text gives, and load_event hands the opened text to read_event_text.
 */
#include "exports/export_records.h"

#include <algorithm>

#include "json/record.h"
#include "json/tagged.h"
#include "json/write.h"

namespace zelvan::exports {
namespace {

using core::json::Decoded;
using core::json::Form;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;
namespace field = core::json::field;
namespace kind = core::json::kind;
namespace action = export_action;

// Members that a table does not name are passed over, so a record with additional members still
// reads.
constexpr Form kObjectForm{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore};

// The names of formats, sections and map styles also end up in sealed events through their
// selection, so a renamed value no longer matches the events already stored.
constexpr auto kFormat = kind::enumeration_text<ExportFormat>(core::kExportFormatNames);
constexpr auto kSection = kind::enumeration_text<ExportSection>(kExportSectionNames);
constexpr auto kMapStyle = kind::enumeration_text<MapStyle>(kMapStyleNames);
constexpr auto kOutcome = kind::enumeration_text<ExportOutcome>(kExportOutcomeNames);

constexpr auto kAudioResource = core::json::record<ExportAudioResource>(
    kObjectForm, field::required("recording_id", &ExportAudioResource::recording_id, kind::uuid),
    field::optional("track_id", &ExportAudioResource::track_id, kind::uuid));

// These two functions let the selection's table nest this record in a list, since kind::custom
// takes a reader and a writer.
Decoded<ExportAudioResource> read_audio_resource(const Value& value) { return kAudioResource.read(value); }
Value audio_resource_to_value(const ExportAudioResource& resource) { return kAudioResource.write(resource); }

// Only format and sections must be present. Selections are sealed inside events, so a new member
// has to be defaulted or optional; a required one would keep every stored event without it from
// loading.
constexpr auto kSelection = core::json::record<ExportSelection>(
    kObjectForm, field::defaulted("document_id", &ExportSelection::document_id, kind::uuid),
    field::optional("notebook_id", &ExportSelection::notebook_id, kind::uuid),
    field::defaulted("note_appendices", &ExportSelection::note_appendices, kind::boolean),
    field::required("format", &ExportSelection::format, kFormat),
    field::required("sections", &ExportSelection::sections, kind::list(kSection)),
    field::defaulted("map_style", &ExportSelection::map_style, kMapStyle),
    field::optional("recording_id", &ExportSelection::recording_id, kind::uuid),
    field::defaulted("timestamps", &ExportSelection::timestamps, kind::boolean),
    field::defaulted("speakers", &ExportSelection::speakers, kind::boolean),
    field::defaulted("source_links", &ExportSelection::source_links, kind::boolean),
    field::defaulted("attachment_ids", &ExportSelection::attachment_ids, kind::list(kind::uuid)),
    field::defaulted("audio_resources", &ExportSelection::audio_resources,
                     kind::list(kind::custom<ExportAudioResource>(read_audio_resource, audio_resource_to_value))));

// Shared by the render command and the stored event, so a selection follows the same rules in
// both.
constexpr auto kSelectionKind = kind::custom<ExportSelection>(read_selection, selection_to_value);

// Has no members: the action name is the whole command.
constexpr auto kAuthorize = core::json::record<action::Authorize>(kObjectForm);
constexpr auto kRender = core::json::record<action::Render>(
    kObjectForm, field::required("selection", &action::Render::selection, kSelectionKind),
    field::required("now_ms", &action::Render::now_ms, kind::i64));
constexpr auto kFinish = core::json::record<action::Finish>(
    kObjectForm, field::required("id", &action::Finish::id, kind::uuid),
    field::required("outcome", &action::Finish::outcome, kOutcome),
    field::required("destination", &action::Finish::destination, kind::text),
    field::required("now_ms", &action::Finish::now_ms, kind::i64));
constexpr auto kRelease =
    core::json::record<action::Release>(kObjectForm, field::required("id", &action::Release::id, kind::uuid));
// The limit may be left out, and its range is not checked here; list_options expects its caller to
// have done that.
constexpr auto kOptions = core::json::record<action::Options>(
    kObjectForm, field::required("document_id", &action::Options::document_id, kind::uuid),
    field::optional("after", &action::Options::after, kind::i64),
    field::defaulted("limit", &action::Options::limit, kind::u64));
// "before" is a rowid, as "next" in the previous answer gives it, and not a time; the time bound
// is before_ms in the cleanup command.
constexpr auto kHistory = core::json::record<action::History>(
    kObjectForm, field::optional("before", &action::History::before, kind::i64),
    field::optional("document_id", &action::History::document_id, kind::uuid));
constexpr auto kCleanup = core::json::record<action::Cleanup>(
    kObjectForm, field::required("before_ms", &action::Cleanup::before_ms, kind::i64),
    field::optional("after", &action::Cleanup::after, kind::i64),
    field::defaulted("limit", &action::Cleanup::limit, kind::u64),
    field::optional("document_id", &action::Cleanup::document_id, kind::uuid));

// This is the form in which events are sealed, so changing a name or requiring a new member
// affects the rows already stored. The state is read as plain text, so an unfamiliar one still
// decodes, and cleanup_history then treats it as unfinished.
constexpr auto kEvent = core::json::record<ExportEvent>(
    kObjectForm, field::required("id", &ExportEvent::id, kind::uuid),
    field::required("selection", &ExportEvent::selection, kSelectionKind),
    field::required("title", &ExportEvent::title, kind::text),
    field::required("file_name", &ExportEvent::file_name, kind::text),
    field::required("bytes", &ExportEvent::bytes, kind::u64),
    field::defaulted("skipped_subtitle_segments", &ExportEvent::skipped_subtitle_segments, kind::u64),
    field::required("created_at_ms", &ExportEvent::created_at_ms, kind::i64),
    field::required("updated_at_ms", &ExportEvent::updated_at_ms, kind::i64),
    field::required("state", &ExportEvent::state, kind::text),
    field::optional("destination", &ExportEvent::destination, kind::text));

}  // namespace

// Tests membership only: the order of the sections does not matter, and a section listed twice
// counts like one listed once.
bool ExportSelection::has(ExportSection section) const {
  return std::find(sections.begin(), sections.end(), section) != sections.end();
}

Decoded<ExportSelection> read_selection(const Value& value) { return kSelection.read(value); }
Value selection_to_value(const ExportSelection& selection) { return kSelection.write(selection); }

Decoded<ExportCommand> decode_export_command(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kExportActionNames, /*by_index=*/false,
                                          Shapes::ObjectOnly));
  // The tables carry no action names and are matched by position, so they must stand in the order
  // of kExportActionNames and of the alternatives of ExportCommand. A new action needs its entry
  // at the same place in all three.
  return core::json::read_chosen<ExportCommand>(tagged, kAuthorize, kRender, kFinish, kRelease, kOptions, kHistory, kCleanup);
}

// The std::any holds an ExportCommand, not the single action inside it, so a std::any_cast has to
// name ExportCommand.
Decoded<std::any> read_export_command(const Value& command) {
  ZV_TRY_ASSIGN(ExportCommand typed, decode_export_command(command));
  return std::any(std::move(typed));
}

Value event_to_value(const ExportEvent& event) { return kEvent.write(event); }

std::string event_text(const ExportEvent& event) {
  // Every value of an event writes: it holds no float.
  return core::json::write(event_to_value(event)).value_or(std::string());
}

// Text that does not parse and a record that does not fit the table both come back as a decoding
// error, which load_event reports as Json.
Decoded<ExportEvent> read_event_text(std::string_view text) {
  ZV_TRY_ASSIGN(const Value value, core::json::parse_record_text(text));
  return kEvent.read(value);
}

}  // namespace zelvan::exports
