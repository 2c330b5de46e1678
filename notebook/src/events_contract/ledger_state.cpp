/*
 * Turns the entries of one parsed answer at a time into lasting work items. apply_entries first
 * brings the lookup tables in step, then takes the entries in order. Assignments and proposals
 * find or create an item, status changes must find an existing one or end up as orphans, and
 * decisions and open questions are just recorded. Wording decides most matches: a normalised key
 * for equality, content words for overlap. The flagging pass runs after the last entry, and
 * merge_duplicate_items is a separate step that folds active items of one wording into the lowest
 * id.
 */
#include "events_contract/ledger_state.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "events_contract/words.h"
#include "text/unicode.h"

namespace zelvan::events_contract {

namespace {

// Indexed by the numeric value of ItemState, so the words must stay in the order of the
// enumerators.
constexpr std::array<std::string_view, 6> kStateWords = {"none", "proposed", "rejected",
                                                         "active", "cancelled", "done"};

// Compared with words that are already lower-cased, so a new entry must be lower case to have any
// effect.
constexpr std::array<std::string_view, 25> kStopWords = {
    "a", "an", "to", "of", "in", "on", "at", "or", "by", "it", "be", "is", "the",
    "for", "and", "its", "are", "was", "with", "this", "that", "were", "will", "must", "should"};

bool is_known(std::string_view who) {
  const std::string_view t = trim(who);
  return !t.empty() && t != "-" && t != "?";
}

bool is_blank_what(std::string_view what) {
  const std::string_view t = trim(what);
  return t.empty() || t == "-";
}

// owner_matches goes one way: "Lena" names "Lena Berg" but not the reverse. Trying both orders
// makes the short and the long form of a name count as the same owner.
bool matches_either_way(std::string_view a, std::string_view b) {
  return owner_matches(a, b) || owner_matches(b, a);
}

// Both owners known and neither names the other.
bool owners_conflict(std::string_view a, std::string_view b) {
  return is_known(a) && is_known(b) && !matches_either_way(a, b);
}

// Copies the words into owning strings, because the views point into a local string that ends with
// this function.
std::vector<std::string> lowered_words(std::string_view text) {
  const std::string lowered = core::text::lower_case(text);
  std::vector<std::string> out;
  for (const std::string_view word : words(lowered)) out.emplace_back(word);
  return out;
}

// Throws when the id is not indexed, so callers run sync_lookup before they get here.
const std::string& item_key(const LedgerState& state, std::uint64_t id) {
  return state.lookup.key.at(id);
}

// Expects an id that is not indexed yet: by_word is a plain vector, and a second call for the same
// id would list it twice and inflate its overlap count.
void index_item(LedgerLookup& lookup, std::uint64_t id, std::string_view what) {
  std::string key = normalize_text(what);
  lookup.by_key[key].insert(id);
  lookup.key[id] = std::move(key);
  std::vector<std::string> content;
  for (const std::string& word : content_words(what)) {
    std::vector<std::uint64_t>& ids = lookup.by_word[word];
    // Inserting at the lower bound keeps the ids ascending, which the merge in described_target
    // relies on.
    ids.insert(std::lower_bound(ids.begin(), ids.end(), id), id);
    content.push_back(word);
  }
  lookup.content[id] = std::move(content);
  // Puts the item up for the next flagging pass even when no entry of that answer touches it.
  lookup.unchecked.insert(id);
}

// Rebuilds the lookups when items were put in or taken out by hand.
void sync_lookup(LedgerState& state) {
  // Differing counts are the sign of a change by hand. The rebuild also puts every item back into
  // unchecked, so the next flagging pass looks at all wordings again.
  if (state.lookup.key.size() == state.items.size()) return;
  state.lookup = {};
  for (const auto& [id, item] : state.items) index_item(state.lookup, id, item.what);
}

// An item's "when" after an entry's date: a date the source does not spell
// out is not kept.
void apply_tail(LedgerState& state, std::unordered_map<std::uint64_t, std::uint64_t>& local,
                const LedgerEntry& entry, std::uint64_t target, std::uint64_t request,
                std::string_view source_text) {
  // Remembers which item this answer's number ended up on, so a later bare line such as "#4
  // cancelled" reaches it even if the item got another id.
  local[entry.number] = target;
  LedgerItem& item = state.items.at(target);
  // A note already contained in the item's note is not added again, so repeated answers do not
  // make it grow. The trim drops the leading space when the old note was empty.
  if (!entry.note.empty() && entry.note != "-" && item.note.find(entry.note) == std::string::npos) {
    item.note = std::string(trim(item.note + " " + entry.note));
  }
  if (has_date_shape(entry.when)) {
    // An empty source text switches the check off. A well-shaped date that the source lacks
    // replaces even an earlier good date with "-", while a "when" without date shape leaves the
    // item's date alone.
    item.when = (source_text.empty() || source_text.find(entry.when) != std::string_view::npos) ? entry.when : "-";
  }
  item.last_request = request;
}

// Hands out ids for new items of one answer: from one past the largest id at
// its start, skipping taken ones. Answer numbers are untrusted, so when the
// counter reaches the largest 64-bit value the smallest free id is used.
class NewIds {
 public:
  // Starts at the largest id and steps once past it, so items 1 and 3 give 4 as the first new id.
  // An empty state starts at 1.
  explicit NewIds(const LedgerState& state)
      : state_(state), counter_(state.items.empty() ? 1 : state.items.rbegin()->first) {
    if (!state.items.empty()) advance();
  }

