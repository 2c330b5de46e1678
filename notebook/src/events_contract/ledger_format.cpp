/*
 * Turns a model's answer into ledger entries and writes entries back as lines of one fixed form.
 * parse_ledger first collects the numbers in use, then splits each line into a head and labelled
 * fields, trying the strict reading before the loose one. The pieces are views into the answer
 * until make_entry copies them and fills in placeholders. A line that fits no form is kept as
 * unparsed instead of failing the whole answer.
 */
#include "events_contract/ledger_format.h"

#include <array>
#include <limits>
#include <set>

#include "events_contract/words.h"
#include "text/unicode.h"

namespace zelvan::events_contract {

namespace {

// The order must match EventKind, because kind_word uses the enum value as an index and
// parse_line_head casts the index back. Other has no word here; it is handled before the lookup.
constexpr std::array<std::string_view, 10> kKindWords = {
    "assigned", "proposed", "rejected", "cancelled", "reassigned",
    "reinstated", "done", "decided", "open", "example"};

// The text without leading Unicode white space.
std::string_view skip_white_space(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    std::size_t next = offset;
    const std::optional<char32_t> c = core::text::next_code_point(text, next);
    if (!c || !core::text::is_white_space(*c)) break;
    offset = next;
  }
  return text.substr(offset);
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::array<std::string_view, 4> kLabels = {"who:", "what:", "when:", "note:"};

struct Fields {
  std::string_view who;
  std::string_view what;
  std::string_view when;
  std::string_view note;
  // Tells a blank "what:" from a missing one, which parse_ledger treats differently.
  bool what_present = false;
};

// Needs all four labels in order, but lets a field contain bars: in "who: Ana | Ben | what: ..."
// the first bar is not followed by "what:", so who becomes "Ana | Ben".
std::optional<Fields> read_strict(std::string_view after_bar) {
  const std::string_view text = skip_white_space(after_bar);
  if (!starts_with_ignoring_ascii_case(text, "who:")) return std::nullopt;
  const auto who = split_labelled_field(text.substr(4), "what:");
  if (!who) return std::nullopt;
  const auto what = split_labelled_field(who->second, "when:");
  if (!what) return std::nullopt;
  const auto when = split_labelled_field(what->second, "note:");
  if (!when) return std::nullopt;
  return Fields{who->first, what->first, when->first, when->second, true};
}

// Labels may be left out but not repeated or reordered. `position` is the first label still
// allowed: "what: x" moves it to 2, so who falls back to "?" and a later "who:" finds no match. A
// bar always ends a field here.
std::optional<Fields> read_loose(std::string_view after_bar) {
  std::array<std::optional<std::string_view>, 4> values;
  std::size_t position = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = after_bar.find('|', start);
    const std::string_view piece =
        trim(after_bar.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    // A bare "-" stands for the note, but only directly after a "when:" field.
    if (position == 3 && piece == "-") {
      values[3] = piece;
      position = 4;
    } else if (position > 3) {
      return std::nullopt;
    } else {
      std::size_t label = position;
      while (label < kLabels.size() && !starts_with_ignoring_ascii_case(piece, kLabels[label])) ++label;
      if (label == kLabels.size()) return std::nullopt;
      values[label] = piece.substr(kLabels[label].size());
      position = label + 1;
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  Fields fields;
  fields.who = values[0].value_or("?");
  fields.what = values[1].value_or("");
  fields.what_present = values[1].has_value();
  fields.when = values[2].value_or("-");
  fields.note = values[3].value_or("-");
  return fields;
}

std::optional<Fields> read_fields(std::string_view rest) {
  // A head alone, such as "#3 done", is readable; parse_ledger decides whether it may stand
  // without a description.
  if (rest.empty()) return Fields{"?", "", "-", "-", false};
  if (rest.front() != '|') return std::nullopt;
  const std::string_view after_bar = rest.substr(1);
  if (auto strict = read_strict(after_bar)) return strict;
  return read_loose(after_bar);
}

}  // namespace

bool is_status_change(EventKind kind) {
  switch (kind) {
    case EventKind::Rejected:
    case EventKind::Cancelled:
    case EventKind::Reassigned:
    case EventKind::Reinstated:
    case EventKind::Done:
      return true;
    default:
      return false;
  }
}

// For Other the view points into the entry, so it must not outlive it.
std::string_view kind_word(const LedgerEntry& entry) {
  if (entry.kind == EventKind::Other) return entry.other_word;
  return kKindWords[static_cast<std::size_t>(entry.kind)];
}

std::optional<LineHead> parse_line_head(std::string_view line) {
  std::size_t offset = 0;
  if (offset < line.size() && line[offset] == '#') ++offset;
  LineHead head;
  const std::size_t digits_start = offset;
  std::uint64_t number = 0;
  while (offset < line.size() && is_digit(line[offset])) {
    const auto digit = static_cast<std::uint64_t>(line[offset] - '0');
    // Checked before multiplying, so the number cannot wrap. With 1844674407370955161 read so far,
    // a digit 5 gives exactly the 64-bit maximum and passes; a 6 is refused.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
    ++offset;
  }
  if (offset > digits_start) {
    if (offset == line.size()) return std::nullopt;
    std::size_t next = offset;
    const std::optional<char32_t> c = core::text::next_code_point(line, next);
    // White space must follow the number, so "12th" is not read as entry 12.
    if (!c || !core::text::is_white_space(*c)) return std::nullopt;
    head.number = number;
  }
  const std::string_view after_number = skip_white_space(line.substr(offset));
  const std::size_t word_end = word_run_end(after_number, 0);
  if (word_end == 0) return std::nullopt;
  const std::string_view word = after_number.substr(0, word_end);
  const std::string lowered = core::text::lower_case(word);
  head.kind = EventKind::Other;
  for (std::size_t k = 0; k < kKindWords.size(); ++k) {
    if (lowered == kKindWords[k]) head.kind = static_cast<EventKind>(k);
  }
  if (head.kind == EventKind::Other) head.other_word = std::string(word);
  head.rest = trim(after_number.substr(word_end));
  return head;
}

// Splits at the first bar that is followed by the label, so earlier bars stay in the left part: "a
// | b | when: May" with "when:" gives "a | b" and "May".
std::optional<std::pair<std::string_view, std::string_view>> split_labelled_field(
    std::string_view text, std::string_view label) {
  for (std::size_t bar = text.find('|'); bar != std::string_view::npos; bar = text.find('|', bar + 1)) {
    const std::string_view after = skip_white_space(text.substr(bar + 1));
    if (starts_with_ignoring_ascii_case(after, label)) {
      return std::pair{trim(text.substr(0, bar)), skip_white_space(after.substr(label.size()))};
    }
  }
  return std::nullopt;
}

// Checks the shape only; "2026-99-99" passes.
bool has_date_shape(std::string_view text) {
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : !is_digit(text[i])) return false;
  }
  return true;
}

LedgerEntry make_entry(std::uint64_t number, EventKind kind, std::string_view other_word,
                       std::string_view who, std::string_view what, std::string_view when,
                       std::string_view note) {
  LedgerEntry entry;
  entry.number = number;
  entry.kind = kind;
  if (kind == EventKind::Other) entry.other_word = std::string(other_word);
  entry.when = std::string(trim(when));
  entry.note = std::string(trim(note));
  if (entry.note.empty()) entry.note = "-";
  if (entry.when.empty()) entry.when = "-";
  // A time that is no date moves to the note: when "Friday" with note "call first" becomes "call
  // first Friday". Blanks were turned into "-" above, so an empty time is not appended.
  if (entry.when != "-" && !has_date_shape(entry.when)) {
    entry.note = entry.note == "-" ? entry.when : entry.note + " " + entry.when;
    entry.when = "-";
  }
  entry.who = std::string(trim(who));
  if (entry.who.empty()) entry.who = "?";
  entry.what = std::string(trim(what));
  return entry;
}

ParsedLedger parse_ledger(std::string_view answer) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= answer.size();) {
    std::size_t end = answer.find('\n', start);
    if (end == std::string_view::npos) end = answer.size();
    std::string_view line = answer.substr(start, end - start);
    if (end < answer.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }

  ParsedLedger parsed;
  // Numbers that line heads carry; unnumbered lines avoid every one of them.
  std::set<std::uint64_t> used;
  for (const std::string_view line : lines) {
    if (const auto head = parse_line_head(line); head && head->number) used.insert(*head->number);
  }
  // If "assigned | what: a" comes before "#1 done", 1 is already taken and the first line gets 2.
  std::uint64_t counter = 1;

  for (const std::string_view line : lines) {
    // Reading goes on after the terminator, so entries below an early "end" are kept.
    if (equals_ignoring_ascii_case(line, "none") || equals_ignoring_ascii_case(line, "end")) {
      parsed.terminated = true;
      continue;
    }
    const std::optional<LineHead> head = parse_line_head(line);
    const std::optional<Fields> fields = head ? read_fields(head->rest) : std::nullopt;
    if (!fields) {
      parsed.unparsed_lines.emplace_back(line);
      continue;
    }
    LedgerEntry entry = make_entry(head->number.value_or(0), head->kind, head->other_word,
                                   fields->who, fields->what, fields->when, fields->note);
    // Without a description, a line with a "what:" field is only counted as blank. A numbered
    // status change is kept, since its number can stand in for the description; other lines go to
    // the unparsed ones.
    if (entry.what.empty() || entry.what == "-") {
      if (fields->what_present) {
        ++parsed.blank_lines;
      } else if (head->number && is_status_change(head->kind)) {
        parsed.entries.push_back(std::move(entry));
      } else {
        parsed.unparsed_lines.emplace_back(line);
      }
      continue;
    }
    if (!head->number) {
      // At most one used number per line, so the free number is found
      // before the counter could pass the largest 64-bit value.
      while (used.contains(counter)) ++counter;
      entry.number = counter;
      used.insert(counter);
    }
    parsed.entries.push_back(std::move(entry));
  }
  return parsed;
}

std::string entry_line(const LedgerEntry& entry) {
  // Decisions and open questions are written with "-" for time and note even if the entry holds
  // values, so writing and reading back loses them.
  const bool listed = entry.kind == EventKind::Decided || entry.kind == EventKind::Open;
  std::string line = "#";
  line += std::to_string(entry.number);
  line += ' ';
  line += kind_word(entry);
  line += " | who: ";
  line += entry.who;
  line += " | what: ";
  line += entry.what;
  line += " | when: ";
  line += listed ? std::string_view("-") : std::string_view(entry.when);
  line += " | note: ";
  line += listed ? std::string_view("-") : std::string_view(entry.note);
  return line;
}

std::vector<std::string> entry_lines(const std::vector<LedgerEntry>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const LedgerEntry& entry : entries) lines.push_back(entry_line(entry));
  return lines;
}

}  // namespace zelvan::events_contract
