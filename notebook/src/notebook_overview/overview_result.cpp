/*
 * Ends a round of a notebook job: either the plan grows by another level or a new overview version
 * is saved. finish_overview_job decides by asking build_reduce_request first. When nothing is left
 * to combine, save_reduce_result merges the last level's answers, traces their evidence, puts the
 * original decisions, actions and questions in place, and compares the result with the newest
 * model version. The plan doubles as the saved version's input, so its sources, inputs, omissions
 * and originals must survive every level.
 */
#include "notebook_overview/overview_result.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "documents/folders.h"
#include "generation/note_content.h"
#include "generation_store/overview_store.h"
#include "json/fields.h"
#include "note_record/note_record.h"
#include "notebook_overview/change_counts.h"
#include "notebook_overview/overview_helpers.h"
#include "notebook_overview/overview_texts.h"
#include "sql/run.h"
#include "tasks/task_store.h"
#include "text/unicode.h"

namespace zelvan::notebook_overview {
namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;
using note_record::CitedText;
using note_record::DraftNotes;

// Question id to the decision its check found answering it.
using AnsweredQuestions = std::map<std::string, Value>;

// Folds only A to Z, whatever the locale; other bytes must match exactly. Texts of different
// length are never equal.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A question counts as answered when a whole summary entry, trimmed, is the word itself in any
// case: " Answered " does, "not answered" does not. If several checks answer the same question,
// the last one read wins. A check without a decision still marks the question, with a null value.
void read_question_check(std::string_view answer, const Value& check, AnsweredQuestions& answered) {
  const DraftNotes notes = notes::read_note_content(answer, {}, {});
  const bool yes = std::any_of(notes.summary.begin(), notes.summary.end(), [](const CitedText& entry) {
    return ascii_equal_ignoring_case(core::text::trim_white_space(entry.text), "answered");
  });
  const Value* question = check.is_object() ? check.find("question") : nullptr;
  const Value* decision = check.is_object() ? check.find("decision") : nullptr;
  if (!yes || question == nullptr || !question->is_string()) return;
  answered[question->as_string()] = decision != nullptr ? *decision : Value();
}

template <class Item>
EngineResult<std::vector<Item>> original_list(const Value& input, std::string_view section,
                                              core::json::Decoded<Item> (*read)(const Value&)) {
  // A missing section gives an empty list, but a single entry that does not read fails the whole
  // call, so no original is dropped silently.
  std::vector<Item> items;
  const Value* originals = input.find("originals");
  const Value* list = originals != nullptr && originals->is_object() ? originals->find(section) : nullptr;
  if (list == nullptr || !list->is_array()) return items;
  for (const Value& entry : list->as_array()) {
    auto item = read(entry);
    if (!item) return engine_failure(EngineError::Json, item.error().detail);
    items.push_back(std::move(*item));
  }
  return items;
}

// Counts distinct texts compared exactly: x, x, y against y gives 1. Texts that disappeared are
// not counted.
std::size_t count_not_among(const std::vector<std::string>& texts, const std::vector<std::string>& earlier) {
  const std::set<std::string> distinct(texts.begin(), texts.end());
  const std::set<std::string> before(earlier.begin(), earlier.end());
  return static_cast<std::size_t>(
      std::count_if(distinct.begin(), distinct.end(), [&](const std::string& text) { return !before.contains(text); }));
}

Value changes_of(const DraftNotes& draft, const Overview* parent, const StateMap& states) {
  // Without a parent version the comparison runs against a null draft and an empty state map.
  // `none` is a named local because the reference below may refer to it.
  const DraftNotes* earlier = parent != nullptr ? &parent->draft : nullptr;
  const StateMap none;
  const StateMap& earlier_states = parent != nullptr ? parent->task_states : none;
  return Value(Object{
      {"questions_answered", Value(static_cast<std::uint64_t>(count_not_among(
                                 answered_item_texts(draft.questions), revision_answered_question_texts(earlier))))},
      {"tasks_added", Value(static_cast<std::uint64_t>(count_new_keys(states, earlier_states)))},
      {"tasks_done", Value(static_cast<std::uint64_t>(count_newly_done(earlier_states, states)))},
      {"topics_added", Value(static_cast<std::uint64_t>(
                           count_not_among(revision_topic_texts(&draft), revision_topic_texts(earlier))))},
  });
}

std::string after_title(const Array& inputs) {
  // Searches from the end for the last input that has an output revision. If that one has no text
  // title the result is empty; earlier inputs are not tried.
  const auto last = std::find_if(inputs.rbegin(), inputs.rend(), [](const Value& item) {
    const Value* output = item.is_object() ? item.find("output_revision_id") : nullptr;
    return output != nullptr && output->is_string();
  });
  if (last == inputs.rend()) return {};
  const Value* title = last->find("title");
  return title != nullptr && title->is_string() ? title->as_string() : std::string();
}

}  // namespace