  // Reserves nothing: the same id comes back until an item with it is inserted, so the caller must
  // create the item before asking again.
  std::uint64_t next() {
    while (!exhausted_ && state_.items.contains(counter_)) advance();
    if (!exhausted_) return counter_;
    // Walks the unbroken run of ids from 1 and stops at the first gap: with 1, 2 and the largest
    // value taken, the result is 3.
    std::uint64_t free = 1;
    for (auto it = state_.items.lower_bound(1); it != state_.items.end() && it->first == free; ++it) ++free;
    return free;
  }

 private:
  void advance() {
    // Stops at the largest value instead of wrapping to 0. Once set, exhausted_ stays set for the
    // rest of the answer.
    if (counter_ == std::numeric_limits<std::uint64_t>::max()) {
      exhausted_ = true;
    } else {
      ++counter_;
    }
  }

  const LedgerState& state_;
  std::uint64_t counter_;
  bool exhausted_ = false;
};

// Returns the lowest id with this wording whose owner does not conflict, since the id set is
// ascending. With open_states_only, rejected, cancelled and done items are passed over.
std::optional<std::uint64_t> first_with_key(const LedgerState& state, const std::string& key,
                                            std::string_view who, bool open_states_only) {
  const auto found = state.lookup.by_key.find(key);
  if (found == state.lookup.by_key.end()) return std::nullopt;
  for (const std::uint64_t id : found->second) {
    const LedgerItem& item = state.items.at(id);
    if (owners_conflict(item.who, who)) continue;
    if (open_states_only && item.state != ItemState::None && item.state != ItemState::Proposed &&
        item.state != ItemState::Active) {
      continue;
    }
    return id;
  }
  return std::nullopt;
}

// A number that is already an item id counts only if wording and owner agree. Otherwise another
// item of the same wording is taken, in whatever state, and failing that a fresh id. A number not
// in use looks for an open item of that wording first and then becomes the new id itself, so
// repeating finished work under an unused number starts a new item.
std::uint64_t assigned_or_proposed_target(const LedgerState& state, const LedgerEntry& entry,
                                          const std::string& key, NewIds& new_ids) {
  const auto numbered = state.items.find(entry.number);
  if (numbered != state.items.end()) {
    if (item_key(state, entry.number) == key && !owners_conflict(numbered->second.who, entry.who)) {
      return entry.number;
    }
    if (const auto id = first_with_key(state, key, entry.who, false)) return *id;
    return new_ids.next();
  }
  if (const auto id = first_with_key(state, key, entry.who, true)) return *id;
  return entry.number;
}

// Gate for changes that carry just a number. An active item can be rejected only by a known owner
// that matches its own, and done needs an active item.
bool change_fits(const LedgerEntry& entry, const LedgerItem& item) {
  const ItemState s = item.state;
  switch (entry.kind) {
    case EventKind::Rejected:
      return s == ItemState::None || s == ItemState::Proposed ||
             (s == ItemState::Active && is_known(entry.who) && matches_either_way(entry.who, item.who));
    case EventKind::Cancelled:
    case EventKind::Reassigned:
      return s == ItemState::None || s == ItemState::Proposed || s == ItemState::Active;
    case EventKind::Reinstated:
      return s == ItemState::Rejected || s == ItemState::Cancelled;
    case EventKind::Done:
      return s == ItemState::Active;
    default:
      return false;
  }
}

// The item that a status change or other line with a description refers to.
std::optional<std::uint64_t> described_target(const LedgerState& state,
                                              const std::unordered_map<std::uint64_t, std::uint64_t>& local,
                                              const LedgerEntry& entry) {
  const std::string key = normalize_text(entry.what);
  // The number is believed only within the same answer and only if the wording agrees; otherwise
  // the search goes on by word overlap.
  if (const auto mapped = local.find(entry.number);
      mapped != local.end() && state.items.contains(mapped->second) && item_key(state, mapped->second) == key) {
    return mapped->second;
  }

  // Word overlap: the items that share content words with the entry, each
  // listed once per shared word, in id order.
  const std::set<std::string> entry_words = content_words(entry.what);
  std::vector<std::uint64_t> sharing;
  for (const std::string& word : entry_words) {
    const auto found = state.lookup.by_word.find(word);
    if (found == state.lookup.by_word.end()) continue;
    const std::size_t middle = sharing.size();
    sharing.insert(sharing.end(), found->second.begin(), found->second.end());
    // Both halves are sorted, so merging keeps equal ids side by side, and the next loop can count
    // shared words by looking at the last element alone.
    std::inplace_merge(sharing.begin(), sharing.begin() + static_cast<std::ptrdiff_t>(middle), sharing.end());
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> shared;
  for (const std::uint64_t id : sharing) {
    if (shared.empty() || shared.back().first != id) {
      shared.emplace_back(id, 1);
    } else {
      ++shared.back().second;
    }
  }
  const bool done = entry.kind == EventKind::Done;
  std::vector<std::uint64_t> candidates;
  std::uint64_t best_shared = 0;
  std::uint64_t best_union = 1;
  for (const auto& [id, count] : shared) {
    // Size of the union of both word sets. Item "prepare quarterly budget slides for board review"
    // has 6 content words; "budget slides tomorrow" has 3 and shares 2, so united is 7. That
    // passes the looser test through count >= 2 but fails done, where 5 * 2 is below 4 * 7. With 5
    // shared out of 6, done passes: 25 >= 24.
    const std::uint64_t united = state.lookup.content.at(id).size() + entry_words.size() - count;
    // Scores compare as fractions: count / united.
    const bool admitted = done ? 5 * count >= 4 * united : (2 * count >= united || count >= 2);
    if (!admitted) continue;
    // Cross-multiplying compares the two fractions exactly, without rounding. A better score
    // throws away the earlier candidates, an equal one joins them.
    if (candidates.empty() || count * best_union > best_shared * united) {
      candidates.assign(1, id);
      best_shared = count;
      best_union = united;
    } else if (count * best_union == best_shared * united) {
      candidates.push_back(id);
    }
  }
  if (candidates.size() == 1) return candidates.front();
  // For a reassignment the entry names the new owner, which says nothing about which of the tied
  // items is meant, so a tie stays unresolved.
  if (candidates.empty() || entry.kind == EventKind::Reassigned || !is_known(entry.who)) return std::nullopt;
  std::optional<std::uint64_t> owner_match;
  for (const std::uint64_t id : candidates) {
    const LedgerItem& item = state.items.at(id);
    if (!is_known(item.who) || !matches_either_way(entry.who, item.who)) continue;
    // Two tied items with a matching owner are still ambiguous, so the change becomes an orphan
    // rather than hitting one by chance.
    if (owner_match) return std::nullopt;
    owner_match = id;
  }
  return owner_match;
}

// Targets found by description do not pass through change_fits, so rejected and done check the
// item's state here as well. When such a check fails, the state stays as it was, though the caller
// still applies note and date.
void apply_transition(const LedgerEntry& entry, LedgerItem& item) {
  switch (entry.kind) {
    case EventKind::Rejected:
      if (item.state == ItemState::None || item.state == ItemState::Proposed) {
        item.state = ItemState::Rejected;
      } else if (item.state == ItemState::Active && is_known(entry.who) && is_known(item.who) &&
                 matches_either_way(entry.who, item.who)) {
        item.state = ItemState::Rejected;
      }
      break;
    case EventKind::Cancelled:
      item.state = ItemState::Cancelled;
      break;
    case EventKind::Reassigned:
      // A bare reassignment without a known owner keeps the current one; a described one writes
      // its owner even if that is "?".
      if (!is_blank_what(entry.what) || is_known(entry.who)) item.who = entry.who;
      item.state = ItemState::Active;
      break;
    case EventKind::Reinstated:
      item.state = ItemState::Active;
      break;
    case EventKind::Done:
      if (item.state == ItemState::Active) item.state = ItemState::Done;
      break;
    default:
      break;
  }
}

// Flags active items of one wording whose owners differ. Only wordings of
// items this answer touched can gain a pair: every other item kept the owner
// and state it had when its wording was last looked at.
void flag_same_work_other_owner(LedgerState& state, const std::set<std::uint64_t>& touched) {
  std::set<std::string> keys;
  for (const std::uint64_t id : touched) keys.insert(item_key(state, id));
  // Adds items that entered the tables since the last pass, including those a rebuild has just
  // indexed again.
  for (const std::uint64_t id : state.lookup.unchecked) keys.insert(item_key(state, id));
  state.lookup.unchecked.clear();
  for (const std::string& key : keys) {
    std::vector<std::uint64_t> ids;
    for (const std::uint64_t id : state.lookup.by_key.at(key)) {
      if (state.items.at(id).state == ItemState::Active) ids.push_back(id);
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      for (std::size_t j = i + 1; j < ids.size(); ++j) {
        LedgerItem& a = state.items.at(ids[i]);
        LedgerItem& b = state.items.at(ids[j]);
        // Stricter than owners_conflict: a named owner beside "?" is flagged too, whereas two "?"
        // owners match each other and are not.
        if (matches_either_way(a.who, b.who)) continue;
        for (LedgerItem* item : {&a, &b}) {
          if (std::find(item->flags.begin(), item->flags.end(), "same_work_other_owner") == item->flags.end()) {
            item->flags.emplace_back("same_work_other_owner");
          }
        }
      }
    }
  }
}

// Takes the id out of each table and drops buckets that become empty. The stored key and content
// words are needed to find those buckets, so their own entries are erased last, just before the
// item.
void forget_item(LedgerState& state, std::uint64_t id) {
  LedgerLookup& lookup = state.lookup;
  if (auto found = lookup.by_key.find(lookup.key.at(id)); found != lookup.by_key.end()) {
    found->second.erase(id);
    if (found->second.empty()) lookup.by_key.erase(found);
  }
  for (const std::string& word : lookup.content.at(id)) {
    if (auto found = lookup.by_word.find(word); found != lookup.by_word.end()) {
      std::erase(found->second, id);
      if (found->second.empty()) lookup.by_word.erase(found);
    }
  }
  lookup.key.erase(id);
  lookup.content.erase(id);
  lookup.unchecked.erase(id);
  state.items.erase(id);
}

}  // namespace

std::string_view state_word(ItemState state) { return kStateWords[static_cast<std::size_t>(state)]; }

// Two texts are the same wording when this result is equal: "Book the room!" and "book the room"
// both give "book the room".
std::string normalize_text(std::string_view text) {
  std::string joined;
  for (const std::string_view word : words(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  return core::text::lower_case(joined);
}

bool is_content_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) == kStopWords.end();
}

std::set<std::string> content_words(std::string_view text) {
  std::set<std::string> out;
  for (std::string& word : lowered_words(text)) {
    if (is_content_word(word)) out.insert(std::move(word));
  }
  return out;
}

// A name matches as an unbroken run of whole words, ignoring case: "Berg" is found in "Lena Berg",
// but "Len" is not. "?" matches a blank, "-" or "?" owner, or one containing a word like
// "unknown".
bool owner_matches(std::string_view a, std::string_view b) {
  if (trim(a) == "?") {
    const std::string_view tb = trim(b);
    if (tb.empty() || tb == "-" || tb == "?") return true;
    for (const std::string& word : lowered_words(b)) {
      if (word == "none" || word == "unspecified" || word == "unknown") return true;
    }
    return false;
  }
  const std::vector<std::string> needle = lowered_words(a);
  const std::vector<std::string> hay = lowered_words(b);
  // An empty needle would be found at the start of any non-empty name, so an owner without words
  // has to be ruled out first.
  return !needle.empty() && std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

std::string item_text(const LedgerEntry& entry) {
  std::string text(trim(entry.what));
  const std::string_view when = trim(entry.when);
  if (!when.empty() && when != "-") {
    text += "; when: ";
    text += when;
  }
  const std::string_view note = trim(entry.note);
  if (!note.empty() && note != "-") {
    text += "; ";
    text += note;
  }
  return text;
}

LedgerItem& ledger_item_entry(LedgerState& state, std::uint64_t id, const LedgerEntry& entry,
                              std::uint64_t request) {
  // An existing item comes back unchanged. A new one gets just its wording and request numbers;
  // owner "?" and state None remain for the caller to fill in.
  const auto [it, inserted] = state.items.try_emplace(id);
  if (inserted) {
    LedgerItem& item = it->second;
    item.what = entry.what;
    item.first_request = request;
    item.last_request = request;
    index_item(state.lookup, id, item.what);
  }
  return it->second;
}

void apply_entries(LedgerState& state, const std::vector<LedgerEntry>& entries, std::uint64_t request,
                   std::string_view source_text, bool placeholder) {
  // Has to come first: the target search below reads the tables with at(), which throws for an
  // item that is not indexed.
  sync_lookup(state);
  std::unordered_map<std::uint64_t, std::uint64_t> local;
  std::set<std::uint64_t> touched;
  NewIds new_ids(state);
  const auto orphan = [&](const LedgerEntry& entry) { state.orphans.push_back({request, entry_line(entry)}); };

  for (const LedgerEntry& entry : entries) {
    const bool blank = is_blank_what(entry.what);
    // Without a description only a status change means something, so other blank lines are dropped
    // without leaving an orphan.
    if (blank && !is_status_change(entry.kind)) continue;
    switch (entry.kind) {
      case EventKind::Example:
        continue;
      case EventKind::Decided:
        state.decided.push_back({request, item_text(entry)});
        continue;
      case EventKind::Open:
        state.open.push_back({request, item_text(entry)});
        continue;
      case EventKind::Assigned:
      case EventKind::Proposed: {
        const std::string key = normalize_text(entry.what);
        const std::uint64_t target = assigned_or_proposed_target(state, entry, key, new_ids);
        LedgerItem& item = ledger_item_entry(state, target, entry, request);
        // A stated owner is taken while the item is new or proposed, or has no owner. Later lines
        // do not replace a settled one: an active item of "Ana" keeps "Ana" when a line says "Ana
        // Berg".
        if (!entry.who.empty() && entry.who != "-" &&
            (item.who.empty() || item.who == "?" || item.state == ItemState::None ||
             item.state == ItemState::Proposed)) {
          item.who = entry.who;
        }
        // The longer spelling wins only if the normal form is the same, so the item's key and
        // content words in the lookup stay valid.
        if (trim(entry.what).size() > trim(item.what).size() && item_key(state, target) == key) {
          item.what = entry.what;
        }
        if (entry.kind == EventKind::Assigned) {
          // Counts as a fresh start for these states only; an item going back to active from
          // cancelled or done keeps its first_request.
          if (item.state == ItemState::None || item.state == ItemState::Proposed ||
              item.state == ItemState::Rejected) {
            item.first_request = request;
          }
          item.state = ItemState::Active;
        } else if (item.state == ItemState::None) {
          item.state = ItemState::Proposed;
        }
        apply_tail(state, local, entry, target, request, source_text);
        touched.insert(target);
        continue;
      }
      default:
        break;
    }

    std::optional<std::uint64_t> target;
    // A bare number means an item this answer has already touched. Only with placeholder set may
    // it fall back to being an item id, and in both cases the change must suit the item's current
    // state.
    if (blank) {
      if (const auto mapped = local.find(entry.number); mapped != local.end()) {
        target = mapped->second;
      } else if (placeholder) {
        target = entry.number;
      }
      if (target) {
        const auto found = state.items.find(*target);
        if (found == state.items.end() || !change_fits(entry, found->second)) target.reset();
      }
    } else {
      target = described_target(state, local, entry);
    }
    if (!target) {
      orphan(entry);
      continue;
    }
    apply_transition(entry, state.items.at(*target));
    apply_tail(state, local, entry, *target, request, source_text);
    touched.insert(*target);
  }

  // Runs once after the last entry, so it judges the owners and states the answer ends with, not
  // those in between.
  flag_same_work_other_owner(state, touched);
}

std::vector<ActiveItemKey> active_item_keys(const LedgerState& state) {
  std::vector<ActiveItemKey> keys;
  for (const auto& [id, item] : state.items) {
    if (item.state != ItemState::Active) continue;
    // The state is const and cannot be synced here, so an item added by hand has its key worked
    // out on the spot.
    const auto known = state.lookup.key.find(id);
    keys.push_back({id, known != state.lookup.key.end() ? known->second : normalize_text(item.what), item.who});
  }
  return keys;
}

void merge_duplicate_items(LedgerState& state) {
  sync_lookup(state);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, item] : state.items) {
    if (item.state == ItemState::Active) ids.push_back(id);
  }
  std::set<std::uint64_t> removed;
  for (std::size_t r = 0; r < ids.size(); ++r) {
    if (removed.contains(ids[r])) continue;
    const std::string key = item_key(state, ids[r]);
    // Wordings without any words all share the empty key, which is no sign of the same work.
    if (key.empty()) continue;
    // Only items of the same wording can merge.
    const std::set<std::uint64_t> same = state.lookup.by_key.at(key);
    for (auto it = same.upper_bound(ids[r]); it != same.end(); ++it) {
      const std::uint64_t u_id = *it;
      if (removed.contains(u_id) || state.items.at(u_id).state != ItemState::Active) continue;
      LedgerItem& keep = state.items.at(ids[r]);
      // Copied before forget_item destroys the item; the fields are still needed below.
      LedgerItem merged = state.items.at(u_id);
      // Tested against the owner as merged so far: once a "?" item has taken over "Dan", a later
      // "Mia" item conflicts and stays separate.
      if (owners_conflict(keep.who, merged.who)) continue;
      forget_item(state, u_id);
      removed.insert(u_id);
      if (trim(merged.what).size() > trim(keep.what).size()) keep.what = merged.what;
      if (!is_known(keep.who) && is_known(merged.who)) keep.who = merged.who;
      if (!merged.note.empty() && merged.note != "-" && keep.note.find(merged.note) == std::string::npos) {
        keep.note = std::string(trim(keep.note + " " + merged.note));
      }
      if (keep.when == "-" && merged.when != "-") keep.when = merged.when;
      keep.last_request = std::max(keep.last_request, merged.last_request);
      for (std::string& flag : merged.flags) {
        if (std::find(keep.flags.begin(), keep.flags.end(), flag) == keep.flags.end()) {
          keep.flags.push_back(std::move(flag));
        }
      }
    }
  }
}

}  // namespace zelvan::events_contract
