/*
 * Turns the answers of an events plan into follow-up batches that ask the model which ledger items
 * are duplicates. Answers are filtered to events requests and cut to one per chunk, then read into
 * a ledger whose active tasks, decisions and questions become one list of items. Items of one kind
 * with similar wording are grouped greedily into subjects, using exact fractions so that
 * thresholds and ties do not depend on rounding. The subjects are packed into batches, and the
 * plan is changed only after every step that can fail is done. Batches are appended behind the
 * existing requests, so their recorded indexes depend on the request count taken at the start.
 */
#include "generation/reconcile_pass/ledger_pass.h"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <iterator>
#include <map>
#include <utility>

#include "domain/ids.h"
#include "events_contract/events_requests.h"
#include "events_contract/ledger_reading.h"
#include "events_contract/words.h"

namespace zelvan::reconcile_pass {

using core::json::Array;
using core::json::Object;
using core::json::Value;

// The "GROUP:" format asked for here is the one the answer reader expects, capitals included, so
// the two must change together. The text is a template: fill_parts has to run before it is sent or
// measured.
const std::string_view kReconcilePrompt =
    "A meeting transcript was processed in {parts} parts; each part was read on its own and produced note "
    "lines (part number, kind, who, what, when, note). Because the parts were read separately, the same "
    "item appears several times: restated, reworded, repeated in the closing recap, sometimes with a "
    "different owner guessed. Kinds: assigned = work a person will do; decided = a choice the group made; "
    "open = a question nobody answered. Each SUBJECT below has LINES: numbered note lines of one kind "
    "that may describe the same item, in part order. Numbers continue across subjects. Group the lines "
    "that describe the same task, decision or question (one may be a shorter, reworded or recap version "
    "of another, or add a detail). Do not judge whether an item still stands; only whether lines are the "
    "same item. Answer subject by subject with one line per group as `GROUP: n n n`, listing every line "
    "number exactly once across all groups, then END.\nExample LINES:\n1. part 2, assigned, Dan, book the "
    "hall for the spring fair, -, by Friday\n2. part 2, assigned, Mia, order the raffle prizes, -, -\n3. "
    "part 5, assigned, Dan, book the hall, -, -\n4. part 5, assigned, Mia, order the prizes for the "
    "raffle, -, by Monday\n5. part 5, assigned, Mia, print the posters, -, -\nExample answer:\nGROUP: 1 "
    "3\nGROUP: 2 4\nGROUP: 5\nEND";

namespace {

// An item with fewer content words neither joins a group nor lets others join its own, since two
// short texts can look alike by chance.
constexpr std::size_t kMinWords = 3;
// At least one member must share this many words with the item, whatever the mean score says.
constexpr std::size_t kMinShared = 2;

bool is_reconcile_batch(const Value& request) {
  const Value* purpose = request.is_object() ? request.find("purpose") : nullptr;
  return purpose != nullptr && purpose->is_string() && purpose->as_string() == "reconcile";
}

// The bounds are tested before `keep`, so the predicate never sees a chunk outside the array even
// when `limit` is larger than it. Kept answers still view the caller's text, which must outlive
// them.
template <typename Keep>
std::vector<AnsweredRequest> collect(std::span<const AnsweredRequest> answers, std::uint64_t limit,
                                     const Array& chunks, Keep keep) {
  std::vector<AnsweredRequest> kept;
  for (const AnsweredRequest& answer : answers) {
    if (answer.chunk < limit && answer.chunk < chunks.size() && keep(chunks[answer.chunk])) kept.push_back(answer);
  }
  return kept;
}

std::size_t shared_words(const std::set<std::string>& a, const std::set<std::string>& b) {
  return ordered_intersection(a, b).size();
}

// A natural number of any size, in 32-bit limbs, least significant first
// and none of zero at the top.
class Natural {
 public:
  // Zero becomes an empty limb list, which is also what trim leaves of a zero result, so each
  // value has a single form.
  explicit Natural(std::uint64_t value = 0) {
    for (; value != 0; value >>= 32) limbs_.push_back(static_cast<std::uint32_t>(value));
  }
  Natural operator+(const Natural& other) const {
    Natural sum;
    std::uint64_t carry = 0;
    // The loop runs on while a carry is left, so 0xFFFFFFFF + 1 gets a second limb.
    for (std::size_t i = 0; i < std::max(limbs_.size(), other.limbs_.size()) || carry != 0; ++i) {
      carry += static_cast<std::uint64_t>(limb(i)) + other.limb(i);
      sum.limbs_.push_back(static_cast<std::uint32_t>(carry));
      carry >>= 32;
    }
    sum.trim();
    return sum;
  }
  Natural operator*(const Natural& other) const {
    Natural product;
    product.limbs_.assign(limbs_.size() + other.limbs_.size(), 0);
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      std::uint64_t carry = 0;
      for (std::size_t j = 0; j < other.limbs_.size(); ++j) {
        // This cannot overflow: with every part at its maximum, (2^32 - 1)^2 + 2 * (2^32 - 1) is
        // exactly 2^64 - 1.
        carry += product.limbs_[i + j] + static_cast<std::uint64_t>(limbs_[i]) * other.limbs_[j];
        product.limbs_[i + j] = static_cast<std::uint32_t>(carry);
        carry >>= 32;
      }
      // Plain assignment is enough, because earlier rows ended one limb lower and this one is
      // still zero.
      product.limbs_[i + other.limbs_.size()] = static_cast<std::uint32_t>(carry);
    }
    product.trim();
    return product;
  }
  std::strong_ordering operator<=>(const Natural& other) const {
    // More limbs means a larger number only because zeros are trimmed from the top; an untrimmed
    // result would compare wrongly.
    if (limbs_.size() != other.limbs_.size()) return limbs_.size() <=> other.limbs_.size();
    for (std::size_t i = limbs_.size(); i-- > 0;) {
      if (limbs_[i] != other.limbs_[i]) return limbs_[i] <=> other.limbs_[i];
    }
    return std::strong_ordering::equal;
  }

