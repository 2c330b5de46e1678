/*
 * Runs the task "query" and "list" commands as JSON text against a test store and checks the
 * titles, counts, cursors and errors that come back. Tasks are written with save_tasks rather than
 * through a command, and add gives them rising board positions, so expected title lists follow the
 * order of the add calls unless a test sets positions itself. NotebookQueries builds on the same
 * helpers and adds notebooks and documents, whose filing decides which tasks a notebook filter
 * lets through. Damage is simulated by overwriting payload columns with SQL.
 */
#include "tasks/task_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/documents.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "tasks/task_column.h"
#include "tasks/task_store.h"
#include "tasks/testing/board_fixture.h"
#include "vault/vault.h"

namespace zelvan::test_support {
namespace {

using core::domain::format_uuid;
using core::json::Value;
using core::tasks::TaskRecord;

class TaskQueries : public BoardTest {
 protected:
  // A task stored as given, at a board position of its own.
  std::string add(TaskRecord task) {
    // The id is replaced whatever the caller set, so the returned text is how a test learns which
    // row it made.
    task.id = *tasks::new_record_id();
    // Position 0 stands for "not chosen": the first such task gets 1024, the second 2048. A task
    // with its own position leaves count_ alone, and a test cannot store position 0 through this
    // helper.
    if (task.position == 0) task.position = 1024 * static_cast<std::int64_t>(++count_);
    if (task.title.empty()) task.title = "task";
    EXPECT_TRUE(tasks::save_tasks(*store_, std::span(&task, 1), std::nullopt, *CaptureGate::begin(false)));
    return format_uuid(task.id);
  }
  TaskRecord with(std::string title, std::optional<std::string> owner = {}, std::optional<std::string> due = {}) {
    TaskRecord task;
    task.title = std::move(title);
    task.owner = std::move(owner);
    task.due_date = std::move(due);
    return task;
  }
  Value query(std::string_view members) {
    // Takes the inside of a JSON object without braces; the comma is added only when there is
    // something to follow it. An empty string sends {"action":"query"}, and "limit":1 sends
    // {"action":"query","limit":1}.
    return ok(tasks(R"({"action":"query")" + std::string(members.empty() ? "" : ",") + std::string(members) + "}"));
  }
  // The titles of a page, in order.
  static std::vector<std::string> titles(const Value& answer) {
    std::vector<std::string> out;
    for (const Value& task : answer.find("tasks")->as_array()) out.push_back(task.find("title")->as_string());
    return out;
  }
  // GoogleTest builds a new fixture object for each test, so numbering restarts and the first task
  // of a test is at 1024 again.
  int count_ = 0;
};

// Nine tasks are stored and one is archived, so a filter that excludes nothing answers 8.
TEST_F(TaskQueries, FiltersByTextOwnerAndStatus) {
  add(with("Weekly REPORT"));
  add(with("Call", "reporter"));
  add(with("Send", {}, "report by friday"));
  add(with("Other", "Ana"));
  add(with("Mail", "Joana"));
  add(with("Plan", "Anabel"));
  add(with("Loose", "  "));
  TaskRecord archived = with("Old report");
  archived.archived = true;
  add(archived);
  TaskRecord done = with("Finished");
  done.status = core::tasks::TaskStatus::Done;
  add(done);

  using Titles = std::vector<std::string>;
  // The search text is trimmed and compared without case, and it is looked for in the title, the
  // owner and the due text: one of the three hits comes from each. "Old report" is missing because
  // archived tasks are left out by default.
  EXPECT_EQ(titles(query(R"("text":"  Report ")")), (Titles{"Weekly REPORT", "Call", "Send"}));
  // "archived":true switches to archived tasks instead of adding them, or the three hits above
  // would be here too.
  EXPECT_EQ(titles(query(R"("text":"REPORT","archived":true)")), (Titles{"Old report"}));
  // The owner filter matches part of a name: "ana" is found in Ana, Joana and Anabel.
  EXPECT_EQ(titles(query(R"("owner":"ana")")), (Titles{"Other", "Mail", "Plan"}));
  // A blank owner filter is no filter, not a search for tasks without an owner.
  EXPECT_EQ(query(R"("owner":"   ")").find("tasks")->as_array().size(), 8u);
  // An owner of spaces counts as unassigned, which lets "Loose" in. "Other" also contains an "e"
  // but has an owner, so both filters must hold.
  EXPECT_EQ(titles(query(R"("unassigned":true,"text":"e")")), (Titles{"Weekly REPORT", "Send", "Loose", "Finished"}));
  EXPECT_EQ(titles(query(R"("status":"done")")), (Titles{"Finished"}));
  EXPECT_EQ(query(R"("text":"   ")").find("tasks")->as_array().size(), 8u);
}

TEST_F(TaskQueries, DueFiltersReadRealDaysAgainstToday) {
  for (const char* due : {"2024-03-09", "2024-03-10", "2024-03-16", "2024-03-17", "10 March", "  ", "2024-3-10"}) {
    // The title repeats the due text so that the expected lists name the dates; the blank one
    // needs a readable title of its own.
    add(with(std::string(due) == "  " ? "blank" : due, {}, std::string(due)));
  }
  add(with("none"));
  using Titles = std::vector<std::string>;
  // The day is part of the request, so the results do not depend on the clock of the machine
  // running the test.
  const std::string today = R"("today":"2024-03-10","due":)";
  // "10 March" and "2024-3-10" are not read as days, so they turn up under none of the three day
  // filters.
  EXPECT_EQ(titles(query(today + R"("overdue")")), (Titles{"2024-03-09"}));
  EXPECT_EQ(titles(query(today + R"("today")")), (Titles{"2024-03-10"}));
  // The seven days include today: 10 March is the first and 16 March the last, so 17 March falls
  // outside.
  EXPECT_EQ(titles(query(today + R"("next_7_days")")), (Titles{"2024-03-10", "2024-03-16"}));
  // A due text of spaces counts as no date, but text that cannot be read as a day does not. This
  // filter needs no "today".
  EXPECT_EQ(titles(query(R"("due":"no_date")")), (Titles{"blank", "none"}));
  EXPECT_EQ(titles(query(R"("text":"march")")), (Titles{"10 March"}));
  EXPECT_EQ(query(R"("due":"any")").find("tasks")->as_array().size(), 8u);
}

TEST_F(TaskQueries, RefusesUnusableFilters) {
  // Compared again at the end: neither the refused queries nor the accepted ones may change what
  // is stored.
  const std::string before = rows();
  // The rules behind these cases: limit lies in 1 to 100; owner and unassigned exclude each other
  // even when owner is empty; the filters relative to a day need "today"; "today" must exist in
  // the calendar even if "due" does not use it; and the cursor is an object with exactly an
  // integer position, a creation time and a UUID.
  for (std::string_view members :
       {R"("limit":0)", R"("limit":101)", R"("owner":"","unassigned":true)", R"("due":"overdue")",
        R"("due":"today")", R"("due":"next_7_days")", R"("today":"2024-02-30")", R"("today":"2024-02-30","due":"any")",
        R"("after":{"position":1,"created_at_unix_ms":1})", R"("after":{"position":1,"created_at_unix_ms":1,"id":"x"})",
        R"("after":{"position":1,"created_at_unix_ms":1,"id":"7d444840-9dc0-41d1-b245-5ffdce74fad2","x":1})",
        R"("after":{"position":1.5,"created_at_unix_ms":1,"id":"7d444840-9dc0-41d1-b245-5ffdce74fad2"})",
        R"("after":[1,1,"7d444840-9dc0-41d1-b245-5ffdce74fad2"])"}) {
    EXPECT_EQ(error_of(tasks(R"({"action":"query",)" + std::string(members) + "}")), EngineError::InvalidConfig)
        << members;
  }
  // 16385 is 16 * 1024 + 1 and 4097 below is 4 * 1024 + 1, lengths at which the text and owner
  // filters are refused.
  EXPECT_EQ(error_of(tasks(R"({"action":"query","text":")" + std::string(16385, 'a') + R"("})")),
            EngineError::InvalidConfig);
  EXPECT_EQ(error_of(tasks(R"({"action":"query","owner":")" + std::string(4097, 'a') + R"("})")),
            EngineError::InvalidConfig);
  // Both ends of the limit range are accepted, which fixes the range together with the refused 0
  // and 101.
  for (std::string_view members : {R"("limit":1)", R"("limit":100)", R"("due":"no_date")"}) {
    EXPECT_EQ(error_of(tasks(R"({"action":"query",)" + std::string(members) + "}")), std::nullopt) << members;
  }
  EXPECT_EQ(rows(), before);
}

TEST_F(TaskQueries, PagesFollowTheCursorAndCountEveryMatch) {
  // Equal positions order by creation time, then by id.
  for (int i = 0; i < 5; ++i) {
    TaskRecord task = with("t" + std::to_string(i));
    // The board order becomes t2, t3 and t4 at position 1, then t1 and t0 at 500, where t1 comes
    // first because it was created at 1 and t0 at 9. The first three tie on position and time, and
    // their random ids decide, so their order is not asserted below.
    task.position = i < 2 ? 500 : 1;
    task.created_at_unix_ms = i == 0 ? 9 : 1;
    add(task);
  }
  std::vector<std::string> seen;
  // A null cursor asks for the first page, so the loop needs no special first request.
  Value after(nullptr);
  std::vector<std::size_t> sizes;
  // Three pages are expected; the bound keeps a cursor that does not advance from looping forever.
  for (int page = 0; page < 4; ++page) {
    const Value answer = query(R"("limit":2,"after":)" + text_of(after));
    // The total counts the matches of the whole query, not what is left after the cursor, so it
    // stays 5 on each page.
    EXPECT_EQ(*answer.find("total")->to_u64(), 5u);
    const Value& counts = *answer.find("column_counts");
    // Must be an ASSERT: front() on an empty object would be undefined behaviour.
    ASSERT_EQ(counts.as_object().size(), 1u);
    EXPECT_EQ(*counts.as_object().front().value.to_u64(), 5u);
    sizes.push_back(answer.find("tasks")->as_array().size());
    for (const std::string& title : titles(answer)) seen.push_back(title);
    after = *answer.find("next");
    if (after.is_null()) break;
  }
  // Five matches at two a page; the last page is short and brings a null "next".
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[3], "t1");
  EXPECT_EQ(seen[4], "t0");
  // A task whose key equals the cursor is left out but still counted.
  const Value default_page = query("");
  EXPECT_TRUE(default_page.find("next")->is_null());
  const Value& first = default_page.find("tasks")->as_array().front();
  // The cursor names the last task already given, not the next one to give. With a limit of 1 that
  // is the first task.
  const Value cursor = *query(R"("limit":1)").find("next");
  EXPECT_EQ(*cursor.find("id"), *first.find("id"));
  const Value rest = query(R"("after":)" + text_of(cursor));
  EXPECT_EQ(rest.find("tasks")->as_array().size(), 4u);
  EXPECT_EQ(*rest.find("total")->to_u64(), 5u);
}

TEST_F(TaskQueries, PagesStopNearOneMebibyte) {
  // Views of about 400 KB: two make a page, the third would pass 1 MiB.
  for (const char* title : {"t0", "t1", "t2"}) {
    TaskRecord task = with(title);
    // Two views take about 800,000 bytes and three about 1,200,000, while 1 MiB is 1,048,576. The
    // limit of 10 below is out of reach, so it is size that ends these pages.
    task.extra["notes"] = Value(std::string(400000, 'n'));
    add(task);
  }
  // A view over 1 MiB comes alone.
  TaskRecord huge = with("huge");
  // If an oversized view were held back for lack of room, the cursor could not get past it and
  // "after" would stay out of reach.
  huge.extra["notes"] = Value(std::string(1100000, 'n'));
  add(huge);
  add(with("after"));
  using Titles = std::vector<std::string>;
  std::vector<Titles> pages;
  Value after(nullptr);
  for (int page = 0; page < 6; ++page) {
    const Value answer = query(R"("limit":10,"after":)" + text_of(after));
    pages.push_back(titles(answer));
    after = *answer.find("next");
    if (after.is_null()) break;
  }
  // t2 stands alone because the huge task does not fit beside it, and "after" does not fit beside
  // the huge one.
  EXPECT_EQ(pages, (std::vector<Titles>{{"t0", "t1"}, {"t2"}, {"huge"}, {"after"}}));
}

TEST_F(TaskQueries, DamagedRowsOnlyRaiseUnreadable) {
  const std::string kept = add(with("kept"));
  const std::string damaged = add(with("damaged"));
  // The row keeps its id and stays in the table, but its payload no longer opens.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE tasks SET payload=x'00112233' WHERE id=?1"), {damaged}));
  const Value answer = query("");
  // An unreadable row is counted apart and is not part of the total, which covers just the task
  // that opened.
  EXPECT_EQ(*answer.find("unreadable")->to_u64(), 1u);
  EXPECT_EQ(*answer.find("total")->to_u64(), 1u);
  const Value board = ok(tasks(R"({"action":"list"})"));
  EXPECT_EQ(*board.find("unreadable")->to_u64(), 1u);
  EXPECT_EQ(board.find("tasks")->as_array().size(), 1u);
  EXPECT_EQ(*board.find("pending")->to_u64(), 0u);
  EXPECT_EQ(*board.find("unreadable_columns")->to_u64(), 0u);
  // These three columns are there without the test creating any; the next test adds one and
  // expects four.
  EXPECT_EQ(board.find("columns")->as_array().size(), 3u);
  (void)kept;
}

TEST_F(TaskQueries, ListShowsArchivedTasksAndUnavailableColumns) {
  const auto column = ok(columns(R"({"action":"create","title":"Soon","status":"todo","now_ms":1})"));
  const std::string column_id = column.find("id")->as_string();
  TaskRecord task = with("in soon");
  task.column_id = *core::domain::parse_uuid(column_id);
  add(task);
  TaskRecord archived = with("archived");
  archived.archived = true;
  add(archived);
  auto document = documents::create_document(*store_, "Meeting", 1, std::nullopt);
  ASSERT_TRUE(document);
  TaskRecord of_document = with("of document");
  of_document.document_id = document->id;
  add(of_document);
  // Archived after its task was stored, so the task still points at a column that is no longer
  // available.
  ok(columns(R"({"action":"archive","id":")" + column_id + R"(","before":false,"archived":true,"now_ms":2})"));

  const Value board = ok(tasks(R"({"action":"list"})"));
  // Unlike the query, the list includes the archived task without being asked.
  ASSERT_EQ(board.find("tasks")->as_array().size(), 3u);
  const Value& view = board.find("tasks")->as_array().front();
  EXPECT_TRUE(view.find("column_unavailable")->as_bool());
  // The view falls back to the default column of the task's status, while the archived column
  // itself is still listed below.
  EXPECT_EQ(view.find("effective_column_id")->as_string(),
            format_uuid(core::tasks::default_column_id(core::tasks::TaskStatus::Todo)));
  EXPECT_EQ(board.find("columns")->as_array().size(), 4u);
  const Value of_one = ok(tasks(R"({"action":"list","document_id":")" + format_uuid(document->id) + R"("})"));
  EXPECT_EQ(titles(of_one), (std::vector<std::string>{"of document"}));
  // The query adds the document's title where it has one.
  const Value page = query(R"("document_id":")" + format_uuid(document->id) + "\"");
  EXPECT_EQ(page.find("tasks")->as_array().front().find("document_title")->as_string(), "Meeting");
  // For a task without a document the member is absent rather than null. The first task is "in
  // soon", which has none.
  EXPECT_EQ(query("").find("tasks")->as_array().front().find("document_title"), nullptr);
}

