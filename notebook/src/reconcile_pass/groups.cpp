/*
 * Turns the text answers to a plan's reconcile batches into groups of item ordinals, sorted by
 * kind. read_reconcile_answers pairs each batch entry with its answer and hands both to
 * read_batch, which drops unfit lines one by one; a malformed plan entry or an absent answer voids
 * the whole result instead. merge_overlapping_groups is a separate step that joins groups sharing
 * a member.
 */
#include "reconcile_pass/groups.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "reconcile_pass/batch_text.h"
#include "text/unicode.h"

namespace zelvan::reconcile_pass {
namespace {

using core::json::Value;

std::optional<std::uint64_t> u64_member(const Value& object, std::string_view key) {
  const Value* member = object.is_object() ? object.find(key) : nullptr;
  return member != nullptr ? member->to_u64() : std::nullopt;
}

// The line numbers of a "GROUP" line: every run of ASCII digits after the
// word and its colons; runs too long for 64 bits are passed over.
std::optional<std::vector<std::uint64_t>> group_numbers(std::string_view line) {
  // No separator is needed after the word, and whatever stands between digits is skipped: "GROUP:
  // 2-5, 12" gives 2, 5 and 12, not a range.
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
  // Line numbers already taken by an accepted group of this batch; the earlier line wins.
  std::set<std::uint64_t> used;
  std::size_t start = 0;
  // With <=, an empty last line is still visited; start then becomes size + 1, which ends the
  // loop.
  while (start <= answer.size()) {
    std::size_t end = answer.find('\n', start);
    if (end == std::string_view::npos) end = answer.size();
    std::string_view line = answer.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto numbers = group_numbers(core::text::trim_white_space(line));
    if (!numbers || numbers->size() < 2) continue;

    const std::set<std::uint64_t> distinct(numbers->begin(), numbers->end());
    // Numbers are 1-based, so the range check must come before any items[n - 1] below. One
    // repeated, taken or out-of-range number drops the whole line.
    const bool fits = distinct.size() == numbers->size() &&
                      std::all_of(numbers->begin(), numbers->end(), [&](std::uint64_t n) {
                        return n >= 1 && n <= batch.items.size() && !used.contains(n);
                      });
    if (!fits) continue;
    // Subjects hold zero-based positions, hence n - 1; one subject has to contain the entire
    // group.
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
    for (const std::uint64_t n : *numbers) group.push_back(batch.items[n - 1].ordinal);
    if (kind == "assigned") groups.task_groups.push_back(std::move(group));
    if (kind == "decided") groups.decision_groups.push_back(std::move(group));
    if (kind == "open") groups.question_groups.push_back(std::move(group));
    // Marked only once a line has passed every check. With three items, "GROUP 1, 9" is refused
    // and leaves 1 free for a later "GROUP 1, 2".
    used.insert(distinct.begin(), distinct.end());
  }
}

}  // namespace

std::optional<ReconcileGroups> read_reconcile_answers(const Value& plan, std::span<const AnsweredRequest> answers) {
  const Value* record = plan.is_object() ? plan.find("reconcile") : nullptr;
  if (record == nullptr || !record->is_object()) return std::nullopt;
  const auto count = u64_member(*record, "count");
  // start only has to be present as a number; its value is not used.
  if (!u64_member(*record, "start") || !count) return std::nullopt;
  ReconcileGroups groups;
  // With nothing to reconcile, the result is empty groups rather than nullopt, and neither answers
  // nor candidate_version are looked at.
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
      if (answer == answers.end()) return std::nullopt;
      // The entry's index points into the plan's own chunks, not the record's. An index past their
      // end is skipped, but only after its answer was found.
      if (chunks == nullptr || !chunks->is_array() || *index >= chunks->as_array().size()) continue;
      const auto batch = parse_batch(chunks->as_array()[*index], entry);
      if (batch) read_batch(*batch, answer->text, groups);
    }
  }
  if (record->find("candidate_version") == nullptr) return std::nullopt;
  return groups;
}

std::vector<Group> merge_overlapping_groups(const std::vector<Group>& groups) {
  std::vector<std::set<std::uint64_t>> sets;
  for (const Group& group : groups) {
    std::set<std::uint64_t> merged(group.begin(), group.end());
    // The kept sets share no members, so one pass is enough. Given {1,2}, {3,4} and then {2,3},
    // the last absorbs {3,4}, then {1,2}, leaving {1,2,3,4}. Walking backwards means erase shifts
    // only sets already visited.
    for (std::size_t i = sets.size(); i-- > 0;) {
      const bool shares = std::any_of(sets[i].begin(), sets[i].end(), [&](std::uint64_t m) { return merged.contains(m); });
      if (!shares) continue;
      merged.insert(sets[i].begin(), sets[i].end());
      sets.erase(sets.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // Dropping empty groups keeps front() valid in the sort below.
    if (!merged.empty()) sets.push_back(std::move(merged));
  }
  std::vector<Group> result;
  result.reserve(sets.size());
  for (const auto& set : sets) result.emplace_back(set.begin(), set.end());
  std::sort(result.begin(), result.end(), [](const Group& a, const Group& b) { return a.front() < b.front(); });
  return result;
}

std::optional<std::uint64_t> source_end(const Value& plan) {
  const Value* record = plan.is_object() ? plan.find("reconcile") : nullptr;
  return record != nullptr ? u64_member(*record, "source_end") : std::nullopt;
}

}  // namespace zelvan::reconcile_pass
