// Shared by the statement layer's own sources only.
#pragma once

#include <cstddef>

#include "sql/statement.h"

namespace zelvan::sql::detail {

struct Compiled {
  Statement statement;  // empty when the compiled part held only blanks or comments
  std::size_t used = 0;  // bytes of the text the compiler consumed
};

// Compiles the first statement of a text given with its length; `flags`
// are SQLite's preparation flags.
SqlResult<Compiled> compile_next(sqlite3* handle, const char* text, std::size_t length, unsigned flags = 0);

// The database failure with the connection's current message.
SqlError connection_failure(sqlite3* handle, int rc);

}  // namespace zelvan::sql::detail