 private:
  std::uint32_t limb(std::size_t i) const { return i < limbs_.size() ? limbs_[i] : 0; }
  void trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }
  std::vector<std::uint32_t> limbs_;
};

// A fraction held exactly, compared by cross-multiplying.
struct Fraction {
  Natural numerator;
  Natural denominator{1};
  std::strong_ordering operator<=>(const Fraction& other) const {
    // Cross-multiplying keeps the order only for positive denominators. Fractions need no
    // reducing: 7/20 and 14/40 compare as equal.
    return numerator * other.denominator <=> other.numerator * denominator;
  }
};

// The lowest mean similarity that joins an item to a group, 0.35, with the limit itself included.
// Two shared words in a union of five give 2/5 and pass; two in a union of six give 1/3 and fail.
const Fraction kMinScore{Natural(7), Natural(20)};

// The mean of the Jaccard similarities of `words` with the word sets of
// `members`, exactly: the shared counts are summed by union size, so the
// denominator multiplies only the distinct union sizes.
Fraction mean_jaccard(const std::set<std::string>& words, const std::vector<std::set<std::string>>& sets,
                      const Subject& members) {
  std::map<std::size_t, std::uint64_t> shared_by_union;
  for (const std::size_t m : members) {
    const std::size_t shared = shared_words(words, sets[m]);
    const std::size_t together = words.size() + sets[m].size() - shared;
    // Two empty sets have an empty union, which would make the denominator zero. Such a member
    // adds nothing to the sum but still counts in the mean.
    if (together != 0) shared_by_union[together] += shared;
  }
  Fraction mean;
  for (const auto& [together, shared] : shared_by_union) {
    const Natural size(together);
    // The numerator must be updated first, since it needs the old denominator. With 2 shared of 5
    // and 3 shared of 6 it goes from 2/5 to (2 * 6 + 3 * 5) / 30 = 27/30, and dividing by two
    // members gives 27/60.
    mean.numerator = mean.numerator * size + Natural(shared) * mean.denominator;
    mean.denominator = mean.denominator * size;
  }
  // `members` must not be empty, or the denominator becomes zero.
  mean.denominator = mean.denominator * Natural(members.size());
  return mean;
}

// The ordinal stored is the wording's position in group_texts, not a request number. Grouped
// answers come back as these positions, so applying them relies on the same grouping of the same
// texts.
void append_text_groups(const std::vector<events_contract::RequestText>& texts, std::string_view kind,
                        std::vector<ReconcileItem>& items) {
  const std::vector<events_contract::TextGroup> groups = events_contract::group_texts(texts);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Requests count from 0 and parts from 1, hence the added one; the part shown is the first
    // that produced this wording.
    items.push_back({"?", groups[g].text, "", std::nullopt, std::string(kind), g, groups[g].requests.front() + 1});
  }
}

std::string fill_parts(std::uint64_t parts) {
  std::string prompt(kReconcilePrompt);
  const std::string number = std::to_string(parts == 0 ? 1 : parts);
  // The step of 7 is the length of "{parts}". The search resumes behind the inserted number, so
  // replaced text is not scanned again.
  for (std::size_t at = prompt.find("{parts}"); at != std::string::npos; at = prompt.find("{parts}", at)) {
    prompt.replace(at, 7, number);
    at += number.size();
  }
  return prompt;
}

}  // namespace

