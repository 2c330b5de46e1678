/*
 * Turns a folded events ledger into draft notes whose entries can be traced to their input.
 * segment_source checks one request and reduces it to its segment ids, joined text and digest;
 * parse_events_output looks these up through a SourceCache, first for grouped decisions and
 * questions, then for active actions. The digests and ids gathered on the way go into the evidence
 * and the provenance members. What the ledger set aside is attached last, as extra members of the
 * draft.
 */
#include "generation/summary_synthesis/events_notes.h"

#include <algorithm>
#include <array>
#include <map>

#include "domain/ids.h"
#include "events_contract/words.h"
#include "generation/note_content.h"
#include "generation/note_text/text_records.h"

namespace zelvan::events_contract {

using core::json::Object;
using core::json::Value;

namespace {

// Century years need the 400 rule: 2000 is a leap year, 1900 is not.
bool is_leap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A YYYY-MM-DD text that names a day of the calendar.
bool is_calendar_date(std::string_view text) {
  // The shape check has to come first, because the code below reads fixed offsets and subtracts
  // '0' from characters without testing them.
  if (!has_date_shape(text)) return false;
  const auto number = [&](std::size_t from, std::size_t length) {
    unsigned value = 0;
    for (std::size_t i = from; i < from + length; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
    return value;
  };
  const unsigned year = number(0, 4);
  const unsigned month = number(5, 2);
  const unsigned day = number(8, 2);
  constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes kDays, so month 00 cannot wrap to a huge index.
  if (month < 1 || month > 12 || day < 1) return false;
  // February 2026 gives 28, so 2026-02-30 is refused; February 2024 gives 29.
  const unsigned days = kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
  return day <= days;
}

void add_distinct(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

Value string_list(const std::vector<std::string>& texts) {
  Value list = Value::array();
  for (const std::string& text : texts) list.push(text);
  return list;
}

Value count_records(const std::vector<RequestCount>& counts) {
  Value list = Value::array();
  for (const RequestCount& c : counts) list.push(Value(Object{{"chunk", c.request}, {"count", c.count}}));
  return list;
}

// Source lookups of one conversion; failures are not kept.
class SourceCache {
 public:
  explicit SourceCache(const core::json::Array& requests) : requests_(requests) {}

  EngineResult<const SegmentSource*> get(std::uint64_t request) {
    // The returned pointer stays valid across later calls, since std::map does not move its nodes
    // on insertion.
    if (const auto found = cache_.find(request); found != cache_.end()) return &found->second;
    EngineResult<SegmentSource> source = segment_source(requests_, request);
    if (!source) return core::fail(std::move(source).error());
    return &cache_.emplace(request, std::move(source).value()).first->second;
  }

 private:
  // Held by reference, so the request list must outlive the cache.
  const core::json::Array& requests_;
  std::map<std::uint64_t, SegmentSource> cache_;
};

}  // namespace

EngineResult<SegmentSource> segment_source(const core::json::Array& requests, std::uint64_t request) {
  // A request number equal to the list size is already out of range.
  if (request >= requests.size()) return engine_failure(EngineError::InvalidEvidence);
  const Value& r = requests[static_cast<std::size_t>(request)];
  const Value* segments = r.is_object() ? r.find("segments") : nullptr;
  if (segments == nullptr || !segments->is_array()) return engine_failure(EngineError::InvalidEvidence);
  SegmentSource source;
  for (const Value& segment : segments->as_array()) {
    const Value* id = segment.is_object() ? segment.find("id") : nullptr;
    if (id == nullptr || !id->is_string()) return engine_failure(EngineError::InvalidEvidence);
    if (!core::domain::parse_uuid(id->as_string())) {
      return engine_failure(EngineError::InvalidIdentifier, "segment id is not a UUID");
    }
    // A repeated id is listed once, but its text is still appended: ids A, B, A with texts a, b, c
    // give two ids and the text "abc".
    add_distinct(source.ids, id->as_string());
    if (const Value* text = segment.find("text"); text != nullptr && text->is_string()) source.text += text->as_string();
  }
  if (source.ids.empty()) return engine_failure(EngineError::InvalidEvidence);
  // The digest covers the request with all its members, so two requests share one exactly when
  // their JSON hashes alike, whatever their numbers.
  EngineResult<std::string> digest = notes::json_sha256_hex(r);
  if (!digest) return core::fail(std::move(digest).error());
  source.digest = std::move(digest).value();
  return source;
}

Object provenance(const std::vector<std::string>& digests, const std::optional<Value>& occurrence) {
  Object out{{"source_scope", "input_chunk"}, {"source_chunk_hashes", string_list(digests)}};
  // The occurrence member is left out altogether when none is given, rather than written as null.
  if (occurrence) out.push_back({"extraction_occurrence", *occurrence});
  return out;
}

Value line_records(const std::vector<RequestText>& lines) {
  Value list = Value::array();
  for (const RequestText& line : lines) list.push(Value(Object{{"chunk", line.request}, {"line", line.text}}));
  return list;
}

EngineResult<note_record::DraftNotes> parse_events_output(const EventsLedger& ledger,
                                                          const core::json::Array& requests) {
  note_record::DraftNotes draft;
  draft.title = "Notes";
  SourceCache sources(requests);

  const std::pair<const std::vector<RequestText>*, const char*> lists[] = {{&ledger.state.decided, "decision"},
                                                                         {&ledger.state.open, "question"}};
  for (const auto& [texts, kind] : lists) {
    // The target list is picked by comparing addresses, so the table above must point at the
    // ledger's own vectors and not at copies.
    std::vector<note_record::CitedText>& out = texts == &ledger.state.decided ? draft.decisions : draft.questions;
    const std::vector<TextGroup> groups = group_texts(*texts);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      std::vector<std::string> ids;
      std::vector<std::string> digests;
      // A group can span several requests; ids and digests are collected in request order without
      // repeats.
      for (const std::uint64_t request : groups[g].requests) {
        EngineResult<const SegmentSource*> source = sources.get(request);
        if (!source) return core::fail(std::move(source).error());
        for (const std::string& id : source.value()->ids) add_distinct(ids, id);
        add_distinct(digests, source.value()->digest);
      }
      // The position g counts within its own list, so the first decision and the first question
      // both get 0 and the kind tells them apart. front() relies on the group naming at least one
      // request.
      Value occurrence(core::json::Array{digests.front(), kind, static_cast<std::uint64_t>(g)});
      out.push_back({groups[g].text, std::move(ids), provenance(digests, occurrence)});
    }
  }

  for (const auto& [id, item] : ledger.state.items) {
    if (item.state != ItemState::Active || trim(item.what).empty()) continue;
    std::vector<std::string> ids;
    std::vector<std::string> digests;
    std::string source_text;
    // An item keeps just its first and last request, so those two supply all its evidence.
    for (const std::uint64_t request : {item.first_request, item.last_request}) {
      EngineResult<const SegmentSource*> source = sources.get(request);
      if (!source) return core::fail(std::move(source).error());
      const SegmentSource& s = *source.value();
      // Comparing digests instead of request numbers also covers two requests with identical
      // content. An item read from request 0 alone visits it twice, and the second visit adds
      // nothing.
      if (std::find(digests.begin(), digests.end(), s.digest) != digests.end()) continue;
      for (const std::string& segment : s.ids) add_distinct(ids, segment);
      digests.push_back(s.digest);
      source_text += s.text;
    }
    note_record::DraftAction action;
    action.task = item.note.empty() ? item.what : item.what + "; " + item.note;
    const std::string_view who = trim(item.who);
    // The placeholder test is applied from two characters up, so an owner written as the single
    // letter "X" is kept, while "-" and "?" are dropped by name.
    if (!who.empty() && who != "-" && who != "?" && !(who.size() >= 2 && note_text::is_placeholder_value(who))) {
      action.owner = std::string(who);
    }
    // A due date must be a real day and also appear literally in the text of the item's sources;
    // otherwise the action is kept without a date.
    if (is_calendar_date(item.when) && source_text.find(item.when) != std::string::npos) action.due_date = item.when;
    action.evidence = std::move(ids);
    // Actions name their last source where decisions name their first: an item read from requests
    // 0 and 1 carries the digest of request 1. The third element is the ledger id, not a position
    // in the output.
    Value occurrence(core::json::Array{digests.empty() ? Value(nullptr) : Value(digests.back()), "action", id});
    action.other_members = provenance(digests, occurrence);
    if (!item.flags.empty()) {
      action.other_members.push_back({"needs_review", true});
      action.other_members.push_back({"review_flags", string_list(item.flags)});
    }
    draft.actions.push_back(std::move(action));
  }

  // Each of these members is added only when it has something to report, so an empty ledger leaves
  // other_members empty.
  if (!ledger.state.orphans.empty()) draft.other_members.push_back({"events_orphans", line_records(ledger.state.orphans)});
  if (!ledger.unparsed.empty()) draft.other_members.push_back({"events_unparsed", line_records(ledger.unparsed)});
  if (const std::uint64_t omitted = omitted_active_items(ledger.state); omitted > 0) {
    draft.other_members.push_back({"events_state_omitted", omitted});
  }
  if (!ledger.blank_lines.empty()) draft.other_members.push_back({"events_blank_lines", count_records(ledger.blank_lines)});
  if (!ledger.echoed_lines.empty()) {
    draft.other_members.push_back({"events_echoed_lines", count_records(ledger.echoed_lines)});
  }
  return draft;
}

}  // namespace zelvan::events_contract
