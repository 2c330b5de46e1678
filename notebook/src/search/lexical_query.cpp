#include "search/lexical_query.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <span>

#include "capture_gate/capture_gate.h"
#include "change_tracking/change_tracking.h"
#include "domain/ids.h"
#include "identity/device_identity.h"
#include "text/unicode.h"
#include "text_forms/text_filters.h"
#include "trust/peer_roster.h"

namespace zelvan::query {
namespace {

using core::json::Value;

constexpr std::string_view kUnknownSource = "Unknown source";
constexpr std::string_view kThisDevice = "This device";
constexpr std::string_view kOtherDevice = "Other device";
constexpr std::size_t kLongestPeerName = 80;
constexpr std::int64_t kDevicesPage = 40;

// The matches of a word query in rank order, in one statement that reads
// every matching entry and its document: the cheaper way while the matches
// are few.
const std::string& joined_ranking_statement() {
  static const std::string text =
      statement_text({"SELECT", kHitColumns, ",", kSnippet, ",d.source_endpoint FROM entries e",
                      "JOIN terms ON terms.rowid=e.rowid LEFT JOIN documents d ON d.id=e.document_id",
                      kEntryConditions,
                      "AND terms MATCH ?1 ORDER BY bm25(terms),COALESCE(d.pinned,0) DESC,e.rowid LIMIT ?8 OFFSET ?9"});
  return text;
}

// Whether the word query ?1 matches more than ?2 entries, counting no
// further.
constexpr sql::Sql kMatchesBeyond(
    "SELECT count(*)>?2 FROM (SELECT 1 FROM terms WHERE terms MATCH ?1 LIMIT ?2+1)");

// Every match with its BM25 score ("rank" is "bm25(terms)") and snippet,
// best first. The full-text table orders its matches itself, so it reads
// no entry or document for them, and a snippet is made only for the rows
// stepped to.
const std::string& scores_statement() {
  static const std::string text =
      statement_text({"SELECT rowid,rank,", kSnippet, "FROM terms WHERE terms MATCH ?1 ORDER BY rank"});
  return text;
}

// The pin of the document of one entry (?13) that the filter admits; no
// row for an entry it does not admit.
const std::string& entry_pin_statement() {
  static const std::string text =
      statement_text({"SELECT COALESCE(d.pinned,0) FROM entries e LEFT JOIN documents d ON d.id=e.document_id",
                      kEntryConditions, "AND e.rowid=?13 AND ?8>=0 AND ?9>=0"});
  return text;
}

// The hit row of one entry (?13) that the filter admits, with the snippet
// given in ?14.
const std::string& entry_hit_statement() {
  static const std::string text = statement_text({"SELECT", kHitColumns, ",?14,d.source_endpoint FROM entries e",
                                                  "LEFT JOIN documents d ON d.id=e.document_id", kEntryConditions,
                                                  "AND e.rowid=?13 AND ?8>=0 AND ?9>=0"});
  return text;
}

// The rows of the joined ranking's order "bm25(terms),COALESCE(d.pinned,0) DESC,
// e.rowid" over the entries the filter admits, with a row limit and offset,
// read so that only the rows the page reaches touch their entry and
// document. A common word matches most entries; ordering all of them in one
// statement reads every matching entry and its document, which in a cache
// larger than its page cache means reading and opening most of its pages
// on every query. Here the full-text table ranks the matches alone, and
// entries are looked at one run of equal scores at a time, where the pin
// and the rowid order the run.
class RankedRows {
 public:
  // `values` as bind_filter gives them; a row limit below 0 is none.
  static EngineResult<RankedRows> open(sql::Connection& cache, std::vector<sql::SqlValue> values,
                                       std::int64_t row_limit, std::int64_t row_offset, const CaptureGate& gate) {
    ZV_TRY_ASSIGN(sql::Statement scores, sql::prepare(cache, sql::Sql::assembled(scores_statement())));
    ZV_TRY(sql::bind_parameters(scores, {values[0]}));
    ZV_TRY_ASSIGN(sql::Statement pins, sql::prepare(cache, sql::Sql::assembled(entry_pin_statement())));
    ZV_TRY_ASSIGN(sql::Statement rows, sql::prepare(cache, sql::Sql::assembled(entry_hit_statement())));
    values[7] = sql::SqlValue::integer(0);
    values[8] = sql::SqlValue::integer(0);
    values.resize(14);  // ?13 the entry, ?14 its snippet
    return RankedRows(std::move(scores), std::move(pins), std::move(rows), std::move(values), row_limit, row_offset,
                      gate);
  }