// Each item joins the best-scoring group built so far or starts its own. Earlier choices are not
// revisited and groups are not merged later, so the result depends on item order. Members are
// indexes into `items`, in ascending order.
std::vector<Subject> alike_subjects(const std::vector<ReconcileItem>& items) {
  const std::vector<std::set<std::string>> words = item_word_sets(items);
  std::vector<Subject> groups;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::optional<std::size_t> best;
    Fraction best_score;
    // An item with too few words skips the search and falls through to a group of its own.
    for (std::size_t g = 0; g < groups.size() && words[i].size() >= kMinWords; ++g) {
      const Subject& group = groups[g];
      // Looking at the first member is enough, because this test keeps every group to one kind.
      if (items[group.front()].kind != items[i].kind) continue;
      bool sizes = true;
      bool overlap = false;
      for (const std::size_t m : group) {
        sizes = sizes && words[m].size() >= kMinWords;
        // One close member opens the group to the item, but the score below is still averaged over
        // all members, so a group that has drifted apart can refuse it.
        overlap = overlap || shared_words(words[i], words[m]) >= kMinShared;
      }
      if (!sizes || !overlap) continue;
      Fraction score = mean_jaccard(words[i], words, group);
      // The strict comparison leaves ties with the earlier group, which keeps the result
      // repeatable.
      if (score >= kMinScore && (!best || score > best_score)) {
        best = g;
        best_score = std::move(score);
      }
    }
    if (best) {
      groups[*best].push_back(i);
    } else {
      groups.push_back({i});
    }
  }
  // Single items can go only now, since until the loop ends a later item might still have joined
  // them.
  std::erase_if(groups, [](const Subject& group) { return group.size() < 2; });
  return groups;
}

std::vector<AnsweredRequest> collect_events_answers(std::span<const AnsweredRequest> answers, std::uint64_t limit,
                                                    const Array& chunks) {
  return collect(answers, limit, chunks, events_contract::is_events_request);
}

std::vector<AnsweredRequest> collect_other_answers(std::span<const AnsweredRequest> answers, std::uint64_t limit,
                                                   const Array& chunks) {
  return collect(answers, limit, chunks, [](const Value& request) {
    // Requests that are neither kind pass, including ones with no readable purpose.
    return !events_contract::is_events_request(request) && !is_reconcile_batch(request);
  });
}

std::vector<AnsweredRequest> first_per_chunk(std::vector<AnsweredRequest> answers) {
  // The sort must be stable: answers of one chunk keep their input order, so the one that survives
  // is the first given. It must also come before the removal, which compares neighbours only.
  std::stable_sort(answers.begin(), answers.end(),
                   [](const AnsweredRequest& a, const AnsweredRequest& b) { return a.chunk < b.chunk; });
  answers.erase(std::unique(answers.begin(), answers.end(),
                            [](const AnsweredRequest& a, const AnsweredRequest& b) { return a.chunk == b.chunk; }),
                answers.end());
  return answers;
}

std::vector<ReconcileItem> assigned_items(const std::map<std::uint64_t, events_contract::LedgerItem>& items) {
  std::vector<ReconcileItem> listed;
  for (const auto& entry : items) {
    const events_contract::LedgerItem& item = entry.second;
    // Items that are no longer active or have a blank description give the model nothing to
    // compare.
    if (item.state != events_contract::ItemState::Active || events_contract::trim(item.what).empty()) continue;
    listed.push_back({item.who, item.what, item.note, std::nullopt, "assigned", entry.first, item.first_request + 1});
  }
  return listed;
}

// The result runs parallel to `items`: an item without content words still gets an empty set, so
// one index serves both lists.
std::vector<std::set<std::string>> item_word_sets(const std::vector<ReconcileItem>& items) {
  std::vector<std::set<std::string>> sets;
  sets.reserve(items.size());
  for (const ReconcileItem& item : items) sets.push_back(events_contract::content_words(item.what));
  return sets;
}

std::vector<std::string> ordered_intersection(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> both;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
  return both;
}

