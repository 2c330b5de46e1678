/*
 * Judges whether a model's answer is complete and turns it into JSON text whose items are spelled
 * out. The request decides the path: its purpose and output contract select plain-text records, a
 * fixed empty object, an untouched answer or the delta rewriting. In that rewriting, list-shaped
 * actions become objects first, then positions are replaced by excerpt texts, and the outline's
 * item ids are looked up last. The order matters, because each step reads what the one before it
 * wrote. Failures of shape are reported as invalid model output.
 */
#include "generation/note_delta/answers.h"

#include <algorithm>
#include <utility>

#include "generation/note_delta/excerpts.h"
#include "generation/note_text/text_records.h"
#include "json/parse.h"
#include "json/write.h"
#include "text/unicode.h"

namespace zelvan::note_delta {
namespace {

using core::json::Value;

// Returns the bare failure, which converts to the different result types of the functions below.
auto bad_answer(std::string detail) { return engine_failure(EngineError::InvalidModelOutput, std::move(detail)); }

bool is_blank(std::string_view text) { return core::text::trim_white_space(text).empty(); }

// The delta contract's version digit, when the request names one.
unsigned delta_version(const Value& request) {
  const Value* contract = request.find("output_contract");
  // Tries one version at a time, so the result is an exact digit; 0 stands for no delta contract
  // and is below every version test.
  for (unsigned version = 2; version <= 8; ++version) {
    if (is_delta_contract(contract, version, version)) return version;
  }
  return 0;
}

// Drops the parse error on purpose of its callers' choice: one reports an incomplete answer, the
// other hands the text back.
std::optional<Value> parse_one_value(std::string_view text) {
  auto value = core::json::parse(text, core::json::kCommandDepth);
  if (!value) return std::nullopt;
  return std::move(*value);
}

EngineResult<std::string> write_text(const Value& value) {
  auto text = core::json::write(value, core::json::MemberOrder::Declared);
  if (!text) return engine_failure(EngineError::Json, "answer cannot be written");
  return std::move(*text);
}

// The text that an element of a list stands for in the item table.
const std::string* element_text(const Value& element) {
  if (element.is_string()) return &element.as_string();
  if (!element.is_object()) return nullptr;
  // "text" wins over "task" when both are strings; a "text" of another type falls through to
  // "task". The pointer returned refers into the element and lasts only as long as it is
  // unchanged.
  for (std::string_view key : {"text", "task"}) {
    const Value* text = element.find(key);
    if (text != nullptr && text->is_string()) return &text->as_string();
  }
  return nullptr;
}

// Item id ("d2") to text, over the four lists in their order.
std::vector<std::pair<std::string, std::string>> item_table(const Value& answer) {
  std::vector<std::pair<std::string, std::string>> table;
  for (const auto& [key, letter] : {std::pair{"summary", 's'}, {"decisions", 'd'}, {"actions", 'a'}, {"questions", 'q'}}) {
    const Value* list = answer.find(key);
    if (list == nullptr || !list->is_array()) continue;
    std::size_t position = 0;
    for (const Value& element : list->as_array()) {
      const std::string* text = element_text(element);
      // Ids follow the place in the list, so the position also advances over elements without
      // usable text: "x", "", "y" in the summary give s0 and s2.
      if (text != nullptr && !is_blank(*text)) table.emplace_back(letter + std::to_string(position), *text);
      ++position;
    }
  }
  return table;
}

// Replaces a topic's "items" ids by "children" objects holding the texts. An error can leave
// earlier topics already rewritten, so the caller must drop the value on failure.
EngineResult<void> expand_outline(Value& answer) {
  Value* outline = answer.find("outline");
  if (outline == nullptr || !outline->is_array()) return {};
  const auto table = item_table(answer);
  for (Value& topic : outline->as_array()) {
    if (!topic.is_object() || topic.find("items") == nullptr) continue;
    const Value items = *topic.find("items");
    if (!items.is_array()) return bad_answer("outline items are not a list");
    Value children = Value::array();
    for (const Value& id : items.as_array()) {
      if (!id.is_string()) return bad_answer("outline item is not an id");
      const auto entry = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == id.as_string(); });
      if (entry == table.end()) return bad_answer("outline item names no item");
      Value child = Value::object();
      child.set("text", entry->second);
      const auto& existing = children.as_array();
      // Compares texts, not ids: if d0 and a0 both read "Ship it", the topic gets one child, at
      // the place of the first.
      if (std::find(existing.begin(), existing.end(), child) == existing.end()) children.push(std::move(child));
    }
    auto& members = topic.as_object();
    members.erase(std::remove_if(members.begin(), members.end(), [](const auto& m) { return m.name == "items"; }),
                  members.end());
    topic.set("children", std::move(children));
  }
  return {};
}

}  // namespace

