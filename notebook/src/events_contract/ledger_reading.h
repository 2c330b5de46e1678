// Reading a job's events answers into one ledger, and the ledger texts that
// other stages show to a model or return to the user interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events_contract/ledger_state.h"
#include "json/value.h"

namespace zelvan::events_contract {

struct RequestCount {
  std::uint64_t request = 0;
  std::uint64_t count = 0;
  bool operator==(const RequestCount&) const = default;
};

struct EventsLedger {
  LedgerState state;
  std::vector<RequestText> unparsed;
  std::vector<RequestCount> blank_lines;
  std::vector<RequestCount> echoed_lines;
  std::uint64_t answers_read = 0;
};

// One stored answer record of a job: the request it answers and its text,
// when it holds one.
struct AnswerRecord {
  std::uint64_t request = 0;
  std::optional<std::string_view> answer;
};

// The events requests among [start, end), each with the first record for
// it that holds an answer.
EventsLedger read_events_ledger(const core::json::Array& requests, std::uint64_t start, std::uint64_t end,
                                const std::vector<AnswerRecord>& records);
// Every record that holds an answer to an events request, in order.
EventsLedger read_events_ledger(const core::json::Array& requests, const std::vector<AnswerRecord>& records);
// Every pair in order, whatever its request; stops at the first pair
// without an answer.
EventsLedger read_events_ledger_pairs(const core::json::Array& requests, const std::vector<AnswerRecord>& pairs);

// A ledger kept from one fold to the next. A fold up to a later part reads
// only the parts after those folded before, as long as their requests and
// first answers are unchanged; otherwise it folds again from the first part.
// Its result is always that of `read_events_ledger(requests, 0, end, records)`.
class LedgerFold {
 public:
  // The ledger stays valid until the next fold.
  const EventsLedger& fold(const core::json::Array& requests, std::uint64_t end,
                           const std::vector<AnswerRecord>& records);

 private:
  struct FoldedPart {
    core::json::Value request;
    std::optional<std::string> answer;  // none when no answer was folded
  };
  std::vector<FoldedPart> parts_;  // every part folded, in order
  EventsLedger ledger_;            // duplicates not merged yet
  std::optional<EventsLedger> merged_;  // `ledger_` with duplicates merged, once asked for
};

// The segment texts of a request joined without separator; empty when the
// index is past the list or "segments" is no list.
std::string request_source_text(const core::json::Array& requests, std::uint64_t request);

// The folded ledger as lines for a later prompt; none when there is no line.
std::optional<std::string> render_ledger(const LedgerState& state);
// The short numbered list of current items; "(none)" when there is none.
std::string state_text(const LedgerState& state);
// How many active items `state_text` leaves out.
std::uint64_t omitted_active_items(const LedgerState& state);

struct TextGroup {
  // The requests the wording occurred in, in order of first occurrence.
  std::vector<std::uint64_t> requests;
  // The wording as first written, trimmed.
  std::string text;
  bool operator==(const TextGroup&) const = default;
};
// Groups texts of equal normal form; blank and "-" texts are left out.
std::vector<TextGroup> group_texts(const std::vector<RequestText>& texts);
// For each group of `first`, the positions of the groups of `second` that its
// texts line up with; none when the two lists do not line up.
std::optional<std::vector<std::vector<std::size_t>>> map_text_groups(const std::vector<RequestText>& first,
                                                                     const std::vector<RequestText>& second);

}  // namespace zelvan::events_contract
