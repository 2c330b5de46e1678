/*
 * Turns a JSON command into a typed TranslationCommand. Constant record tables tie each key to a
 * struct member and a value kind; split_variant finds the action's position among the names, and
 * the switch picks the table that read_variant applies. The case numbers are positions in
 * kTranslationActionNames, so reordering that list without the switch would decode one action as
 * another. Only the shape is checked here: an empty language or a zero size passes.
 */
#include "translations/translation_command.h"

#include "json/record.h"
#include "json/tagged.h"

namespace zelvan::translations {
namespace {

using core::json::Decoded;
using core::json::Form;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;
using core::json::read_variant;
namespace field = core::json::field;
namespace kind = core::json::kind;

constexpr Form kStrict{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Refuse};
// Uses the reader from the translation records, so every command that carries a scope accepts the
// same spellings.
constexpr auto kScope = kind::custom<TranslationScope>(read_scope, scope_to_value);

constexpr auto kPreferences = core::json::record<action::Preferences>(
    kStrict, field::optional("target_language", &action::Preferences::target_language, kind::text),
    field::optional("automatic", &action::Preferences::automatic, kind::boolean),
    field::optional("device_language", &action::Preferences::device_language, kind::text));

// Works for any struct with these three members. View and Retry differ only in their template
// number, which keeps them distinct types, so the variant can tell them apart.
template <class A>
constexpr auto scope_language() {
  return core::json::record<A>(kStrict, field::required("scope", &A::scope, kScope),
                               field::required("scope_id", &A::scope_id, kind::uuid),
                               field::required("target_language", &A::target_language, kind::text));
}
template <class A>
constexpr auto job_reason() {
  return core::json::record<A>(kStrict, field::required("job_id", &A::job_id, kind::uuid),
                               field::required("reason", &A::reason, kind::text));
}
constexpr auto kView = scope_language<action::View>();
constexpr auto kRetry = scope_language<action::Retry>();
constexpr auto kPause = job_reason<action::Pause>();
constexpr auto kRepair = job_reason<action::Repair>();

constexpr auto kPrepare = core::json::record<action::Prepare>(
    kStrict, field::required("scope", &action::Prepare::scope, kScope),
    field::required("scope_id", &action::Prepare::scope_id, kind::uuid),
    field::required("target_language", &action::Prepare::target_language, kind::text),
    field::required("context_tokens", &action::Prepare::context_tokens, kind::u64),
    field::required("chunk_bytes", &action::Prepare::chunk_bytes, kind::u64));
// The kinds set the ranges: now_ms is signed and may be -5, while a revision of -1 or an index
// written as 2.0 is refused. A missing or null revision stays empty and does not become 0.
constexpr auto kCheckpoint = core::json::record<action::Checkpoint>(
    kStrict, field::required("job_id", &action::Checkpoint::job_id, kind::uuid),
    field::required("index", &action::Checkpoint::index, kind::u64),
    field::optional("revision", &action::Checkpoint::revision, kind::u64),
    field::required("raw", &action::Checkpoint::raw, kind::text),
    field::required("model_id", &action::Checkpoint::model_id, kind::text),
    field::required("now_ms", &action::Checkpoint::now_ms, kind::i64));
// The identifier's key is "id" here, not "scope_id" as in the other actions with a scope.
constexpr auto kCorrect = core::json::record<action::Correct>(
    kStrict, field::required("scope", &action::Correct::scope, kScope),
    field::required("id", &action::Correct::id, kind::uuid),
    field::required("before", &action::Correct::before, kind::text),
    field::required("text", &action::Correct::text, kind::text),
    field::required("now_ms", &action::Correct::now_ms, kind::i64));
// Unlike an optional field, a defaulted one may be missing, which gives false, but may not be
// null.
constexpr auto kContract = core::json::record<action::Contract>(
    kStrict, field::defaulted("legacy", &action::Contract::legacy, kind::boolean));

}  // namespace

Decoded<TranslationCommand> decode_translation_command(const Value& command) {
  // Matching by name only means {"action":2} fails, although 2 is a valid position. A repeated
  // "action" also fails here, even for "scopes".
  ZV_TRY_ASSIGN(const core::json::Tagged tagged,
                core::json::split_variant(command, "action", kTranslationActionNames, /*by_index=*/false,
                                          Shapes::ObjectOnly));
  switch (tagged.variant) {
    case 0: return read_variant<TranslationCommand>(kPreferences, tagged);
    case 1: return TranslationCommand{action::Scopes{}};  // other keys ignored
    case 2: return read_variant<TranslationCommand>(kView, tagged);
    case 3: return read_variant<TranslationCommand>(kPrepare, tagged);
    case 4: return read_variant<TranslationCommand>(kCheckpoint, tagged);
    case 5: return read_variant<TranslationCommand>(kCorrect, tagged);
    case 6: return read_variant<TranslationCommand>(kPause, tagged);
    case 7: return read_variant<TranslationCommand>(kRetry, tagged);
    case 8: return read_variant<TranslationCommand>(kRepair, tagged);
    case 9: return read_variant<TranslationCommand>(kContract, tagged);
    // Reached if a name is added to the list without a case here; the command is then refused.
    default: return core::json::decode_failure("unknown action");
  }
}

// Type-erased form of the decoder: the caller must cast the result back to exactly
// TranslationCommand. A decode failure is passed on unchanged.
Decoded<std::any> read_translation_command(const Value& command) {
  ZV_TRY_ASSIGN(TranslationCommand typed, decode_translation_command(command));
  return std::any(std::move(typed));
}

}  // namespace zelvan::translations