// Gives a view into the answer, which must outlive it. Both fences are needed: with no closing one
// the trimmed text comes back whole, opening fence included. Only the tag "json" is taken off with
// the fence.
std::string_view strip_code_fence(std::string_view answer) {
  const std::string_view text = core::text::trim_white_space(answer);
  std::string_view rest;
  if (text.starts_with("```json")) {
    rest = text.substr(7);
  } else if (text.starts_with("```")) {
    rest = text.substr(3);
  } else {
    return text;
  }
  if (rest.size() <= 2 || !rest.ends_with("```")) return text;
  return core::text::trim_white_space(rest.substr(0, rest.size() - 3));
}

// True means that the answer looks cut off or unusable for its contract. The checks go from
// purpose to contract, and the first that applies decides.
bool is_output_incomplete(std::string_view answer, const Value& request) {
  const std::string_view trimmed = core::text::trim_white_space(answer);
  if (text_member(request, "purpose") == "reconcile") return trimmed.empty();
  if (text_member(request, "output_contract") == "notes-task-requirements-v1") {
    // Something must precede the END line: an answer of just "\nEND" is trimmed to the three bytes
    // "END" and counts as incomplete.
    return !(trimmed.size() > 3 && trimmed.ends_with("\nEND"));
  }
  if (text_member(request, "output_contract") == "notes-summary-json-v1") {
    const auto value = parse_one_value(answer);
    // Exactly one member is allowed, so a summary with any further key is incomplete too.
    if (!value || !value->is_object() || value->as_object().size() != 1) return true;
    const Value* summary = value->find("summary");
    return summary == nullptr || !summary->is_string() || is_blank(summary->as_string());
  }
  const Value* contract = request.find("output_contract");
  if (contract != nullptr && note_text::is_text_contract(*contract)) {
    return !note_text::parse_text_answer(answer, *contract);
  }
  // Among the delta contracts only version 8 is checked; a request for another one is reported
  // complete whatever the answer holds.
  if (delta_version(request) != 8) return false;
  const auto value = parse_one_value(strip_code_fence(answer));
  return !value || !value->is_object();
}

// From version 6 on an action may be a list of task, owner and due date: [2,"Ana",null] becomes
// {"task":2,"owner":"Ana","due_date":null}. Objects pass unchanged, and the number stays a
// position for the later excerpt lookup.
EngineResult<void> normalize_actions(Value& answer, const Value& request) {
  const unsigned version = delta_version(request);
  if (version < 6) return {};
  Value* actions = answer.is_object() ? answer.find("actions") : nullptr;
  if (actions == nullptr || !actions->is_array()) return {};
  for (Value& action : actions->as_array()) {
    if (action.is_object()) continue;
    if (!action.is_array()) return bad_answer("action is neither an object nor a list");
    const auto& parts = action.as_array();
    if (parts.size() != 3) return bad_answer("action list does not hold three values");
    const Value& task = parts[0];
    // Version 6 takes a position only; from version 7 a non-blank text will do as well.
    const bool task_ok = task.to_u64().has_value() ||
                         (version >= 7 && task.is_string() && !is_blank(task.as_string()));
    const auto text_or_null = [](const Value& v) { return v.is_string() || v.is_null(); };
    if (!task_ok || !text_or_null(parts[1]) || !text_or_null(parts[2])) return bad_answer("malformed action list");
    Value object = Value::object();
    object.set("task", parts[0]);
    object.set("owner", parts[1]);
    object.set("due_date", parts[2]);
    // Last, because the parts refer into the action that is overwritten here.
    action = std::move(object);
  }
  return {};
}

