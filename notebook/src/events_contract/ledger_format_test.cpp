/*
 * Feeds literal answers to parse_ledger and compares the resulting entries, set-aside lines, blank
 * count and terminated flag with exact expected values, then checks the way back from entries to
 * canonical lines. Most tests are tables walked by one loop, with the case name or the answer
 * itself printed on failure, so one wrong case does not hide the others. Between them the tables
 * draw the line between what is kept as an entry, what is kept as unparsed text and what is only
 * counted. The last test covers the word splitter, which works on raw UTF-8 bytes and returns
 * views into its input.
 */
#include "events_contract/ledger_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events_contract/words.h"

namespace zelvan::events_contract {
namespace {

// Builds an expected entry for a known kind. other_word stays empty, and since LedgerEntry
// equality compares every field, a reader that filled it for a known kind would fail the
// comparison.
LedgerEntry entry(std::uint64_t number, EventKind kind, std::string who, std::string what,
                  std::string when = "-", std::string note = "-") {
  LedgerEntry e;
  e.number = number;
  e.kind = kind;
  e.who = std::move(who);
  e.what = std::move(what);
  e.when = std::move(when);
  e.note = std::move(note);
  return e;
}

// Each case is a whole answer of one line, so a line without a number comes out as 1. No case
// holds a terminator, hence the check that terminated stays false.
TEST(LedgerFormat, ReadsOneLine) {
  const struct {
    const char* name;
    std::string line;
    LedgerEntry expected;
  } cases[] = {
      {"canonical", "#2 assigned | who: Jonas | what: update the price list | when: - | note: once legal confirms",
       entry(2, EventKind::Assigned, "Jonas", "update the price list", "-", "once legal confirms")},
      {"labels and kind in any ASCII case", "#2 Assigned | WHO: Jonas | What: update | When: 2026-03-01 | Note: x",
       entry(2, EventKind::Assigned, "Jonas", "update", "2026-03-01", "x")},
      {"a value may hold a bar", "#3 decided | who: - | what: ship A | B together | when: - | note: -",
       entry(3, EventKind::Decided, "-", "ship A | B together")},
      {"no number, only a what", "assigned | what: book the room", entry(1, EventKind::Assigned, "?", "book the room")},
      {"empty who becomes ?", "#1 proposed | who:  | what: x | when: - | note: -", entry(1, EventKind::Proposed, "?", "x")},
      {"deadline text moves into an empty note", "#1 assigned | who: A | what: x | when: tomorrow | note: -",
       entry(1, EventKind::Assigned, "A", "x", "-", "tomorrow")},
      {"deadline text joins the note", "#1 assigned | who: A | what: x | when: Friday | note: after review",
       entry(1, EventKind::Assigned, "A", "x", "-", "after review Friday")},
      {"date shape without calendar test", "#1 assigned | who: A | what: x | when: 2026-02-30 | note: -",
       entry(1, EventKind::Assigned, "A", "x", "2026-02-30")},
      {"loose reading skips labels", "#5 open | what: who pays? | note: ask finance",
       entry(5, EventKind::Open, "?", "who pays?", "-", "ask finance")},
      {"loose reading takes a bare dash as the note", "#5 done | who: A | what: x | when: 2026-01-02 | -",
       entry(5, EventKind::Done, "A", "x", "2026-01-02")},
      {"bare status change", "#4 cancelled", entry(4, EventKind::Cancelled, "?", "")},
      {"bare status change with a who", "#4 reassigned | who: Mia", entry(4, EventKind::Reassigned, "Mia", "")},
      {"leading zeros and unicode spacing", "\u3000#007\u00A0done | who: A | what: x | when: - | note: -",
       entry(7, EventKind::Done, "A", "x")},
      {"largest number", "#18446744073709551615 done | what: x", entry(18446744073709551615ull, EventKind::Done, "?", "x")},
  };
  for (const auto& c : cases) {
    const ParsedLedger parsed = parse_ledger(c.line);
    // The assertion ends the test here when the count is wrong; otherwise the next line would
    // index an empty vector.
    ASSERT_EQ(parsed.entries.size(), 1u) << c.name;
    EXPECT_EQ(parsed.entries[0], c.expected) << c.name;
    EXPECT_TRUE(parsed.unparsed_lines.empty()) << c.name;
    EXPECT_FALSE(parsed.terminated) << c.name;
  }
}

// Known kinds match in any ASCII case and lose their spelling, but an unknown word must survive
// byte for byte, capitals and non-ASCII letters included. Writing such an entry back also fills
// the absent fields with "?" and "-".
TEST(LedgerFormat, KeepsAnUnknownKindWordAsWritten) {
  const ParsedLedger parsed = parse_ledger("#1 Verschoben | what: Umzug planen\n#2 ÜBERPRÜFT | what: x");
  ASSERT_EQ(parsed.entries.size(), 2u);
  EXPECT_EQ(parsed.entries[0].kind, EventKind::Other);
  EXPECT_EQ(kind_word(parsed.entries[0]), "Verschoben");
  EXPECT_EQ(kind_word(parsed.entries[1]), "ÜBERPRÜFT");
  EXPECT_EQ(entry_line(parsed.entries[0]), "#1 Verschoben | who: ? | what: Umzug planen | when: - | note: -");
}

// A line that fails any rule is set aside whole, with no partial entry. The limits sit next to
// accepted forms: 18446744073709551616 is one more than a 64-bit number can hold, and "#3
// postponed" fails although a bare "#4 cancelled" is read, because only known status changes may
// omit the description.
TEST(LedgerFormat, SetsAsideWhatItCannotRead) {
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"no space after the number", "#4cancelled | what: x"},
      {"only a number", "#4"},
      {"number past 64 bits", "#18446744073709551616 done | what: x"},
      {"fields without a bar", "#1 assigned who: A what: x"},
      {"labels out of order", "#1 assigned | who: A | when: - | what: x"},
      {"trailing bar", "#1 assigned | what: x |"},
      {"piece without a label", "#1 assigned | A | what: x"},
      {"piece after the note", "#1 assigned | what: x | note: y | z"},
      {"no kind word", "# | what: x"},
      {"unnumbered line without a what", "proposed"},
      {"other kind without a what", "#3 postponed"},
      {"terminator with a full stop", "none."},
  };
  for (const auto& c : cases) {
    // The added spaces and the "\r\n" show that the kept line is trimmed, and that the nothing
    // after the line break adds no second unparsed line.
    const ParsedLedger parsed = parse_ledger("  " + c.line + "  \r\n");
    EXPECT_TRUE(parsed.entries.empty()) << c.name;
    EXPECT_EQ(parsed.unparsed_lines, std::vector<std::string>{c.line}) << c.name;
    EXPECT_EQ(parsed.blank_lines, 0u) << c.name;
  }
}

