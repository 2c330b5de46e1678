// The speaker-label revision in force for a note, and whether the user
// pinned it (a pinned choice is not replaced when a new revision is saved).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/fields.h"

namespace zelvan::speakers {

struct Choice {
  std::optional<std::string> revision_id;  // none: no revision in force
  bool pinned = false;
  bool operator==(const Choice&) const = default;
};

// From the stored text: an object ("pinned" required, "revision_id" absent
// or null for none, other members passed over and not kept) or an array of
// exactly the two values; one JSON value, then only white space.
core::json::Decoded<Choice> decode_choice(std::string_view text);
// {"revision_id": id or null, "pinned": bool}, compact.
std::string encode_choice(const Choice& choice);

}  // namespace zelvan::speakers