  // The next row, current in `row()` until the next call; false at the end.
  EngineResult<bool> step() {
    sql::reset(rows_);
    for (;;) {
      if (row_limit_ >= 0 && taken_ == row_limit_) return false;
      if (next_ == run_.size()) {
        ZV_TRY_ASSIGN(const bool more, next_run());
        if (!more) return false;
        continue;
      }
      const Scored& entry = run_[next_++];
      if (skipped_ < row_offset_) {
        ++skipped_;
        continue;
      }
      values_[12] = sql::SqlValue::integer(entry.rowid);
      values_[13] = sql::SqlValue::text(entry.snippet);
      ZV_TRY(sql::bind_parameters(rows_, as_params(values_)));
      ZV_TRY_ASSIGN(const bool found, sql::step(rows_));
      if (!found) continue;
      ++taken_;
      return true;
    }
  }

  sql::Row row() const { return sql::Row(rows_.handle()); }

 private:
  RankedRows(sql::Statement scores, sql::Statement pins, sql::Statement rows, std::vector<sql::SqlValue> values,
             std::int64_t row_limit, std::int64_t row_offset, const CaptureGate& gate)
      : scores_(std::move(scores)),
        pins_(std::move(pins)),
        rows_(std::move(rows)),
        values_(std::move(values)),
        row_limit_(row_limit),
        row_offset_(row_offset),
        gate_(&gate) {}

  struct Scored {
    std::int64_t rowid = 0;
    sql::SqlValue score;
    std::string snippet;
    std::int64_t pin = 0;
  };

  // Moves `ahead_` to the next match; empty after the last.
  EngineResult<void> advance() {
    ahead_.reset();
    ZV_TRY_ASSIGN(const bool has_row, sql::step(scores_));
    if (!has_row) return {};
    const sql::Row row(scores_.handle());
    Scored next;
    ZV_TRY_ASSIGN(next.rowid, row.integer(0));
    ZV_TRY_ASSIGN(next.score, row.value(1));
    ZV_TRY_ASSIGN(next.snippet, row.text(2));
    ahead_ = std::move(next);
    return {};
  }

  // The admitted entries of the next run of equal scores, in rank order
  // (which may leave it empty); false when no match is left.
  EngineResult<bool> next_run() {
    run_.clear();
    next_ = 0;
    if (!started_) {
      started_ = true;
      ZV_TRY(advance());
    }
    if (!ahead_) return false;
    const sql::SqlValue score = ahead_->score;
    while (ahead_ && ahead_->score.data == score.data) {
      ZV_TRY(gate_->check());
      Scored entry = std::move(*ahead_);
      values_[12] = sql::SqlValue::integer(entry.rowid);
      const std::vector<sql::Param> params = as_params(values_);
      ZV_TRY(sql::bind_parameters(pins_, std::span<const sql::Param>(params).first(13)));  // no snippet
      ZV_TRY_ASSIGN(const bool admitted, sql::step(pins_));
      if (admitted) {
        ZV_TRY_ASSIGN(entry.pin, sql::Row(pins_.handle()).integer(0));
        sql::reset(pins_);
        run_.push_back(std::move(entry));
      }
      ZV_TRY(advance());
    }
    std::sort(run_.begin(), run_.end(), [](const Scored& a, const Scored& b) {
      return a.pin != b.pin ? a.pin > b.pin : a.rowid < b.rowid;
    });
    return true;
  }

  sql::Statement scores_;
  sql::Statement pins_;
  sql::Statement rows_;
  std::vector<sql::SqlValue> values_;  // ?1 to ?14
  std::int64_t row_limit_;
  std::int64_t row_offset_;
  const CaptureGate* gate_;
  bool started_ = false;
  std::optional<Scored> ahead_;
  std::vector<Scored> run_;
  std::size_t next_ = 0;
  std::int64_t skipped_ = 0;
  std::int64_t taken_ = 0;
};

const std::string& browse_statement() {
  static const std::string text =
      statement_text({"SELECT", kHitColumns, ",", kBodyStart, ",d.source_endpoint FROM entries e",
                "LEFT JOIN documents d ON d.id=e.document_id", kEntryConditions,
                "ORDER BY COALESCE(d.pinned,0) DESC,COALESCE(d.updated,0) DESC,e.rowid LIMIT ?8 OFFSET ?9"});
  return text;
}

std::optional<std::uint32_t> page_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint32_t page = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), page);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return page;
}