EngineResult<std::map<std::string, std::string>> collect_task_states(NotebookStore& store, const Uuid& notebook_id,
                                                                     const CaptureGate& gate) {
  ZV_TRY_ASSIGN(const std::vector<documents::Document> filed, list_folder_documents(store, notebook_id));
  std::set<Uuid> documents;
  for (const documents::Document& document : filed) documents.insert(document.id);
  ZV_TRY_ASSIGN(const std::vector<std::string> ids, sql::query_texts(store.db, sql::Sql("SELECT id FROM tasks")));
  std::map<std::string, std::string> states;
  // Goes through every task in the store and keeps those whose document is filed in this notebook;
  // a task without a document is left out. The gate is checked per task, so a long list can still
  // give way to a recording. One malformed id fails the whole collection.
  for (const std::string& text : ids) {
    ZV_TRY(gate.check());
    const auto id = core::domain::parse_uuid(text);
    if (!id) return engine_failure(EngineError::InvalidIdentifier, "task id");
    ZV_TRY_ASSIGN(const core::tasks::TaskRecord task, tasks::load_task(store, *id));
    if (task.document_id && documents.contains(*task.document_id)) {
      states[text] = std::string(core::tasks::status_word(task.status));
    }
  }
  return states;
}

EngineResult<void> save_reduce_result(NotebookStore& store, const Uuid& notebook_id, const Uuid& job_id,
                                      std::string_view model_id, const Value& input,
                                      std::span<const ChunkAnswer> answers, std::int64_t now_ms) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY(notebooks::require_open_folder(store, notebook_id));
  if (!input.is_object()) return engine_failure(EngineError::Json, "overview input not an object");
  const Value* start_value = input.find("reduce_start");
  // A missing or unreadable start counts as 0, so the answers of all chunks are then merged.
  const std::uint64_t reduce_start = start_value != nullptr ? start_value->to_u64().value_or(0) : 0;
  const Value* chunks = input.find("chunks");

  AnsweredQuestions answered;
  std::vector<DraftNotes> kept;
  for (const ChunkAnswer& answer : answers) {
    ZV_TRY(gate.check());
    const bool known = chunks != nullptr && chunks->is_array() && answer.first < chunks->as_array().size();
    const Value chunk = known ? chunks->as_array()[answer.first] : Value();
    // Question checks are looked for first and at any index, because they count even in chunks
    // before the last level. Other answers from before reduce_start are passed over: their content
    // has already gone into later levels.
    if (const Value* check = chunk.is_object() ? chunk.find("question_check") : nullptr) {
      read_question_check(answer.second, *check, answered);
    } else if (answer.first >= reduce_start) {
      ZV_TRY_ASSIGN(DraftNotes draft, read_reduce_answer(answer.second, chunk));
      kept.push_back(std::move(draft));
    }
  }
  DraftNotes draft = merge_draft_parts(kept);

  const Value* sources = input.find("sources");
  // Must be checked before the context is built, as its constructor reads the sources as an
  // object.
  if (sources == nullptr || !sources->is_object()) return engine_failure(EngineError::Json, "sources not an object");
  const ReduceContext context(input, *sources, gate);
  // From here on evidence names sources of the notes instead of reduce ids. Summary entries,
  // topics and children are each traced by their own text, so a child can end up with a narrower
  // scope than its topic.
  for (CitedText& entry : draft.summary) {
    ZV_TRY(resolve_reduce_sources(context, entry.text, entry.evidence, entry.other_members));
  }
  for (note_record::OutlineTopic& topic : draft.outline) {
    ZV_TRY(resolve_reduce_sources(context, topic.text, topic.evidence, topic.other_members));
  }
  for (note_record::OutlineTopic& topic : draft.outline) {
    for (CitedText& child : topic.children) {
      ZV_TRY(resolve_reduce_sources(context, child.text, child.evidence, child.other_members));
    }
  }

  // These three lists replace whatever the merged answers held, even when the original list is
  // empty, so they do not depend on how the model reworded them.
  ZV_TRY_ASSIGN(draft.decisions, original_list<CitedText>(input, "decisions", note_record::read_cited_text));
  ZV_TRY_ASSIGN(draft.actions, original_list<note_record::DraftAction>(input, "actions", note_record::read_draft_action));
  ZV_TRY_ASSIGN(draft.questions, original_list<CitedText>(input, "questions", note_record::read_cited_text));
  // Runs after the originals are in place, since it marks those very entries. The first evidence
  // id with an answer decides, and later ones are not looked at.
  for (CitedText& question : draft.questions) {
    for (const std::string& id : question.evidence) {
      const auto found = answered.find(id);
      if (found == answered.end()) continue;
      Value members(std::move(question.other_members));
      members.set("answer_source", found->second);
      question.other_members = std::move(members.as_object());
      break;
    }
  }
  ZV_TRY_ASSIGN(const notebooks::NotebookFolder folder, notebooks::load_folder(store, notebook_id));
  // The title is the folder's current name, not one from an answer.
  draft.title = folder.name;

  ZV_TRY_ASSIGN(const std::vector<Overview> versions, list_outputs(store, notebook_id));
  // The parent is the last listed version of model origin; versions of other origins are skipped.
  // The pointer refers into `versions`, which must stay unchanged until the parent's id has been
  // copied below.
  const auto parent = std::find_if(versions.rbegin(), versions.rend(),
                                   [](const Overview& version) { return version.origin == kOriginModel; });
  const Overview* parent_version = parent != versions.rend() ? &*parent : nullptr;
  ZV_TRY_ASSIGN(StateMap states, collect_task_states(store, notebook_id, gate));

  const Value* inputs = input.find("inputs");
  if (inputs == nullptr || !inputs->is_array()) return engine_failure(EngineError::Json, "inputs not a list");
  const Value* omissions = input.find("omissions");
  if (omissions == nullptr || !omissions->is_array()) return engine_failure(EngineError::Json, "omissions not a list");
  // Derived from the job id alone, so saving the same job again gives the same version id.
  const auto id = core::domain::derive_content_id(
      Value(Array{Value("notebook-output-v1"), Value(core::domain::format_uuid(job_id))}));
  if (!id) return engine_failure(EngineError::Json, "version id");

  Overview version;
  version.id = *id;
  version.notebook_id = notebook_id;
  version.job_id = job_id;
  // Numbers follow the highest stored one, whatever its origin, not how many there are: stored 1,
  // 2 and 5 give 6.
  for (const Overview& stored : versions) version.version = std::max(version.version, stored.version);
  version.version += 1;
  version.created_at_unix_ms = now_ms;
  version.origin = std::string(kOriginModel);
  version.model_id = std::string(model_id);
  version.inputs = inputs->as_array();
  // Must come before the draft and the states are moved into the version, as it reads both.
  version.changes = changes_of(draft, parent_version, states);
  version.draft = std::move(draft);
  version.sources = *sources;
  version.omissions = omissions->as_array();
  version.task_states = std::move(states);
  version.after_title = after_title(inputs->as_array());
  if (parent_version != nullptr) version.parent_revision_id = parent_version->id;
  // The last chance to give way to a recording before the version is written.
  ZV_TRY(gate.check());
  return save_output(store, version);
}

EngineResult<bool> finish_overview_job(NotebookStore& store, const Uuid& notebook_id, const Uuid& job_id,
                                       std::string_view model_id, Value& plan, std::span<const ChunkAnswer> answers,
                                       std::int64_t now_ms) {
  // True means the plan now holds a further level whose chunks need answers: the caller keeps the
  // changed plan and calls again with them. For example, 3 chunks reduced to 1 answer true with
  // nothing saved; the next call finds a count of 1 and saves. A failure in either step is passed
  // on.
  ZV_TRY_ASSIGN(const bool more, build_reduce_request(plan, answers));
  if (more) return true;
  ZV_TRY(save_reduce_result(store, notebook_id, job_id, model_id, plan, answers, now_ms));
  return false;
}

}  // namespace zelvan::notebook_overview
