/*
 * Narrows the evidence of draft notes from all the request's sources to those of the excerpts an
 * item refers to or quotes. The raw answer is parsed again and its actions, decisions and
 * questions are matched to excerpts; the results are kept by item text, which is how the finished
 * notes look them up. The source groups found this way also decide whether an action's owner and
 * due date stand and which explicit record applies. Last, a v8 answer without an outline gets one
 * built from the corrected items.
 */
#include "generation/note_delta/evidence.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "generation/note_delta/answers.h"
#include "generation/note_delta/excerpts.h"
#include "generation/note_delta/explicit_fields.h"
#include "generation/note_text/text_records.h"
#include "json/parse.h"
#include "json/write.h"
#include "text/unicode.h"

namespace zelvan::note_delta {
namespace {

using core::json::Value;
using note_record::CitedText;
using note_record::DraftAction;
using note_record::DraftNotes;

// What the items of one answer matched, by item text.
struct Matches {
  // Items with the same text share one entry, so each of them gets the sources of all their
  // matches. The sets drop duplicates and give a sorted order.
  std::map<std::string, std::set<std::string>, std::less<>> evidence;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> groups;
};

// Without a match the evidence stays as it was read.
void set_evidence_from_map(const Matches& matches, std::string_view text, std::vector<std::string>& evidence) {
  const auto found = matches.evidence.find(text);
  if (found != matches.evidence.end()) evidence.assign(found->second.begin(), found->second.end());
}

// The words of each excerpt, cut once for the whole answer when first asked.
class ExcerptWords {
 public:
  // Both the reference and the cut words point into the excerpts, which must outlive this object
  // and stay unchanged.
  explicit ExcerptWords(const std::vector<Excerpt>& excerpts) : excerpts_(excerpts), words_(excerpts.size()) {}

  const std::vector<std::string_view>& of(std::size_t i) {
    if (!words_[i]) words_[i] = core::text::unicode_words(excerpts_[i].text);
    return *words_[i];
  }

 private:
  const std::vector<Excerpt>& excerpts_;
  std::vector<std::optional<std::vector<std::string_view>>> words_;
};

// The texts of the source groups: each group's excerpts in order, each
// followed by a line feed.
class GroupTexts {
 public:
  GroupTexts(const std::vector<Excerpt>& excerpts, ExcerptWords& words) : excerpt_words_(words) {
    for (std::size_t i = 0; i < excerpts.size(); ++i) {
      Group& group = groups_[excerpts[i].group];
      group.text += excerpts[i].text;
      group.text += '\n';
      group.members.push_back(i);
    }
  }

  // True unless the text of one of the groups named (of any group when
  // none are) contains the owner's word run; true without any text.
  bool owner_unsupported(const std::set<std::uint64_t>* groups, std::string_view owner) {
    const std::vector<std::string_view> run = core::text::unicode_words(owner);
    for (auto& [number, group] : groups_) {
      if (groups != nullptr && !groups->contains(number)) continue;
      // Cut on first use and kept, so further actions asking about the same group do not cut it
      // again.
      if (!group.words) group.words = words_of(group);
      if (contains_word_run(*group.words, run)) return false;
    }
    return true;
  }

  // True unless the due date occurs byte for byte in one of the groups named.
  bool due_date_unsupported(const std::set<std::uint64_t>& groups, std::string_view due) const {
    for (const auto& [number, group] : groups_) {
      if (groups.contains(number) && group.text.find(due) != std::string::npos) return false;
    }
    return true;
  }

 private:
  struct Group {
    std::string text;
    std::vector<std::size_t> members;  // excerpt positions, in order
    std::optional<std::vector<std::string_view>> words;
  };

  // A word never runs across a line feed, so the words of a group's text
  // are its excerpts' words one after the other.
  std::vector<std::string_view> words_of(const Group& group) {
    std::vector<std::string_view> words;
    for (const std::size_t i : group.members) {
      const std::vector<std::string_view>& cut = excerpt_words_.of(i);
      words.insert(words.end(), cut.begin(), cut.end());
    }
    return words;
  }

