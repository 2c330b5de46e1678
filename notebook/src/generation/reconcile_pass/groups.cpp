/*
 * Turns the model's "GROUP" answers into groups of ledger ordinals and folds those groups into the
 * ledger state. Reading goes from the plan's reconcile record to the stored batch, then to the
 * answer for that chunk, where line numbers become ordinals sorted by kind. When the record has no
 * candidate version, decision and question ordinals are first carried over to the ledger as
 * written. Applying merges overlapping groups, folds active tasks into one and joins the grouped
 * wordings of decisions and questions.
 */
#include "generation/reconcile_pass/groups.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "events_contract/ledger_format.h"
#include "events_contract/ledger_reading.h"
#include "events_contract/words.h"
#include "generation/reconcile_pass/batch_text.h"
#include "text/unicode.h"

namespace zelvan::reconcile_pass {
namespace {

using core::json::Value;

// A value that is no object, a missing key and a member that does not convert all give nullopt.
std::optional<std::uint64_t> u64_member(const Value& object, std::string_view key) {
  const Value* member = object.is_object() ? object.find(key) : nullptr;
  return member != nullptr ? member->to_u64() : std::nullopt;
}

// The line numbers of a "GROUP" line: every run of ASCII digits after the
// word and its colons; runs too long for 64 bits are passed over.
std::optional<std::vector<std::uint64_t>> group_numbers(std::string_view line) {
  // The match is case-sensitive. "GROUP: 1, 2 and 14" gives 1, 2 and 14, while "GROUP 1-3" gives
  // just 1 and 3, as ranges are not expanded.
  if (!line.starts_with("GROUP")) return std::nullopt;
  line.remove_prefix(5);
  while (line.starts_with(':')) line.remove_prefix(1);
  std::vector<std::uint64_t> numbers;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] < '0' || line[i] > '9') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    std::uint64_t number = 0;
    const auto [ptr, error] = std::from_chars(line.data() + i, line.data() + end, number);
    if (error == std::errc() && ptr == line.data() + end) numbers.push_back(number);
    i = end;
  }
  return numbers;
}

// The groups of one answered batch, appended by kind.
void read_batch(const ParsedBatch& batch, std::string_view answer, ReconcileGroups& groups) {
  // Line numbers already taken by an accepted group. The first group to use a line wins, and a
  // later one that repeats it is dropped whole.
  std::set<std::uint64_t> used;
  std::size_t start = 0;
  // The last line moves start past the end of the answer, which ends the loop; an empty answer
  // passes once with an empty line.
  while (start <= answer.size()) {
    std::size_t end = answer.find('\n', start);
    if (end == std::string_view::npos) end = answer.size();
    std::string_view line = answer.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto numbers = group_numbers(core::text::trim_white_space(line));
    if (!numbers || numbers->size() < 2) continue;

    const std::set<std::uint64_t> distinct(numbers->begin(), numbers->end());
    // A repeated number, as in "GROUP 2, 2", refuses the whole group. The range check also
    // protects the n - 1 indexing below, where 0 would wrap around.
    const bool fits = distinct.size() == numbers->size() &&
                      std::all_of(numbers->begin(), numbers->end(), [&](std::uint64_t n) {
                        return n >= 1 && n <= batch.items.size() && !used.contains(n);
                      });
    if (!fits) continue;
    const bool one_subject = std::any_of(batch.subjects.begin(), batch.subjects.end(), [&](const Subject& subject) {
      return std::all_of(numbers->begin(), numbers->end(), [&](std::uint64_t n) {
        return std::find(subject.begin(), subject.end(), n - 1) != subject.end();
      });
    });
    const std::string& kind = batch.items[(*numbers)[0] - 1].kind;
    const bool one_kind = std::all_of(numbers->begin(), numbers->end(),
                                      [&](std::uint64_t n) { return batch.items[n - 1].kind == kind; });
    if (!one_subject || !one_kind) continue;

    Group group;
    // Line numbers mean something only inside this batch; ordinals can be compared across batches.
    for (const std::uint64_t n : *numbers) group.push_back(batch.items[n - 1].ordinal);
    if (kind == "assigned") groups.task_groups.push_back(std::move(group));
    if (kind == "decided") groups.decision_groups.push_back(std::move(group));
    if (kind == "open") groups.question_groups.push_back(std::move(group));
    // Marked only on acceptance, so a refused group leaves its lines free for a later one.
    used.insert(distinct.begin(), distinct.end());
  }
}

