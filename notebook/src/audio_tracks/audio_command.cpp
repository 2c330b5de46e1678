/*
 * Turns the JSON of an audio command into one typed action, or refuses it as a whole. A constant
 * description per action lists the fields it takes. decode_audio_command first settles which
 * action is meant, then picks that action's description by position, and action_from reads the
 * remaining members through it into the variant. The order of names, switch cases and variant
 * alternatives must therefore stay the same in all three places.
 */
#include "audio_tracks/audio_command.h"

#include "json/record.h"

namespace zelvan::audio_tracks {
namespace {

using core::json::Decoded;
using core::json::Value;
using C = AudioCommand;
namespace field = core::json::field;
namespace kind = core::json::kind;

// Unnamed members refuse a command (voice_cleanup passes over any); the
// array form carries every member of the action, no more, no fewer.
constexpr auto kStart = core::json::record_exact<C::Start>({}, field::required("id", &C::Start::id, kind::text),
                                                           field::required("now_ms", &C::Start::now_ms, kind::i64));
constexpr auto kStep = core::json::record_exact<C::Step>({}, field::required("job_id", &C::Step::job_id, kind::text));
constexpr auto kCancel =
    core::json::record_exact<C::Cancel>({}, field::required("job_id", &C::Cancel::job_id, kind::text));
constexpr auto kList = core::json::record_exact<C::List>({}, field::required("id", &C::List::id, kind::text));
// An optional field may be left out of the object form or be null, but it keeps its place in the
// array form: ["select","n",null] is read, ["select","n"] is refused.
constexpr auto kSelect =
    core::json::record_exact<C::Select>({}, field::required("id", &C::Select::id, kind::text),
                                        field::optional("track_id", &C::Select::track_id, kind::text));
constexpr auto kRender = core::json::record_exact<C::Render>({}, field::required("id", &C::Render::id, kind::text));
constexpr auto kExportStart =
    core::json::record_exact<C::ExportStart>({}, field::required("id", &C::ExportStart::id, kind::text));
constexpr auto kPreviewStart =
    core::json::record_exact<C::PreviewStart>({}, field::required("id", &C::PreviewStart::id, kind::text),
                                              field::optional("track_id", &C::PreviewStart::track_id, kind::text));
// The order of the fields here is the order of the array form, so moving one changes what callers
// must send. "outputs" must fit 8 bits: 255 is the highest value the type holds, and 256 refuses
// the command.
constexpr auto kVoiceBegin = core::json::record_exact<C::VoiceBegin>(
    {}, field::required("id", &C::VoiceBegin::id, kind::text),
    field::required("model_id", &C::VoiceBegin::model_id, kind::text),
    field::required("model_sha256", &C::VoiceBegin::model_sha256, kind::text),
    field::required("outputs", &C::VoiceBegin::outputs, kind::unsigned_int<std::uint8_t>),
    field::required("now_ms", &C::VoiceBegin::now_ms, kind::i64));
// The audio stays base64 text at this stage; it is read straight into a SecureString, so no
// ordinary string member of the command holds it.
constexpr auto kVoicePart =
    core::json::record_exact<C::VoicePart>({}, field::required("group_id", &C::VoicePart::group_id, kind::text),
                                           field::required("track_id", &C::VoicePart::track_id, kind::text),
                                           field::required("sequence", &C::VoicePart::sequence, kind::u64),
                                           field::required("start_sample", &C::VoicePart::start_sample, kind::u64),
                                           field::required("pcm_base64", &C::VoicePart::pcm_base64, kind::secure_text));
// A "quality" object goes through its own reader, and a refusal there refuses the whole command.
constexpr auto kVoiceFinish = core::json::record_exact<C::VoiceFinish>(
    {}, field::required("group_id", &C::VoiceFinish::group_id, kind::text),
    field::optional("quality", &C::VoiceFinish::quality, kind::reader(read_voice_quality)));
constexpr auto kVoiceCancel =
    core::json::record_exact<C::VoiceCancel>({}, field::required("group_id", &C::VoiceCancel::group_id, kind::text));
constexpr auto kVoiceStatus =
    core::json::record_exact<C::VoiceStatus>({}, field::required("group_id", &C::VoiceStatus::group_id, kind::text));
constexpr auto kVoiceCleanup = core::json::record<C::VoiceCleanup>({.unknown = core::json::Unknown::Ignore});
constexpr auto kExportStep =
    core::json::record_exact<C::ExportStep>({}, field::required("job_id", &C::ExportStep::job_id, kind::text));
constexpr auto kExportCancel =
    core::json::record_exact<C::ExportCancel>({}, field::required("job_id", &C::ExportCancel::job_id, kind::text));

// The assignment picks the variant alternative by the type the description reads, not by number.
// This is why actions with the same members, such as Step and Cancel, need types of their own.
template <class Description>
Decoded<AudioCommand> action_from(const core::json::Tagged& tagged, const Description& description) {
  AudioCommand out;
  ZV_TRY_ASSIGN(out.action, description.read(tagged));
  return out;
}

}  // namespace

Decoded<AudioCommand> decode_audio_command(const Value& command) {
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kAudioActionNames, /*by_index=*/true));
  // The cases are positions in kAudioActionNames. "select" stands at 4, so case 4 reads with
  // kSelect, the variant then holds index 4, and action_name() gives "select" again.
  switch (tagged.variant) {
    case 0: return action_from(tagged, kStart);
    case 1: return action_from(tagged, kStep);
    case 2: return action_from(tagged, kCancel);
    case 3: return action_from(tagged, kList);
    case 4: return action_from(tagged, kSelect);
    case 5: return action_from(tagged, kRender);
    case 6: return action_from(tagged, kExportStart);
    case 7: return action_from(tagged, kPreviewStart);
    case 8: return action_from(tagged, kVoiceBegin);
    case 9: return action_from(tagged, kVoicePart);
    case 10: return action_from(tagged, kVoiceFinish);
    case 11: return action_from(tagged, kVoiceCancel);
    case 12: return action_from(tagged, kVoiceStatus);
    case 13: return action_from(tagged, kVoiceCleanup);
    case 14: return action_from(tagged, kExportStep);
    // Position 15, the last of the sixteen names. A name added to the list needs a case of its
    // own, or it would be read here as an ExportCancel.
    default: return action_from(tagged, kExportCancel);
  }
}

Decoded<std::any> read_audio_command(const Value& command) {
  ZV_TRY_ASSIGN(AudioCommand typed, decode_audio_command(command));
  // The any must hold exactly an AudioCommand, since std::any_cast matches the stored type alone
  // and would not find an action struct put in directly.
  return std::any(std::move(typed));
}

}  // namespace zelvan::audio_tracks
