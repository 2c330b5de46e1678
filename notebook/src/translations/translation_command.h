// The command of op "translation": ten actions tagged by "action" (names
// only). "scopes" ignores every other key; the others refuse keys they do
// not name, repeated keys and missing required ones, and take null only
// where it means absent.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "translations/translation_records.h"

namespace zelvan::translations {

inline constexpr std::string_view kTranslationActionNames[] = {
    "preferences", "scopes", "view", "prepare", "checkpoint", "correct", "pause", "retry", "repair", "contract"};

namespace action {
struct Preferences {
  std::optional<std::string> target_language;
  std::optional<bool> automatic;
  std::optional<std::string> device_language;
  bool operator==(const Preferences&) const = default;
};
struct Scopes {
  bool operator==(const Scopes&) const = default;
};
// "view" and "retry": one shape, two actions.
template <int kAction>
struct ScopeLanguage {
  TranslationScope scope = TranslationScope::Document;
  Uuid scope_id{};
  std::string target_language;
  bool operator==(const ScopeLanguage&) const = default;
};
using View = ScopeLanguage<2>;
using Retry = ScopeLanguage<7>;
struct Prepare {
  TranslationScope scope = TranslationScope::Document;
  Uuid scope_id{};
  std::string target_language;
  std::uint64_t context_tokens = 0;
  std::uint64_t chunk_bytes = 0;
  bool operator==(const Prepare&) const = default;
};
struct Checkpoint {
  Uuid job_id{};
  std::uint64_t index = 0;
  std::optional<std::uint64_t> revision;
  std::string raw;
  std::string model_id;
  std::int64_t now_ms = 0;
  bool operator==(const Checkpoint&) const = default;
};
struct Correct {
  TranslationScope scope = TranslationScope::Document;
  Uuid id{};
  std::string before;
  std::string text;
  std::int64_t now_ms = 0;
  bool operator==(const Correct&) const = default;
};
// "pause" and "repair".
template <int kAction>
struct JobReason {
  Uuid job_id{};
  std::string reason;
  bool operator==(const JobReason&) const = default;
};
using Pause = JobReason<6>;
using Repair = JobReason<8>;
struct Contract {
  bool legacy = false;
  bool operator==(const Contract&) const = default;
};
}  // namespace action

struct TranslationCommand {
  std::variant<action::Preferences, action::Scopes, action::View, action::Prepare, action::Checkpoint,
               action::Correct, action::Pause, action::Retry, action::Repair, action::Contract>
      action;
};

core::json::Decoded<TranslationCommand> decode_translation_command(const core::json::Value& command);
core::json::Decoded<std::any> read_translation_command(const core::json::Value& command);

}  // namespace zelvan::translations