// The keys a note block hit on an attachment page, or a speaker turn, adds.
void add_anchor_keys(Value& hit, std::string_view source_kind, std::string_view source_id, std::string_view kind,
                     const std::optional<std::string>& anchor) {
  if (!anchor) return;
  constexpr std::string_view kAttachment = "attachment:";
  constexpr std::string_view kSpeaker = "speaker:";
  if (source_kind == "note_blocks" && anchor->starts_with(kAttachment)) {
    const auto parts = search::split_at_colon(std::string_view(*anchor).substr(kAttachment.size()));
    if (!parts) return;
    const auto asset = core::domain::parse_uuid(parts->first);
    const auto page = page_number(parts->second);
    if (!asset || !page) return;
    hit.set("asset_id", core::domain::format_uuid(*asset));
    hit.set("block_id", std::string(source_id));
    hit.set("page", *page);
    return;
  }
  if (kind == "speaker" && anchor->starts_with(kSpeaker)) {
    std::vector<std::string_view> parts;
    std::string_view rest = std::string_view(*anchor).substr(kSpeaker.size());
    for (std::size_t colon; (colon = rest.find(':')) != std::string_view::npos; rest.remove_prefix(colon + 1)) {
      parts.push_back(rest.substr(0, colon));
    }
    parts.push_back(rest);
    if (parts.size() != 3) return;
    for (const std::string_view part : parts) {
      if (!core::domain::parse_uuid(part)) return;
    }
    hit.set("recording_id", std::string(source_id));
    hit.set("speaker_revision_id", std::string(parts[0]));
    hit.set("turn_id", std::string(parts[1]));
    hit.set("speaker_id", std::string(parts[2]));
  }
}

}  // namespace

std::string statement_text(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) {
    if (!out.empty()) out.push_back(' ');
    out.append(part);
  }
  return out;
}

std::vector<std::string> match_terms(std::string_view text) {
  std::vector<std::string> terms;
  for (const std::string_view word : core::text::split_white_space(text)) {
    // A word of punctuation alone holds no token: as a phrase it would
    // match nothing and, joined by AND, hide every hit of the other words.
    if (!search::has_alphanumeric(word)) continue;
    std::string term = "\"";
    for (const char c : word) {
      if (c == '"') term.push_back('"');
      term.push_back(c);
    }
    term += "\"*";
    terms.push_back(std::move(term));
  }
  return terms;
}

std::string match_expression(std::string_view text) {
  std::string expression;
  for (const std::string& term : match_terms(text)) {
    if (!expression.empty()) expression += " AND ";
    expression += term;
  }
  return expression;
}

JsonResult SourceDevices::describe(std::optional<std::string_view> endpoint_id) {
  Value device = Value::object();
  if (!endpoint_id) {
    device.set("endpoint_id", nullptr);
    device.set("name", kUnknownSource);
    device.set("known", false);
    return device;
  }
  if (!own_endpoint_) {
    ZV_TRY_ASSIGN(const pairing::DeviceIdentity identity, pairing::load_device_identity(store_));
    own_endpoint_ = identity.endpoint_id();
  }
  auto known = names_.find(*endpoint_id);
  if (known == names_.end()) {
    std::string name(kOtherDevice);
    if (*endpoint_id == *own_endpoint_) {
      name = kThisDevice;
    } else if (auto peer = peers::load_peer(store_, *endpoint_id); peer && *peer) {
      const std::string_view stored = search::first_characters((*peer)->name, kLongestPeerName);
      if (!core::text::trim_white_space(stored).empty()) name = stored;
    }
    known = names_.emplace(std::string(*endpoint_id), std::move(name)).first;
  }
  device.set("endpoint_id", std::string(*endpoint_id));
  device.set("name", known->second);
  device.set("known", true);
  return device;
}

EngineResult<bool> row_is_stale(NotebookStore& store, sql::Connection& cache, const sql::Row& row) {
  ZV_TRY_ASSIGN(const std::string source_kind, row.text(1));
  ZV_TRY_ASSIGN(const std::string source_id, row.text(2));
  ZV_TRY_ASSIGN(const std::optional<std::string> document_id, row.optional_text(3));
  return entries::is_pending(store.db, cache, source_kind, source_id, document_id);
}

