# Sealed payloads and the list orderings shared by several modules.
target_sources(zelvan_notebook_impl PRIVATE
  src/vault/vault.cpp
  src/vault/ordering.cpp
  src/vault/sealed_json.cpp)
zelvan_test(vault_tests
  SOURCES
    src/vault/vault_test.cpp
    src/vault/ordering_test.cpp
  LIBS zelvan_notebook_impl)
