/*
 * Converts tasks, their sources and their board locations to and from JSON values, and works out
 * board positions. Each record type has one constexpr description that serves both reading and
 * writing, so the two directions cannot drift apart. Task text is parsed, checked for repeated
 * names and then read through its description. Positions are computed in 128 bits and narrowed
 * only once they are known to fit.
 */
#include "tasks/task_record.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "json/record.h"
#include "json/write.h"
#include "text/unicode.h"

namespace core::tasks {
namespace {

namespace field = json::field;
namespace kind = json::kind;
using json::Form;
using json::Shapes;
using json::Unknown;
using json::Write;

// Objects only; members this version does not name are kept.
constexpr Form kForm{.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore};

constexpr auto kStatus = kind::enumeration_text<TaskStatus>(kTaskStatusNames);

// Fields are written in the order listed here, so moving one changes the stored text. An optional
// field reads the same whether absent or null and is written as null when empty.
constexpr auto kSourceRecord = json::record<TaskSource>(
    kForm, field::required("recording_id", &TaskSource::recording_id, kind::uuid),
    field::required("generation_id", &TaskSource::generation_id, kind::uuid),
    field::required("transcript_revision_id", &TaskSource::transcript_revision_id, kind::uuid),
    field::required("segment_ids", &TaskSource::segment_ids, kind::texts),
    field::required("original_title", &TaskSource::original_title, kind::text),
    field::optional("original_owner", &TaskSource::original_owner, kind::text),
    field::kept(&TaskSource::extra, json::kept_map));

constexpr auto kOutputSourceRecord = json::record<TaskOutputSource>(
    kForm, field::required("generation_id", &TaskOutputSource::generation_id, kind::uuid),
    field::required("input_ids", &TaskOutputSource::input_ids, kind::texts),
    field::required("original_title", &TaskOutputSource::original_title, kind::text),
    field::optional("original_owner", &TaskOutputSource::original_owner, kind::text),
    field::kept(&TaskOutputSource::extra, json::kept_map));

// An empty source is written as null, but an empty document_source is left out because of
// Write::OmitWhenNone. Both nested records go through their own readers and writers, so they keep
// their unnamed members as well.
constexpr auto kTaskRecord = json::record<TaskRecord>(
    kForm, field::required("id", &TaskRecord::id, kind::uuid),
    field::optional("document_id", &TaskRecord::document_id, kind::uuid),
    field::required("title", &TaskRecord::title, kind::text),
    field::optional("owner", &TaskRecord::owner, kind::text),
    field::optional("due_date", &TaskRecord::due_date, kind::text),
    field::required("status", &TaskRecord::status, kStatus),
    field::optional("column_id", &TaskRecord::column_id, kind::uuid),
    field::required("position", &TaskRecord::position, kind::i64),
    field::required("archived", &TaskRecord::archived, kind::boolean),
    field::optional("source", &TaskRecord::source, kind::custom(read_task_source, task_source_to_value)),
    field::optional("document_source", &TaskRecord::document_source,
                    kind::custom(read_task_output_source, task_output_source_to_value), Write::OmitWhenNone),
    field::required("created_at_unix_ms", &TaskRecord::created_at_unix_ms, kind::i64),
    field::required("updated_at_unix_ms", &TaskRecord::updated_at_unix_ms, kind::i64),
    field::kept(&TaskRecord::extra, json::kept_map));

// Commands also give it as the array [status, column_id, position], and its
// status as a one-member object named by the word.
constexpr auto kLocationRecord = json::record<TaskLocation>(
    {.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Refuse},
    field::required("status", &TaskLocation::status, kind::enumeration<TaskStatus>(kTaskStatusNames)),
    field::optional("column_id", &TaskLocation::column_id, kind::uuid),
    field::required("position", &TaskLocation::position, kind::i64));

}  // namespace

// The enum value is the index, so TaskStatus and kTaskStatusNames must stay in the same order:
// InProgress is 1 and gives "in_progress".
std::string_view status_word(TaskStatus status) { return kTaskStatusNames[static_cast<std::size_t>(status)]; }

Decoded<TaskSource> read_task_source(const Value& value) { return kSourceRecord.read(value); }
Value task_source_to_value(const TaskSource& source) { return kSourceRecord.write(source); }
Decoded<TaskOutputSource> read_task_output_source(const Value& value) { return kOutputSourceRecord.read(value); }
Value task_output_source_to_value(const TaskOutputSource& source) { return kOutputSourceRecord.write(source); }

Decoded<TaskRecord> read_task(const Value& value) {
  // The description by itself would let a repeated unnamed member keep its last value, so
  // {"x":1,"x":2} would lose the 1 unnoticed. The check covers the task's own members, not those
  // inside source or document_source.
  if (has_repeated_member(value)) return json::decode_failure("a member given twice");
  return kTaskRecord.read(value);
}

Decoded<TaskRecord> read_task_text(std::string_view text) {
  auto value = json::parse_record_text(text);
  if (!value) return core::fail(std::move(value).error());
  return read_task(*value);
}

Value task_to_value(const TaskRecord& task) { return kTaskRecord.write(task); }

std::string task_to_text(const TaskRecord& task) {
  // A task holds no numbers but integers, so its text is always written.
  return json::write(task_to_value(task)).value_or(std::string());
}

Decoded<TaskLocation> read_location(const Value& value) { return kLocationRecord.read(value); }
Value location_to_value(const TaskLocation& location) { return kLocationRecord.write(location); }
TaskLocation location_of(const TaskRecord& task) { return {task.status, task.column_id, task.position}; }

// Reports the first limit broken, in the order title, owner, due date. A title of 20000 spaces is
// therefore BlankTitle, not LongTitle. An owner or due date that is absent or empty passes.
LimitFailure check_limits(const TaskRecord& task) {
  if (text::trim_white_space(task.title).empty()) return LimitFailure::BlankTitle;
  if (task.title.size() > kMaxTitleBytes) return LimitFailure::LongTitle;
  if (task.owner && task.owner->size() > kMaxOwnerBytes) return LimitFailure::LongOwner;
  if (task.due_date && task.due_date->size() > kMaxDueDateBytes) return LimitFailure::LongDueDate;
  return LimitFailure::None;
}

bool has_repeated_member(const Value& value) {
  // Anything but an object has no names to repeat; refusing it is left to the record description.
  if (!value.is_object()) return false;
  std::vector<std::string_view> names;
  names.reserve(value.as_object().size());
  for (const json::Member& member : value.as_object()) names.push_back(member.name);
  // Sorting brings equal names together, so comparing neighbours is enough to find a repeat.
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

std::optional<std::int64_t> position_between(std::optional<std::int64_t> previous, std::optional<std::int64_t> next) {
  using Wide = __int128;
  constexpr Wide kLowest = std::numeric_limits<std::int64_t>::min();
  constexpr Wide kHighest = std::numeric_limits<std::int64_t>::max();
  // Stands as the result when both neighbours are missing.
  Wide out = kPositionStep;
  if (previous && next) {
    // A gap under 2 has no integer inside it: 1024 and 1025 differ by 1, 7 and 7 by 0, and
    // neighbours in the wrong order by less than 0. The difference is taken in Wide because the
    // gap from lowest to highest does not fit in 64 bits.
    if (Wide{*next} - *previous < 2) return std::nullopt;
    // With a gap of at least 2 the rounded mean still lies strictly between: -4 and 1 sum to -3
    // and give -1.
    out = (Wide{*previous} + *next) / 2;  // C++ division rounds toward zero
  } else if (previous) {
    out = Wide{*previous} + kPositionStep;
  } else if (next) {
    out = Wide{*next} - kPositionStep;
  }
  // Only a step past a single neighbour can get here out of range: highest - 1023 plus 1024 is one
  // too many, while highest - 1024 lands exactly on the highest.
  if (out < kLowest || out > kHighest) return std::nullopt;
  return static_cast<std::int64_t>(out);
}

std::optional<std::int64_t> renumbered_position(std::size_t index) {
  // Widened before the 1 is added, so the largest index cannot wrap to 0. Index 2 gives 3 * 1024 =
  // 3072.
  const unsigned __int128 out = (static_cast<unsigned __int128>(index) + 1) * kPositionStep;
  if (out > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(out);
}

// A payload opens only with the same associated data it was sealed with, so changing the prefix or
// the id format would make stored payloads unreadable.
std::string task_associated_data(const Uuid& id) { return "task:" + domain::format_uuid(id); }

}  // namespace core::tasks
