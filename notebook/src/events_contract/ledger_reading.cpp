/*
 * Folds the stored answers of a job into one EventsLedger and turns that ledger into text. The
 * reading functions differ only in which answers they pick and in what order; each picked answer
 * goes through fold_answer, which parses it, drops echoed entries and applies the rest to the
 * shared state. Duplicate items are merged once, after the last answer. LedgerFold keeps the state
 * from before that merge, so that later answers can be added without reading the earlier ones
 * again. The text functions work on the finished state, and compare wordings by their normal form.
 */
#include "events_contract/ledger_reading.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "events_contract/events_requests.h"
#include "events_contract/words.h"
#include "text/unicode.h"

namespace zelvan::events_contract {

using core::json::Value;

namespace {

// Shared by state_text and omitted_active_items; the number reported as left out is right only
// while both use the same limit.
constexpr std::size_t kShownActive = 30;
constexpr std::size_t kShownRecent = 8;
constexpr std::size_t kShortNote = 160;

// Folds one answer to `request` into the ledger.
void fold_answer(EventsLedger& ledger, const core::json::Array& requests, std::uint64_t request,
                 std::string_view answer) {
  ParsedLedger parsed = parse_ledger(answer);
  const std::string source = request_source_text(requests, request);
  // The space at each end gives the first and last words of the source the same borders as the
  // words between them.
  std::string padded = " ";
  padded += normalize_text(source);
  padded += ' ';
  // Echoed entries must go before apply_entries runs, or they would change the state. A request
  // gets a record only when something was dropped.
  if (const std::size_t dropped = drop_echoed_entries(parsed.entries, padded); dropped > 0) {
    ledger.echoed_lines.push_back({request, dropped});
  }
  bool placeholder = false;
  // The pairs reader passes request indexes it has not checked, so an index past the list must end
  // here as "no placeholder"; the source text is empty in that case too.
  if (request < requests.size()) {
    const Value& r = requests[static_cast<std::size_t>(request)];
    const Value* flag = r.is_object() ? r.find("ledger_placeholder") : nullptr;
    placeholder = flag != nullptr && flag->is_bool() && flag->as_bool();
  }
  apply_entries(ledger.state, parsed.entries, request, source, placeholder);
  for (std::string& line : parsed.unparsed_lines) ledger.unparsed.push_back({request, std::move(line)});
  if (parsed.blank_lines != 0) ledger.blank_lines.push_back({request, parsed.blank_lines});
  // Counts answers that brought no entries as well, such as a plain "NONE".
  ++ledger.answers_read;
}

// Takes the ledger by value: LedgerFold hands in a copy and keeps its own unmerged, while the
// other callers move theirs in.
EventsLedger finished(EventsLedger ledger) {
  merge_duplicate_items(ledger.state);
  return ledger;
}

// The first record with an answer for each request index.
std::unordered_map<std::uint64_t, std::string_view> first_answers(const std::vector<AnswerRecord>& records) {
  std::unordered_map<std::uint64_t, std::string_view> first;
  for (const AnswerRecord& record : records) {
    // try_emplace leaves an existing key alone, so the first text wins, and a record without text
    // does not block a later one. The views point into the callers' text, which must outlive the
    // map.
    if (record.answer) first.try_emplace(record.request, *record.answer);
  }
  return first;
}

// The range test comes first because the index may come straight from a record.
bool events_request_at(const core::json::Array& requests, std::uint64_t index) {
  return index < requests.size() && is_events_request(requests[static_cast<std::size_t>(index)]);
}

std::string short_note(std::string_view note) {
  const std::string_view trimmed = trim(note);
  if (trimmed.empty()) return "-";
  // Characters are code points; the cut never splits one.
  std::size_t offset = 0;
  std::size_t count = 0;
  while (offset < trimmed.size() && count < kShortNote) {
    core::text::next_code_point(trimmed, offset);
    ++count;
  }
  // The offset decides, not the count: a note of exactly 160 characters has reached its end and is
  // returned whole, while one of 161 is cut to 160 and gets the dots.
  if (offset >= trimmed.size()) return std::string(trimmed);
  return std::string(trimmed.substr(0, offset)) + "...";
}

// Active items by most recent touch, then by larger id.
std::vector<std::uint64_t> active_by_recency(const LedgerState& state) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> active;
  for (const auto& [id, item] : state.items) {
    if (item.state == ItemState::Active) active.emplace_back(item.last_request, id);
  }
  // Sorting the pairs in descending order compares the last request first and the id second, so
  // (30, 42) comes before (30, 31) and both before (29, 50).
  std::sort(active.begin(), active.end(), std::greater<>());
  std::vector<std::uint64_t> ids;
  ids.reserve(active.size());
  for (const auto& [last, id] : active) ids.push_back(id);
  return ids;
}

}  // namespace

