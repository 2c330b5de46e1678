/*
 * Turns the text units of a scope into resumable translation work, and turns model replies back
 * into stored translations. prepare derives the work's id from its inputs, loads or plans the
 * chunks, and returns requests for the unfinished ones; checkpoint takes one reply per chunk index
 * and writes translations for units whose parts are all answered. pause records a failure that
 * makes prepare withhold requests, while retry and repair may plan the failing chunk again. The
 * steps share just the saved Work record, whose revision ties a reply to the chunk layout it was
 * made for.
 */
#include "translations/jobs.h"

#include <algorithm>
#include <array>
#include <map>

#include "capture_gate/capture_gate.h"
#include "documents/documents.h"
#include "json/write.h"
#include "sql/run.h"
#include "text/unicode.h"
#include "transcription_jobs/records.h"
#include "translations/contract.h"
#include "translations/sources.h"
#include "translations/translation_store.h"

namespace zelvan::translations {
namespace {

using core::domain::format_uuid;
using core::json::Value;

constexpr std::uint64_t kMinContextTokens = 1024;
constexpr std::uint64_t kMaxContextTokens = 32768;
// The floor also keeps budget - 64 in plan_work at 32 or more, the smallest limit split_for_json
// takes.
constexpr std::uint64_t kMinBudget = 96;
// The size of {"items":[]}, where a chunk's packing starts.
constexpr std::uint64_t kEmptyItems = 12;

// The reasons pause accepts. Those that is_split_reason rejects (provider_failed,
// provider_timeout, generation_failed) stop the work without a change of plan on retry.
constexpr std::array<std::string_view, 10> kFailureWords = {
    "output_limit",        "provider_failed",    "provider_timeout",    "generation_failed",
    "context_too_small",   "provider_truncated", "invalid_translation", "provider_incomplete",
    "provider_output_limit", "generation_incomplete"};

// Work ids hash this byte form and budgets count it, so a change in how JSON is written changes
// both.
std::string compact(const Value& value) { return *core::json::write(value); }

// The room kept free beside the user text, in bytes. For "fr" this is 559 for the prompt + 133 for
// the schema + 128 = 820.
std::uint64_t overhead_of(const std::string& tag) {
  return texts_prompt(tag).size() + compact(texts_schema()).size() + 128;
}

// Plain unsigned subtraction would wrap to a huge number when b is larger; here 820 less 1000
// gives 0.
std::uint64_t saturating_difference(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A chunk is done once every part's unit has a translation in force.
bool translated_already(const std::vector<Part>& chunk, const Work& work, const TranslationMap& in_force) {
  return std::all_of(chunk.begin(), chunk.end(), [&](const Part& part) {
    return part.unit < work.units.size() && in_force.contains(work.units[part.unit]);
  });
}

// Cuts each untranslated unit into parts and packs them in order into chunks of about `budget`
// bytes. Nothing is stored here; prepare saves the result.
Work plan_work(const Uuid& id, const action::Prepare& command, const std::string& tag, const UnitSet& units,
               const TranslationMap& in_force, std::uint64_t budget) {
  Work work;
  work.id = id;
  work.scope = command.scope;
  work.scope_id = command.scope_id;
  work.target_language = tag;
  work.units.assign(units.begin(), units.end());
  work.contract_version = kCurrentContractVersion;
  std::vector<Part> chunk;
  std::uint64_t size = kEmptyItems;
  for (std::size_t unit = 0; unit < work.units.size(); ++unit) {
    // Translated units get no parts but keep their place in work.units, because part.unit and the
    // part ids are indices into that list.
    if (in_force.contains(work.units[unit])) continue;
    // The 64 bytes leave room for what surrounds the text. For id "12:3" that is 12 for the empty
    // list plus 22 for keys, id and comma, 34 in all, so a largest piece still fits in a chunk by
    // itself.
    const std::vector<std::string> pieces = split_for_json(work.units[unit], budget - 64);
    for (std::size_t n = 0; n < pieces.size(); ++n) {
      Part part{std::to_string(unit) + ":" + std::to_string(n), unit, pieces[n]};
      Value weighed = Value::object();
      weighed.set("id", part.id);
      weighed.set("text", part.text);
      // The weight includes the id and key names although request_of sends bare strings, so the
      // estimate is on the high side. The extra byte is the separating comma.
      const std::uint64_t weight = compact(weighed).size() + 1;
      // The test for an empty chunk means a part heavier than the budget gets its own chunk
      // instead of an empty one being pushed before it.
      if (!chunk.empty() && size + weight > budget) {
        work.chunks.push_back(std::move(chunk));
        chunk.clear();
        size = kEmptyItems;
      }
      chunk.push_back(std::move(part));
      size += weight;
    }
  }
  if (!chunk.empty()) work.chunks.push_back(std::move(chunk));
  return work;
}

// Builds the request for one chunk. A plain chunk sends the raw text of its first part and carries
// its own system prompt; the others send a JSON list and rely on the shared prompt that
// prepare_answer adds.
Value request_of(const Work& work, std::size_t index, std::uint64_t context_tokens, std::uint64_t overhead) {
  const std::vector<Part>& chunk = work.chunks[index];
  const bool plain = work.plain_chunks.contains(index);
  std::string user_text;
  if (plain) {
    user_text = chunk.front().text;
  } else {
    Value texts = Value::array();
    for (const Part& part : chunk) texts.push(part.text);
    Value items = Value::object();
    items.set("items", std::move(texts));
    user_text = compact(items);
  }
  // Each byte is counted as one token. With a context of 4096, 800 bytes of text and an overhead
  // of 820, the output may take 2476 tokens; if nothing is left the value is 0.
  const std::uint64_t max_output = saturating_difference(context_tokens, user_text.size() + overhead);
  Value segment = Value::object();
  segment.set("text", std::move(user_text));
  Value request = Value::object();
  request.set("max_output_tokens", max_output);
  request.set("output_contract", plain ? kPlainContract : kTextsContract);
  request.set("purpose", "translation");
  request.set("segments", Value(core::json::Array{std::move(segment)}));
  if (plain) request.set("system_prompt", plain_prompt(work.target_language));
  return request;
}

// Gives one of three answers: done, paused with the failure word, or the requests for the pending
// chunks. Completed chunks are left out, so a later call resumes where the work stands.
Value prepare_answer(const Work& work, std::uint64_t context_tokens, std::uint64_t budget) {
  std::vector<std::size_t> pending;
  for (std::size_t index = 0; index < work.chunks.size(); ++index) {
    if (!work.completed.contains(index)) pending.push_back(index);
  }
  Value out = Value::object();
  if (work.finished || pending.empty()) {
    out.set("done", true);
    return out;
  }
  out.set("done", false);
  out.set("id", format_uuid(work.id));
  if (work.failure) {
    out.set("paused", *work.failure);
    return out;
  }
  const std::uint64_t overhead = overhead_of(work.target_language);
  Value indices = Value::array();
  Value chunks = Value::array();
  for (std::size_t index : pending) {
    // indices and chunks run in parallel. The caller needs the original index for checkpoint,
    // since a request's position shifts once earlier chunks are done.
    indices.push(index);
    chunks.push(request_of(work, index, context_tokens, overhead));
  }
  Value prepared = Value::object();
  prepared.set("chunks", std::move(chunks));
  prepared.set("output_contract", kTextsContract);
  prepared.set("output_schema", texts_schema());
  prepared.set("purpose", "translation");
  prepared.set("system_prompt", texts_prompt(work.target_language));
  out.set("chunk_bytes", budget);
  out.set("indices", std::move(indices));
  out.set("prepared", std::move(prepared));
  // The id hashes work id and revision, so it stays the same when prepare is repeated and changes
  // once a chunk has been planned again.
  out.set("request_id", format_uuid(content_id(compact(Value(core::json::Array{Value(format_uuid(work.id)),
                                                                              Value(work.revision)})))));
  out.set("revision", work.revision);
  return out;
}

core::Unexpected<EngineError> invalid_translation(std::string detail) {
  return engine_failure(EngineError::InvalidTranslation, std::move(detail));
}

// The text between a "```json" fence and its closing "```", trimmed.
std::string_view without_fence(std::string_view text) {
  text = core::text::trim_white_space(text);
  constexpr std::string_view kOpen = "```json";
  constexpr std::string_view kClose = "```";
  // A reply with just one of the two fences is passed on whole to the decoder.
  if (text.size() >= kOpen.size() + kClose.size() && text.starts_with(kOpen) && text.ends_with(kClose)) {
    text = core::text::trim_white_space(text.substr(kOpen.size(), text.size() - kOpen.size() - kClose.size()));
  }
  return text;
}

// Reads a reply in the shape its chunk was asked for and gives each answer a part id. The caller
// must have checked command.index against the chunk list.
EngineResult<std::vector<Answer>> decode_answers(const Work& work, const action::Checkpoint& command) {
  const std::vector<Part>& parts = work.chunks[command.index];
  if (work.plain_chunks.contains(command.index)) {
    if (parts.empty()) return invalid_translation("plain chunk without a part");
    return std::vector<Answer>{Answer{parts.front().id, std::string(core::text::trim_white_space(command.raw)), {}}};
  }
  const std::string_view text = without_fence(command.raw);
  // Earlier contracts return ids and source languages themselves; check_answers then compares
  // those ids with the parts.
  if (work.contract_version < kCurrentContractVersion) {
    auto response = decode_response(text);
    if (!response) return invalid_translation("not a response");
    return std::move(response->items);
  }
  auto texts = decode_texts(text);
  // The current contract has no ids, so texts are matched by position. Parts "4:0" and "4:1" with
  // items ["x","y"] give x to "4:0" and y to "4:1"; a missing or extra text would shift the
  // pairing, hence the count check.
  if (!texts || texts->items.size() != parts.size()) return invalid_translation("not one text per part");
  std::vector<Answer> answers;
  answers.reserve(parts.size());
  for (std::size_t n = 0; n < parts.size(); ++n) answers.push_back(Answer{parts[n].id, std::move(texts->items[n]), {}});
  return answers;
}

// Requires exactly one answer for each part id. The views in both containers point into the
// arguments, which must outlive them.
EngineResult<void> check_answers(const std::vector<Part>& parts, const std::vector<Answer>& answers) {
  std::map<std::string_view, const Part*> by_id;
  for (const Part& part : parts) by_id.emplace(part.id, &part);
  std::set<std::string_view> answered;
  for (const Answer& answer : answers) {
    const auto part = by_id.find(answer.id);
    if (part == by_id.end() || !answered.insert(answer.id).second) return invalid_translation("answer ids");
    // A blank answer is accepted when the part itself is blank, because then there was nothing to
    // translate.
    if (core::text::trim_white_space(answer.text).empty() &&
        !core::text::trim_white_space(part->second->text).empty()) {
      return invalid_translation("empty answer");
    }
    if (answer.source_language && *answer.source_language != "und" && *answer.source_language != "mixed" &&
        !transcription_jobs::is_valid_language_tag(*answer.source_language)) {
      return invalid_translation("source language");
    }
  }
  // Unknown and repeated ids were refused above, so equal counts mean no part is left without an
  // answer: two parts and one answer give 1 against 2.
  if (answered.size() != by_id.size() || answers.size() != by_id.size()) return invalid_translation("answer ids");
  return {};
}

// The translated piece of a part: its own white space around the answer.
std::string translated_piece(const Part& part, const Answer& answer) {
  // The trimmed view points into part.text, so the pointer difference below is the length of the
  // leading white space. A part "  Hallo\n" answered with "Hello" becomes "  Hello\n". Pieces are
  // cut after white space, and without restoring it words would run together at the joins.
  const std::string_view core_text = core::text::trim_white_space(part.text);
  if (core_text.empty()) return part.text;
  const std::size_t lead = static_cast<std::size_t>(core_text.data() - part.text.data());
  std::string out = part.text.substr(0, lead);
  out.append(core::text::trim_white_space(answer.text));
  out.append(part.text.substr(lead + core_text.size()));
  return out;
}

// The new translations of the units whose parts are all answered.
EngineResult<std::vector<Translation>> completed_units(const Work& work, const TranslationMap& in_force,
                                                       const action::Checkpoint& command, const CaptureGate& gate) {
  // Parts by unit in plan order, and each chunk's answers by part id.
  std::vector<std::vector<std::pair<std::size_t, const Part*>>> parts_of(work.units.size());
  for (std::size_t index = 0; index < work.chunks.size(); ++index) {
    for (const Part& part : work.chunks[index]) {
      if (part.unit < parts_of.size()) parts_of[part.unit].emplace_back(index, &part);
    }
  }
  // The keys and pointers borrow from work.completed, so the work must not change while this map
  // is in use.
  std::map<std::pair<std::size_t, std::string_view>, const Answer*> answers;
  for (const auto& [index, list] : work.completed) {
    for (const Answer& answer : list) answers.emplace(std::pair<std::size_t, std::string_view>(index, answer.id), &answer);
  }
  std::vector<Translation> out;
  for (std::size_t unit = 0; unit < work.units.size(); ++unit) {
    if (in_force.contains(work.units[unit])) continue;
    // A failing gate ends the call here, before the savepoint is opened.
    ZV_TRY(gate.check());
    // A unit without parts would otherwise pass as complete with an empty translation.
    if (parts_of[unit].empty()) continue;
    std::string text;
    std::set<std::string> languages;
    bool complete = true;
    for (const auto& [index, part] : parts_of[unit]) {
      const auto found = answers.find({index, part->id});
      // A unit can span several chunks and waits for the last of them. Chunks that prepare marked
      // as done hold no answers, so they cannot complete a unit either.
      if (found == answers.end()) {
        complete = false;
        break;
      }
      text += translated_piece(*part, *found->second);
      if (found->second->source_language) languages.insert(*found->second->source_language);
    }
    if (!complete) continue;
    Translation translation;
    ZV_TRY_ASSIGN(translation.id, documents::new_uuid());
    translation.scope_id = work.scope_id;
    translation.target_language = work.target_language;
    translation.source = work.units[unit];
    translation.text = std::move(text);
    // One reported language is kept and differing ones become "mixed", for example de and fr. With
    // none reported, as under the current contract, the field stays unset.
    if (languages.size() == 1) translation.source_language = *languages.begin();
    if (languages.size() > 1) translation.source_language = "mixed";
    translation.model_id = command.model_id;
    translation.created_at_unix_ms = command.now_ms;
    out.push_back(std::move(translation));
  }
  return out;
}

// Writes the translations and the work together, or neither.
EngineResult<void> commit_in_savepoint(NotebookStore& store, const Work& work,
                                       const std::vector<Translation>& translations, const CaptureGate& gate) {
  ZV_TRY(sql::execute_batch(store.db, sql::Sql("SAVEPOINT translation_checkpoint")));
  auto committed = commit_work(store, work, translations, gate);
  if (!committed) {
    // ROLLBACK TO undoes the writes but leaves the savepoint open, so RELEASE has to follow. If
    // this batch fails, its error is returned instead of the first one.
    ZV_TRY(sql::execute_batch(store.db,
                              sql::Sql("ROLLBACK TO translation_checkpoint; RELEASE translation_checkpoint")));
    return committed;
  }
  ZV_TRY(sql::execute_batch(store.db, sql::Sql("RELEASE translation_checkpoint")));
  return {};
}

}  // namespace

// Can be repeated with the same input: it finds the saved work by its id and returns what is still
// pending.
JsonResult prepare(NotebookStore& store, const action::Prepare& command) {
  ZV_TRY_ASSIGN(const std::string tag, normalize_language_tag(command.target_language));
  if (command.context_tokens < kMinContextTokens || command.context_tokens > kMaxContextTokens ||
      command.chunk_bytes < 1) {
    return engine_failure(EngineError::InvalidConfig, "context or chunk size");
  }
  ZV_TRY_ASSIGN(const TranslationMap in_force, translation_map(store, command.scope, command.scope_id, tag));
  ZV_TRY_ASSIGN(const UnitSet units, gather_units(store, command.scope, command.scope_id));
  // A chunk gets at most a quarter of the tokens left after the overhead. For "fr" with a context
  // of 8192 and chunk_bytes 4000, (8192 - 820) / 4 = 1843 wins.
  const std::uint64_t budget =
      std::min(command.chunk_bytes, saturating_difference(command.context_tokens, overhead_of(tag)) / 4);
  // A context within the range above can still be too small: 1024 gives 51 for "fr", and 1204 is
  // the first value that reaches 96.
  if (budget < kMinBudget) return engine_failure(EngineError::InvalidConfig, "budget");

  Value unit_texts = Value::array();
  for (const std::string& unit : units) unit_texts.push(unit);
  // Changed text, language, scope or budget yields another id and so a fresh plan. The budget
  // belongs here because it decides how units are cut.
  const Uuid id = content_id(compact(Value(core::json::Array{
      Value(kTextsContract), Value(scope_word(command.scope)), Value(format_uuid(command.scope_id)), Value(tag),
      std::move(unit_texts), Value(budget)})));
  Work work;
  if (auto loaded = load_work(store, id)) {
    work = std::move(*loaded);
  } else if (loaded.error().variant == EngineError::NotFound) {
    work = plan_work(id, command, tag, units, in_force, budget);
  } else {
    return core::fail(std::move(loaded).error());
  }
  // Units may have gained a translation since the plan was made. An empty answer list is enough to
  // mark such a chunk, as completed_units skips units already in force.
  for (std::size_t index = 0; index < work.chunks.size(); ++index) {
    if (!work.completed.contains(index) && translated_already(work.chunks[index], work, in_force)) {
      work.completed.emplace(index, std::vector<Answer>{});
    }
  }
  ZV_TRY(save_work(store, work));
  return prepare_answer(work, command.context_tokens, budget);
}

// Accepts the reply for one chunk. Decoding and checking come before the work is stored, so a bad
// reply leaves the chunk pending.
JsonResult checkpoint(NotebookStore& store, const action::Checkpoint& command) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  if (command.raw.size() > store.config.max_object_bytes) return engine_failure(EngineError::ObjectTooLarge);
  ZV_TRY_ASSIGN(Work work, load_work(store, command.job_id));
  // Re-planning renumbers chunks, so an index from an older revision could name different text.
  // Earlier contracts are exempt from this check, and replan_chunk leaves their layout as it is.
  if (work.contract_version >= kCurrentContractVersion && command.revision != work.revision) {
    return engine_failure(EngineError::Conflict, "another revision of the work");
  }
  Value saved = Value::object();
  saved.set("saved", true);
  // A repeated delivery is reported as saved without writing. This must precede the range check,
  // because a finished work has no chunks left and any index would look invalid.
  if (work.finished || work.completed.contains(command.index)) return saved;
  if (command.index >= work.chunks.size()) return engine_failure(EngineError::InvalidConfig, "no such chunk");
  ZV_TRY_ASSIGN(std::vector<Answer> answers, decode_answers(work, command));
  ZV_TRY(check_answers(work.chunks[command.index], answers));
  work.completed.insert_or_assign(command.index, std::move(answers));
  ZV_TRY_ASSIGN(const TranslationMap in_force, translation_map(store, work.scope, work.scope_id, work.target_language));
  ZV_TRY_ASSIGN(const std::vector<Translation> translations, completed_units(work, in_force, command, gate));
  ZV_TRY(gate.check());
  bool all_answered = true;
  for (std::size_t index = 0; index < work.chunks.size() && all_answered; ++index) {
    all_answered = work.completed.contains(index);
  }
  // The finished record drops its bulk but keeps its id, so prepare with the same input finds it
  // and answers done. Clearing must wait until completed_units has read units, chunks and answers.
  if (all_answered) {
    work.finished = true;
    work.units.clear();
    work.chunks.clear();
    work.completed.clear();
    work.plain_chunks.clear();
  }
  ZV_TRY(commit_in_savepoint(store, work, translations, gate));
  Value out = Value::object();
  // Counts the units written by this call, not the total for the work; 0 is normal while a unit
  // still waits for another chunk.
  out.set("completed_units", translations.size());
  out.set("saved", true);
  return out;
}

JsonResult pause(NotebookStore& store, const action::Pause& command) {
  if (std::find(kFailureWords.begin(), kFailureWords.end(), command.reason) == kFailureWords.end()) {
    return engine_failure(EngineError::InvalidConfig, "pause reason");
  }
  ZV_TRY_ASSIGN(Work work, load_work(store, command.job_id));
  // The word replaces an earlier failure. It holds back new requests from prepare, but checkpoint
  // does not look at it and still accepts replies already under way.
  work.failure = command.reason;
  ZV_TRY(save_work(store, work));
  return Value();
}

// Goes through all saved works because the command names a scope and a language, while a work's id
// also depends on unit texts and budget. Several works can match.
JsonResult retry(NotebookStore& store, const action::Retry& command) {
  ZV_TRY_ASSIGN(const std::string tag, normalize_language_tag(command.target_language));
  ZV_TRY_ASSIGN(const std::vector<std::string> ids, list_work_ids(store));
  for (const std::string& text : ids) {
    const auto id = core::domain::parse_uuid(text);
    if (!id) return engine_failure(EngineError::InvalidIdentifier, "work row id");
    ZV_TRY_ASSIGN(Work work, load_work(store, *id));
    if (work.scope != command.scope || work.scope_id != command.scope_id || work.target_language != tag) continue;
    // The result is ignored on purpose: whether or not the plan changed, the failure is cleared
    // below and the work can run again.
    if (work.failure && is_split_reason(*work.failure)) replan_chunk(work);
    work.failure.reset();
    ZV_TRY(save_work(store, work));
  }
  return Value();
}

// Plans a single work again by id, judged by the reason in the command and not by the stored
// failure. If nothing can be split, nothing is saved, a stored failure remains, and the answer is
// repaired: false.
JsonResult repair(NotebookStore& store, const action::Repair& command) {
  if (!is_split_reason(command.reason)) return engine_failure(EngineError::InvalidConfig, "repair reason");
  ZV_TRY_ASSIGN(Work work, load_work(store, command.job_id));
  const bool repaired = replan_chunk(work);
  if (repaired) ZV_TRY(save_work(store, work));
  Value out = Value::object();
  out.set("repaired", repaired);
  return out;
}

}  // namespace zelvan::translations