EngineResult<std::optional<Value>> hit_from_row(NotebookStore& store, sql::Connection& cache, SourceDevices& devices,
                                                const sql::Row& row) {
  ZV_TRY_ASSIGN(const bool stale, row_is_stale(store, cache, row));
  if (stale) return std::optional<Value>();
  ZV_TRY_ASSIGN(const std::string source_kind, row.text(1));
  ZV_TRY_ASSIGN(const std::string source_id, row.text(2));
  ZV_TRY_ASSIGN(const std::optional<std::string> document_id, row.optional_text(3));
  ZV_TRY_ASSIGN(const std::string kind, row.text(4));
  ZV_TRY_ASSIGN(const std::optional<std::string> anchor, row.optional_text(5));
  ZV_TRY_ASSIGN(const std::optional<std::uint64_t> start_ms, row.get<std::optional<std::uint64_t>>(6));
  ZV_TRY_ASSIGN(const std::optional<std::uint64_t> end_ms, row.get<std::optional<std::uint64_t>>(7));
  ZV_TRY_ASSIGN(std::string title, row.text(8));
  ZV_TRY_ASSIGN(std::string snippet, row.text(9));
  ZV_TRY_ASSIGN(const std::optional<std::string> endpoint, row.optional_text(10));
  const auto or_null = [](const auto& value) { return value ? Value(*value) : Value(nullptr); };

  Value hit = Value::object();
  hit.set("source_kind", source_kind);
  hit.set("source_id", source_id);
  hit.set("document_id", or_null(document_id));
  hit.set("kind", kind);
  hit.set("anchor", or_null(anchor));
  hit.set("start_ms", or_null(start_ms));
  hit.set("end_ms", or_null(end_ms));
  hit.set("title", std::move(title));
  hit.set("snippet", std::move(snippet));
  ZV_TRY_ASSIGN(Value device, devices.describe(endpoint));
  hit.set("source_device", std::move(device));
  if (source_kind == "map_nodes") {
    hit.set("node_id", source_id);
  } else {
    add_anchor_keys(hit, source_kind, source_id, kind, anchor);
  }
  return std::optional<Value>(std::move(hit));
}

JsonResult lexical_query(NotebookStore& store, sql::Connection& cache, std::string_view text,
                         const SearchFilter& filter, std::uint64_t limit, std::uint64_t offset,
                         std::uint64_t joined_at_most) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
  ZV_TRY(validate_filter(text.size(), filter, limit, offset));
  std::string expression = match_expression(text);
  const bool browse = core::text::trim_white_space(text).empty();
  if (!browse && !search::has_alphanumeric(text)) {
    ZV_TRY_ASSIGN(Value status, search::status_counts(store.db));
    Value answer = Value::object();
    answer.set("hits", Value::array());
    answer.set("status", std::move(status));
    answer.set("next_offset", nullptr);
    return answer;
  }

  const std::uint64_t window = 4 * limit;
  const bool grouping = filter.group_documents;
  // Grouped paging is done while reading: no row limit and no offset.
  const std::int64_t row_limit = grouping ? -1 : static_cast<std::int64_t>(window);
  const std::int64_t row_offset = grouping ? 0 : static_cast<std::int64_t>(offset);
  std::vector<sql::SqlValue> values = bind_filter(std::move(expression), filter, row_limit, row_offset);
  bool many_matches = false;
  if (!browse) {
    ZV_TRY_ASSIGN(sql::Statement probe, sql::prepare(cache, kMatchesBeyond));
    ZV_TRY(sql::bind_parameters(probe, {values[0], sql::SqlValue::integer(static_cast<std::int64_t>(joined_at_most))}));
    ZV_TRY_ASSIGN(const bool has_row, sql::step(probe));
    if (has_row) {
      ZV_TRY_ASSIGN(many_matches, sql::Row(probe.handle()).boolean(0));
    }
  }
  std::optional<sql::Statement> listing;
  std::optional<RankedRows> ranked;
  if (many_matches) {
    ZV_TRY_ASSIGN(ranked, RankedRows::open(cache, std::move(values), row_limit, row_offset, gate));
  } else {
    ZV_TRY_ASSIGN(listing,
                  sql::prepare(cache, sql::Sql::assembled(browse ? browse_statement() : joined_ranking_statement())));
    ZV_TRY(sql::bind_parameters(*listing, as_params(values)));
  }

  SourceDevices devices(store);
  Value hits = Value::array();
  std::set<std::string, std::less<>> groups;
  std::uint64_t rows_read = 0;
  std::optional<std::uint64_t> next_offset;
  bool stopped = false;
  while (!stopped) {
    bool has_row = false;
    if (ranked) {
      ZV_TRY_ASSIGN(has_row, ranked->step());
    } else {
      ZV_TRY_ASSIGN(has_row, sql::step(*listing));
    }
    if (!has_row) break;
    ZV_TRY(gate.check());
    const sql::Row row = ranked ? ranked->row() : sql::Row(listing->handle());
    ++rows_read;
    std::string group;
    if (grouping) {
      ZV_TRY_ASSIGN(const std::optional<std::string> document_id, row.optional_text(3));
      ZV_TRY_ASSIGN(const std::int64_t rowid, row.integer(0));
      group = document_id ? *document_id : "entry:" + std::to_string(rowid);
      if (groups.contains(group)) continue;
    }
    ZV_TRY_ASSIGN(std::optional<Value> hit, hit_from_row(store, cache, devices, row));
    if (!hit) continue;
    if (grouping) {
      groups.insert(std::move(group));
      if (groups.size() <= offset) continue;
      if (hits.as_array().size() == limit) {
        next_offset = offset + limit;
        break;
      }
    }
    hits.push(std::move(*hit));
    if (!grouping && hits.as_array().size() == limit) {
      next_offset = offset + rows_read;
      stopped = true;
    }
  }
  if (!grouping && !stopped && rows_read == window) next_offset = offset + rows_read;

  ZV_TRY_ASSIGN(Value status, search::status_counts(store.db));
  Value answer = Value::object();
  answer.set("hits", std::move(hits));
  answer.set("status", std::move(status));
  answer.set("next_offset", next_offset ? Value(*next_offset) : Value(nullptr));
  return answer;
}

