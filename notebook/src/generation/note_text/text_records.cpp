/*
 * Reads a model's line-based answer of labeled records into a JSON object with lists of summary,
 * actions, decisions and questions, and builds the regular expressions that describe such records.
 * parse_text_answer checks the contract and hands parse_text_records over as the callback that
 * does the reading. That parser first tries the short NONE form in text mode, then walks the
 * trimmed lines once, keeping track of the open task and of the item a line may continue. Text
 * mode takes labeled lines only, while the visual modes tolerate more. An answer without a final
 * END line is refused in all of them.
 */
#include "generation/note_text/text_records.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "generation/focused_extraction/focused_extraction.h"
#include "text/unicode.h"
#include "text_forms/dates.h"

namespace zelvan::note_text {
namespace {

using core::json::Value;

constexpr std::array<std::string_view, 7> kTextContracts = {
    "notes-text-v1",           "notes-visual-v1",          "notes-visual-v2",         "notes-focused-actions-v2",
    "notes-focused-actions-v1", "notes-focused-content-v2", "notes-focused-content-v1"};

// Folds only the letters of text, so word has to be given in lower case. Bytes outside A to Z are
// compared as they are.
bool equals_ascii_folded(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

bool is_none_word(std::string_view value) {
  return equals_ascii_folded(value, "none") || equals_ascii_folded(value, "null");
}

auto bad_answer(std::string detail) { return engine_failure(EngineError::InvalidModelOutput, std::move(detail)); }

enum class Label { Title, Summary, Task, Owner, Due, Decision, Question };

// Labels match exactly, including case, so "task" is no label. The names marked visual_only are
// unknown in text mode, where "Action: x" is then a line without a label and fails the answer.
std::optional<Label> label_of(std::string_view label, bool visual) {
  struct Entry {
    std::string_view name;
    Label label;
    bool visual_only;
  };
  static constexpr Entry kLabels[] = {
      {"T", Label::Title, false},        {"Title", Label::Title, false},       {"S", Label::Summary, false},
      {"Summary", Label::Summary, false}, {"A", Label::Task, false},          {"Task", Label::Task, false},
      {"Action", Label::Task, true},      {"O", Label::Owner, false},         {"Owner", Label::Owner, false},
      {"B", Label::Due, false},           {"Due", Label::Due, false},         {"Due date", Label::Due, true},
      {"D", Label::Decision, false},      {"Decision", Label::Decision, false}, {"Q", Label::Question, false},
      {"Question", Label::Question, false}, {"Open question", Label::Question, true}};
  for (const Entry& entry : kLabels) {
    if (entry.name == label && (visual || !entry.visual_only)) return entry.label;
  }
  return std::nullopt;
}

// Lines cut at line feeds (a carriage return before one belongs to the
// break), trimmed, empty ones skipped.
std::vector<std::string_view> answer_lines(std::string_view answer) {
  // The views point into answer and are valid only as long as it is.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= answer.size()) {
    const std::size_t feed = answer.find('\n', start);
    std::string_view line = answer.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    if (line.ends_with('\r') && feed != std::string_view::npos) line.remove_suffix(1);
    line = core::text::trim_white_space(line);
    if (!line.empty()) lines.push_back(line);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return lines;
}

// The search resumes where the text was cut, so "****" vanishes and "***" leaves "*". The marker
// must not be empty, or the loop would never end.
std::string remove_all(std::string text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

// The NONE form of text mode: [title line,] "NONE", "END". Nothing when the
// answer is not in that form; a failure when it is, but broken.
std::optional<EngineResult<Value>> none_form(const std::vector<std::string_view>& lines, Value& result) {
  if (lines.empty()) return std::nullopt;
  std::size_t candidate = 0;
  std::optional<std::string_view> title;
  if (const std::size_t colon = lines[0].find(':'); colon != std::string_view::npos) {
    const std::string_view label = lines[0].substr(0, colon);
    if (label == "T" || label == "Title") {
      title = core::text::trim_white_space(lines[0].substr(colon + 1));
      candidate = 1;
      // A title with nothing after it is not this form; the record parser deals with it.
      if (lines.size() < 2) return std::nullopt;
    }
  }
  // The result is still untouched at this point, so the record parser can start on it when this
  // returns nothing. The title is stored only once NONE is confirmed; otherwise the parser would
  // meet it as a second title.
  if (lines[candidate] != "NONE") return std::nullopt;
  if (title) {
    if (title->empty()) return bad_answer("empty title");
    result.set("title", std::string(*title));
  }
  // END must directly follow NONE and be the last line: "T: x", "NONE", "END" makes 1 + 2 lines.
  if (lines.size() != candidate + 2 || lines[candidate + 1] != "END") return bad_answer("NONE without a final END");
  return EngineResult<Value>(std::move(result));
}

}  // namespace

bool is_text_contract(const Value& contract) {
  return contract.is_string() &&
         std::find(kTextContracts.begin(), kTextContracts.end(), contract.as_string()) != kTextContracts.end();
}

// Describes either a run of records or a lone NONE, after an optional title. S, D and Q lines may
// stand between a task and its O or B line, which fits the parser, where such lines do not close
// the open task. Without due_dates no B line matches at all.
std::string records_regex(bool title_allowed, std::optional<std::string_view> due_dates) {
  const std::string text = R"([^\s][^\r\n]*)";
  // A value starts with a visible character and ends with its line, so empty values do not match.
  const std::string statement = "[SDQ]: " + text;
  const std::string statement_run = "(?:\\n" + statement + ")*";
  const std::string owner = "\\nO: " + text + statement_run;
  std::string attributes;
  if (due_dates) {
    // The group around due_dates keeps alternatives such as "x|y" from splitting the rest of the
    // pattern.
    const std::string due = "\\nB: (?:" + std::string(*due_dates) + ")" + statement_run;
    // Owner and due date may come in either order, but each at most once, as the parser refuses a
    // second value for one task.
    attributes = "(?:" + owner + "(?:" + due + ")?|" + due + "(?:" + owner + ")?)?";
  } else {
    attributes = "(?:" + owner + ")?";
  }
  const std::string record = "(?:" + statement + "|A: " + text + statement_run + attributes + ")";
  const std::string title = title_allowed ? "(?:T: " + text + "\\n)?" : "";
  return title + "(?:" + record + "(?:\\n" + record + ")*|NONE)";
}

// Also accepts one line feed after the last record.
std::string open_records_regex(bool title_allowed, std::optional<std::string_view> due_dates) {
  return records_regex(title_allowed, due_dates) + "\\n?";
}

// Words that stand for a missing owner or due date. Only the whole value counts, so "unknown
// caller" is kept as a name.
bool is_placeholder_value(std::string_view value) {
  for (std::string_view word : {"n/a", "tbd", "none", "null", "unknown", "unassigned", "not specified"}) {
    if (equals_ascii_folded(value, word)) return true;
  }
  return false;
}

// In text mode each line needs a label, and owner or due lines need a task before them. With
// visual, an unlabeled line may continue the current item and attributes may precede their task.
// With visual_v2, bullets and free text become summary items, and the other records are copied
// into the summary at the end.
EngineResult<Value> parse_text_records(std::string_view answer, bool visual, bool visual_v2) {
  Value result = Value::object();
  // The four lists exist from the start, which the list helper below relies on, as it does not
  // check its lookup. "title" is set only when one is read.
  for (std::string_view key : {"summary", "actions", "decisions", "questions"}) result.set(key, Value::array());
  const std::vector<std::string_view> lines = answer_lines(answer);
  if (!visual) {
    if (auto none = none_form(lines, result)) return std::move(*none);
  }

  bool end_seen = false, record_seen = false, summary_block = false, task_open = false, skip_attributes = false,
       none_seen = false;
  // The current item: its list and position (for an action, its "task").
  std::optional<std::pair<std::string_view, std::size_t>> current;
  std::size_t open_task = 0;
  // Owner and due values read while no task is open; in visual modes they go to the next task.
  Value pending = Value::object();
  const auto list = [&](std::string_view key) -> core::json::Array& { return result.find(key)->as_array(); };
  const auto current_text = [&]() -> std::string& {
    Value& item = list(current->first)[current->second];
    return item.is_object() ? item.find("task")->as_string() : item.as_string();
  };
  // Makes the new item current but leaves the open task alone, so after "A: x", "D: y" an "O: Bo"
  // still belongs to x.
  const auto append = [&](std::string_view key, std::string text) {
    list(key).push_back(Value(std::move(text)));
    current = std::pair{key, list(key).size() - 1};
  };

  for (const std::string_view raw : lines) {
    if (end_seen) return bad_answer("a line after END");
    if (raw == "END") {
      end_seen = true;
      continue;
    }
    std::string line(raw);
    // A line below a bare "Summary:" heading is treated like a bullet and starts a new item.
    bool bullet = summary_block;
    // The bullet is cut before the emphasis markers: "* **Task:** call Bo" becomes "**Task:** call
    // Bo" and then "Task: call Bo", which has a known label.
    if (visual_v2 && (line.starts_with("* ") || line.starts_with("- ") || line.starts_with("+ "))) {
      line = std::string(core::text::trim_white_space(std::string_view(line).substr(2)));
      bullet = true;
    }
    if (visual && (line.find("**") != std::string::npos || line.find("__") != std::string::npos)) {
      line = std::string(core::text::trim_white_space(remove_all(remove_all(std::move(line), "**"), "__")));
    }
    // Only the first colon separates the label, so "Task: call at 10:30" keeps "call at 10:30".
    // With an unknown label the whole line, colon included, is handled as unlabeled.
    const std::size_t colon = line.find(':');
    const std::optional<Label> label =
        colon == std::string::npos ? std::nullopt : label_of(std::string_view(line).substr(0, colon), visual);
    if (label) {
      const std::string value(core::text::trim_white_space(std::string_view(line).substr(colon + 1)));
      if (value.empty()) {
        if (!(visual_v2 && *label == Label::Summary)) return bad_answer("a record without a value");
        summary_block = true;
        record_seen = true;
        current.reset();
        continue;
      }
      switch (*label) {
        case Label::Title:
          if (result.find("title") != nullptr) return bad_answer("a second title");
          result.set("title", value);
          current.reset();
          task_open = false;
          skip_attributes = false;
          break;
        case Label::Summary:
        case Label::Decision:
        case Label::Question: {
          // "D: none" reports that there are no decisions; it adds no item but lets an otherwise
          // empty answer pass. A summary of "none" is kept as text.
          if (*label != Label::Summary && is_none_word(value)) {
            none_seen = true;
            current.reset();
            break;
          }
          append(*label == Label::Summary ? "summary" : *label == Label::Decision ? "decisions" : "questions", value);
          break;
        }
        case Label::Task: {
          if (is_none_word(value)) {
            none_seen = true;
            // The owner and due lines under a "none" task are ignored; otherwise they would fail
            // the answer in text mode or stick to the next task in visual modes.
            skip_attributes = true;
            task_open = false;
            current.reset();
            break;
          }
          Value task = Value::object();
          task.set("task", value);
          if (visual) {
            // "Owner: Ana" followed by "Task: Call" gives Call the owner Ana. Pending is then
            // replaced by a fresh object, since the final check refuses leftovers.
            for (core::json::Member& member : pending.as_object()) task.set(member.name, std::move(member.value));
            pending = Value::object();
          }
          list("actions").push_back(std::move(task));
          open_task = list("actions").size() - 1;
          current = std::pair{std::string_view("actions"), open_task};
          task_open = true;
          skip_attributes = false;
          break;
        }
        case Label::Owner:
        case Label::Due: {
          const std::string_view member = *label == Label::Owner ? "owner" : "due_date";
          if (skip_attributes) break;
          // A placeholder leaves the field unset, so "O: tbd" followed by "O: Bo" is no duplicate
          // and gives Bo.
          if (is_placeholder_value(value)) {
            skip_attributes = false;
            break;
          }
          if (task_open) {
            Value& task = list("actions")[open_task];
            if (task.find(member) != nullptr) return bad_answer("a second value for one task");
            task.set(member, value);
          } else if (visual) {
            if (pending.find(member) != nullptr) return bad_answer("a second pending value");
            pending.set(member, value);
          } else {
            return bad_answer("owner or due without a task");
          }
          // An unlabeled line after an owner or due date must not be added to the task text.
          current.reset();
          skip_attributes = false;
          break;
        }
      }
      record_seen = true;
      summary_block = false;
      continue;
    }
    // An unlabeled line.
    if (!visual) return bad_answer("a line without a label");
    if (!visual_v2) {
      if (!current) return bad_answer("a line continues nothing");
      current_text() += '\n' + line;
      continue;
    }
    if (bullet) {
      // Holds even below a task: a bullet without a label becomes a summary item, which the plain
      // lines after it then extend.
      append("summary", line);
      summary_block = false;
    } else if (!current) {
      if (record_seen) return bad_answer("a line continues nothing");
      // Free text before the first record. It does not become current, so each such line is an
      // item of its own.
      list("summary").push_back(Value(line));
    } else if (current->first == "summary") {
      current_text() += '\n' + line;
    } else {
      // Plain text after a task, decision or question starts a summary item instead of extending
      // that record.
      append("summary", line);
    }
  }

  if (visual_v2) {
    std::vector<std::string> lines_of_items;
    for (const Value& action : list("actions")) {
      std::string text = "Task: " + action.find("task")->as_string();
      if (const Value* owner = action.find("owner")) text += "\nOwner: " + owner->as_string();
      // A due date that does not parse is left out of the summary text, but the action itself
      // keeps it.
      if (const Value* due = action.find("due_date"); due != nullptr && tasks::parse_date(due->as_string())) {
        text += "\nDue: " + due->as_string();
      }
      lines_of_items.push_back(std::move(text));
    }
    for (const Value& decision : list("decisions")) lines_of_items.push_back("Decision: " + decision.as_string());
    for (const Value& question : list("questions")) lines_of_items.push_back("Question: " + question.as_string());
    for (std::string& text : lines_of_items) {
      auto& summary = list("summary");
      const Value item(std::move(text));
      // An item the summary already holds in exactly the same words is not added again.
      if (std::find(summary.begin(), summary.end(), item) == summary.end()) summary.push_back(item);
    }
  }

  const bool any = !list("summary").empty() || !list("actions").empty() || !list("decisions").empty() ||
                   !list("questions").empty();
  // Leftover pending values mean an owner or due date whose task never came. A title alone is not
  // enough: there must be at least one item or an explicit none.
  if (!end_seen || !pending.as_object().empty() || (!any && !none_seen)) return bad_answer("records incomplete");
  return result;
}

EngineResult<Value> parse_text_answer(std::string_view answer, const Value& contract) {
  if (!is_text_contract(contract)) return bad_answer("not a text contract");
  return focused_extraction::parse_model_output(answer, contract, parse_text_records);
}

}  // namespace zelvan::note_text
