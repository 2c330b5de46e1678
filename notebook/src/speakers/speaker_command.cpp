/*
 * Turns the JSON of a speakers command into a typed SpeakerCommand. split_variant takes the action
 * out of the object or array, its number picks one of five record descriptions, and that
 * description reads the remaining members into the matching variant alternative. A failure at
 * either step is returned as it is, with no partly filled command.
 */
#include "speakers/speaker_command.h"

#include "json/record.h"

namespace zelvan::speakers {
namespace {

using core::json::Decoded;
using core::json::Value;
using C = SpeakerCommand;
namespace field = core::json::field;
namespace kind = core::json::kind;

// Positions in kSpeakerActionNames, so the order must stay that of the names and of the variant's
// alternatives. For example "rename" is 3 in all three.
enum Action : std::size_t { kSave, kList, kSelect, kRename, kAssign };

// Unnamed members refuse a command; the array form carries every member of
// the action, no more, no fewer.
constexpr auto kSaveRecord = core::json::record_exact<C::Save>(
    {}, field::required("id", &C::Save::id, kind::text), field::required("model_id", &C::Save::model_id, kind::text),
    field::required("now_ms", &C::Save::now_ms, kind::i64),
    field::required("turns", &C::Save::turns,
                    kind::list(kind::reader(transcription_jobs::read_incoming_speaker_turn))));
constexpr auto kListRecord = core::json::record_exact<C::List>(
    {}, field::required("id", &C::List::id, kind::text),
    field::optional("transcript_revision_id", &C::List::transcript_revision_id, kind::text));
constexpr auto kSelectRecord =
    core::json::record_exact<C::Select>({}, field::required("id", &C::Select::id, kind::text),
                                        field::optional("revision_id", &C::Select::revision_id, kind::text));
constexpr auto kRenameRecord = core::json::record_exact<C::Rename>(
    {}, field::required("id", &C::Rename::id, kind::text),
    field::required("revision_id", &C::Rename::revision_id, kind::text),
    field::required("speaker_id", &C::Rename::speaker_id, kind::text),
    field::required("name", &C::Rename::name, kind::text), field::required("now_ms", &C::Rename::now_ms, kind::i64));
constexpr auto kAssignRecord =
    core::json::record_exact<C::Assign>({}, field::required("id", &C::Assign::id, kind::text),
                                        field::required("revision_id", &C::Assign::revision_id, kind::text),
                                        field::required("turn_id", &C::Assign::turn_id, kind::text),
                                        field::required("speaker_id", &C::Assign::speaker_id, kind::text),
                                        field::required("now_ms", &C::Assign::now_ms, kind::i64));

template <class Description>
Decoded<SpeakerCommand> action_from(const core::json::Tagged& tagged, const Description& description) {
  SpeakerCommand out;
  // The record's type selects the variant alternative, so action_name() gives back the name that
  // was read.
  ZV_TRY_ASSIGN(out.action, description.read(tagged));
  return out;
}

}  // namespace

Decoded<SpeakerCommand> decode_speaker_command(const Value& command) {
  // With by_index the action may also be a number: [1,"n","t"] is read as a list command.
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kSpeakerActionNames, /*by_index=*/true));
  switch (tagged.variant) {
    case kSave: return action_from(tagged, kSaveRecord);
    case kList: return action_from(tagged, kListRecord);
    case kSelect: return action_from(tagged, kSelectRecord);
    case kRename: return action_from(tagged, kRenameRecord);
    // Takes kAssign. An action added to the names without a case above would end up here and be
    // read as an assign.
    default: return action_from(tagged, kAssignRecord);
  }
}

Decoded<std::any> read_speaker_command(const Value& command) {
  ZV_TRY_ASSIGN(SpeakerCommand typed, decode_speaker_command(command));
  return std::any(std::move(typed));
}

}  // namespace zelvan::speakers
