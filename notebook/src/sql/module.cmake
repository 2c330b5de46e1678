# The statement layer: connections, statements, runners and row readers.
target_sources(zelvan_notebook_impl PRIVATE
  src/sql/error.cpp
  src/sql/statement.cpp
  src/sql/run.cpp
  src/sql/plain_row.cpp)

zelvan_test(sql_tests SOURCES src/sql/sql_test.cpp LIBS zelvan_notebook_impl)