JsonResult list_devices(NotebookStore& store, sql::Connection& cache, const SearchFilter& filter,
                        std::uint64_t offset) {
  ZV_TRY(validate_device_filter(filter, offset));
  // The filter applied to documents rather than entries.
  static constexpr sql::Sql kListing(
      "SELECT d.source_endpoint FROM documents d WHERE (?1=3 OR (?1=0 AND d.archived=0 AND d.trashed=0)"
      " OR (?1=1 AND d.archived<>0 AND d.trashed=0) OR (?1=2 AND d.trashed<>0))"
      " AND (?2 IS NULL OR d.id=?2) AND (?3 IS NULL OR d.id IN (SELECT value FROM json_each(?3)))"
      " AND NOT EXISTS(SELECT 1 FROM json_each(?4) w WHERE NOT EXISTS(SELECT 1 FROM json_each(d.tags) t"
      " WHERE t.value=w.value))"
      " AND (?5 IS NULL OR d.created>=?5) AND (?6 IS NULL OR d.created<=?6)"
      " GROUP BY d.source_endpoint ORDER BY COALESCE(d.source_endpoint,'') LIMIT ?7 OFFSET ?8");
  const std::vector<sql::SqlValue> values =
      bind_filter("", filter, kDevicesPage + 1, static_cast<std::int64_t>(offset));
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
  ZV_TRY_ASSIGN(sql::Statement statement, sql::prepare(cache, kListing));
  // Scope, document id, document ids, tags, the creation bounds, limit and
  // offset, as bind_filter gives them.
  ZV_TRY(sql::bind_parameters(
      statement, {values[1], values[2], values[9], values[4], values[5], values[6], values[7], values[8]}));
  std::vector<std::optional<std::string>> endpoints;
  for (;;) {
    ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
    if (!has_row) break;
    ZV_TRY_ASSIGN(std::optional<std::string> endpoint, sql::Row(statement.handle()).optional_text(0));
    endpoints.push_back(std::move(endpoint));
  }
  SourceDevices devices(store);
  Value listed = Value::array();
  for (std::size_t i = 0; i < endpoints.size() && i < static_cast<std::size_t>(kDevicesPage); ++i) {
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(Value device, devices.describe(endpoints[i]));
    listed.push(std::move(device));
  }
  ZV_TRY_ASSIGN(Value status, search::status_counts(store.db));
  Value answer = Value::object();
  answer.set("devices", std::move(listed));
  answer.set("next_offset", endpoints.size() > static_cast<std::size_t>(kDevicesPage)
                                ? Value(offset + static_cast<std::uint64_t>(kDevicesPage))
                                : Value(nullptr));
  answer.set("status", std::move(status));
  return answer;
}

}  // namespace zelvan::query