EngineResult<bool> build_ledger_reconcile_request(Value& plan, std::span<const AnsweredRequest> answers,
                                                  std::uint64_t context_tokens) {
  // An existing record means the pass has already run; going on would append the batches twice.
  if (!plan.is_object() || plan.find("reconcile") != nullptr) return false;
  const Value* events_text = plan.find("events_text");
  if (events_text == nullptr || !events_text->is_bool() || !events_text->as_bool()) return false;
  const Value* chunks = plan.find("chunks");
  if (chunks == nullptr || !chunks->is_array()) return engine_failure(EngineError::InvalidConfig);
  const Array& requests = chunks->as_array();
  // Taken before anything is appended, so it is both the end of the source requests and the index
  // of the first batch.
  const std::uint64_t n = requests.size();

  // Duplicate answers are dropped before the ledger is read, so no part is counted twice.
  const std::vector<AnsweredRequest> events = first_per_chunk(collect_events_answers(answers, n, requests));
  std::vector<events_contract::AnswerRecord> pairs;
  for (const AnsweredRequest& answer : events) pairs.push_back({answer.chunk, answer.text});
  const events_contract::LedgerState state = events_contract::read_events_ledger_pairs(requests, pairs).state;
  // Tasks, decisions and questions share one list, told apart by kind. Tasks carry their ledger id
  // as ordinal, the other two a position.
  std::vector<ReconcileItem> items = assigned_items(state.items);
  append_text_groups(state.decided, "decided", items);
  append_text_groups(state.open, "open", items);

  const std::vector<Subject> subjects = alike_subjects(items);
  // Built before the check for subjects, so a plan with nothing alike still gets a record and is
  // not examined again.
  Value record(Object{{"candidate_version", Value(2)},
                      {"source_end", Value(n)},
                      {"start", Value(n)},
                      {"count", Value(0)},
                      {"chunks", Value::array()}});
  if (subjects.empty()) {
    plan.set("reconcile", std::move(record));
    return false;
  }

  // This counts the answered events requests, not all requests. The placeholder is filled first
  // because the budget below uses the prompt's final size.
  const std::string prompt = fill_parts(events.size());
  const BatchBudget budget{prompt.size(), context_tokens, false, 0};
  const std::vector<Subject> cut = split_oversized_subjects(items, subjects, budget);
  // The ranges are half-open and index the cut subjects, not the original ones.
  const auto ranges = pack_subject_ranges(items, cut, budget);
  // One request that sets the flag is enough to set it on every batch.
  const bool native_eos = std::any_of(requests.begin(), requests.end(), [](const Value& request) {
    const Value* flag = request.is_object() ? request.find("native_eos_records") : nullptr;
    return flag != nullptr && flag->is_bool() && flag->as_bool();
  });

  std::vector<Value> batches;
  Array entries;
  for (std::uint64_t k = 0; k < ranges.size(); ++k) {
    const std::vector<Subject> range(cut.begin() + static_cast<std::ptrdiff_t>(ranges[k].first),
                                     cut.begin() + static_cast<std::ptrdiff_t>(ranges[k].second));
    BatchText text = render_subjects(items, range);
    const auto id = core::domain::derive_content_id(
        Value(Array{Value("note-reconcile-v1"), Value(n), Value(k), Value(text.text)}));
    // Failing here leaves the plan as it was, since batches and entries are still local.
    if (!id) return engine_failure(EngineError::Json, "reconcile batch id");
    // Read now, because the evidence is moved into the entry below. It also sets the answer limit:
    // 10 lines allow 8 * 10 + 64 = 144 tokens.
    const std::uint64_t lines = text.evidence.size();
    batches.push_back(Value(Object{
        {"purpose", Value("reconcile")},
        {"reconcile_batch", Value(k)},
        {"segments", Value(Array{Value(Object{{"id", Value(core::domain::format_uuid(*id))}, {"text", Value(text.text)}})})},
        {"model_input", Value(Object{{"passage", Value(text.text + "\n\nGroup the lines.")}})},
        {"system_prompt", Value(prompt)},
        {"output_contract", Value("notes-reconcile-v1")},
        {"output_regex", Value()},
        {"native_eos_records", Value(native_eos)},
        {"max_output_tokens", Value(8 * lines + 64)}}));
    // The position the batch will have once appended: with 4 source requests, batch 0 gets index 4
    // and batch 1 gets index 5.
    entries.push_back(Value(Object{{"index", Value(n + k)}, {"items", Value(std::move(text.evidence))}}));
  }
  record.set("count", Value(static_cast<std::uint64_t>(batches.size())));
  record.set("chunks", Value(std::move(entries)));
  plan.set("reconcile", std::move(record));
  // Looked up again because adding the record may have moved the plan's members, which would leave
  // the earlier pointer stale.
  Array& list = plan.find("chunks")->as_array();
  // Appending in the order of k is what makes the recorded indexes true.
  for (Value& batch : batches) list.push_back(std::move(batch));
  return true;
}

}  // namespace zelvan::reconcile_pass
