/*
 * Checks each ordering by sorting labelled samples and comparing the labels with a written-out
 * order. JSON entries carry their label as an extra member the comparers never read, while records
 * are paired with theirs in a struct. The helpers sort with std::stable_sort, so the expected
 * lists also fix where entries with equal keys land. Inputs are listed out of order so that an
 * ordering that does nothing would fail.
 */
#include "vault/ordering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zelvan::vault::ordering {
namespace {

using core::json::Member;
using core::json::Object;
using core::json::Value;

// An entry labelled by "label" so a test can read back the sorted order.
Value entry(std::string label, Object members) {
  members.push_back(Member{"label", Value(std::move(label))});
  return Value(std::move(members));
}

// Takes the entries by value, so the caller's list stays in its input order and can be sorted
// again with another comparer.
template <class Less>
std::vector<std::string> sorted_labels(std::vector<Value> entries, Less less) {
  std::stable_sort(entries.begin(), entries.end(), less);
  std::vector<std::string> labels;
  for (const Value& e : entries) labels.push_back(e.find("label")->as_string());
  return labels;
}

// Reads labels without sorting, for a list that sort_entries has already arranged in place.
std::vector<std::string> labels_of(const std::vector<Value>& entries) {
  std::vector<std::string> labels;
  for (const Value& e : entries) labels.push_back(e.find("label")->as_string());
  return labels;
}

// "numeric kind" has the key ("", "0") because 7 is not text, so it follows "no members" with ("",
// "") and precedes every entry with a kind. The two a-1 entries tie and keep their input order.
TEST(KindSourceOrdering, ComparesBytewiseAndCountsMissingOrNonTextAsEmpty) {
  const std::vector<Value> entries = {
      entry("b-1", {{"kind", "b"}, {"source_id", "1"}}),
      entry("a-2", {{"kind", "a"}, {"source_id", "2"}}),
      entry("B-0", {{"kind", "B"}, {"source_id", "0"}}),  // upper case sorts first bytewise
      entry("numeric kind", {{"kind", 7}, {"source_id", "0"}}),
      entry("a-1", {{"kind", "a"}, {"source_id", "1"}}),
      entry("no members", {}),
      entry("a-1 again", {{"kind", "a"}, {"source_id", "1"}}),
  };
  EXPECT_EQ(sorted_labels(entries, less_by_kind_source),
            (std::vector<std::string>{"no members", "numeric kind", "B-0", "a-1", "a-1 again",
                                      "a-2", "b-1"}));
  // A bare text value is not an object, so both parts of its key are empty.
  EXPECT_EQ(kind_source_key(Value("not an object")), (KindSourceKey{"", ""}));
}

// "audio s9" has no document_id, but its kind already decides its place. The two s1 d1 entries
// have equal keys, so "second" must stay behind the first.
TEST(KindSourceOrdering, SortEntriesAddsTheDocumentAndKeepsEqualEntriesInOrder) {
  std::vector<Value> entries = {
      entry("image s1 d2", {{"kind", "image"}, {"source_id", "s1"}, {"document_id", "d2"}}),
      entry("image s1 d1", {{"kind", "image"}, {"source_id", "s1"}, {"document_id", "d1"}}),
      entry("audio s9", {{"kind", "audio"}, {"source_id", "s9"}}),
      entry("image s1 d1 second", {{"kind", "image"}, {"source_id", "s1"}, {"document_id", "d1"}}),
      entry("image s0 d9", {{"kind", "image"}, {"source_id", "s0"}, {"document_id", "d9"}}),
  };
  const std::vector<std::string> expected = {"audio s9", "image s0 d9", "image s1 d1",
                                             "image s1 d1 second", "image s1 d2"};
  // The comparer and sort_entries must agree on one expected order. The first call sorts a copy,
  // leaving the entries unsorted for the second.
  EXPECT_EQ(sorted_labels(entries, less_by_kind_source_document), expected);
  sort_entries(entries);
  EXPECT_EQ(labels_of(entries), expected);
}

// At time 5 the entry without an id leads, then a, then b. The time -3 is still a valid integer,
// so it precedes all entries without a usable time. 1 << 63 is one more than the largest signed
// 64-bit value and counts as absent, as do the float and the text. Among those four, the two
// without a text id tie and keep input order, ahead of ids a and c.
TEST(CreatedThenIdOrdering, NewestFirstThenIdWithUnusableTimesLast) {
  const std::vector<Value> entries = {
      entry("t5 b", {{"created_at_unix_ms", 5}, {"id", "b"}}),
      entry("float time a", {{"created_at_unix_ms", Value::float64(9.0)}, {"id", "a"}}),
      entry("t9", {{"created_at_unix_ms", 9}, {"id", "z"}}),
      entry("too large c", {{"created_at_unix_ms", std::uint64_t{1} << 63}, {"id", "c"}}),
      entry("t5 no id", {{"created_at_unix_ms", 5}}),
      entry("negative", {{"created_at_unix_ms", -3}, {"id", "a"}}),
      entry("t5 a", {{"created_at_unix_ms", 5}, {"id", "a"}}),
      entry("text time, numeric id", {{"created_at_unix_ms", "9"}, {"id", 1}}),
      entry("nothing", {}),
  };
  EXPECT_EQ(sorted_labels(entries, less_by_created_then_id),
            (std::vector<std::string>{"t9", "t5 no id", "t5 a", "t5 b", "negative",
                                      "text time, numeric id", "nothing", "float time a",
                                      "too large c"}));
}

// The other 15 bytes are zero, so ids compare by `last` alone.
core::domain::Uuid id(std::uint8_t last) {
  core::domain::Uuid u{};
  u[15] = last;
  return u;
}

struct Listed {
  std::string label;
  RecordKey key;
};

// The std::function parameter accepts both a plain comparer and a lambda that has captured a sort
// mode.
std::vector<std::string> sort_records(
    std::vector<Listed> records,
    const std::function<bool(const RecordKey&, const RecordKey&)>& less) {
  std::stable_sort(records.begin(), records.end(),
                   [&](const Listed& a, const Listed& b) { return less(a.key, b.key); });
  std::vector<std::string> labels;
  for (const Listed& r : records) labels.push_back(r.label);
  return labels;
}

// The three spellings of alpha share one lowered name, so ids 2, 3 and 9 order them whatever their
// case. Beta has id 0 and still follows them, since the id counts only between equal names.
TEST(NameThenIdOrdering, NamesDifferingInCaseStayTogetherInIdOrder) {
  const std::vector<Listed> folders = {
      {"Zeta", record_key("Zeta", id(1))},     {"alpha#3", record_key("alpha", id(3))},
      {"ALPHA#2", record_key("ALPHA", id(2))}, {"Beta", record_key("Beta", id(0))},
      {"Éclair", record_key("Éclair", id(0))},  // é lies above every ASCII letter
      {"Alpha#9", record_key("Alpha", id(9))},
  };
  EXPECT_EQ(sort_records(folders, less_by_name_then_id),
            (std::vector<std::string>{"ALPHA#2", "alpha#3", "Alpha#9", "Beta", "Zeta", "Éclair"}));
}

// The pinned record has the smallest times, the last name and the largest id, so only its pin can
// put it first. The twins differ only in the case of their name and in their id, so id 0 precedes
// id 2 in every mode. Mode 0 puts 900 before 600, mode 1 puts 500 before 100, and modes 2 and -1
// both reach the default branch, where "agenda" precedes "minutes".
TEST(PinThenModeOrdering, PinnedFirstThenBySortModeThenId) {
  // first_time is the creation time, second_time the last update.
  const std::vector<Listed> documents = {
      {"old, edited late", record_key("Minutes", id(1), false, 100, 900)},
      {"new, edited early", record_key("agenda", id(2), false, 500, 600)},
      {"pinned", record_key("zoo", id(9), true, 1, 1)},
      {"twin of new", record_key("Agenda", id(0), false, 500, 600)},
  };
  const struct {
    int mode;
    std::vector<std::string> expected;
  } cases[] = {
      {0, {"pinned", "old, edited late", "twin of new", "new, edited early"}},
      {1, {"pinned", "twin of new", "new, edited early", "old, edited late"}},
      {2, {"pinned", "twin of new", "new, edited early", "old, edited late"}},
      {-1, {"pinned", "twin of new", "new, edited early", "old, edited late"}},
  };
  for (const auto& c : cases) {
    // Adds the mode to a failure message, since all cases share one expectation.
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(sort_records(documents,
                           [&](const RecordKey& a, const RecordKey& b) {
                             return less_by_pin_then_mode(a, b, c.mode);
                           }),
              c.expected);
  }
}

}  // namespace
}  // namespace zelvan::vault::ordering