// The ledger of the events answers as written, or with every answer
// rewritten as its parsed entries in canonical line form.
events_contract::LedgerState events_state(const core::json::Array& chunks, const std::vector<AnsweredRequest>& events,
                                          bool canonical) {
  // Filled completely before views of its strings are taken below; growing the vector afterwards
  // could move the strings and leave those views dangling. It stays empty when the answers are
  // used as written.
  std::vector<std::string> rewritten;
  for (const AnsweredRequest& answer : events) {
    if (!canonical) break;
    std::string text;
    for (const std::string& line : events_contract::entry_lines(events_contract::parse_ledger(answer.text).entries)) {
      if (!text.empty()) text.push_back('\n');
      text += line;
    }
    rewritten.push_back(std::move(text));
  }
  std::vector<events_contract::AnswerRecord> pairs;
  for (std::size_t k = 0; k < events.size(); ++k) {
    pairs.push_back({events[k].chunk, canonical ? std::string_view(rewritten[k]) : events[k].text});
  }
  return events_contract::read_events_ledger_pairs(chunks, pairs).state;
}

// Groups numbered over `canonical`'s wordings renumbered over `written`'s.
bool translate(std::vector<Group>& groups, const std::vector<events_contract::RequestText>& canonical,
               const std::vector<events_contract::RequestText>& written) {
  // The map lists, for each canonical ordinal, the matching positions in the written ledger. With
  // [[0,2],[1]] the group {0,1} becomes {0,2,1}, without repeats. On false, earlier groups may
  // already be renumbered, so the caller must discard them all.
  const auto map = events_contract::map_text_groups(canonical, written);
  if (!map) return false;
  for (Group& group : groups) {
    Group positions;
    for (const std::uint64_t ordinal : group) {
      if (ordinal >= map->size()) return false;
      for (const std::size_t position : (*map)[ordinal]) {
        if (std::find(positions.begin(), positions.end(), position) == positions.end()) positions.push_back(position);
      }
    }
    group = std::move(positions);
  }
  return true;
}

// Reads the same events answers twice, as written and in canonical form, and maps between the two.
// Task groups are returned unchanged. A missing source end or chunk list, or a failed mapping,
// gives nullopt instead of groups with the wrong numbers.
std::optional<ReconcileGroups> translate_unversioned(const Value& plan, std::span<const AnsweredRequest> answers,
                                                     ReconcileGroups groups) {
  const auto end = source_end(plan);
  const Value* chunks = plan.find("chunks");
  if (!end || chunks == nullptr || !chunks->is_array()) return std::nullopt;
  const std::vector<AnsweredRequest> events = first_per_chunk(collect_events_answers(answers, *end, chunks->as_array()));
  const events_contract::LedgerState written = events_state(chunks->as_array(), events, false);
  const events_contract::LedgerState canonical = events_state(chunks->as_array(), events, true);
  if (!translate(groups.decision_groups, canonical.decided, written.decided) ||
      !translate(groups.question_groups, canonical.open, written.open)) {
    return std::nullopt;
  }
  return groups;
}

bool is_blank_owner(std::string_view who) {
  const std::string_view trimmed = events_contract::trim(who);
  return trimmed.empty() || trimmed == "?" || trimmed == "-";
}

// The kept item wins unless the removed one adds something: a longer wording, an owner or a date
// where it had none, a note it does not contain yet, or new flags. Wordings of equal length leave
// the kept one in place.
void fold_item(events_contract::LedgerItem& kept, const events_contract::LedgerItem& removed) {
  if (events_contract::trim(removed.what).size() > events_contract::trim(kept.what).size()) kept.what = removed.what;
  if (is_blank_owner(kept.who) && !is_blank_owner(removed.who)) kept.who = removed.who;
  const std::string_view note = events_contract::trim(removed.note);
  // A note already contained in the kept one is not added: "noon" changes nothing in "by noon".
  if (!note.empty() && kept.note.find(note) == std::string::npos) {
    // The trim removes the leading space that joining leaves when the kept note was empty.
    kept.note = std::string(events_contract::trim(kept.note + " " + std::string(note)));
  }
  if (kept.when == "-" && removed.when != "-") kept.when = removed.when;
  kept.last_request = std::max(kept.last_request, removed.last_request);
  for (const std::string& flag : removed.flags) {
    if (std::find(kept.flags.begin(), kept.flags.end(), flag) == kept.flags.end()) kept.flags.push_back(flag);
  }
}

// One entry per request of every wording, grouped wordings joined by "; ".
void rebuild_texts(std::vector<events_contract::RequestText>& list, const std::vector<Group>& groups) {
  const std::vector<events_contract::TextGroup> texts = events_contract::group_texts(list);
  std::vector<std::size_t> representative(texts.size());
  for (std::size_t j = 0; j < texts.size(); ++j) representative[j] = j;
  // Merging first puts each member in one group only, with the smallest member in front. That
  // front is in range whenever any member is, so no wording can point at a missing representative
  // and vanish.
  for (const Group& group : merge_overlapping_groups(groups)) {
    for (const std::uint64_t member : group) {
      if (member < texts.size()) representative[member] = group.front();
    }
  }
  std::vector<events_contract::RequestText> rebuilt;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string joined;
    // The set gives each request one entry for the joined wording, in ascending order, even if
    // several of the wordings came from it.
    std::set<std::uint64_t> requests;
    for (std::size_t j = 0; j < texts.size(); ++j) {
      if (representative[j] != i) continue;
      if (!joined.empty()) joined += "; ";
      joined += events_contract::trim(texts[j].text);
      requests.insert(texts[j].requests.begin(), texts[j].requests.end());
    }
    for (const std::uint64_t request : requests) rebuilt.push_back({request, joined});
  }
  list = std::move(rebuilt);
}

}  // namespace

