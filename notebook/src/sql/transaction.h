// One transaction around a piece of work: committed when the work and the
// commit succeed, rolled back on any failure.
#pragma once

#include "ffi/engine_error.h"
#include "sql/run.h"

namespace zelvan::sql {

enum class Begin { Deferred, Immediate };

template <class Work>
EngineResult<void> in_transaction(Connection& db, Begin begin, Work&& work) {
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