std::string request_source_text(const core::json::Array& requests, std::uint64_t request) {
  std::string text;
  if (request >= requests.size()) return text;
  const Value& r = requests[static_cast<std::size_t>(request)];
  const Value* segments = r.is_object() ? r.find("segments") : nullptr;
  // Malformed input is passed over, not reported: without a segment list the text is empty, and a
  // segment without a string "text" adds nothing.
  if (segments == nullptr || !segments->is_array()) return text;
  for (const Value& segment : segments->as_array()) {
    const Value* t = segment.is_object() ? segment.find("text") : nullptr;
    if (t != nullptr && t->is_string()) text += t->as_string();
  }
  return text;
}

// Walks the requests by index, so answers are folded in request order even when the records are
// stored in another order.
EventsLedger read_events_ledger(const core::json::Array& requests, std::uint64_t start, std::uint64_t end,
                                const std::vector<AnswerRecord>& records) {
  const auto first = first_answers(records);
  EventsLedger ledger;
  const std::uint64_t stop = std::min<std::uint64_t>(end, requests.size());
  for (std::uint64_t i = start; i < stop; ++i) {
    if (!events_request_at(requests, i)) continue;
    if (const auto found = first.find(i); found != first.end()) fold_answer(ledger, requests, i, found->second);
  }
  return finished(std::move(ledger));
}

// Follows the order of the records instead, so a request with two answers is folded twice.
EventsLedger read_events_ledger(const core::json::Array& requests, const std::vector<AnswerRecord>& records) {
  EventsLedger ledger;
  for (const AnswerRecord& record : records) {
    if (record.answer && events_request_at(requests, record.request)) {
      fold_answer(ledger, requests, record.request, *record.answer);
    }
  }
  return finished(std::move(ledger));
}

EventsLedger read_events_ledger_pairs(const core::json::Array& requests, const std::vector<AnswerRecord>& pairs) {
  EventsLedger ledger;
  for (const AnswerRecord& pair : pairs) {
    if (!pair.answer) break;
    fold_answer(ledger, requests, pair.request, *pair.answer);
  }
  return finished(std::move(ledger));
}

// The kept parts are compared with the current input first. If they still match, only the parts
// after them are folded; if not, everything starts again from part 0.
const EventsLedger& LedgerFold::fold(const core::json::Array& requests, std::uint64_t end,
                                      const std::vector<AnswerRecord>& records) {
  const auto first = first_answers(records);
  const auto answer_at = [&](std::uint64_t i) -> std::optional<std::string_view> {
    if (!events_request_at(requests, i)) return std::nullopt;
    const auto found = first.find(i);
    return found != first.end() ? std::optional(found->second) : std::nullopt;
  };
  const std::uint64_t stop = std::min<std::uint64_t>(end, requests.size());
  // A folded answer cannot be taken back out of the ledger, so a smaller end than before forces a
  // restart: with 5 parts kept and a stop of 2 the test fails. It also keeps requests[i] below
  // within range.
  bool unchanged = parts_.size() <= stop;
  for (std::size_t i = 0; unchanged && i < parts_.size(); ++i) {
    unchanged = parts_[i].request == requests[i] && parts_[i].answer == answer_at(i);
  }
  if (!unchanged) {
    // All three members describe the same prefix of requests and have to be reset together.
    parts_.clear();
    ledger_ = {};
    merged_.reset();
  }
  for (std::uint64_t i = parts_.size(); i < stop; ++i) {
    const std::optional<std::string_view> answer = answer_at(i);
    // A part is stored even without an answer, which keeps the position in parts_ equal to the
    // request index and lets an answer that turns up later count as a change. The text is copied
    // because the view belongs to the caller.
    parts_.push_back({requests[static_cast<std::size_t>(i)],
                      answer ? std::optional<std::string>(*answer) : std::nullopt});
    if (answer) {
      fold_answer(ledger_, requests, i, *answer);
      merged_.reset();
    }
  }
  // Merging works on a copy, so ledger_ can still take further answers. The merged copy is reused
  // until another answer is folded.
  if (!merged_) merged_ = finished(ledger_);
  return *merged_;
}