// Nullopt means the record or an answer is missing or malformed, whereas empty groups mean there
// was nothing to group. A count of 0 returns before any chunk is looked at.
std::optional<ReconcileGroups> read_reconcile_answers(const Value& plan, std::span<const AnsweredRequest> answers) {
  const Value* record = plan.is_object() ? plan.find("reconcile") : nullptr;
  if (record == nullptr || !record->is_object()) return std::nullopt;
  const auto count = u64_member(*record, "count");
  if (!u64_member(*record, "start") || !count) return std::nullopt;
  ReconcileGroups groups;
  if (*count == 0) return groups;

  const Value* chunks = plan.find("chunks");
  const Value* entries = record->find("chunks");
  if (entries != nullptr && entries->is_array()) {
    for (const Value& entry : entries->as_array()) {
      const auto index = u64_member(entry, "index");
      const Value* items = entry.is_object() ? entry.find("items") : nullptr;
      if (!index || items == nullptr || !items->is_array()) return std::nullopt;
      const auto answer = std::find_if(answers.begin(), answers.end(),
                                       [&](const AnsweredRequest& a) { return a.chunk == *index; });
      // A missing answer ends the whole read, while an index outside the plan's chunks or a batch
      // that does not read back exactly only skips that entry.
      if (answer == answers.end()) return std::nullopt;
      if (chunks == nullptr || !chunks->is_array() || *index >= chunks->as_array().size()) continue;
      const auto batch = parse_batch(chunks->as_array()[*index], entry);
      if (batch) read_batch(*batch, answer->text, groups);
    }
  }
  if (record->find("candidate_version") == nullptr) return translate_unversioned(plan, answers, std::move(groups));
  return groups;
}

// The collected sets never overlap each other, so one pass over them is enough: members taken from
// one set cannot reach another. {1,2}, {3,4} and then {2,3} end as the single group {1,2,3,4}.
std::vector<Group> merge_overlapping_groups(const std::vector<Group>& groups) {
  std::vector<std::set<std::uint64_t>> sets;
  for (const Group& group : groups) {
    std::set<std::uint64_t> merged(group.begin(), group.end());
    // Runs backwards so that erasing a set does not shift the ones still to be visited.
    for (std::size_t i = sets.size(); i-- > 0;) {
      const bool shares = std::any_of(sets[i].begin(), sets[i].end(), [&](std::uint64_t m) { return merged.contains(m); });
      if (!shares) continue;
      merged.insert(sets[i].begin(), sets[i].end());
      sets.erase(sets.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // Empty groups are dropped here because the sort below reads the first member of each.
    if (!merged.empty()) sets.push_back(std::move(merged));
  }
  std::vector<Group> result;
  result.reserve(sets.size());
  for (const auto& set : sets) result.emplace_back(set.begin(), set.end());
  std::sort(result.begin(), result.end(), [](const Group& a, const Group& b) { return a.front() < b.front(); });
  return result;
}

// Changes the state in place. Of each task group only the items that still exist and are active
// take part, and the one with the smallest id survives.
void apply_reconcile_groups(events_contract::LedgerState& state, const ReconcileGroups& groups) {
  bool folded = false;
  for (const Group& group : merge_overlapping_groups(groups.task_groups)) {
    std::vector<std::uint64_t> active;
    for (const std::uint64_t id : group) {
      const auto item = state.items.find(id);
      if (item != state.items.end() && item->second.state == events_contract::ItemState::Active) active.push_back(id);
    }
    if (active.size() < 2) continue;
    events_contract::LedgerItem& kept = state.items.at(active.front());
    for (std::size_t k = 1; k < active.size(); ++k) {
      // The fold has to come before the erase, since it reads the item that is about to go.
      fold_item(kept, state.items.at(active[k]));
      state.items.erase(active[k]);
    }
    folded = true;
  }
  // A folded item may have changed its wording: the next fold indexes anew.
  if (folded) state.lookup = {};
  // Runs even without groups, so both lists always end up in the rebuilt form with trimmed
  // wordings.
  rebuild_texts(state.decided, groups.decision_groups);
  rebuild_texts(state.open, groups.question_groups);
}

// Gives nullopt both without a reconcile record and when the record has no usable number.
std::optional<std::uint64_t> source_end(const Value& plan) {
  const Value* record = plan.is_object() ? plan.find("reconcile") : nullptr;
  return record != nullptr ? u64_member(*record, "source_end") : std::nullopt;
}

}  // namespace zelvan::reconcile_pass