// An empty optional means that the item is no reference and stays as it is, which includes strings
// and negative integers. With two excerpts, 1 gives the second one, 2 is an error, and
// {"index":1,"text":" Ship "} gives "Ship".
EngineResult<std::optional<std::string>> resolve_item_reference(const Value& item,
                                                                const std::vector<std::string>& excerpts) {
  const Value* position = nullptr;
  if (item.is_integer() && !item.as_integer().negative) {
    position = &item;
  } else if (item.is_object() && item.find("index") != nullptr) {
    position = item.find("index");
  } else {
    return std::optional<std::string>();
  }
  const auto index = position->to_u64();
  if (!index) return bad_answer("index is not a position");
  if (*index >= excerpts.size()) return bad_answer("position past the excerpts");
  // A bare position stands for the excerpt itself. For an object the index is merely checked
  // against the range, and the object's own text is used.
  if (position == &item) return std::optional<std::string>(excerpts[*index]);
  const Value* text = item.find("text");
  if (text == nullptr || !text->is_string() || is_blank(text->as_string())) {
    return bad_answer("referenced item has no text");
  }
  return std::optional<std::string>(std::string(core::text::trim_white_space(text->as_string())));
}

EngineResult<void> replace_item_reference(Value& item, const std::vector<std::string>& excerpts) {
  auto text = resolve_item_reference(item, excerpts);
  if (!text) return core::fail(std::move(text).error());
  // The item becomes a plain string, so an object's index and other members are gone afterwards.
  if (*text) item = Value(std::move(**text));
  return {};
}

// Text that needs no rewriting, or that is not a JSON object, is returned as it came rather than
// refused; errors are for answers that break the contract's item rules.
EngineResult<std::string> output_to_items(std::string_view answer, const Value& request) {
  if (text_member(request, "purpose") == "reconcile") return std::string("{}");
  if (text_member(request, "output_contract") == "notes-task-requirements-v1") {
    const std::string_view trimmed = core::text::trim_white_space(answer);
    if (trimmed.size() < 4 || !trimmed.ends_with("\nEND")) return bad_answer("no END line");
    return std::string("{}");
  }
  const Value* contract = request.find("output_contract");
  if (contract != nullptr && note_text::is_text_contract(*contract)) {
    auto records = note_text::parse_text_answer(answer, *contract);
    if (!records) return core::fail(std::move(records).error());
    auto text = write_text(*records);
    if (!text) return text;
    // Works on a copy, so the caller's request keeps its contract. The records, now JSON, pass
    // through this function again under the delta name and get the same rewriting.
    Value delta_request = request;
    delta_request.set("output_contract", "notes-delta-v8");
    return output_to_items(*text, delta_request);
  }
  if (delta_version(request) == 0) return std::string(answer);
  auto parsed = parse_one_value(answer);
  if (!parsed) return std::string(answer);
  Value& value = *parsed;
  // Must precede the task lookup below, which skips actions that are not objects.
  if (auto normalized = normalize_actions(value, request); !normalized) return core::fail(std::move(normalized).error());
  if (!value.is_object()) return std::string(answer);

  // A single string becomes a list of one, so the outline can name it as s0.
  if (Value* summary = value.find("summary"); summary != nullptr && summary->is_string()) {
    Value list = Value::array();
    list.push(std::move(*summary));
    *summary = std::move(list);
  }
  auto excerpts = excerpt_texts(request);
  if (!excerpts) return core::fail(std::move(excerpts).error());
  for (std::string_view key : {"summary", "decisions", "questions"}) {
    Value* list = value.find(key);
    if (list == nullptr || !list->is_array()) continue;
    for (Value& item : list->as_array()) {
      if (auto replaced = replace_item_reference(item, *excerpts); !replaced) return core::fail(std::move(replaced).error());
    }
  }
  if (Value* actions = value.find("actions"); actions != nullptr && actions->is_array()) {
    for (Value& action : actions->as_array()) {
      Value* task = action.is_object() ? action.find("task") : nullptr;
      if (task == nullptr) continue;
      if (auto replaced = replace_item_reference(*task, *excerpts); !replaced) return core::fail(std::move(replaced).error());
    }
  }
  // Only after the lookups: the item table takes texts, so an entry that was still a number would
  // have no id and an outline naming it would fail.
  if (auto expanded = expand_outline(value); !expanded) return core::fail(std::move(expanded).error());
  if (const Value* input = request.find("model_input"); input != nullptr && input->is_object()) {
    const Value* title_needed = input->find("title_needed");
    // The title is removed only on an explicit false; a missing or non-boolean flag leaves it in.
    if (title_needed != nullptr && title_needed->is_bool() && !title_needed->as_bool()) {
      auto& members = value.as_object();
      members.erase(std::remove_if(members.begin(), members.end(), [](const auto& m) { return m.name == "title"; }),
                    members.end());
    }
  }
  return write_text(value);
}

}  // namespace zelvan::note_delta