  ExcerptWords& excerpt_words_;
  std::map<std::uint64_t, Group> groups_;
};

// Only these versions match items by quoted words; for older ones an item must name its excerpt by
// position.
bool uses_word_runs(const Value& request) { return is_delta_contract(request.find("output_contract"), 7, 8); }

// Collects what every action, decision and question of the answer refers
// to or quotes.
EngineResult<Matches> match_items(const Value& answer, const Value& request, const std::vector<Excerpt>& excerpts,
                                  const std::vector<std::string>& texts, ExcerptWords& words) {
  Matches matches;
  if (!answer.is_object()) return matches;
  // The words of each excerpt are cut once for all the items.
  const bool word_runs = uses_word_runs(request);
  // Summary items are not matched and keep the evidence they were read with.
  for (std::string_view key : {"actions", "decisions", "questions"}) {
    const Value* list = answer.find(key);
    if (list == nullptr || !list->is_array()) continue;
    for (const Value& element : list->as_array()) {
      Value item;
      if (key == "actions") {
        const Value* task = element.is_object() ? element.find("task") : nullptr;
        if (task != nullptr) item = *task;
      } else {
        item = element;
      }
      auto resolved = resolve_item_reference(item, texts);
      if (!resolved) return core::fail(std::move(resolved).error());
      std::string item_key;
      std::vector<std::size_t> matched;
      if (*resolved) {
        // For {"index":1,"text":" Ana plans. "} the key is "Ana plans.", the text the notes now
        // show, while the sources come from excerpt 1. The position can be used as an index
        // because resolve_item_reference has accepted the item.
        const Value& position = item.is_object() ? *item.find("index") : item;
        item_key = std::move(**resolved);
        matched.push_back(static_cast<std::size_t>(*position.to_u64()));
      } else {
        const Value* text = item.is_string() ? &item : item.is_object() ? item.find("text") : nullptr;
        if (!word_runs || text == nullptr || !text->is_string()) continue;
        item_key = text->as_string();
        // The words point into item_key, so it must not change until the loop is done. A text
        // quoted in several excerpts matches them all.
        const std::vector<std::string_view> run = core::text::unicode_words(item_key);
        for (std::size_t i = 0; i < excerpts.size(); ++i) {
          if (contains_word_run(words.of(i), run)) matched.push_back(i);
        }
      }
      for (std::size_t i : matched) {
        const Excerpt& excerpt = excerpts[i];
        if (excerpt.source_ids.empty()) return engine_failure(EngineError::InvalidEvidence, "an excerpt without sources");
        matches.evidence[item_key].insert(excerpt.source_ids.begin(), excerpt.source_ids.end());
        matches.groups[item_key].insert(excerpt.group);
      }
    }
  }
  return matches;
}

}  // namespace

void actions_as_cited_texts(const std::vector<DraftAction>& actions, std::vector<CitedText>& out) {
  for (const DraftAction& action : actions) {
    out.push_back(CitedText{action.task, action.evidence, action.other_members});
  }
}

// Does nothing unless the notes are marked as having a derived outline, so an outline from the
// answer is never replaced. It can be called again after items change, as it starts from an empty
// outline.
void rebuild_derived_outline(DraftNotes& notes) {
  // Searched from the back, so the last marker decides if the name occurs twice.
  const auto origin = std::find_if(notes.other_members.rbegin(), notes.other_members.rend(),
                                   [](const core::json::Member& m) { return m.name == "outline_origin"; });
  if (origin == notes.other_members.rend() || !origin->value.is_string() ||
      origin->value.as_string() != kDerivedOutlineOrigin) {
    return;
  }
  notes.outline.clear();
  std::vector<CitedText> actions;
  actions_as_cited_texts(notes.actions, actions);
  for (const auto& [name, items] : {std::pair<std::string_view, const std::vector<CitedText>*>{"Summary", &notes.summary},
                                    {"Action items", &actions},
                                    {"Decisions", &notes.decisions},
                                    {"Open questions", &notes.questions}}) {
    if (items->empty()) continue;
    note_record::OutlineTopic topic;
    topic.text = std::string(name);
    topic.children = *items;
    std::set<std::string> evidence;
    for (const CitedText& item : *items) evidence.insert(item.evidence.begin(), item.evidence.end());
    topic.evidence.assign(evidence.begin(), evidence.end());
    // The topic takes over its first item's members, and with them the request stamps and any
    // occurrence mark.
    topic.other_members = items->front().other_members;
    notes.outline.push_back(std::move(topic));
  }
}

EngineResult<void> attach_excerpt_evidence(std::string_view answer, const Value& request, DraftNotes& notes) {
  const Value* contract = request.find("output_contract");
  // A text answer is turned into JSON and handled as v8 in a second call, so it can get a derived
  // outline too. The contract is changed on a copy; the caller's request keeps its own.
  if (contract != nullptr && note_text::is_text_contract(*contract)) {
    auto records = note_text::parse_text_answer(answer, *contract);
    if (!records) return core::fail(std::move(records).error());
    auto text = core::json::write(*records);
    if (!text) return engine_failure(EngineError::Json, "answer cannot be written");
    Value delta_request = request;
    delta_request.set("output_contract", "notes-delta-v8");
    return attach_excerpt_evidence(*text, delta_request, notes);
  }
  if (!is_delta_contract(contract, 3, 8)) return {};
  auto parsed = core::json::parse(answer, core::json::kCommandDepth);
  // An answer that is not JSON, a fenced one included, leaves the notes as they were read.
  if (!parsed) return {};
  Value& value = *parsed;
  // The raw answer is needed because the rewritten one no longer holds the positions. Its action
  // lists must become objects again here, or match_items would find no task in them.
  if (auto normalized = normalize_actions(value, request); !normalized) return normalized;
  auto excerpts = build_excerpts(request);
  if (!excerpts) return core::fail(std::move(excerpts).error());
  std::vector<std::string> texts;
  texts.reserve(excerpts->size());
  for (const Excerpt& excerpt : *excerpts) texts.push_back(excerpt.text);
  ExcerptWords excerpt_words(*excerpts);
  GroupTexts group_texts(*excerpts, excerpt_words);
  auto matches = match_items(value, request, *excerpts, texts, excerpt_words);
  if (!matches) return core::fail(std::move(matches).error());

  for (auto* list : {&notes.decisions, &notes.questions}) {
    for (CitedText& item : *list) set_evidence_from_map(*matches, item.text, item.evidence);
  }
  const bool exact = !uses_word_runs(request);
  const Value* images = request.find("images");
  const bool has_images = images != nullptr && images->is_array() && !images->as_array().empty();
  const Value* explicit_fields = request.find("explicit_task_fields");
  for (DraftAction& action : notes.actions) {
    set_evidence_from_map(*matches, action.task, action.evidence);
    std::optional<Value> record;
    const auto found_groups = matches->groups.find(action.task);
    // An action without a match in a request with images keeps its owner and due date, since the
    // excerpts may not show what the image says. Without images, an unmatched action's owner may
    // be supported by any group.
    if (found_groups != matches->groups.end() || !has_images) {
      const std::set<std::uint64_t>* groups = found_groups != matches->groups.end() ? &found_groups->second : nullptr;
      if (action.owner && group_texts.owner_unsupported(groups, *action.owner)) action.owner.reset();
      if (groups != nullptr) {
        // Stricter than the earlier check against all segments: a date said only in another group
        // is cleared here.
        if (action.due_date && group_texts.due_date_unsupported(*groups, *action.due_date)) action.due_date.reset();
        // Explicit fields are filed under the group number as text, group 2 under "2". An action
        // spread over several groups has no single entry, so none is applied.
        if (groups->size() == 1) {
          const Value* entry = explicit_fields != nullptr && explicit_fields->is_object()
                                   ? explicit_fields->find(std::to_string(*groups->begin()))
                                   : nullptr;
          record = find_explicit_record(entry != nullptr ? *entry : Value(), action.task, action.evidence, exact);
        }
      } else {
        record = find_image_explicit_record(request, action.task, action.evidence);
      }
    } else {
      record = find_image_explicit_record(request, action.task, action.evidence);
    }
    if (record) {
      // Applied after the clearing above, so these checks cannot remove what the record puts in.
      if (auto applied = apply_explicit_record(*record, action); !applied) return applied;
    }
  }

  if (is_delta_contract(contract, 8, 8) && notes.outline.empty()) {
    Value kept(std::move(notes.other_members));
    // The marker must be set before the rebuild, which returns at once without it. Both come after
    // the item loops because the outline copies the items' final evidence.
    kept.set("outline_origin", std::string(kDerivedOutlineOrigin));
    notes.other_members = std::move(kept.as_object());
    rebuild_derived_outline(notes);
  } else {
    // Only the children are looked up; the topic's own evidence stays as read.
    for (note_record::OutlineTopic& topic : notes.outline) {
      for (CitedText& child : topic.children) set_evidence_from_map(*matches, child.text, child.evidence);
    }
  }
  return {};
}

}  // namespace zelvan::note_delta
