/*
 * Turns plain note-text requests into separate content and action requests, and reads the answers
 * of the model. Planning gathers neighbouring text chunks into runs and replaces each run; parsing
 * chooses a reader by the contract's name. Action answers are read line by line here, while other
 * answers, and task lines with labelled fields, go through the record parser supplied by the
 * caller. An error in any chunk or line fails the whole plan or answer.
 */
#include "generation/focused_extraction/focused_extraction.h"

#include <array>
#include <optional>
#include <string>

#include "events_contract/words.h"
#include "generation/note_text/text_records.h"
#include "generation/summary_synthesis/events_notes.h"

namespace zelvan::focused_extraction {

using core::json::Object;
using core::json::Value;

namespace {

// Requests are built for two contracts only, but answers are recognised under all four names.
constexpr std::array<std::string_view, 4> kFocusedContracts = {
    "notes-focused-content-v2", "notes-focused-actions-v2", "notes-focused-content-v1", "notes-focused-actions-v1"};

using events_contract::trim;

// Accepts a null pointer, so the result of find() can be passed in unchecked.
bool string_is(const Value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

bool is_null_word(std::string_view text) {
  using events_contract::equals_ignoring_ascii_case;
  return equals_ignoring_ascii_case(text, "null") || equals_ignoring_ascii_case(text, "none");
}

auto bad_output() { return engine_failure(EngineError::InvalidModelOutput); }

EngineResult<Value> focused_request(const Value& source, std::string_view contract, const PrepareContractInput& prepare) {
  Value request = source;
  request.set("output_contract", contract);
  request.set("purpose", "focused_notes");
  request.set("system_prompt", kFocusedSystemPrompt);
  // Clears any pattern copied from the source request, which was set for a different contract.
  request.set("output_regex", nullptr);
  bool title = false;
  // A title is asked for only with the content contract, so the paired action request never asks
  // for it again. A missing or non-boolean "title_needed" counts as false.
  if (contract == kContentContract) {
    const Value* input = source.is_object() ? source.find("model_input") : nullptr;
    const Value* needed = input != nullptr && input->is_object() ? input->find("title_needed") : nullptr;
    title = needed != nullptr && needed->is_bool() && needed->as_bool();
  }
  // Runs last, so that it sees the new contract and prompt.
  EngineResult<void> prepared = prepare(request, title);
  if (!prepared) return core::fail(std::move(prepared).error());
  return request;
}

// The field letter of a " | "-separated piece "Label: value", and its value.
std::optional<std::pair<char, std::string_view>> read_field(std::string_view piece) {
  // Only the first colon separates, so "Due: 10:30" keeps "10:30" as its value.
  const std::size_t colon = piece.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view label = trim(piece.substr(0, colon));
  const std::string_view value = trim(piece.substr(colon + 1));
  if (label == "Owner") return std::pair{'O', value};
  if (label == "Due" || label == "Due date") return std::pair{'B', value};
  return std::nullopt;
}

// Yields at least one piece: text without a bar comes back whole.
std::vector<std::string_view> split_bars(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t at = text.find(" | "); at != std::string_view::npos; at = text.find(" | ", start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + 3;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

JsonResult parse_actions(std::string_view answer, bool v2, const ParseTextRecords& parse_text_records) {
  std::vector<std::string_view> lines;
  const std::string_view text = trim(answer);
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Something must precede END, so an empty or cut-off answer is an error, while "NONE" followed
  // by END is a valid empty list.
  if (lines.size() < 2 || lines.back() != "END") return bad_output();

  Value actions = Value::array();
  if (!(lines.size() == 2 && lines.front() == "NONE")) {
    // Set while the latest task was dropped. Its due date must then be dropped too, or it would
    // land on the task before it.
    bool skip = false;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      const std::string_view line = lines[i];
      core::json::Array& list = actions.as_array();
      if (line.size() >= 3 && line.starts_with("B: ")) {
        if (skip) continue;
        const std::string_view value = line.substr(3);
        if (note_text::is_placeholder_value(value)) continue;
        // A due date needs a task before it, and a task takes just one. Placeholders were passed
        // over already, so they never trigger this error.
        if (list.empty() || list.back().find("due_date") != nullptr) return bad_output();
        list.back().set("due_date", value);
        continue;
      }
      std::string_view body = line;
      if (v2) {
        if (!line.starts_with("Task: ")) {
          // In v2 an unprefixed line continues the previous task. After a dropped task it is an
          // error, since the text would join the wrong one.
          if (skip || list.empty()) return bad_output();
          Value* task = list.back().find("task");
          if (task == nullptr || !task->is_string()) return bad_output();
          task->as_string() += '\n';
          task->as_string() += line;
          skip = false;
          continue;
        }
        body = line.substr(6);
        // Labelled fields are tried first; a line without them falls through to the plain forms
        // below.
        EngineResult<TaskLine> structured = parse_task_line(body, parse_text_records);
        if (!structured) return core::fail(std::move(structured).error());
        if (auto* action = std::get_if<Value>(&*structured)) {
          list.push_back(std::move(*action));
          skip = false;
          continue;
        }
        if (std::holds_alternative<SkipTask>(*structured)) {
          skip = true;
          continue;
        }
      }
      std::string_view owner;
      std::string_view task;
      // Three forms remain: "| Send report" has no owner, "Ops | Send report" has one, and v2
      // alone also takes a bare task without any bar.
      if (const std::string_view lead = trim(body); lead.starts_with('|')) {
        task = lead.substr(1);
      } else if (const std::size_t bar = body.find(" | "); bar != std::string_view::npos) {
        owner = body.substr(0, bar);
        task = body.substr(bar + 3);
      } else if (!v2 || body.find('|') != std::string_view::npos) {
        return bad_output();
      } else {
        task = body;
      }
      owner = trim(owner);
      task = trim(task);
      if (task.empty() || owner.find('|') != std::string_view::npos) return bad_output();
      // Only v2 treats "null" or "none" as no task; v1 keeps the word as the task's text.
      if (v2 && is_null_word(task)) {
        skip = true;
        continue;
      }
      list.push_back(Value(Object{{"task", task},
                                  {"owner", (owner.empty() || owner == "?") ? Value(nullptr) : Value(owner)}}));
      skip = false;
    }
  }
  return Value(Object{{"actions", std::move(actions)},
                      {"decisions", Value::array()},
                      {"questions", Value::array()},
                      {"summary", Value::array()}});
}

}  // namespace

bool is_focused_contract(const Value& contract) {
  if (!contract.is_string()) return false;
  for (const std::string_view c : kFocusedContracts) {
    if (contract.as_string() == c) return true;
  }
  return false;
}

EngineResult<void> build_focused_requests(std::vector<Value>& run, core::json::Array& out,
                                          const PrepareContractInput& prepare) {
  // All content requests of a run come before its action requests: chunks a and b give content a,
  // content b, actions a, actions b.
  for (const std::string_view contract : {kContentContract, kActionsContract}) {
    for (const Value& source : run) {
      EngineResult<Value> request = focused_request(source, contract, prepare);
      if (!request) return core::fail(std::move(request).error());
      out.push_back(std::move(request).value());
    }
  }
  run.clear();
  return {};
}

EngineResult<void> focus_plan(Value& plan, const PrepareContractInput& prepare) {
  const Value* chunks = plan.is_object() ? plan.find("chunks") : nullptr;
  if (chunks == nullptr || !chunks->is_array()) return engine_failure(EngineError::InvalidConfig);
  core::json::Array out;
  std::vector<Value> run;
  for (const Value& request : chunks->as_array()) {
    if (request.is_object() && string_is(request.find("output_contract"), "notes-text-v1")) {
      run.push_back(request);
      continue;
    }
    // The run is flushed before another kind of chunk is copied, which keeps the plan's order. Two
    // text chunks, one other and one more text chunk become 4 + 1 + 2 = 7 requests.
    ZV_TRY(build_focused_requests(run, out, prepare));
    out.push_back(request);
  }
  // Flushes a run that reaches the end of the list.
  ZV_TRY(build_focused_requests(run, out, prepare));
  // The plan is changed only after every request was built, so a failure leaves it as it was;
  // "chunks" also points into it until here.
  plan.set("chunks", Value(std::move(out)));
  plan.set("focused_text", true);
  plan.set("task_requirements_enabled", true);
  return {};
}

EngineResult<TaskLine> parse_task_line(std::string_view body, const ParseTextRecords& parse_text_records) {
  const std::vector<std::string_view> pieces = split_bars(body);
  if (pieces.size() < 2 || pieces[1].empty()) return TaskLine{NotStructured{}};
  // The second piece decides. If it is no known field, the line may still be "owner | task"; if it
  // is one, every later piece must be a field too.
  if (!read_field(pieces[1])) return TaskLine{NotStructured{}};
  const std::string_view task = trim(pieces[0]);
  // The line is rewritten as a one-task record: "Send report | Owner: Ops | Due: Friday" becomes
  // "A: Send report", "O: Ops", "B: Friday" and "END" on separate lines.
  std::string record = "A: ";
  record += task;
  record += '\n';
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const auto field = read_field(pieces[i]);
    if (!field) return bad_output();
    record += field->first;
    record += ": ";
    record += field->second;
    record += '\n';
  }
  record += "END";
  JsonResult notes = parse_text_records(record, false, false);
  if (!notes) return core::fail(std::move(notes).error());
  // Checked after parsing, so bad fields are an error even when the task itself is to be dropped.
  if (is_null_word(task)) return TaskLine{SkipTask{}};
  const Value* actions = notes->is_object() ? notes->find("actions") : nullptr;
  if (actions == nullptr || !actions->is_array() || actions->as_array().size() != 1) return bad_output();
  return TaskLine{actions->as_array().front()};
}

JsonResult parse_model_output(std::string_view answer, const Value& contract,
                              const ParseTextRecords& parse_text_records) {
  if (!is_focused_contract(contract)) {
    const bool visual_v2 = string_is(&contract, "notes-visual-v2");
    return parse_text_records(answer, visual_v2 || string_is(&contract, "notes-visual-v1"), visual_v2);
  }
  // The check above has already established that the contract is a string.
  const std::string& name = contract.as_string();
  if (name == "notes-focused-content-v2" || name == "notes-focused-content-v1") {
    return parse_text_records(answer, false, false);
  }
  return parse_actions(answer, name == "notes-focused-actions-v2", parse_text_records);
}

}  // namespace zelvan::focused_extraction
