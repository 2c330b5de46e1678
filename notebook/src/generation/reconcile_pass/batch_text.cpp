/*
 * Renders subjects into numbered batch text with matching evidence, and estimates whether that
 * text fits a token budget. Splitting and packing both go through the same rendering, so they
 * measure the text a batch would really have. Reading a stored batch back runs the rendering in
 * reverse and then renders again, accepting only an exact match. Any change to the rendered format
 * therefore also changes which stored batches can be read.
 */
#include "generation/reconcile_pass/batch_text.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>

#include "text/unicode.h"

namespace zelvan::reconcile_pass {
namespace {

using core::json::Value;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The test subtracts from kMax instead of adding, so it cannot wrap itself. With a = kMax - 5 and
// b = 10 the result is kMax, not 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// For 100 text bytes, no prompt and two lines, 118 bytes give 40 input tokens and the output share
// is 2 * 8 + 192 = 208, so the context must hold 248. The 18 bytes equal the length of the closing
// that parse_batch expects after the text in the passage.
bool fits_text(const BatchText& batch, const BatchBudget& budget) {
  const std::uint64_t bytes = saturating_add(saturating_add(budget.prompt_bytes, batch.text.size()), 18);
  // Rounds up without first adding 2, which could overflow once the sum above is saturated.
  const std::uint64_t input = bytes / 3 + (bytes % 3 != 0);
  const std::uint64_t lines = batch.evidence.size();
  // The line count is checked before multiplying, so a huge count becomes kMax instead of wrapping
  // to a small output.
  const std::uint64_t output = lines > (kMax - 192) / 8 ? kMax : lines * 8 + 192;
  return saturating_add(input, output) <= budget.context_tokens && (!budget.limit_input || input <= budget.input_tokens);
}

// The result is a view into one of the two arguments, so the string behind it must outlive its
// use.
std::string_view or_default(std::string_view text, std::string_view fallback) {
  text = core::text::trim_white_space(text);
  return text.empty() ? fallback : text;
}

// Yields at least one line, even for empty text, and a final empty line after a closing line feed.
// A carriage return is dropped only before a line feed: "a\r\nb\r" gives "a" and "b\r".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

bool is_item_kind(std::string_view kind) { return kind == "open" || kind == "decided" || kind == "assigned"; }

}  // namespace

std::string line_text(const ReconcileItem& item) {
  std::string line = "part " + std::to_string(item.part) + ", " + item.kind + ", ";
  line += or_default(item.who, "?");
  line += ", ";
  // Only the ends are trimmed; runs of spaces inside the wording stay.
  line += core::text::trim_white_space(item.what);
  line += ", -, ";
  line += or_default(item.note, "-");
  return line;
}

BatchText render_subjects(const std::vector<ReconcileItem>& items, const std::vector<Subject>& subjects) {
  BatchText batch;
  // The number runs on across subjects and moves in step with the evidence, so line n always
  // belongs to evidence[n - 1].
  std::uint64_t number = 1;
  for (std::size_t k = 0; k < subjects.size(); ++k) {
    if (k != 0) batch.text += "\n\n";
    batch.text += "SUBJECT " + std::to_string(k + 1) + "\nLINES\n";
    for (const std::size_t position : subjects[k]) {
      const ReconcileItem& item = items[position];
      batch.text += std::to_string(number++) + ". ";
      batch.text += item.line ? *item.line : line_text(item);
      batch.text += '\n';
      batch.evidence.emplace_back(core::json::Array{Value(item.kind), Value(item.ordinal)});
    }
  }
  // The text begins with "SUBJECT" unless it is empty, so only its tail is cut, including spaces
  // that end the last line.
  batch.text.resize(core::text::trim_white_space(batch.text).size());
  return batch;
}

bool fits_budget(const std::vector<ReconcileItem>& items, const std::vector<Subject>& subjects,
                 const BatchBudget& budget) {
  return fits_text(render_subjects(items, subjects), budget);
}

// Each item in turn is the anchor and collects the later items it has not yet met. With four items
// of which three fit, anchor 0 gives {0,1,2} and {0,3}, anchor 1 gives {1,3} and anchor 2 gives
// {2,3}.
std::vector<Subject> split_oversized_subjects(const std::vector<ReconcileItem>& items,
                                              const std::vector<Subject>& subjects, const BatchBudget& budget) {
  std::vector<Subject> result;
  const auto fits = [&](const Subject& subject) { return fits_budget(items, {subject}, budget); };
  for (const Subject& subject : subjects) {
    if (subject.size() <= 2 || fits(subject)) {
      result.push_back(subject);
      continue;
    }
    std::set<std::pair<std::size_t, std::size_t>> covered;
    const auto pair_of = [](std::size_t a, std::size_t b) { return std::pair{std::min(a, b), std::max(a, b)}; };
    // Records every pair inside the piece, not just those with the anchor, which is what spares
    // later anchors repeated work.
    const auto emit = [&](const Subject& piece) {
      for (std::size_t i = 0; i < piece.size(); ++i) {
        for (std::size_t j = i + 1; j < piece.size(); ++j) covered.insert(pair_of(piece[i], piece[j]));
      }
      result.push_back(piece);
    };
    for (std::size_t anchor = 0; anchor + 1 < subject.size(); ++anchor) {
      Subject piece{subject[anchor]};
      for (std::size_t h = anchor + 1; h < subject.size(); ++h) {
        if (covered.contains(pair_of(subject[anchor], subject[h]))) continue;
        piece.push_back(subject[h]);
        // A pair is kept even when it does not fit, since it cannot be cut further without losing
        // the comparison.
        if (piece.size() > 2 && !fits(piece)) {
          piece.pop_back();
          emit(piece);
          // The item just taken out opens the next piece with the same anchor, so its pair is not
          // lost.
          piece = {subject[anchor], subject[h]};
        }
      }
      // An anchor whose pairs are all covered already is left alone and gives no piece.
      if (piece.size() > 1) emit(piece);
    }
  }
  return result;
}

std::vector<std::pair<std::size_t, std::size_t>> pack_subject_ranges(const std::vector<ReconcileItem>& items,
                                                                     const std::vector<Subject>& subjects,
                                                                     const BatchBudget& budget) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t start = 0;
  // Greedy packing in the given order: the range grows until it no longer fits, then closes before
  // the newest subject, which opens the next one.
  for (std::size_t end = 1; end <= subjects.size(); ++end) {
    const std::vector<Subject> range(subjects.begin() + static_cast<std::ptrdiff_t>(start),
                                     subjects.begin() + static_cast<std::ptrdiff_t>(end));
    if (range.size() >= 2 && !fits_budget(items, range, budget)) {
      ranges.emplace_back(start, end - 1);
      start = end - 1;
    }
  }
  // The open range still has to be closed after the loop; without subjects there is none.
  if (start < subjects.size()) ranges.emplace_back(start, subjects.size());
  return ranges;
}