std::optional<std::string> render_ledger(const LedgerState& state) {
  std::set<std::string> active_keys;
  for (const ActiveItemKey& key : active_item_keys(state)) active_keys.insert(key.normalized_what);
  std::vector<std::string> lines;
  for (const auto& [id, item] : state.items) {
    if (item.state == ItemState::None || trim(item.what).empty()) continue;
    // A closed item is hidden while an active one has the same normal form, whoever holds either:
    // a rejected "Send the survey!" disappears beside an active "send the survey".
    if (item.state != ItemState::Active && active_keys.contains(normalize_text(item.what))) continue;
    const std::string_view who = trim(item.who);
    const std::string_view note = trim(item.note);
    const std::string_view when = trim(item.when);
    std::string line(state_word(item.state));
    line += " | who: ";
    line += (who.empty() || who == "-" || who == "?") ? std::string_view("?") : who;
    line += " | what: ";
    line += trim(item.what);
    line += " | note: ";
    line += (note.empty() || note == "-") ? std::string_view("-") : note;
    // The deadline is the one optional field, so it comes last and the other fields keep their
    // places.
    if (!when.empty() && when != "-") {
      line += " | when: ";
      line += when;
    }
    lines.push_back(std::move(line));
  }
  // The pairs hold pointers, so the text lists are not copied; decisions are written before open
  // questions.
  for (const auto& [texts, word] : {std::pair{&state.decided, "decided"}, std::pair{&state.open, "open"}}) {
    for (const TextGroup& group : group_texts(*texts)) lines.push_back(std::string(word) + " | what: " + group.text);
  }
  if (lines.empty()) return std::nullopt;
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::uint64_t omitted_active_items(const LedgerState& state) {
  const auto active = static_cast<std::uint64_t>(std::count_if(
      state.items.begin(), state.items.end(), [](const auto& entry) { return entry.second.state == ItemState::Active; }));
  // Both numbers are unsigned: 32 active items give 2, but 12 would wrap to a huge value without
  // the test.
  return active > kShownActive ? active - kShownActive : 0;
}

std::string state_text(const LedgerState& state) {
  std::vector<std::uint64_t> shown = active_by_recency(state);
  if (shown.size() > kShownActive) shown.resize(kShownActive);
  // Recency decides which items are shown, but the set puts them back in id order for printing.
  std::set<std::uint64_t> listed(shown.begin(), shown.end());
  if (!state.items.empty()) {
    std::uint64_t latest = 0;
    for (const auto& [id, item] : state.items) latest = std::max(latest, item.last_request);
    std::vector<std::uint64_t> recent;
    // Walks from the largest id down, so when more than eight closed items were touched by the
    // latest request, the smaller ids are left out. The latest request is taken over all items,
    // active ones included.
    for (auto it = state.items.rbegin(); it != state.items.rend() && recent.size() < kShownRecent; ++it) {
      if (it->second.state != ItemState::Active && it->second.last_request == latest) recent.push_back(it->first);
    }
    listed.insert(recent.begin(), recent.end());
  }
  std::string out;
  for (const std::uint64_t id : listed) {
    const LedgerItem& item = state.items.at(id);
    if (!out.empty()) out += '\n';
    out += std::to_string(id);
    out += ". ";
    out += item.who;
    out += " - ";
    out += item.what;
    out += " (";
    out += state_word(item.state);
    if (const std::string note = short_note(item.note); note != "-") {
      out += "; ";
      out += note;
    }
    out += ')';
  }
  return out.empty() ? "(none)" : out;
}

std::vector<TextGroup> group_texts(const std::vector<RequestText>& texts) {
  std::vector<TextGroup> groups;
  std::unordered_map<std::string, std::size_t> by_key;
  for (const RequestText& element : texts) {
    const std::string_view text = trim(element.text);
    if (text.empty() || text == "-") continue;
    // groups.size() is the position the new group will get, which holds only because the group is
    // appended right after a successful insertion.
    const auto [it, inserted] = by_key.try_emplace(normalize_text(text), groups.size());
    if (inserted) {
      groups.push_back({{element.request}, std::string(text)});
    } else {
      std::vector<std::uint64_t>& requests = groups[it->second].requests;
      if (std::find(requests.begin(), requests.end(), element.request) == requests.end()) {
        requests.push_back(element.request);
      }
    }
  }
  return groups;
}

// Lines up the two lists by position: element p of one must belong to the same request as element
// p of the other. Two empty lists give an empty mapping, not none.
std::optional<std::vector<std::vector<std::size_t>>> map_text_groups(const std::vector<RequestText>& first,
                                                                     const std::vector<RequestText>& second) {
  if (first.size() != second.size()) return std::nullopt;
  const std::vector<TextGroup> first_groups = group_texts(first);
  const std::vector<TextGroup> second_groups = group_texts(second);
  const auto index = [](const std::vector<TextGroup>& groups) {
    std::unordered_map<std::string, std::size_t> by_key;
    // The group text is the trimmed first wording, so normalizing it again gives the key under
    // which group_texts filed the group.
    for (std::size_t g = 0; g < groups.size(); ++g) by_key.emplace(normalize_text(groups[g].text), g);
    return by_key;
  };
  const auto first_index = index(first_groups);
  const auto second_index = index(second_groups);
  const auto position = [](const std::unordered_map<std::string, std::size_t>& by_key,
                           std::string_view text) -> std::optional<std::size_t> {
    // group_texts leaves these texts out, so they have no group, and one of them makes the whole
    // mapping fail.
    if (text.empty() || text == "-") return std::nullopt;
    const auto found = by_key.find(normalize_text(text));
    if (found == by_key.end()) return std::nullopt;
    return found->second;
  };
  std::vector<std::vector<std::size_t>> positions(first_groups.size());
  for (std::size_t p = 0; p < first.size(); ++p) {
    if (first[p].request != second[p].request || first_groups.empty() || second_groups.empty()) return std::nullopt;
    const auto g1 = position(first_index, trim(first[p].text));
    const auto g2 = position(second_index, trim(second[p].text));
    if (!g1 || !g2) return std::nullopt;
    std::vector<std::size_t>& list = positions[*g1];
    if (std::find(list.begin(), list.end(), *g2) == list.end()) list.push_back(*g2);
  }
  return positions;
}

}  // namespace zelvan::events_contract
