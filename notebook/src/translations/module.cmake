# Translations: the translation commands and records, preferences and
# language choices, translatable sources, the model contracts and jobs.
target_sources(zelvan_notebook_impl PRIVATE
  src/translations/translation_records.cpp
  src/translations/translation_command.cpp
  src/translations/translation_store.cpp
  src/translations/preferences.cpp
  src/translations/sources.cpp
  src/translations/contract.cpp
  src/translations/jobs.cpp
  src/translations/translation_handler.cpp)
zelvan_test(translations_tests
  SOURCES src/translations/translation_command_test.cpp
          src/translations/contract_test.cpp
          src/translations/translation_store_test.cpp
          src/translations/translation_handler_test.cpp
  LIBS zelvan_notebook_impl)
