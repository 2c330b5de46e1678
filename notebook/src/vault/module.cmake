# Sealed payloads and the list orderings shared by several modules.
find_package(ICU REQUIRED COMPONENTS uc)
target_sources(zelvan_notebook_impl PRIVATE
  src/vault/vault.cpp
  src/vault/ordering.cpp)
target_link_libraries(zelvan_notebook_impl PRIVATE ICU::uc)
zelvan_test(vault_tests
  SOURCES
    src/vault/vault_test.cpp
    src/vault/ordering_test.cpp
  LIBS zelvan_notebook_impl)
