// Test support: a private folder per test and notebooks opened in it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "schema/open.h"
#include "sql/run.h"
#include "store/notebook_store.h"

namespace zelvan::test_support {

inline NotebookKey key_of(std::uint8_t fill) {
  NotebookKey key;
  key.fill(fill);
  return key;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A folder of the running test's own under the temporary folder, empty at
// the start and removed at the end.
class TempFolder {
 public:
  explicit TempFolder(std::string_view purpose) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("zelvan-" + std::string(purpose) + "-" + std::to_string(::getpid()) + "-" +
             (test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : std::string("run")));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// Opens (creating when new) the notebook at `root` with the key filled with
// `key_fill`; a failure fails the test.
inline std::unique_ptr<NotebookStore> open_notebook(const std::filesystem::path& root, std::uint8_t key_fill = 7,
                                                    const NotebookConfig& config = {}) {
  auto store = schema::open_notebook(root.string(), key_of(key_fill), config);
  EXPECT_TRUE(store) << (store ? "" : store.error().detail);
  return store ? std::move(*store) : nullptr;
}

// Every row that `queries` select (each one text column), one per line, each
// query's rows closed by "--": compared before and after a refused command
// to show that nothing stored changed.
inline std::string dump_rows(sql::Connection& db, std::initializer_list<sql::Sql> queries) {
  std::string out;
  for (const sql::Sql& query : queries) {
    auto statement = sql::prepare(db, query);
    EXPECT_TRUE(statement);
    while (statement) {
      auto more = sql::step(*statement);
      EXPECT_TRUE(more);
      if (!more || !*more) break;
      out += *sql::Row(statement->handle()).text(0) + "\n";
    }
    out += "--\n";
  }
  return out;
}

// The names of the entries of `folder`, sorted; none when it is missing.
inline std::vector<std::string> file_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Counts the statements that a connection runs while it is held: each run
// of a statement, its transaction statements included.
class StatementCount {
 public:
  explicit StatementCount(sql::Connection& db) : db_(db) {
    sqlite3_trace_v2(db_.handle(), SQLITE_TRACE_STMT, &StatementCount::traced, this);
  }
  ~StatementCount() { sqlite3_trace_v2(db_.handle(), 0, nullptr, nullptr); }
  StatementCount(const StatementCount&) = delete;
  StatementCount& operator=(const StatementCount&) = delete;

  std::uint64_t runs() const { return runs_; }

 private:
  static int traced(unsigned, void* context, void*, void*) {
    ++static_cast<StatementCount*>(context)->runs_;
    return 0;
  }

  sql::Connection& db_;
  std::uint64_t runs_ = 0;
};

}  // namespace zelvan::test_support
