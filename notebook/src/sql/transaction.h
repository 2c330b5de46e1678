// One transaction around a piece of work: committed when the work and the
// commit succeed, rolled back on any failure.
#pragma once

#include "base/engine_error.h"
#include "sql/run.h"

namespace zelvan::sql {

enum class Begin { Deferred, Immediate };

// A savepoint around a write that may run inside a caller's transaction:
// rolled back and released when dropped before release().
class Savepoint {
 public:
  explicit Savepoint(Connection& db) : db_(db) {}
  EngineResult<void> open() {
    ZV_TRY(execute(db_, Sql("SAVEPOINT zelvan_write")));
    open_ = true;
    return {};
  }
  EngineResult<void> release() {
    ZV_TRY(execute(db_, Sql("RELEASE zelvan_write")));
    open_ = false;
    return {};
  }
  ~Savepoint() {
    if (!open_) return;
    (void)execute(db_, Sql("ROLLBACK TO zelvan_write"));
    (void)execute(db_, Sql("RELEASE zelvan_write"));
  }
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

 private:
  Connection& db_;
  bool open_ = false;
};

template <class Work>
EngineResult<void> in_transaction(Connection& db, Begin begin, Work&& work) {
  // Work reached from inside a caller's transaction or savepoint joins it
  // through a savepoint of its own, so the caller can still undo it.
  if (transaction_open(db)) {
    Savepoint savepoint(db);
    ZV_TRY(savepoint.open());
    ZV_TRY(work());
    return savepoint.release();
  }
  ZV_TRY(execute(db, begin == Begin::Immediate ? Sql("BEGIN IMMEDIATE") : Sql("BEGIN DEFERRED")));
  auto done = [&]() -> EngineResult<void> {
    ZV_TRY(work());
    ZV_TRY(execute(db, Sql("COMMIT")));
    return {};
  }();
  if (!done) (void)execute(db, Sql("ROLLBACK"));
  return done;
}

}  // namespace zelvan::sql