class NotebookQueries : public TaskQueries {
 protected:
  std::string notebook(std::string_view name) {
    const Value made = ok(run(R"({"op":"notebooks","command":{"action":"create","name":")" + std::string(name) +
                              R"(","now_ms":1}})"));
    return made.find("id")->as_string();
  }
  // A document filed as given, written straight to its row.
  core::domain::Uuid document(const std::string& title, const std::optional<std::string>& folder,
                              bool archived = false, bool trashed = false) {
    auto made = documents::create_document(*store_, title, 10, std::nullopt);
    EXPECT_TRUE(made);
    documents::Document filed = *made;
    // No folder leaves the document unfiled.
    filed.organization.notebook_id = folder ? core::domain::parse_uuid(*folder) : std::nullopt;
    filed.organization.archived = archived;
    filed.organization.trashed = trashed;
    // The new version is prepared before the transaction begins, so the immediate write lock
    // covers just the row update.
    auto sealed = documents::next_document_version(*store_, filed, 20);
    EXPECT_TRUE(sealed);
    EXPECT_TRUE(sql::in_transaction(store_->db, sql::Begin::Immediate,
                                    [&] { return documents::update_document_row(store_->db, filed, *sealed); }));
    return filed.id;
  }
  std::string add_to(const core::domain::Uuid& document_id, std::string title) {
    TaskRecord task = with(std::move(title));
    task.document_id = document_id;
    return add(task);
  }
};

