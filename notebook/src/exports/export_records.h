// The records of the export family: what one export takes (the selection),
// the requests of the "export" command, and the history entry of one
// export. Every reader matches keys exactly, skips keys it does not know,
// refuses a repeated key and applies the documented defaults; the stored
// texts are compact JSON with every key, in declared order.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/ids.h"
#include "exports/export_names.h"
#include "json/fields.h"
#include "json/value.h"
#include "note_record/note_record.h"

namespace zelvan::exports {

using core::ExportFormat;
using core::domain::Uuid;

// The sections a selection names: the draft-notes record's own list.
using note_record::ExportSection;
using note_record::kExportSectionNames;

enum class MapStyle : std::uint8_t { Outline, Diagram };
inline constexpr std::string_view kMapStyleNames[] = {"outline", "diagram"};

struct ExportAudioResource {
  Uuid recording_id{};
  std::optional<Uuid> track_id;
  bool operator==(const ExportAudioResource&) const = default;
};

struct ExportSelection {
  Uuid document_id{};  // the nil UUID when absent
  std::optional<Uuid> notebook_id;
  bool note_appendices = false;
  ExportFormat format = ExportFormat::Markdown;
  std::vector<ExportSection> sections;
  MapStyle map_style = MapStyle::Outline;
  std::optional<Uuid> recording_id;
  bool timestamps = false;
  bool speakers = false;
  bool source_links = false;
  std::vector<Uuid> attachment_ids;
  std::vector<ExportAudioResource> audio_resources;

  bool has(ExportSection section) const;
  bool operator==(const ExportSelection&) const = default;
};

core::json::Decoded<ExportSelection> read_selection(const core::json::Value& value);
// All twelve keys in declared order; the answer form is the same value.
core::json::Value selection_to_value(const ExportSelection& selection);

enum class ExportOutcome : std::uint8_t { Saved, Shared, Unknown, Cancelled, Failed };
inline constexpr std::string_view kExportOutcomeNames[] = {"saved", "shared", "unknown", "cancelled", "failed"};

inline constexpr std::string_view kExportActionNames[] = {"authorize", "render",  "finish", "release",
                                                          "options",   "history", "cleanup"};
inline constexpr std::uint64_t kDefaultLimit = 50;

namespace export_action {
struct Authorize {};
struct Render {
  ExportSelection selection;
  std::int64_t now_ms = 0;
};
struct Finish {
  Uuid id{};
  ExportOutcome outcome = ExportOutcome::Saved;
  std::string destination;
  std::int64_t now_ms = 0;
};
struct Release {
  Uuid id{};
};
struct Options {
  Uuid document_id{};
  std::optional<std::int64_t> after;
  std::uint64_t limit = kDefaultLimit;
};
struct History {
  std::optional<std::int64_t> before;
  std::optional<Uuid> document_id;
};
struct Cleanup {
  std::int64_t before_ms = 0;
  std::optional<std::int64_t> after;
  std::uint64_t limit = kDefaultLimit;
  std::optional<Uuid> document_id;
};
}  // namespace export_action

struct ExportCommand {
  std::variant<export_action::Authorize, export_action::Render, export_action::Finish, export_action::Release,
               export_action::Options, export_action::History, export_action::Cleanup>
      action;
};

// Object form only, the action by name anywhere among the keys.
core::json::Decoded<ExportCommand> decode_export_command(const core::json::Value& command);
// The same for the engine's family table: the std::any holds an ExportCommand.
core::json::Decoded<std::any> read_export_command(const core::json::Value& command);

// The states an event takes; "state" itself is kept as stored text.
inline constexpr std::string_view kPrepared = "prepared";
inline constexpr std::string_view kInterrupted = "interrupted";

struct ExportEvent {
  Uuid id{};
  ExportSelection selection;
  std::string title;
  std::string file_name;
  std::uint64_t bytes = 0;
  std::uint64_t skipped_subtitle_segments = 0;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  std::string state;
  std::optional<std::string> destination;
  bool operator==(const ExportEvent&) const = default;
};

// All ten keys in declared order, "destination" null when none.
core::json::Value event_to_value(const ExportEvent& event);
std::string event_text(const ExportEvent& event);
// A stored text: one JSON value, only white space around it.
core::json::Decoded<ExportEvent> read_event_text(std::string_view text);

}  // namespace zelvan::exports
