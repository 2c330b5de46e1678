// The events ledger: the plain-text answer of an events request, one line per
// piece of work, decision or open question, closed by "END" or consisting of
// "NONE". Lines read "#2 assigned | who: Jonas | what: ... | when: - | note: ...".
// The reader is forgiving: it never fails, it keeps what it cannot read as
// unparsed lines and counts lines whose description is empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvan::events_contract {

enum class EventKind : std::uint8_t {
  Assigned,
  Proposed,
  Rejected,
  Cancelled,
  Reassigned,
  Reinstated,
  Done,
  Decided,
  Open,
  Example,
  // Any other word; the entry keeps the word as the answer spelled it.
  Other,
};

// Rejected, cancelled, reassigned, reinstated and done.
bool is_status_change(EventKind kind);

struct LedgerEntry {
  // The line's item number, as written or assigned by the reader; local to
  // one answer.
  std::uint64_t number = 0;
  EventKind kind = EventKind::Other;
  // The word of an Other kind, as written; empty for the known kinds.
  std::string other_word;
  std::string who = "?";
  std::string what;
  // "-" or a text shaped YYYY-MM-DD.
  std::string when = "-";
  std::string note = "-";
  bool operator==(const LedgerEntry&) const = default;
};

// The entry's kind word: the known kind's word, or the Other word as written.
std::string_view kind_word(const LedgerEntry& entry);

struct ParsedLedger {
  std::vector<LedgerEntry> entries;
  // Every non-empty line that was not read, trimmed, in answer order.
  std::vector<std::string> unparsed_lines;
  // Lines whose description was present but empty or "-".
  std::uint64_t blank_lines = 0;
  // Some line reads "NONE" or "END".
  bool terminated = false;
};

ParsedLedger parse_ledger(std::string_view answer);

struct LineHead {
  std::optional<std::uint64_t> number;
  EventKind kind = EventKind::Other;
  std::string other_word;
  // The text after the kind word, trimmed.
  std::string_view rest;
};

// The number and kind word at the start of one trimmed line, or nothing when
// the line does not begin like a ledger line.
std::optional<LineHead> parse_line_head(std::string_view line);

// At the first "|" followed (after white space) by the five-byte `label`,
// ASCII case ignored: the text before that "|", trimmed, and the text after
// the label with leading white space skipped.
std::optional<std::pair<std::string_view, std::string_view>> split_labelled_field(
    std::string_view text, std::string_view label);

// Exactly ten characters: four digits, "-", two digits, "-", two digits.
bool has_date_shape(std::string_view text);

// Trims the fields; a deadline that is no date moves into the note.
LedgerEntry make_entry(std::uint64_t number, EventKind kind, std::string_view other_word,
                       std::string_view who, std::string_view what, std::string_view when,
                       std::string_view note);

// The canonical line of one entry.
std::string entry_line(const LedgerEntry& entry);
std::vector<std::string> entry_lines(const std::vector<LedgerEntry>& entries);

}  // namespace zelvan::events_contract