std::optional<ParsedBatch> parse_batch(const Value& request, const Value& entry) {
  if (!request.is_object() || !entry.is_object()) return std::nullopt;
  const Value* segments = request.find("segments");
  if (segments == nullptr || !segments->is_array() || segments->as_array().size() != 1) return std::nullopt;
  const Value& segment = segments->as_array()[0];
  const Value* text = segment.is_object() ? segment.find("text") : nullptr;
  const Value* listed = entry.find("items");
  if (text == nullptr || !text->is_string() || listed == nullptr || !listed->is_array()) return std::nullopt;
  const core::json::Array& evidence = listed->as_array();

  ParsedBatch batch;
  // Set after a subject head, when the next line must be exactly "LINES".
  bool lines_due = false;
  for (const std::string_view line : split_lines(text->as_string())) {
    if (lines_due) {
      if (line != "LINES") return std::nullopt;
      lines_due = false;
      continue;
    }
    if (line == "SUBJECT " + std::to_string(batch.subjects.size() + 1)) {
      if (!batch.subjects.empty() && batch.subjects.back().empty()) return std::nullopt;
      batch.subjects.emplace_back();
      lines_due = true;
      continue;
    }
    // Blank lines are passed over here; stray ones are caught by the comparison after the loop.
    if (line.empty()) continue;
    const std::size_t position = batch.items.size();
    const std::string number = std::to_string(position + 1) + ". ";
    // The position is checked against the evidence before it is used as an index, and a line
    // before any subject head is refused.
    if (!line.starts_with(number) || position >= evidence.size() || batch.subjects.empty()) return std::nullopt;
    const Value& pair = evidence[position];
    if (!pair.is_array() || pair.as_array().size() < 2) return std::nullopt;
    const Value& kind = pair.as_array()[0];
    const auto ordinal = pair.as_array()[1].to_u64();
    if (!kind.is_string() || !is_item_kind(kind.as_string()) || !ordinal) return std::nullopt;
    ReconcileItem item;
    item.kind = kind.as_string();
    item.ordinal = *ordinal;
    // Keeping the line verbatim lets the second rendering reproduce it although who, what and note
    // stay empty.
    item.line = std::string(line.substr(number.size()));
    batch.items.push_back(std::move(item));
    batch.subjects.back().push_back(position);
  }
  if (lines_due || batch.items.empty() || batch.items.size() != evidence.size()) return std::nullopt;
  for (const Subject& subject : batch.subjects) {
    if (subject.empty()) return std::nullopt;
  }

  // Catches what the loop tolerates, such as carriage returns, extra blank lines or evidence
  // entries with more than two values.
  const BatchText again = render_subjects(batch.items, batch.subjects);
  if (again.text != text->as_string() || again.evidence != evidence) return std::nullopt;
  const Value* input = request.find("model_input");
  const Value* passage = input != nullptr && input->is_object() ? input->find("passage") : nullptr;
  if (passage == nullptr || !passage->is_string() || passage->as_string() != again.text + "\n\nGroup the lines.") {
    return std::nullopt;
  }
  return batch;
}

}  // namespace zelvan::reconcile_pass
