// Strict JSON text reading: exactly one value, optionally followed by
// white space; UTF-8 checked; escapes resolved; depth limited.
#pragma once

#include <string>
#include <string_view>

#include "common/expected.h"
#include "json/value.h"

namespace core::json {

// Commands allow 127 nested levels; stored records 128.
inline constexpr unsigned kCommandDepth = 127;
inline constexpr unsigned kRecordDepth = 128;
// The levels an engine answer puts around a whole record it holds: its
// envelope, then at most a page, a list, an entry of it and the entry's own
// list (a page of jobs, each listing its attempt records). An answer is read
// that much deeper than a record.
inline constexpr unsigned kAnswerWrapping = 5;
inline constexpr unsigned kAnswerDepth = kRecordDepth + kAnswerWrapping;

struct ParseError {
  std::string detail;  // for the engine's own use; never shown to users
};

Expected<Value, ParseError> parse(std::string_view text, unsigned max_depth = kRecordDepth);

// The same reading, where a container nested deeper than `max_depth` is
// read as JSON but not kept: it becomes null, and `pruned` says that one
// did. Text that is not JSON fails as with `parse`.
struct Pruned {
  Value value;
  bool pruned = false;
};
Expected<Pruned, ParseError> parse_pruned(std::string_view text, unsigned max_depth = kRecordDepth);

// The first value of a text that may go on after it: white space before the
// value is skipped, and `end` is the offset just past its last byte.
struct Prefix {
  Value value;
  std::size_t end = 0;
};
Expected<Prefix, ParseError> parse_prefix(std::string_view text, unsigned max_depth = kRecordDepth);

// Whether the arrays and objects of a JSON text nest at most `max_depth`
// levels, counted as `parse` counts them (brackets inside strings do not
// count): a writer asks it so that it never stores a text that its reader
// refuses. Nothing else of the text is checked.
bool nested_within(std::string_view text, unsigned max_depth = kRecordDepth);

}  // namespace core::json
