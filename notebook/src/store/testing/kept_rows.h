// Test support: changes made to a notebook's rows one step after another,
// after each of which what is read through the records kept on the open
// notebook must be exactly what decoding the rows afresh answers.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "domain/ids.h"
#include "sql/run.h"
#include "store/kept_records.h"

namespace zelvan::test_support {

// An answer as text: what `shown` makes of the value, or the failure.
template <class Result, class Shown>
std::string answer_text(const Result& result, Shown&& shown) {
  if (!result) return "error " + std::to_string(result.error().variant) + " " + result.error().detail;
  return shown(*result);
}

// The version and sealed payload of a row, as a damaged or replayed file
// holds them.
struct VersionedRow {
  std::uint64_t version = 0;
  sql::Bytes payload;
};

// One table's versioned rows, read and written straight through SQL:
// `select` reads "version,payload" of the row "?1", `replace` stores the
// row "(?1 id, ?2 version, ?3 payload)".
struct VersionedRows {
  sql::Connection& db;
  sql::Sql select;
  sql::Sql replace;

  VersionedRow read(const core::domain::Uuid& id) const {
    auto row = sql::query_row<std::uint64_t, sql::Bytes>(db, select, {core::domain::format_uuid(id)});
    EXPECT_TRUE(row);
    return row ? VersionedRow{std::get<0>(*row), std::get<1>(*row)} : VersionedRow{};
  }
  void write(const core::domain::Uuid& id, const VersionedRow& row) const {
    ASSERT_TRUE(sql::execute(db, replace, {core::domain::format_uuid(id), row.version, row.payload}));
  }
};

struct RowStep {
  const char* name;
  std::function<void()> change;
  // The row the step makes unreadable, by its kept key, and how it fails.
  std::optional<std::string> failing;
  std::optional<EngineError::Variant> failure;
  // A record decoded from the row's payload stays kept while the row holds
  // that payload, even when the row's other columns refuse it.
  bool still_kept = false;
};

// Runs the steps; `answers` reads everything (a full listing first), and
// `failure_of` reads the failing row alone.
template <class Record>
void expect_kept_answers(std::span<const RowStep> steps, std::shared_ptr<store::KeptRecords<Record>>& kept,
                         const std::function<std::vector<std::string>()>& answers,
                         const std::function<std::optional<EngineError::Variant>(const std::string&)>& failure_of) {
  for (const RowStep& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Decoded afresh, the kept records left as they are.
    auto aside = std::move(kept);
    const std::vector<std::string> fresh = answers();
    kept = std::move(aside);
    EXPECT_EQ(answers(), fresh);
    // Read again from what the first read kept.
    EXPECT_EQ(answers(), fresh);
    if (step.failing) {
      EXPECT_EQ(failure_of(*step.failing), step.failure);
      ASSERT_FALSE(fresh.empty());
      EXPECT_EQ(fresh.front().find(*step.failing), std::string::npos) << "listed";
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(kept->holds(*step.failing), step.still_kept);
    }
  }
}

}  // namespace zelvan::test_support
