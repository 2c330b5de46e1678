// The command of op "audio": one of sixteen actions, named by "action"
// (its name, or its position from 0) anywhere among the object's members,
// with the action's own members beside it; or an array of the action and
// all its members in order.
//
// Every action but "voice_cleanup" refuses members it does not name, a
// member given twice and a missing required member; "voice_cleanup" takes
// none and passes over any others. Identifiers are kept as given: the
// handlers parse and check them.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "audio_tracks/track.h"
#include "json/fields.h"
#include "json/value.h"
#include "text/secure.h"

namespace zelvan::audio_tracks {

inline constexpr std::string_view kAudioActionNames[] = {
    "start",        "step",        "cancel",       "list",         "select",        "render",
    "export_start", "preview_start", "voice_begin", "voice_part", "voice_finish", "voice_cancel",
    "voice_status", "voice_cleanup", "export_step", "export_cancel",
};

// The actions of the audio command, by their variant names.
namespace audio_action {

// Noise reduction of recording `id`; `now_ms` dates the new track.
struct Start {
  std::string id;
  std::int64_t now_ms = 0;
};
struct Step {
  std::string job_id;
};
struct Cancel {
  std::string job_id;
};
struct List {
  std::string id;
};
// No track: the recording's own audio.
struct Select {
  std::string id;
  std::optional<std::string> track_id;
};
struct Render {
  std::string id;
};
struct ExportStart {
  std::string id;
};
struct PreviewStart {
  std::string id;
  std::optional<std::string> track_id;
};
struct VoiceBegin {
  std::string id;
  std::string model_id;
  std::string model_sha256;
  std::uint8_t outputs = 0;
  std::int64_t now_ms = 0;
};
struct VoicePart {
  std::string group_id;
  std::string track_id;
  std::uint64_t sequence = 0;
  std::uint64_t start_sample = 0;
  core::text::SecureString pcm_base64;  // separated audio: wiped on release
};
// Without "quality" (or with null) none was given: a finish stores both
// counts 0, a repeated finish checks no counts.
struct VoiceFinish {
  std::string group_id;
  std::optional<VoiceQuality> quality;
};
struct VoiceCancel {
  std::string group_id;
};
struct VoiceStatus {
  std::string group_id;
};
struct VoiceCleanup {};
struct ExportStep {
  std::string job_id;
};
struct ExportCancel {
  std::string job_id;
};

}  // namespace audio_action

struct AudioCommand {
  using Start = audio_action::Start;
  using Step = audio_action::Step;
  using Cancel = audio_action::Cancel;
  using List = audio_action::List;
  using Select = audio_action::Select;
  using Render = audio_action::Render;
  using ExportStart = audio_action::ExportStart;
  using PreviewStart = audio_action::PreviewStart;
  using VoiceBegin = audio_action::VoiceBegin;
  using VoicePart = audio_action::VoicePart;
  using VoiceFinish = audio_action::VoiceFinish;
  using VoiceCancel = audio_action::VoiceCancel;
  using VoiceStatus = audio_action::VoiceStatus;
  using VoiceCleanup = audio_action::VoiceCleanup;
  using ExportStep = audio_action::ExportStep;
  using ExportCancel = audio_action::ExportCancel;

  // Alternatives in the order of the action names.
  std::variant<Start, Step, Cancel, List, Select, Render, ExportStart, PreviewStart, VoiceBegin, VoicePart,
               VoiceFinish, VoiceCancel, VoiceStatus, VoiceCleanup, ExportStep, ExportCancel>
      action;

  std::string_view action_name() const { return kAudioActionNames[action.index()]; }
};

// The strict reading of the command object (or array).
core::json::Decoded<AudioCommand> decode_audio_command(const core::json::Value& command);
// The same for the engine's family table: the std::any holds an AudioCommand.
core::json::Decoded<std::any> read_audio_command(const core::json::Value& command);

}  // namespace zelvan::audio_tracks
