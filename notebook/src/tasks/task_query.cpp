/*
 * Reads stored tasks into JSON, either as a whole board or as one page of a filtered search. A
 * search is first checked and folded, then scanned row by row inside a transaction: the scan
 * counts the matches and keeps the limit + 1 lowest keys, and the page is built from those keys in
 * order until the limit or the byte cap is reached. The key of the last task given becomes the
 * cursor for the next call. Capture gate checks run between the steps, so the work stops early
 * with an error when one fails.
 */
#include "tasks/task_query.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "documents/documents.h"
#include "generation_store/overview_store.h"
#include "json/record.h"
#include "json/write.h"
#include "recordings/capture_journal.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "tasks/task_columns.h"
#include "tasks/task_store.h"
#include "text/unicode.h"
#include "text_forms/dates.h"

namespace zelvan::tasks {
namespace {

using core::domain::format_uuid;
using core::json::Value;
using core::tasks::TaskColumn;

constexpr std::size_t kMaxTextBytes = 16384;
constexpr std::size_t kMaxOwnerBytes = 4096;
constexpr std::uint64_t kMaxLimit = 100;
// A page stops growing once its task views reach this many bytes; its
// first task is always given.
constexpr std::size_t kPageBytes = 1048576;

// The board order of a task, and the query's cursor.
struct SortKey {
  // Member order is the sort order, since the defaulted comparison goes by position, then time,
  // then id: position 1024 made at 9 comes before 2048 made at 5. The id breaks ties, so two tasks
  // with equal position and time stay separate keys in the scan's map and the cursor skips
  // neither.
  std::int64_t position = 0;
  std::int64_t created_at_unix_ms = 0;
  Uuid id{};
  auto operator<=>(const SortKey&) const = default;
};

constexpr auto kCursor = core::json::record<SortKey>(
    {.shapes = core::json::Shapes::ObjectOnly, .unknown = core::json::Unknown::Refuse},
    core::json::field::required("position", &SortKey::position, core::json::kind::i64),
    core::json::field::required("created_at_unix_ms", &SortKey::created_at_unix_ms, core::json::kind::i64),
    core::json::field::required("id", &SortKey::id, core::json::kind::uuid));

SortKey key_of(const TaskRecord& task) { return {task.position, task.created_at_unix_ms, task.id}; }

std::string folded(std::string_view text) { return core::text::lower_case(core::text::trim_white_space(text)); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

EngineResult<std::uint64_t> pending_imports(NotebookStore& store) {
  ZV_TRY_ASSIGN(const auto count, sql::query_row<std::uint64_t>(
                                      store.db,
                                      sql::Sql("SELECT (SELECT count(*) FROM task_imports)+"
                                               "(SELECT count(*) FROM document_task_imports)"),
                                      {}));
  return std::get<0>(count);
}

// The checked and normalised query, with its day and cursor read.
struct Checked {
  TaskQuery query;
  std::optional<std::int64_t> today;
  std::optional<SortKey> after;
};

EngineResult<Checked> check_query(const TaskQuery& query) {
  const auto invalid = [] { return engine_failure(EngineError::InvalidConfig); };
  if (query.limit < 1 || query.limit > kMaxLimit || query.text.size() > kMaxTextBytes) return invalid();
  // An owner filter and the unassigned filter exclude each other, so both together are an error
  // and not an empty result.
  if (query.owner && (query.owner->size() > kMaxOwnerBytes || query.unassigned)) return invalid();
  Checked out{query, std::nullopt, std::nullopt};
  // A given day must parse even if the due filter does not use it. Overdue, Today and Next7Days
  // fail without one, since nothing here falls back to the clock.
  if (query.today) {
    out.today = parse_date(*query.today);
    if (!out.today) return invalid();
  } else if (query.due != DueFilter::Any && query.due != DueFilter::NoDate) {
    return invalid();
  }
  if (query.after) {
    auto cursor = kCursor.read(*query.after);
    if (!cursor) return invalid();
    out.after = *cursor;
  }
  out.query.text = folded(query.text);
  if (query.owner) out.query.owner = folded(*query.owner);
  return out;
}

bool due_matches(DueFilter due, const std::optional<std::string>& due_date, std::optional<std::int64_t> today) {
  if (due == DueFilter::Any) return true;
  // A date of blanks counts as no date. Text that is not blank but does not parse is neither
  // undated nor dated, so such a task turns up only under Any.
  if (due == DueFilter::NoDate) return !due_date || core::text::trim_white_space(*due_date).empty();
  const auto day = due_date ? parse_date(*due_date) : std::nullopt;
  if (!day || !today) return false;
  switch (due) {
    case DueFilter::Overdue: return *day < *today;
    case DueFilter::Today: return *day == *today;
    // Today counts as the first of the seven days: with today at 100, days 100 to 106 match and
    // 107 does not.
    case DueFilter::Next7Days: return *day >= *today && *day < *today + 7;
    default: return false;
  }
}

// What a query's scan keeps: the counts over every match and the smallest
// limit + 1 keys after the cursor, each with the task the scan read for it.
struct Scan {
  std::uint64_t total = 0;
  std::uint64_t unreadable = 0;
  // By the column's id: its bytes order as its text does.
  std::map<Uuid, std::uint64_t> column_counts;
  std::map<SortKey, std::shared_ptr<const TaskRecord>> keys;
};

EngineResult<Scan> scan_tasks(NotebookStore& store, const Checked& checked, std::span<const TaskColumn> columns,
                              const std::optional<std::set<Uuid>>& filed, const CaptureGate& gate) {
  const TaskQuery& query = checked.query;
  Scan scan;
  const std::optional<std::string> document =
      query.document_id ? std::optional(format_uuid(*query.document_id)) : std::nullopt;
  ZV_TRY_ASSIGN(sql::Statement statement,
                sql::prepare(store.db, document ? sql::Sql("SELECT id,document_id,payload FROM tasks WHERE document_id=?1")
                                                : sql::Sql("SELECT id,document_id,payload FROM tasks")));
  ZV_TRY(sql::bind_parameters(statement, document ? sql::Params{*document} : sql::Params{}));
  for (;;) {
    ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
    if (!has_row) break;
    ZV_TRY(gate.check());
    // A row that does not open is counted and passed over.
    ZV_TRY_ASSIGN(const auto task, share_task_row(store, sql::Row(statement.handle())));
    // Counted before the folder, status and text filters, because they need the opened record; the
    // number thus covers unreadable rows that might not have matched.
    if (!task) {
      ++scan.unreadable;
      continue;
    }
    ZV_TRY(gate.check());
    if (filed && (!task->document_id || !filed->contains(*task->document_id))) continue;
    if (!matches(query, *task, checked.today)) continue;
    // Counted before the cursor test, so total and column_counts cover the matches of all pages
    // and not just those after the cursor.
    ++scan.total;
    ++scan.column_counts[core::tasks::task_column_id(*task, columns)];
    const SortKey key = key_of(*task);
    if (checked.after && key <= *checked.after) continue;
    scan.keys.emplace(key, task);
    // Dropping the greatest key holds the map to limit + 1 records however many match. With limit
    // 2 and positions 5, 3, 9, 1 it holds 3, 5, 9, then takes 1 and drops 9; the third key tells
    // that more follows.
    if (scan.keys.size() > query.limit + 1) scan.keys.erase(std::prev(scan.keys.end()));
  }
  // A scan bound to one document has not met the tasks of the others, so only a scan of the whole
  // table may settle which tasks are no longer listed.
  if (!document) forget_unlisted_tasks(store);
  return scan;
}

// The page: the kept keys in order, up to the limit and about 1 MiB.
EngineResult<core::json::Array> build_page(NotebookStore& store, const Scan& scan, std::uint64_t limit,
                                           std::span<const TaskColumn> columns, const CaptureGate& gate,
                                           std::optional<SortKey>& last) {
  core::json::Array page;
  std::size_t bytes = 0;
  for (const auto& [key, read] : scan.keys) {
    if (page.size() >= limit || bytes >= kPageBytes) break;
    ZV_TRY(gate.check());
    const TaskRecord& task = *read;
    Value view = task_to_json(task, columns);
    if (task.document_id) {
      // A document that does not load only leaves its title out.
      if (auto document = documents::load_document(store, *task.document_id)) {
        view.set("document_title", document->title);
      }
    }
    ZV_TRY(gate.check());
    const auto text = core::json::write(view);
    if (!text) return engine_failure(EngineError::Json, "task view");
    // The size is tested before the task is added: at 1,000,000 bytes a view of 60,000 would
    // exceed 1,048,576 and waits for the next page. The first task is exempt, as a page without
    // tasks would give no cursor to go on from.
    if (!page.empty() && bytes + text->size() > kPageBytes) break;
    bytes += text->size();
    page.push_back(std::move(view));
    last = key;
  }
  return page;
}

}  // namespace

bool matches(const TaskQuery& query, const TaskRecord& task, std::optional<std::int64_t> today) {
  if (task.archived != query.archived) return false;
  if (query.status && task.status != *query.status) return false;
  if (query.unassigned && task.owner && !core::text::trim_white_space(*task.owner).empty()) return false;
  if (!query.owner && query.text.empty()) return due_matches(query.due, task.due_date, today);
  const std::string owner = task.owner ? core::text::lower_case(*task.owner) : std::string();
  // Owners match by part, so the filter "ann" also finds "Joanna".
  if (query.owner && !contains(owner, *query.owner)) return false;
  // The text has to lie within one of title, owner or due date as written; words spread over two
  // of them do not match.
  if (!query.text.empty() && !contains(core::text::lower_case(task.title), query.text) &&
      !contains(owner, query.text) &&
      !(task.due_date && contains(core::text::lower_case(*task.due_date), query.text))) {
    return false;
  }
  return due_matches(query.due, task.due_date, today);
}

EngineResult<std::set<Uuid>> folder_document_ids(NotebookStore& store, const Uuid& notebook_id) {
  ZV_TRY_ASSIGN(const std::vector<documents::Document> filed,
                notebook_overview::list_folder_documents(store, notebook_id));
  std::set<Uuid> ids;
  for (const documents::Document& document : filed) ids.insert(document.id);
  return ids;
}

JsonResult list_board(NotebookStore& store, const std::optional<Uuid>& document_id) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  ZV_TRY_ASSIGN(const TaskList tasks, list_tasks(store, document_id));
  ZV_TRY_ASSIGN(const task_columns::ColumnList columns, task_columns::list_columns(store));
  ZV_TRY_ASSIGN(const std::uint64_t pending, pending_imports(store));
  core::json::Array views;
  views.reserve(tasks.tasks.size());
  for (const TaskRecord& task : tasks.tasks) {
    ZV_TRY(gate.check());
    views.push_back(task_to_json(task, columns.columns));
  }
  ZV_TRY(gate.check());
  Value out = Value::object();
  out.set("tasks", Value(std::move(views)));
  out.set("columns", task_columns::columns_to_json(columns.columns));
  out.set("unreadable", Value(tasks.unreadable));
  out.set("unreadable_columns", Value(columns.unreadable));
  out.set("pending", Value(pending));
  return out;
}

JsonResult run_query(NotebookStore& store, const TaskQuery& query) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const Checked checked, check_query(query));
  std::optional<std::set<Uuid>> filed;
  if (query.notebook_id) {
    ZV_TRY_ASSIGN(filed, folder_document_ids(store, *query.notebook_id));
  }

  Value out = Value::object();
  // One transaction gives the columns, tasks and pending count from the same state of the store,
  // so a write in between cannot make the totals disagree with the page.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
    ZV_TRY_ASSIGN(const bool journal, capture_journal::any_open(store));
    if (journal) return engine_failure(EngineError::CapturePriority);
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const task_columns::ColumnList columns, task_columns::list_columns(store));
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const Scan scan, scan_tasks(store, checked, columns.columns, filed, gate));
    std::optional<SortKey> last;
    ZV_TRY_ASSIGN(core::json::Array page, build_page(store, scan, query.limit, columns.columns, gate, last));
    // Fewer views than kept keys means that the limit or the byte cap ended the page: limit 2 with
    // 3 keys kept gives a cursor, 2 keys kept and both shown gives null.
    const bool more = page.size() < scan.keys.size();
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const std::uint64_t pending, pending_imports(store));
    ZV_TRY(gate.check());

    Value counts = Value::object();
    // Columns without a match are left out, so a reader takes a missing id as 0.
    for (const auto& [column, count] : scan.column_counts) counts.set(format_uuid(column), Value(count));
    out.set("tasks", Value(std::move(page)));
    out.set("next", more && last ? kCursor.write(*last) : Value(nullptr));
    out.set("total", Value(scan.total));
    out.set("column_counts", std::move(counts));
    out.set("unreadable", Value(scan.unreadable));
    out.set("unreadable_columns", Value(columns.unreadable));
    out.set("pending", Value(pending));
    return {};
  }));
  return out;
}

}  // namespace zelvan::tasks
