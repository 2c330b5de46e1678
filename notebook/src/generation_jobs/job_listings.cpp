/*
 * Lists stored attempts and document outputs in pages, by descending row id. Each listing makes
 * sure the owner exists, runs a query for up to 21 rows and gives it to walk_page, which feeds the
 * rows to a callback and works out the next cursor. The callback turns a row into a value or
 * counts it as unreadable. Recordings and documents share list_attempts_page, which takes its
 * table and column names from tables_of.
 */
#include "generation_jobs/job_listings.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "document_generation/document_generation.h"
#include "documents/documents.h"
#include "generation_store/job_store.h"
#include "recordings/notes.h"
#include "sql/run.h"

namespace zelvan::generation_jobs {
namespace {

using core::domain::format_uuid;
using core::json::Value;

// A null cursor switches off the row id condition in the queries, which gives the first page.
sql::Param cursor(std::optional<std::int64_t> before) {
  return before ? sql::Param(*before) : sql::Param(std::nullopt);
}

// Walks the rows of a page query (the row id in column 0, at most one row
// more than a page): `on_row` sees the first kPageSize rows in order. The
// answer is the page's "next": the row id of its last row when a further
// row exists, else null.
template <class OnRow>
JsonResult walk_page(sql::Statement& statement, OnRow&& on_row) {
  std::size_t rows = 0;
  std::int64_t last_rowid = 0;
  for (;;) {
    ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
    if (!has_row) return Value(nullptr);
    // The 21st row only proves that another page exists and never reaches `on_row`. With row ids
    // 50 down to 30, the page holds 50 to 31 and "next" is 31; the following query asks for ids
    // below 31 and so starts at 30.
    if (rows == kPageSize) {
      sql::reset(statement);
      return Value(last_rowid);
    }
    ++rows;
    const sql::Row row(statement.handle());
    // The row id is taken before the callback runs, so a row the callback counts as unreadable
    // still moves the cursor on.
    ZV_TRY_ASSIGN(last_rowid, row.integer(0));
    ZV_TRY(on_row(row));
  }
}

// One page of the attempts of `family`'s jobs owned by `owner`.
JsonResult list_attempts_page(NotebookStore& store, Family family, const std::string& owner,
                              std::optional<std::int64_t> before) {
  const FamilyTables& t = tables_of(family);
  // Only names from tables_of are joined into the text; the owner and the cursor are bound. The
  // limit is kPageSize plus the one extra row walk_page looks for, so the two must change
  // together.
  const std::string query = "SELECT a.rowid,a.id,a.job_id,a.payload FROM " + std::string(t.attempts) + " a JOIN " +
                            std::string(t.jobs) + " j ON j.id=a.job_id WHERE j." + std::string(t.owner_column) +
                            "=?1 AND (?2 IS NULL OR a.rowid<?2) ORDER BY a.rowid DESC LIMIT 21";
  ZV_TRY_ASSIGN(sql::Statement statement, sql::prepare(store.db, sql::Sql::assembled(query)));
  ZV_TRY(sql::bind_parameters(statement, {owner, cursor(before)}));

  // Each job is loaded once per page; a job that does not load makes every
  // row of it unreadable.
  std::map<std::string, std::optional<Job>> jobs;
  // A vector keeps the jobs in the order they first appear, which puts the job with the newest
  // attempt first; a map would sort them by id.
  std::vector<std::pair<std::string, Value>> groups;  // job id text, its attempts
  std::uint64_t unreadable = 0;
  ZV_TRY_ASSIGN(Value next, walk_page(statement, [&](const sql::Row& row) -> EngineResult<void> {
    ZV_TRY_ASSIGN(const std::string id, row.text(1));
    ZV_TRY_ASSIGN(const std::string job_text, row.text(2));
    ZV_TRY_ASSIGN(const sql::Bytes payload, row.bytes(3));

    auto found = jobs.find(job_text);
    if (found == jobs.end()) {
      std::optional<Job> job;
      if (const auto job_id = core::domain::parse_uuid(job_text)) {
        if (auto loaded = load_job(store, *job_id)) job = std::move(*loaded);
      }
      // A failed load is remembered as an empty entry, so further rows of that job are counted
      // without another try.
      found = jobs.emplace(job_text, std::move(job)).first;
    }
    if (!found->second) {
      ++unreadable;
      return {};
    }
    const Job& job = *found->second;
    auto attempt = open_attempt(store, job, format_uuid(job.id), id, payload);
    // The opened attempt must name the same job as its row and point at a part the plan has. The
    // ids are compared as text, so the row must hold the id exactly as format_uuid writes it.
    if (!attempt || format_uuid(attempt->job_id) != job_text || attempt->index >= part_count(job.prepared)) {
      ++unreadable;
      return {};
    }
    // The rejudging gets the opened attempt and the plan but no store, so its verdict shows in
    // this page and is not written back here.
    rejudge_complete_attempt(*attempt, job.prepared, Rejudge::NoteOutput);
    // Attempts of different jobs can alternate in row order, so all groups are searched: rows of
    // jobs A, B, A give A two attempts and B one. A job whose attempts span two pages appears in
    // both.
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == job_text; });
    if (group == groups.end()) group = groups.insert(groups.end(), {job_text, Value::array()});
    group->second.push(attempt_to_value(*attempt));
    return {};
  }));