TEST(LedgerFormat, CountsLinesWithAnEmptyDescription) {
  const ParsedLedger parsed =
      parse_ledger("#4 cancelled | what: -\n#5 assigned | who: A | what:  | when: - | note: -\n#6 cancelled\n");
  EXPECT_EQ(parsed.blank_lines, 2u);
  ASSERT_EQ(parsed.entries.size(), 1u);
  EXPECT_EQ(parsed.entries[0].number, 6u);
  EXPECT_TRUE(parsed.unparsed_lines.empty());
}

// A terminator sets the flag but does not stop the reader: the entry after "END" is still
// returned. An empty answer is neither terminated nor unparsed.
TEST(LedgerFormat, TerminatorLines) {
  const struct {
    std::string answer;
    bool terminated;
    std::size_t entries;
  } cases[] = {
      {"NONE", true, 0},
      {"  none \r\n", true, 0},
      {"#1 open | what: x\nEnd", true, 1},
      {"END\n#1 open | what: read after the end", true, 1},
      {"#1 open | what: x", false, 1},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    const ParsedLedger parsed = parse_ledger(c.answer);
    EXPECT_EQ(parsed.terminated, c.terminated) << c.answer;
    EXPECT_EQ(parsed.entries.size(), c.entries) << c.answer;
    EXPECT_TRUE(parsed.unparsed_lines.empty()) << c.answer;
  }
}

// The expected values are the smallest numbers from 1 that the answer does not use anywhere. In
// the fourth case 2 and 3 are taken by lines that give no entry, so the two unnumbered lines get 1
// and 4. The last case shows that numbering does not continue from the largest number, where
// adding one would wrap to 0.
TEST(LedgerFormat, UnnumberedLinesAvoidEveryWrittenNumber) {
  const struct {
    std::string answer;
    std::vector<std::uint64_t> numbers;
  } cases[] = {
      {"#2 assigned | what: a\nassigned | what: b", {2, 1}},
      {"#1 assigned | what: a\n#2 assigned | what: b\nassigned | what: c", {1, 2, 3}},
      {"assigned | what: a\nassigned | what: b", {1, 2}},
      // A number on a line that is not accepted still counts as used.
      {"assigned | what: a\n#2 assigned who\nassigned | what: b\n#3 done | what: -", {1, 4}},
      // A repeated number stays as written.
      {"#4 assigned | what: a\n#4 cancelled | what: a", {4, 4}},
      {"#18446744073709551615 assigned | what: a\nassigned | what: b", {18446744073709551615ull, 1}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> numbers;
    for (const LedgerEntry& e : parse_ledger(c.answer).entries) numbers.push_back(e.number);
    EXPECT_EQ(numbers, c.numbers) << c.answer;
  }
}

// A line already in canonical form must come back unchanged after reading and writing.
TEST(LedgerFormat, WritesCanonicalLines) {
  const std::string line =
      "#4 cancelled | who: Speaker 1 | what: book the launch room for the fourteenth | when: - | note: Sam already booked it";
  const ParsedLedger parsed = parse_ledger(line);
  ASSERT_EQ(parsed.entries.size(), 1u);
  EXPECT_EQ(entry_lines(parsed.entries), std::vector<std::string>{line});

  // Decisions and open questions never carry a deadline or a note.
  EXPECT_EQ(entry_line(entry(9, EventKind::Decided, "-", "use the blue logo", "2026-01-01", "final")),
            "#9 decided | who: - | what: use the blue logo | when: - | note: -");
  EXPECT_EQ(entry_line(entry(1, EventKind::Open, "?", "who pays", "-", "ask")),
            "#1 open | who: ? | what: who pays | when: - | note: -");
}

// The dash and the apostrophe separate words, so "Zoë's" yields "Zoë" and "s", while the
// underscore and the non-ASCII letter stay inside theirs.
TEST(LedgerWords, RunsOfWordCharacters) {
  EXPECT_EQ(words("Send the survey—today, to Zoë's team_2!"),
            (std::vector<std::string_view>{"Send", "the", "survey", "today", "to", "Zoë", "s", "team_2"}));
  // The literal is split into pieces because a hex escape would otherwise take in the letters "ab"
  // and "cd" as further digits. The stray byte and the lead byte without its continuation both act
  // as separators.
  EXPECT_EQ(words("\xff" "ab\xc3" "cd"), (std::vector<std::string_view>{"ab", "cd"}));
  EXPECT_TRUE(words(" - | ").empty());
}

}  // namespace
}  // namespace zelvan::events_contract
