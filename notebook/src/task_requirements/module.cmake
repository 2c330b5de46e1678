target_sources(zelvan_notebook_impl PRIVATE src/task_requirements/task_requirements.cpp)
zelvan_test(task_requirements_tests
  SOURCES src/task_requirements/task_requirements_test.cpp
  LIBS zelvan_notebook_impl)
