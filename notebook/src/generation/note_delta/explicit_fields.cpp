/*
 * Reads labelled task, owner and due lines out of a request's segments and keeps them as JSON
 * records, one list for each source group. Collecting runs over all chunks at once, after which
 * each chunk gets the part whose task lines it holds. The lookups later pick one record for a
 * model's action, and applying it overrides the action's owner and due date. The stages share only
 * the JSON form: a stored null field means the source spoke but gave nothing usable, which is
 * different from an absent field.
 */
#include "generation/note_delta/explicit_fields.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "generation/job_records/request_inputs.h"
#include "generation/note_delta/excerpts.h"
#include "generation/note_text/text_records.h"
#include "text/unicode.h"
#include "text_forms/dates.h"

namespace zelvan::note_delta {
namespace {

using core::json::Value;

enum class LabelKind { Task, Owner, Due, Other };

// Compares exactly, so the label has to come from labelled_line, which has trimmed and lower-cased
// it. "Due Date" arrives as "due date" and matches.
LabelKind kind_of(std::string_view label) {
  if (label == "task" || label == "action") return LabelKind::Task;
  if (label == "owner" || label == "assignee" || label == "assigned to") return LabelKind::Owner;
  if (label == "due" || label == "due date" || label == "deadline") return LabelKind::Due;
  return LabelKind::Other;
}

// Task lines do not count here, so a sentence that follows a task line is not glued onto the task
// by the joining step.
bool is_field_label(std::string_view text) {
  const auto line = labelled_line(text);
  if (!line) return false;
  const LabelKind kind = kind_of(line->label);
  return kind == LabelKind::Owner || kind == LabelKind::Due;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

Value texts_value(const std::vector<std::string>& texts) {
  Value out = Value::array();
  for (const std::string& text : texts) out.push(text);
  return out;
}

// A missing or non-list value counts as no match, and elements that are not strings are passed
// over.
bool lists_text_of(const Value* list, const std::vector<std::string>& ids) {
  if (list == nullptr || !list->is_array()) return false;
  return std::any_of(list->as_array().begin(), list->as_array().end(), [&](const Value& v) {
    return v.is_string() && std::find(ids.begin(), ids.end(), v.as_string()) != ids.end();
  });
}

// The result points into the entry and is valid only while the entry lives and is not changed.
// Null stands for every other shape.
const core::json::Array* records_of(const Value& entry) {
  const Value* records = entry.is_object() ? entry.find("records") : nullptr;
  return records != nullptr && records->is_array() ? &records->as_array() : nullptr;
}

}  // namespace

std::optional<LabelledLine> labelled_line(std::string_view text) {
  // The first colon ends the label, so "Due: 10:30" gives the label "due" and the value "10:30".
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  LabelledLine line;
  line.label = core::text::lower_case(core::text::trim_white_space(text.substr(0, colon)));
  std::string_view value = core::text::trim_white_space(text.substr(colon + 1));
  while (value.ends_with('.')) value.remove_suffix(1);
  // The second trim takes white space that stood before the removed full stops: "Ana ." becomes
  // "Ana " and then "Ana".
  line.value = std::string(core::text::trim_white_space(value));
  return line;
}

void set_explicit_field(Value& record, std::string_view field, std::string_view value,
                        const std::vector<std::string>& evidence) {
  // A due date must be exactly ten characters long as well as parse, so "Jan. 5, 2025" with its
  // twelve characters ends up as null.
  const bool usable = !value.empty() && !note_text::is_placeholder_value(value) &&
                      (field != "due_date" || (value.size() == 10 && tasks::parse_date(value)));
  Value* earlier = record.find(field);
  const Value* earlier_value = earlier != nullptr && earlier->is_object() ? earlier->find("value") : nullptr;
  // An earlier null also counts as a disagreement, which makes null final: Ana, then Ben, then Ana
  // again still leaves null.
  if (!usable || (earlier != nullptr && !(earlier_value != nullptr && earlier_value->is_string() &&
                                          earlier_value->as_string() == value))) {
    // Null is stored instead of nothing because readers test for presence: the excerpt is still
    // marked as answered by the source, and apply_explicit_record still clears a guessed value.
    record.set(field, nullptr);
    return;
  }
  // When the same value is stated again, its evidence grows from the earlier list. The list is
  // copied here, before the field that holds it is replaced.
  Value ids = Value::array();
  if (earlier != nullptr) {
    if (const Value* known = earlier->find("evidence"); known != nullptr && known->is_array()) ids = *known;
  }
  for (const std::string& id : evidence) {
    if (std::find(ids.as_array().begin(), ids.as_array().end(), Value(id)) == ids.as_array().end()) ids.push(id);
  }
  Value member = Value::object();
  member.set("value", std::string(value));
  member.set("evidence", std::move(ids));
  record.set(field, std::move(member));
}

// Segments of all chunks are put together before any line is read, so an owner line in one chunk
// can complete a task line in another chunk of the same group. The chunks need their
// "source_groups" by then.
JsonResult collect_explicit_task_fields(const Value& request) {
  generation_jobs::GatheredInputs gathered;
  if (const Value* chunks = request.find("chunks"); chunks != nullptr && chunks->is_array()) {
    for (const Value& chunk : chunks->as_array()) {
      const Value* chunk_segments = chunk.is_object() ? chunk.find("segments") : nullptr;
      if (chunk_segments == nullptr || !chunk_segments->is_array()) {
        return engine_failure(EngineError::InvalidConfig, "a chunk without segments");
      }
      ZV_TRY(generation_jobs::collect_segments(gathered.segments, chunk_segments->as_array()));
      ZV_TRY(generation_jobs::group_sources(chunk, gathered));
    }
  }
  // Fields are read only from labelled lines, and a label ends at a colon:
  // texts without any colon hold none, and their excerpts are not cut.
  if (std::none_of(gathered.segments.begin(), gathered.segments.end(), [](const Value& segment) {
        return segment.find("text")->as_string().find(':') != std::string::npos;
      })) {
    // The same empty object comes out when "chunks" is missing or not a list, since no segments
    // were gathered.
    return Value::object();
  }
  Value groups = Value::object();
  // The ids are a map's keys, each once: appended without a search.
  for (auto& [id, group] : gathered.source_groups) groups.as_object().push_back(core::json::Member{id, std::move(group)});
  // A request made up only for build_excerpts. The segments are moved into it, so
  // gathered.segments must not be read below this point.
  Value text_request = Value::object();
  text_request.set("output_contract", "notes-delta-v8");
  text_request.set("segments", Value(std::move(gathered.segments)));
  text_request.set("source_groups", std::move(groups));
  text_request.set("audio_sources", Value::array());
  auto excerpts = build_excerpts(text_request);
  if (!excerpts) return core::fail(std::move(excerpts).error());

  // Values that the sentence cutting split ("Due date: Jan." + "5, 2025.")
  // are put back together before their labels are read.
  std::vector<Excerpt> joined;
  for (Excerpt& excerpt : *excerpts) {
    if (!joined.empty()) {
      Excerpt& last = joined.back();
      // A piece is joined only if it continues the same source, stands on the same line, has no
      // colon that could start a label of its own, and follows an owner or due line. A task line
      // or plain text is never extended.
      if (last.group == excerpt.group && last.source_ids == excerpt.source_ids && !has_line_break(last.trailing_whitespace) &&
          !has_line_break(excerpt.leading_whitespace) && excerpt.text.find(':') == std::string::npos &&
          is_field_label(last.text)) {
        // The white space between the pieces goes back in, giving "Due date: Jan. 5, 2025.". The
        // last excerpt then takes over the new trailing white space, so a third piece is tested
        // against the right gap.
        last.text += last.trailing_whitespace + excerpt.leading_whitespace + excerpt.text;
        last.trailing_whitespace = std::move(excerpt.trailing_whitespace);
        continue;
      }
    }
    joined.push_back(std::move(excerpt));
  }

  // The map holds pointers into joined, which must not grow or be reordered from here on. Its keys
  // are numbers, so group 2 is visited before group 10.
  std::map<std::uint64_t, std::vector<const Excerpt*>> by_group;
  for (const Excerpt& excerpt : joined) by_group[excerpt.group].push_back(&excerpt);

  Value fields = Value::object();
  for (const auto& [group, group_excerpts] : by_group) {
    Value records = Value::array();
    bool in_record = false;  // whether lines apply to the last record
    struct Pending {
      std::string field;
      std::string value;
      std::vector<std::string> ids;
    };
    // Owner and due lines that stand before the first task line of the group wait here: "Owner:
    // Ana" followed by "Task: Send it" yields a record owned by Ana.
    std::vector<Pending> pending;
    for (const Excerpt* excerpt : group_excerpts) {
      const auto line = labelled_line(excerpt->text);
      const LabelKind kind = line ? kind_of(line->label) : LabelKind::Other;
      // A task label with nothing after it fails this test and falls to the last branch, where it
      // ends the current record like any plain line.
      if (kind == LabelKind::Task && !line->value.empty()) {
        Value record = Value::object();
        record.set("task", line->value);
        record.set("task_sources", texts_value(excerpt->source_ids));
        // Waiting values go through the same check as later ones, so two different owners ahead of
        // the task give a null owner.
        for (const Pending& value : pending) set_explicit_field(record, value.field, value.value, value.ids);
        pending.clear();
        records.push(std::move(record));
        in_record = true;
      } else if (kind == LabelKind::Owner || kind == LabelKind::Due) {
        const std::string field = kind == LabelKind::Owner ? "owner" : "due_date";
        if (in_record) {
          set_explicit_field(records.as_array().back(), field, line->value, excerpt->source_ids);
        } else if (records.as_array().empty()) {
          // Lines wait only while the group has no record yet. After "Task: A", a plain line and
          // "Owner: Ana", the owner is dropped and is not carried over to a following "Task: B".
          pending.push_back({field, line->value, excerpt->source_ids});
        }
      } else {
        // Any other line breaks the tie in both directions: waiting values are forgotten and later
        // fields no longer reach the last record.
        pending.clear();
        in_record = false;
      }
    }
    // A group without a task line gets no entry, so owner lines alone leave no trace.
    if (!records.as_array().empty()) {
      Value entry = Value::object();
      entry.set("records", std::move(records));
      fields.set(std::to_string(group), std::move(entry));
    }
  }
  return fields;
}

JsonResult explicit_fields_for_chunk(const Value& fields, const Value& chunk) {
  const Value* groups = chunk.find("source_groups");
  if (groups == nullptr || !groups->is_object()) {
    return engine_failure(EngineError::InvalidEvidence, "chunk without source groups");
  }
  std::set<std::string> chunk_groups;
  std::vector<std::string> chunk_ids;
  for (const core::json::Member& member : groups->as_object()) {
    chunk_ids.push_back(member.name);
    // A group value that is not an unsigned number selects no entry, though its segment id still
    // counts as belonging to the chunk.
    if (const auto group = member.value.to_u64()) chunk_groups.insert(std::to_string(*group));
  }
  Value share = Value::object();
  if (!fields.is_object()) return share;
  for (const core::json::Member& entry : fields.as_object()) {
    if (!chunk_groups.contains(entry.name)) continue;
    const core::json::Array* records = records_of(entry.value);
    if (records == nullptr) {
      // An entry without a record list is passed on whole. find_explicit_record reads such an
      // entry as one single record.
      share.set(entry.name, entry.value);
      continue;
    }
    Value selected = Value::array();
    for (const Value& record : *records) {
      // One shared id is enough, so a task line that spans two chunks reaches both. A record
      // without "task_sources" is left out here.
      if (record.is_object() && lists_text_of(record.find("task_sources"), chunk_ids)) selected.push(record);
    }
    // Groups with nothing selected are not written, which lets the caller take an empty share to
    // mean there is nothing to store.
    if (!selected.as_array().empty()) {
      Value kept = Value::object();
      kept.set("records", std::move(selected));
      share.set(entry.name, std::move(kept));
    }
  }
  return share;
}

// Keeps the larger number of equal records from either side: [A, A] with [A, B] gives [A, A, B],
// and [A] with [A, A] gives [A, A].
EngineResult<void> merge_explicit_group(Value& entry, const Value& other) {
  // Equal entries return before the shape check, so they pass even when neither holds a record
  // list.
  if (entry == other) return {};
  Value* mine = entry.is_object() ? entry.find("records") : nullptr;
  const core::json::Array* theirs = records_of(other);
  if (mine == nullptr || !mine->is_array() || theirs == nullptr) {
    return engine_failure(EngineError::InvalidEvidence, "explicit records are not a list");
  }
  // The search covers only the records present at the start. Appended ones are not candidates,
  // otherwise a repeated record of the other side would pair with its own first copy and be lost.
  const std::size_t before = mine->as_array().size();
  std::vector<bool> paired(before, false);
  for (const Value& record : *theirs) {
    bool found = false;
    for (std::size_t i = 0; i < before && !found; ++i) {
      if (!paired[i] && mine->as_array()[i] == record) paired[i] = found = true;
    }
    if (!found) mine->push(record);
  }
  return {};
}

std::optional<Value> find_explicit_record(const Value& entry, std::string_view task,
                                          const std::vector<std::string>& evidence, bool exact) {
  const core::json::Array* records = records_of(entry);
  // Lets an entry that is itself a record go through the same loop. This is a local copy, so the
  // result has to be returned by value.
  const core::json::Array single{entry};
  if (records == nullptr) records = &single;
  const Value* found = nullptr;
  for (const Value& record : *records) {
    if (!record.is_object()) continue;
    const Value* record_task = record.find("task");
    if (record_task == nullptr || !record_task->is_string()) continue;
    // With exact the texts must be equal. Without it, the record's task may also contain the
    // wanted task as a run of words.
    if (record_task->as_string() != task && (exact || !contains_word_run(record_task->as_string(), task))) continue;
    const Value* sources = record.find("task_sources");
    // A record without "task_sources" matches on its text alone, but a list that is present must
    // share an id with the evidence, and an empty one rejects the record.
    if (sources != nullptr && !(sources->is_array() && !sources->as_array().empty() && lists_text_of(sources, evidence))) {
      continue;
    }
    // A second match, even an identical record, gives no result, so that the owner of one task is
    // not handed to another.
    if (found != nullptr) return std::nullopt;
    found = &record;
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

std::optional<Value> find_image_explicit_record(const Value& request, std::string_view action,
                                                const std::vector<std::string>& evidence) {
  const Value* fields = request.find("explicit_task_fields");
  if (fields == nullptr || !fields->is_object()) return std::nullopt;
  const std::vector<std::string_view> action_words = core::text::unicode_words(action);
  const Value* found = nullptr;
  for (const core::json::Member& entry : fields->as_object()) {
    const core::json::Array* records = records_of(entry.value);
    if (records == nullptr) continue;
    for (const Value& record : *records) {
      const Value* task = record.is_object() ? record.find("task") : nullptr;
      if (task == nullptr || !task->is_string()) continue;
      const auto line = labelled_line(task->as_string());
      if (!line || kind_of(line->label) != LabelKind::Task) continue;
      const std::vector<std::string_view> words = core::text::unicode_words(line->value);
      // The task must be a true beginning of the action: "Send it" matches "Send it today" but not
      // "Send it". The size test also keeps std::equal, which gets no end for the second range,
      // inside action_words. No words at all would match every action.
      if (words.empty() || words.size() >= action_words.size() ||
          !std::equal(words.begin(), words.end(), action_words.begin())) {
        continue;
      }
      if (!lists_text_of(record.find("task_sources"), evidence)) continue;
      if (found != nullptr) return std::nullopt;
      found = &record;
    }
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

EngineResult<void> apply_explicit_record(const Value& record, note_record::DraftAction& action) {
  const Value* task = record.find("task");
  const std::string_view task_text = task != nullptr && task->is_string() ? std::string_view(task->as_string()) : "";
  for (const auto& [name, field] : {std::pair{"owner", &action.owner}, std::pair{"due_date", &action.due_date}}) {
    const Value* member = record.find(name);
    // Only a record with "task_sources" may take values away. A field it mentions, even as null,
    // clears the guess. A field it lacks leaves the guess only if the task text contains it, as
    // with owner "Ana" and the task "Send it to Ana".
    if (record.find("task_sources") != nullptr) {
      if (member != nullptr) {
        field->reset();
      } else if (*field && !contains_word_run(task_text, **field)) {
        field->reset();
      }
    }
    if (member == nullptr || !member->is_object()) continue;
    const Value* value = member->find("value");
    if (value == nullptr || !value->is_string() || note_text::is_placeholder_value(value->as_string())) continue;
    *field = value->as_string();
    const Value* evidence = member->find("evidence");
    // A value without evidence is still applied and adds no ids to the action.
    if (evidence == nullptr) continue;
    if (!evidence->is_array()) return engine_failure(EngineError::InvalidEvidence, "explicit evidence is not a list");
    for (const Value& id : evidence->as_array()) {
      if (!id.is_string()) return engine_failure(EngineError::InvalidEvidence, "explicit evidence holds a non-text");
      if (std::find(action.evidence.begin(), action.evidence.end(), id.as_string()) == action.evidence.end()) {
        action.evidence.push_back(id.as_string());
      }
    }
  }
  return {};
}

}  // namespace zelvan::note_delta