TEST_F(NotebookQueries, OnlyTasksOfDocumentsFiledInTheNotebook) {
  const std::string work = notebook("Work");
  const std::string home = notebook("Home");
  const auto plan = document("Plan", work);
  const auto budget = document("Budget", work);
  const auto groceries = document("Groceries", home);
  const auto loose = document("Loose", std::nullopt);
  const auto old = document("Old", work, true);
  const auto binned = document("Binned", work, false, true);
  add_to(plan, "book the room");
  add_to(groceries, "buy milk");
  add_to(budget, "send the budget");
  add_to(loose, "call Ana");
  add_to(old, "archived document's task");
  add_to(binned, "trashed document's task");
  add(with("no document"));

  using Titles = std::vector<std::string>;
  const Value page = query(R"("notebook_id":")" + work + "\"");
  // Of seven tasks two remain: the others belong to another notebook, to an unfiled, an archived
  // or a trashed document, or to none. Tasks of different documents are merged in board order.
  EXPECT_EQ(titles(page), (Titles{"book the room", "send the budget"}));
  EXPECT_EQ(*page.find("total")->to_u64(), 2u);
  EXPECT_EQ(text_of(*page.find("column_counts")),
            R"({")" + format_uuid(core::tasks::default_column_id(core::tasks::TaskStatus::Todo)) + R"(":2})");
  EXPECT_EQ(page.find("tasks")->as_array().front().find("document_title")->as_string(), "Plan");
  EXPECT_EQ(titles(query(R"("notebook_id":")" + home + "\"")), (Titles{"buy milk"}));
  // Both filters hold together.
  EXPECT_EQ(titles(query(R"("notebook_id":")" + work + R"(","document_id":")" + format_uuid(budget) + "\"")),
            (Titles{"send the budget"}));
  // Contradicting filters give an empty page, not an error, and neither one overrides the other.
  EXPECT_EQ(titles(query(R"("notebook_id":")" + home + R"(","document_id":")" + format_uuid(budget) + "\"")),
            Titles{});
  // An empty notebook has no tasks; the other filters still apply.
  EXPECT_EQ(titles(query(R"("notebook_id":")" + notebook("Empty") + "\"")), Titles{});
  EXPECT_EQ(titles(query(R"("notebook_id":")" + work + R"(","text":"ROOM")")), (Titles{"book the room"}));
}

