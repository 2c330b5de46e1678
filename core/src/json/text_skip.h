// Passing over a value of a text read through json/text_cursor.h.
#pragma once

#include <string_view>

#include "json/text_cursor.h"

namespace core::json {

// Passes over the cursor's next value of any kind, its containers nested
// `max_depth` deep at most, reading it as the tree reader would; false where
// the cursor does not read it (the caller then leaves the text to the tree).
inline bool skip_value(TextCursor& cursor, unsigned max_depth) {
  switch (cursor.peek()) {
    case '"': {
      std::string_view ignored;
      return cursor.short_text(ignored);
    }
    case 't':
    case 'f': {
      bool ignored = false;
      return cursor.boolean(ignored);
    }
    case 'n': return cursor.null();
    case '{':
      return max_depth > 0 && cursor.object([&](std::string_view) { return skip_value(cursor, max_depth - 1); });
    case '[':
      return max_depth > 0 && cursor.array([&] { return skip_value(cursor, max_depth - 1); });
    default: {
      double ignored = 0;
      return cursor.number(ignored);
    }
  }
}

}  // namespace core::json
