// The legacy recovery command and the record of one set-aside version.
//
// Versions of notes that an earlier sync server kept come back described by
// their sync heads; one that conflicts with a note here is set aside as an
// `Archive` until the user keeps it as a separate note or dismisses it.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"
#include "sync/sync_head.h"

namespace zelvan::legacy_recovery {

namespace action {
struct InspectHead {
  sync::SyncHead head;
};
struct Retain {
  sync::SyncHead head;
};
struct List {
  std::optional<std::int64_t> after;  // absent or null: the first page
};
struct Get {
  std::string id;
};
struct KeepCopy {
  std::string id;
};
struct Dismiss {
  std::string id;
};
}  // namespace action

using LegacyRecoveryCommand = std::variant<action::InspectHead, action::Retain, action::List, action::Get,
                                           action::KeepCopy, action::Dismiss>;

inline constexpr std::string_view kActionNames[] = {"inspect_head", "retain", "list", "get", "keep_copy", "dismiss"};

// An object carrying "action" anywhere (exactly one of the six names) and
// exactly the one member of that action: "head" an object holding exactly
// the five head members, "after" a signed 64-bit integer or null, "id" a
// string (its form is checked when the entry is loaded).
core::json::Decoded<LegacyRecoveryCommand> decode_command(const core::json::Value& command);
// The same, held in a std::any for the command family table.
core::json::Decoded<std::any> read_legacy_recovery_command(const core::json::Value& command);

enum class ArchiveStatus : std::uint8_t { Pending, Kept, Dismissed };
inline constexpr std::string_view kArchiveStatusNames[] = {"pending", "kept", "dismissed"};
std::string_view status_text(ArchiveStatus status);

struct Archive {
  sync::SyncHead head;  // as given to retain; its id is the note it is a version of
  std::string title;    // at most 512 bytes, cut at a character boundary
  std::int64_t created_at_unix_ms = 0;
  ArchiveStatus status = ArchiveStatus::Pending;
  std::optional<core::domain::Uuid> copy_id;  // the note that keep_copy made
};

// Object only, members in any order, none unknown, repeated or missing
// (but "copy_id", null or absent for none, else hyphenated UUID text in
// either case); the status exactly one of its three texts.
core::json::Decoded<Archive> read_archive(const core::json::Value& value);
// The five members in declared order, "copy_id" null when none.
core::json::Value archive_to_value(const Archive& archive);

}  // namespace zelvan::legacy_recovery