TEST_F(NotebookQueries, AMissingDeletedOrUnreadableNotebookFailsTheQuery) {
  const std::string work = notebook("Work");
  const auto plan = document("Plan", work);
  add_to(plan, "book the room");
  // Returns the raw result instead of unwrapping it as query does, so that failures can be
  // inspected.
  const auto filed = [&](const std::string& id) { return tasks(R"({"action":"query","notebook_id":")" + id + R"("})"); };
  EXPECT_EQ(error_of(filed("7d444840-9dc0-41d1-b245-5ffdce74fad2")), EngineError::NotFound);

  // One document that does not open fails the notebook's listing, and so the
  // query; a query without the notebook still answers.
  const auto damaged = document("Damaged", std::nullopt);
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE documents SET payload=x'00112233' WHERE id=?1"),
                           {format_uuid(damaged)}));
  // The damaged document is filed in no notebook, yet it fails the query for "Work".
  EXPECT_EQ(error_of(filed(work)), EngineError::ObjectTooLarge);
  EXPECT_EQ(titles(query("")), (std::vector<std::string>{"book the room"}));
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM documents WHERE id=?1"), {format_uuid(damaged)}));
  EXPECT_EQ(titles(ok(filed(work))), (std::vector<std::string>{"book the room"}));

  ok(run(R"({"op":"notebooks","command":{"action":"delete","id":")" + work + R"(","expected_version":1,"now_ms":2}})"));
  // A deleted notebook is told apart from an id that was never made: Conflict here, NotFound
  // above.
  EXPECT_EQ(error_of(filed(work)), EngineError::Conflict);
}

TEST_F(TaskQueries, QueryYieldsToRecordingListDoesNot) {
  add(with("a"));
  capture_priority::set(true);
  EXPECT_EQ(error_of(tasks(R"({"action":"query"})")), EngineError::CapturePriority);
  EXPECT_EQ(error_of(tasks(R"({"action":"list"})")), std::nullopt);
  // Cleared so that the next refusal can come from the journal row alone.
  capture_priority::set(false);
  // A capture journal present: the query pauses, the list answers.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("PRAGMA foreign_keys=OFF")));
  // Foreign keys are off because the row names a note "n" that does not exist here.
  ASSERT_TRUE(sql::execute(store_->db,
                           sql::Sql("INSERT INTO capture_journals(note_id,payload) VALUES ('n',x'00')")));
  EXPECT_EQ(error_of(tasks(R"({"action":"query"})")), EngineError::CapturePriority);
  EXPECT_EQ(error_of(tasks(R"({"action":"list"})")), std::nullopt);
}

}  // namespace
}  // namespace zelvan::test_support
