// The text a reconcile batch shows the model: subjects of look-alike note
// lines, numbered across the batch, with the evidence that ties each line
// number back to its item; the read-back of a stored batch; and the
// arithmetic that decides how many subjects fit into one batch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"

namespace zelvan::reconcile_pass {

// One note line of the pass.
struct ReconcileItem {
  std::string who;
  std::string what;
  std::string note;
  std::optional<std::string> line;  // shown as is instead of the built line
  std::string kind;                 // "assigned", "decided" or "open"
  std::uint64_t ordinal = 0;        // the item within its kind in the ledger reading
  std::uint64_t part = 0;           // where it was first seen, from 1; 0 for none
  bool operator==(const ReconcileItem&) const = default;
};

// Positions in the item list, all of one kind.
using Subject = std::vector<std::size_t>;

struct BatchText {
  std::string text;
  core::json::Array evidence;  // [kind, ordinal] per line, in line order
};

// The context a batch must fit: system prompt bytes, context tokens and an
// optional input limit in tokens.
struct BatchBudget {
  std::uint64_t prompt_bytes = 0;
  std::uint64_t context_tokens = 0;
  bool limit_input = false;
  std::uint64_t input_tokens = 0;
};

// "part P, kind, who, what, -, note" with "?" and "-" for blanks.
std::string line_text(const ReconcileItem& item);

// Every subject position must lie inside `items`.
BatchText render_subjects(const std::vector<ReconcileItem>& items, const std::vector<Subject>& subjects);

// The estimated input, 8 output tokens per line and a margin of 192 within
// the context, and within the input limit when there is one.
bool fits_budget(const std::vector<ReconcileItem>& items, const std::vector<Subject>& subjects,
                 const BatchBudget& budget);

// Subjects of more than two items that do not fit are cut into pieces that
// still put every pair of their items side by side at least once.
std::vector<Subject> split_oversized_subjects(const std::vector<ReconcileItem>& items,
                                              const std::vector<Subject>& subjects, const BatchBudget& budget);

// Half-open ranges over the subjects, one per batch; a lone subject forms a
// range even when it does not fit.
std::vector<std::pair<std::size_t, std::size_t>> pack_subject_ranges(const std::vector<ReconcileItem>& items,
                                                                     const std::vector<Subject>& subjects,
                                                                     const BatchBudget& budget);

struct ParsedBatch {
  std::vector<ReconcileItem> items;  // kind, ordinal and the fixed line
  std::vector<Subject> subjects;
};

// The items and subjects of a stored batch request and its reconcile entry,
// only when rendering them again gives the stored text, evidence and
// passage exactly.
std::optional<ParsedBatch> parse_batch(const core::json::Value& request, const core::json::Value& entry);

}  // namespace zelvan::reconcile_pass
