/*
 * Turns a request's excerpts into one quoted text and then into the context and question of a
 * focused extraction. Each step edits the same JSON request in place and acts only on the contract
 * names it knows, so any other request passes through unchanged. drop_shared_excerpt_source has to
 * run before build_passage_text, because the source headers are written from whatever "source"
 * members are left. prepare_focused_request reads the "passage" that build_passage_text stores and
 * depends on its first line being the title_needed line.
 */
#include "generation/note_text/passage_input.h"

#include <algorithm>
#include <string>

#include "generation/note_delta/excerpts.h"
#include "json/write.h"
#include "text/unicode.h"

namespace zelvan::note_text {

using core::json::Value;
using note_delta::text_member;

// The answer format here is one line per task, with an optional B line after it. Adjacent literals
// are joined without a separator, so each piece that breaks inside a sentence has to keep its
// trailing space. The tests pin the byte length of all four texts.
const std::string_view kFocusedActionsV1 =
    "What work is directly requested, assigned or agreed? Include each task's required method, conditions and "
    "restrictions from the surrounding sentences. Exclude unaccepted suggestions. Return one line per task in this "
    "format:\n"
    "Responsible person | Complete task\n"
    "Use ? for an unspecified responsible person or a person marked owner_from_source. An optional B: YYYY-MM-DD line "
    "immediately after a task records its explicit calendar deadline; omit B when unknown, relative or marked "
    "due_date_from_source. Keep each task's requirements about its own object; a permission or fact about a different "
    "object is not a requirement for this task. Return NONE if there are no tasks. Do not write a title, summary, "
    "decisions or questions.";

// Differs from V1 in that every task opens with a "Task:" heading, which lets its requirements run
// over several lines while the start of the next task stays recognizable.
const std::string_view kFocusedActionsV2 =
    "What work is directly requested, assigned or agreed? Include each task's required method, conditions and "
    "restrictions from the surrounding sentences. Exclude unaccepted suggestions. Start each task in this format:\n"
    "Task: Responsible person | Complete task\n"
    "Requirements may continue on following lines without repeating the task heading. Use ? for an unspecified "
    "responsible person or a person marked owner_from_source. An optional B: YYYY-MM-DD line within a task records its "
    "explicit calendar deadline; omit B when unknown, relative or marked due_date_from_source. Keep each task's "
    "requirements about its own object; a permission or fact about a different object is not a requirement for this "
    "task. Return NONE if there are no tasks. Do not write a title, summary, decisions or questions.";

// Asks for NONE when the source holds only tasks, and keeps S from repeating them.
const std::string_view kFocusedContentV1 =
    "Extract the main outcome, agreed decisions and unresolved questions from the whole source. Use these records, "
    "one per line:\n"
    "T: a short title, only when title_needed is true\n"
    "S: a concise synthesis preserving uncertainty; omit it if it merely repeats tasks, decisions or questions\n"
    "D: an option, policy or scope chosen, not a request, assignment or promise to perform work\n"
    "Q: an unresolved question actually asked, not a question invented from uncertainty\n"
    "A promise or assignment belongs in tasks only, even if the speaker says agreed. For example, Alex agreed to send a "
    "report is a task, not D or S. The team chose rail instead of air freight is a decision. Do not restate tasks "
    "under another category. If the source only contains tasks and their requirements, return NONE (optionally "
    "preceded by T when requested). Omit absent categories. Do not write task, owner or deadline records; those are "
    "extracted in a separate request.";

// Unlike V1, S may mention tasks and decisions here, and NONE is left for a source with nothing to
// report, so a source made only of tasks can still yield a summary.
const std::string_view kFocusedContentV2 =
    "Extract the main outcome, agreed decisions and unresolved questions from the whole source. Use these records, "
    "one per line:\n"
    "T: a short title, only when title_needed is true\n"
    "S: a concise synthesis preserving uncertainty, conditions and disagreement; it may mention important tasks, "
    "decisions and open questions\n"
    "D: an option, policy or scope chosen, not a request, assignment or promise to perform work\n"
    "Q: an unresolved question actually asked, not a question invented from uncertainty\n"
    "A promise to perform work is not by itself a policy or option choice. For example, Alex agreed to send a report "
    "is a task; the team chose rail instead of air freight is a decision. Summarizing a task does not create a "
    "separate task record. Omit absent categories. Do not write task, owner or deadline records; those are extracted "
    "in a separate request. Return NONE only when there is no supported content to report.";

namespace {

// Adds a line feed only where one is missing, so a text that already ends its line gets no blank
// line before the mark that follows.
void end_line(std::string& passage) {
  if (!passage.ends_with('\n')) passage += '\n';
}

// A null pointer means the excerpt has no "source" member. Two missing sources count as the same,
// while a missing one differs from any present value, even an empty string.
bool same_source(const Value* a, const Value* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

}  // namespace

// All or nothing: the first loop only compares, and members are erased once every excerpt has
// matched. A lone excerpt matches itself and so loses its source too, after which its header reads
// "Quoted source:" without a name.
void drop_shared_excerpt_source(Value& request) {
  const std::string_view input = text_member(request, "input_contract");
  if (input != "notes-text-excerpts-v3" && input != "notes-text-passages-v4" && input != "notes-text-passages-v5" &&
      input != "notes-text-passages-v6") {
    return;
  }
  Value* input_value = request.find("model_input");
  Value* excerpts = input_value != nullptr ? input_value->find("excerpts") : nullptr;
  if (excerpts == nullptr || !excerpts->is_array() || excerpts->as_array().empty()) return;
  const Value* first = excerpts->as_array().front().find("source");
  if (first == nullptr) return;
  const Value shared = *first;
  for (const Value& excerpt : excerpts->as_array()) {
    const Value* source = excerpt.find("source");
    // One excerpt without a source, or with another one, keeps the sources of all, since the
    // headers are then needed to tell the excerpts apart.
    if (source == nullptr || !(*source == shared)) return;
  }
  for (Value& excerpt : excerpts->as_array()) {
    std::erase_if(excerpt.as_object(), [](const core::json::Member& m) { return m.name == "source"; });
  }
}

void build_passage_text(Value& request) {
  const std::string_view input = text_member(request, "input_contract");
  // The contracts build on each other: v4 puts each text on its own line, v5 restores the white
  // space around the texts instead, and v6 adds the known task fields to that.
  const bool whitespace = input == "notes-text-passages-v5" || input == "notes-text-passages-v6";
  const bool known_fields = input == "notes-text-passages-v6";
  if (!whitespace && input != "notes-text-passages-v4") return;
  Value* model_input = request.find("model_input");
  if (model_input == nullptr || !model_input->is_object()) return;
  // The old passage goes first, so each early return below leaves the request without one instead
  // of with a stale text. It also has to precede the lookups, because erasing moves members and
  // would invalidate pointers to them.
  std::erase_if(model_input->as_object(), [](const core::json::Member& m) { return m.name == "passage"; });
  const Value* title = model_input->find("title_needed");
  const Value* excerpts = model_input->find("excerpts");
  if (title == nullptr || !title->is_bool() || excerpts == nullptr || !excerpts->is_array()) return;

  std::string passage = title->as_bool() ? "title_needed: true\n" : "title_needed: false\n";
  const Value* previous_source = nullptr;
  // Needed besides previous_source, which starts as null: a first excerpt without a source would
  // otherwise look unchanged and get no header.
  bool first = true;
  for (const Value& excerpt : excerpts->as_array()) {
    const Value* text = excerpt.find("text");
    if (text == nullptr || !text->is_string()) return;
    const Value* source = excerpt.find("source");
    // A header is written only when the source changes from the excerpt before, so sources A, A, B
    // give two headers and A, B, A gives three.
    if (first || !same_source(source, previous_source)) {
      passage += "\nQuoted source";
      if (source != nullptr) {
        // A source that is not a string gives up the whole passage; the partly built text is local
        // and is simply dropped.
        if (!source->is_string()) return;
        passage += ' ';
        passage += source->as_string();
      }
      passage += ":\n";
    }
    first = false;
    previous_source = source;
    // Here no line feed is put between excerpts, since the recorded white space is the only
    // separator: "a" with trailing " " followed by "b" reads "a b". White space members that are
    // missing or not strings add nothing.
    if (whitespace) {
      if (const Value* lead = excerpt.find("leading_whitespace"); lead != nullptr && lead->is_string()) passage += lead->as_string();
      passage += text->as_string();
      if (const Value* trail = excerpt.find("trailing_whitespace"); trail != nullptr && trail->is_string()) {
        passage += trail->as_string();
      }
    } else {
      passage += text->as_string();
      passage += '\n';
    }
    // A mark is written only for a flag that is literally true. It follows the text of its own
    // excerpt, which is what ties it to that task.
    for (std::string_view mark : {"owner_from_source", "due_date_from_source"}) {
      const Value* flag = excerpt.find(mark);
      if (flag == nullptr || !flag->is_bool() || !flag->as_bool()) continue;
      end_line(passage);
      passage += '[';
      passage += mark;
      passage += ": true]\n";
    }
    if (!known_fields) continue;
    const Value* known = excerpt.find("known_task_fields");
    for (std::string_view field : {"owner", "due_date"}) {
      const Value* value = known != nullptr ? known->find(field) : nullptr;
      if (value == nullptr || !value->is_string()) continue;
      end_line(passage);
      passage += "[Known source ";
      passage += field;
      passage += " for this task: ";
      // Written as a JSON string, so quotes and line breaks inside the value are escaped and the
      // mark stays on one line: A "B" becomes "A \"B\"".
      passage += core::json::write(*value).value_or("\"\"");
      passage += "]\n";
    }
  }
  end_line(passage);
  model_input->set("passage", std::move(passage));
}

// Every check comes before the first set, so a failure leaves the request as it was. An output
// contract that is missing or not one of the four is a success without changes.
EngineResult<void> prepare_focused_request(Value& request) {
  const Value* contract = request.find("output_contract");
  const std::string_view name =
      contract != nullptr && contract->is_string() ? std::string_view(contract->as_string()) : std::string_view();
  std::string_view question;
  bool content = false;
  if (name == "notes-focused-actions-v1") {
    question = kFocusedActionsV1;
  } else if (name == "notes-focused-actions-v2") {
    question = kFocusedActionsV2;
  } else if (name == "notes-focused-content-v1") {
    question = kFocusedContentV1;
    content = true;
  } else if (name == "notes-focused-content-v2") {
    question = kFocusedContentV2;
    content = true;
  } else {
    return {};
  }
  const Value* model_input = request.find("model_input");
  const Value* passage = model_input != nullptr ? model_input->find("passage") : nullptr;
  if (passage == nullptr || !passage->is_string()) return engine_failure(EngineError::InvalidEvidence, "no passage");
  const std::string_view text = passage->as_string();
  const std::size_t feed = text.find('\n');
  if (feed == std::string_view::npos) return engine_failure(EngineError::InvalidEvidence, "passage has one line");
  const std::string_view head = text.substr(0, feed);
  // The line must match exactly; "title_needed: yes" or a trailing space is refused.
  if (head != "title_needed: false" && head != "title_needed: true") {
    return engine_failure(EngineError::InvalidEvidence, "passage without its title line");
  }
  std::string_view rest = text.substr(feed + 1);
  const std::string_view trimmed = core::text::trim_white_space(rest);
  // Only the leading white space is cut, and the end of the passage keeps its line feed: "
  // \nQuoted source:\nx\n" loses its first three characters and nothing else. The trimmed view is
  // used just to find where the text starts; an all-white rest becomes empty without the pointer
  // subtraction.
  rest = trimmed.empty() ? trimmed : rest.substr(static_cast<std::size_t>(trimmed.data() - rest.data()));
  const Value* title = model_input->find("title_needed");
  // Taken from the member and not from the line checked above; a missing or non-boolean member
  // counts as false.
  const bool title_needed = title != nullptr && title->is_bool() && title->as_bool();
  std::string question_text;
  if (content) question_text = title_needed ? "title_needed: true\n" : "title_needed: false\n";
  question_text += question;
  // The text is copied before the first set, because rest is a view into the request that set is
  // about to change.
  Value source_context(std::string{rest});
  request.set("source_context", std::move(source_context));
  // The template is the bare question text. For content contracts "question" has the title_needed
  // line in front of it; for action contracts the two are equal.
  request.set("focus_question_template", question);
  request.set("question", std::move(question_text));
  return {};
}

}  // namespace zelvan::note_text
