# The page-sealing layer under SQLite that the search cache is kept with.
target_sources(zelvan_notebook_impl PRIVATE src/sealed_sqlite/sealed_vfs.cpp)
zelvan_test(sealed_sqlite_tests SOURCES src/sealed_sqlite/sealed_vfs_test.cpp LIBS zelvan_notebook_impl)
