// The events ledger of a whole job: the parsed answers of its events
// requests folded, in request order, into one set of work items with owner,
// description, note, date and state, plus the decisions, the open questions
// and the status changes that matched no item. Each answer numbers its lines
// from 1 on its own; items are matched across answers by repeated number,
// equal wording and word overlap.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "events_contract/ledger_format.h"

namespace zelvan::events_contract {

enum class ItemState : std::uint8_t { None, Proposed, Rejected, Active, Cancelled, Done };

std::string_view state_word(ItemState state);

struct LedgerItem {
  std::string who = "?";
  std::string what;
  // Deadline, restriction or condition; empty when none.
  std::string note;
  // "-" or a text shaped YYYY-MM-DD.
  std::string when = "-";
  // Review flags; only "same_work_other_owner" is set here.
  std::vector<std::string> flags;
  // The request whose answer created the item or last made it active from
  // none, proposed or rejected.
  std::uint64_t first_request = 0;
  // The request whose answer last touched the item.
  std::uint64_t last_request = 0;
  ItemState state = ItemState::None;
  bool operator==(const LedgerItem&) const = default;
};

// A text and the index of the request whose answer gave it.
struct RequestText {
  std::uint64_t request = 0;
  std::string text;
  bool operator==(const RequestText&) const = default;
};

// Lookup tables over the items: the normalised wording and the content words
// of each item (an item's wording only ever changes to one with the same
// normal form), and the items per wording and per content word.
struct LedgerLookup {
  std::unordered_map<std::uint64_t, std::string> key;
  std::unordered_map<std::uint64_t, std::vector<std::string>> content;
  std::unordered_map<std::string, std::set<std::uint64_t>> by_key;
  // Ascending ids per content word.
  std::unordered_map<std::string, std::vector<std::uint64_t>> by_word;
  // Items not yet looked at for owners of the same work.
  std::set<std::uint64_t> unchecked;
};

struct LedgerState {
  std::vector<RequestText> decided;
  std::vector<RequestText> open;
  // The canonical line of every status change that matched no item.
  std::vector<RequestText> orphans;
  // Ascending id order is the order of every listing. `ledger_item_entry`
  // and `merge_duplicate_items` keep `lookup` in step; items put in or taken
  // out by hand make the next fold rebuild it. An item's owner and state
  // change through `apply_entries` only.
  std::map<std::uint64_t, LedgerItem> items;
  LedgerLookup lookup;
  bool operator==(const LedgerState& other) const {
    return decided == other.decided && open == other.open && orphans == other.orphans && items == other.items;
  }
};

// The item with `id`, or a new one made from `entry` at `request`.
LedgerItem& ledger_item_entry(LedgerState& state, std::uint64_t id, const LedgerEntry& entry,
                              std::uint64_t request);

// Folds the entries of one answer into the state. `source_text` is the
// request's segment text (a date the source does not spell is not kept);
// `placeholder` lets bare status changes name item ids directly.
void apply_entries(LedgerState& state, const std::vector<LedgerEntry>& entries, std::uint64_t request,
                   std::string_view source_text, bool placeholder);

// Merges active items with the same wording and owners that do not conflict.
void merge_duplicate_items(LedgerState& state);

struct ActiveItemKey {
  std::uint64_t id = 0;
  std::string normalized_what;
  std::string who;
};
std::vector<ActiveItemKey> active_item_keys(const LedgerState& state);

// The words of a text, fully lower-cased, joined by single spaces.
std::string normalize_text(std::string_view text);
bool is_content_word(std::string_view word);
// The distinct lower-cased words of a text without stop words.
std::set<std::string> content_words(std::string_view text);
// Whether owner `a` names (part of) owner `b`; "?" matches an unknown owner.
// Not symmetric.
bool owner_matches(std::string_view a, std::string_view b);
// The entry's what, with its date and note when it has them.
std::string item_text(const LedgerEntry& entry);

}  // namespace zelvan::events_contract