  Value listed = Value::array();
  for (auto& [job_id, attempts] : groups) {
    Value entry = Value::object();
    entry.set("id", job_id);
    entry.set("attempts", std::move(attempts));
    listed.push(std::move(entry));
  }
  Value page = Value::object();
  page.set("jobs", std::move(listed));
  // Unreadable rows use up page space: 20 rows with 3 unreadable list 17 attempts.
  page.set("unreadable", unreadable);
  page.set("next", std::move(next));
  return page;
}

}  // namespace

JsonResult list_recording_attempts(NotebookStore& store, std::string_view recording_id,
                                   std::optional<std::int64_t> before) {
  // The loaded note is not used; the call is there to fail for a recording that cannot be loaded,
  // which would otherwise look like an empty list.
  ZV_TRY(recordings::load_note(store, recording_id));
  return list_attempts_page(store, Family::Recording, std::string(recording_id), before);
}

JsonResult list_document_attempts(NotebookStore& store, const core::domain::Uuid& document_id,
                                  std::optional<std::int64_t> before) {
  ZV_TRY(documents::load_document(store, document_id));
  return list_attempts_page(store, Family::Document, format_uuid(document_id), before);
}

JsonResult list_document_outputs(NotebookStore& store, const core::domain::Uuid& document_id,
                                 std::optional<std::int64_t> before) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY(documents::load_document(store, document_id));
  ZV_TRY_ASSIGN(sql::Statement statement,
                sql::prepare(store.db, sql::Sql("SELECT rowid,id FROM document_generations WHERE document_id=?1 AND "
                                                "(?2 IS NULL OR rowid<?2) ORDER BY rowid DESC LIMIT 21")));
  ZV_TRY(sql::bind_parameters(statement, {format_uuid(document_id), cursor(before)}));
  Value outputs = Value::array();
  std::uint64_t unreadable = 0;
  ZV_TRY_ASSIGN(Value next, walk_page(statement, [&](const sql::Row& row) -> EngineResult<void> {
    // The gate is asked again for every row, since each row loads a whole generation. A closed
    // gate ends the page with its error and drops the outputs gathered so far.
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const std::string id_text, row.text(1));
    const auto id = core::domain::parse_uuid(id_text);
    if (!id) return engine_failure(EngineError::InvalidIdentifier);
    // A generation that does not load is counted and the walk goes on, whatever the error was.
    auto generation = document_generation::load_generation(store, *id);
    if (generation) {
      outputs.push(document_generation::generation_to_value(*generation));
    } else {
      ++unreadable;
    }
    return {};
  }));
  Value page = Value::object();
  page.set("outputs", std::move(outputs));
  page.set("next", std::move(next));
  page.set("unreadable", unreadable);
  return page;
}

}  // namespace zelvan::generation_jobs
