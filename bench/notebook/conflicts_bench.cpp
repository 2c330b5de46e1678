// Forked records, in the same run as the bare work they cannot go under:
// the automatic merge of a document forked by two devices after 200 shared
// revisions beside loading and verifying the same 202 revisions once each,
// and "list" through 1,000 conflicting records.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_notebook.h"
#include "direct/conflicts.h"
#include "direct/direct_store.h"
#include "direct/flush.h"
#include "direct/ingest.h"
#include "direct/revision_log.h"
#include "direct/settle.h"
#include "direct/testing/document_revisions.h"
#include "direct/testing/peer_signer.h"
#include "identity/device_identity.h"
#include "sql/run.h"
#include "store/notebook_store.h"

namespace {

using namespace zelvan;

constexpr std::string_view kDocument = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr int kShared = 200;
// Ids are built with a four-digit number at their end, so more than 10,000 records would make them
// longer than a UUID.
constexpr int kRecords = 1000;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

std::unique_ptr<bench::TempNotebook> empty_notebook(const char* name) {
  auto notebook = std::make_unique<bench::TempNotebook>(name);
  // Loading the identity here keeps a failure to do so out of the later signing steps.
  check(static_cast<bool>(pairing::load_device_identity(*notebook->store)), "identity");
  check(static_cast<bool>(sql::execute(notebook->store->db, sql::Sql("UPDATE direct_scan SET complete=1"))), "scan");
  return notebook;
}

// Signs and logs a revision as this device; selects it when asked.
std::string append(NotebookStore& store, direct::RecordRevision revision, bool select) {
  // The log entry is made from the revision together with its signed bytes, so signing has to come
  // first.
  auto stored = direct::sign_revision(store, revision);
  check(static_cast<bool>(stored), "sign");
  auto entry = direct::append_revision(store, revision, test_support::bytes_of(*stored));
  check(static_cast<bool>(entry), "append");
  // Revisions appended with `select` false leave the record's selection where it was, which is how
  // the callers build a fork that still has its shared parent selected.
  if (select) {
    auto key = direct::write_free(core::json::Value(revision.key));
    // The key's text is read only if writing it succeeded; `check` gets false in either failure.
    check(key && direct::select_revision(store, revision.kind, *key, entry->id), "select");
  }
  return entry->id;
}

// A document with 200 shared revisions, renamed on one device and starred
// on the other; `ids` receives every revision the merge walks.
std::unique_ptr<bench::TempNotebook> forked_document(std::vector<std::string>& ids) {
  auto notebook = empty_notebook("merge");
  NotebookStore* store = notebook->store.get();
  // One transaction spans all 202 appends, and the callers run this setup before their timed
  // loops.
  check(static_cast<bool>(sql::execute(store->db, sql::Sql("BEGIN"))), "begin");
  documents::Document document = test_support::document_record(kDocument, "Standup");
  std::string parent;
  for (int i = 0; i < kShared; ++i) {
    // Versions run from 1 to 200 and titles from "Standup 0" to "Standup 199", so each shared
    // revision differs in content from the one before it.
    document.version = static_cast<std::uint64_t>(i + 1);
    document.title = "Standup " + std::to_string(i);
    // The first revision names no parent and each later one names just its predecessor, which
    // makes the shared history a single chain.
    parent = append(*store, test_support::document_revision(document, parent.empty() ? std::vector<std::string>{}
                                                                                     : std::vector<std::string>{parent}),
                    true);
    ids.push_back(parent);
  }
  // Both branches are copies of the last shared state, still at version 200, and each changes one
  // field the other leaves alone: the title here, the pinned flag below.
  documents::Document renamed = document;
  renamed.title = "Weekly";
  documents::Document starred = document;
  starred.organization.pinned = true;
  // Both branches name the last shared revision as parent and neither names the other; that is the
  // fork. The order of `ids` is parents before children.
  ids.push_back(append(*store, test_support::document_revision(renamed, {parent}), false));
  ids.push_back(append(*store, test_support::document_revision(starred, {parent}), false));
  check(static_cast<bool>(sql::execute(store->db, sql::Sql("COMMIT"))), "commit");
  return notebook;
}

void BM_MergeForkedDocument(benchmark::State& state) {
  std::vector<std::string> ids;
  const auto notebook = forked_document(ids);
  NotebookStore* store = notebook->store.get();
  const core::json::Array key{core::json::Value(std::string(kDocument))};
  for (auto _ : state) {
    check(static_cast<bool>(sql::execute(store->db, sql::Sql("BEGIN"))), "begin");
    auto merged = direct::merge_document_heads(*store, "documents", key);
    // A call that succeeds but yields an empty or false result also stops the benchmark, so an
    // iteration without a merge is never timed.
    check(merged && *merged, "merge");
    state.PauseTiming();
    // Rolling back brings the fork back for the next iteration, which would otherwise find a
    // document already merged. It is untimed, while BEGIN is timed.
    check(static_cast<bool>(sql::execute(store->db, sql::Sql("ROLLBACK"))), "rollback");
    state.ResumeTiming();
  }
  state.counters["revisions"] = static_cast<double>(ids.size());
}

void BM_BareLoadOfTheSameRevisions(benchmark::State& state) {
  std::vector<std::string> ids;
  const auto notebook = forked_document(ids);
  NotebookStore* store = notebook->store.get();
  // Loading needs no reset between iterations. One iteration covers all 202 revisions, so its time
  // compares directly with one merge.
  for (auto _ : state) {
    for (const std::string& id : ids) {
      auto loaded = direct::load_record(*store, id);
      check(static_cast<bool>(loaded), "load");
      benchmark::DoNotOptimize(loaded->revision.parents.data());
    }
  }
  state.counters["revisions"] = static_cast<double>(ids.size());
}

void BM_ListThousandConflicts(benchmark::State& state) {
  const auto notebook = empty_notebook("conflicts");
  NotebookStore* store = notebook->store.get();
  check(static_cast<bool>(sql::execute(store->db, sql::Sql("BEGIN"))), "begin");
  for (int i = 0; i < kRecords; ++i) {
    char id[40];
    // Number 7 gives an id ending in "e07fc1f90007": 36 characters, which with the terminator fit
    // the 40-byte buffer.
    std::snprintf(id, sizeof id, "7c9e6679-7425-40de-944b-e07fc1f9%04d", i);
    const std::string root = append(*store, test_support::column_revision(id, "Root"), true);
    // Two children of the same root, neither selected, put each record in conflict; 1,000 records
    // make 3,000 revisions.
    for (const char* title : {"Left", "Right"}) {
      direct::RecordRevision child = test_support::column_revision(id, title);
      child.parents = {root};
      append(*store, child, false);
    }
  }
  check(static_cast<bool>(sql::execute(store->db, sql::Sql("COMMIT"))), "commit");
  std::int64_t listed = 0;
  for (auto _ : state) {
    // A new List starts each iteration at the first page; `after` then carries the position from
    // one page to the next until `next` is null.
    direct::conflict_actions::List list;
    while (true) {
      auto page = direct::run_conflicts_command(*store, list);
      check(static_cast<bool>(page), "list");
      listed += static_cast<std::int64_t>(page->find("items")->as_array().size());
      const core::json::Value* next = page->find("next");
      if (next->is_null()) break;
      list.after = next->to_i64();
    }
  }
  // `listed` adds up over all iterations and the counter divides it by their number: 3,000 items
  // over 3 iterations show as 1,000 records.
  state.counters["records"] = benchmark::Counter(static_cast<double>(listed), benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_MergeForkedDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLoadOfTheSameRevisions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListThousandConflicts)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
