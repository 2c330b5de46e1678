# The user interface's road to the engine: bindings, storage worker, backend
# and scheduler, as a static library that the app and its tests link; the
# scripted engine and the logging engine for the tests.
#
# Included from the top level or from the desktop's CMakeLists.txt, after
# the engine (zelvan_notebook) and the core (zelvan_core) are defined.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core)
find_package(QCoro6 REQUIRED COMPONENTS Core)

set(ZELVAN_ENGINE_ACCESS_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ZELVAN_DESKTOP_TESTING_DIR ${CMAKE_CURRENT_LIST_DIR}/../../../testing)

add_library(app_engine_access STATIC
  ${ZELVAN_ENGINE_ACCESS_DIR}/native_bindings.cpp
  ${ZELVAN_ENGINE_ACCESS_DIR}/backend.cpp
  ${ZELVAN_ENGINE_ACCESS_DIR}/storage_scheduler.cpp)
target_include_directories(app_engine_access PUBLIC ${ZELVAN_ENGINE_ACCESS_DIR}/..)
target_include_directories(app_engine_access PRIVATE ${CMAKE_SOURCE_DIR}/notebook/include)
target_link_libraries(app_engine_access PUBLIC Qt6::Core QCoro6::Core zelvan_core Threads::Threads)
# clang 14 cannot emit the function-type check's prologue for some coroutine
# lambdas ("Cannot represent a difference across sections"); the rest of
# UBSan stays on. Public: every coroutine user of this library needs it too.
if(ZELVAN_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(app_engine_access PUBLIC -fno-sanitize=function)
endif()

if(NOT ZELVAN_TESTS)
  return()
endif()

find_package(Qt6 6.4 REQUIRED COMPONENTS Test)

# The scripted engine, and the engine that logs every command on its way
# to the real one. Both export the engine's C functions only.
set(fake_dir ${ZELVAN_DESKTOP_TESTING_DIR}/fake_notebook)
foreach(engine zelvan_fake_notebook zelvan_logged_notebook)
  if(engine STREQUAL "zelvan_fake_notebook")
    add_library(${engine} SHARED ${fake_dir}/fake_notebook.cpp)
  else()
    add_library(${engine} SHARED ${fake_dir}/logging_shim.cpp)
    target_link_libraries(${engine} PRIVATE ${CMAKE_DL_LIBS})
  endif()
  target_include_directories(${engine} PRIVATE ${CMAKE_SOURCE_DIR}/notebook/include)
  target_link_libraries(${engine} PRIVATE zelvan_core)
  target_link_options(${engine} PRIVATE -Wl,--version-script=${fake_dir}/exports.map)
  set_target_properties(${engine} PROPERTIES LINK_DEPENDS ${fake_dir}/exports.map)
endforeach()
set(engine_exports zelvan_open zelvan_call zelvan_close zelvan_free zelvan_transport_identity
  zelvan_work_class zelvan_capture_priority zelvan_llm_begin zelvan_llm_generate zelvan_llm_snapshot
  zelvan_llm_progress zelvan_llm_allow_part zelvan_llm_cancel zelvan_llm_end zelvan_text_tokenize
  zelvan_text_tokenizer_clear)
add_test(NAME fake_notebook_exports_the_engine_functions
  COMMAND ${CMAKE_SOURCE_DIR}/cmake/check_exports.sh $<TARGET_FILE:zelvan_fake_notebook>
          "zelvan_[a-z_]+|quadrel_transport_create" ${engine_exports}
          zelvan_fake_configure zelvan_fake_report zelvan_fake_report_free quadrel_transport_create)
add_test(NAME logged_notebook_exports_the_engine_functions
  COMMAND ${CMAKE_SOURCE_DIR}/cmake/check_exports.sh $<TARGET_FILE:zelvan_logged_notebook>
          "zelvan_[a-z_]+" ${engine_exports})
add_library(zelvan_fake_notebook_control INTERFACE)
target_include_directories(zelvan_fake_notebook_control INTERFACE ${fake_dir})

# The test programs name the engines they load by their built paths.
set(ZELVAN_ENGINE_ACCESS_TEST_DEFINITIONS
  ZELVAN_FAKE_NOTEBOOK="$<TARGET_FILE:zelvan_fake_notebook>"
  ZELVAN_LOGGED_NOTEBOOK="$<TARGET_FILE:zelvan_logged_notebook>"
  ZELVAN_REAL_NOTEBOOK="$<TARGET_FILE:zelvan_notebook>")

function(zelvan_engine_access_test name)
  set(sources ${ARGN})
  set(libs app_engine_access zelvan_fake_notebook_control Qt6::Test)
  if(COMMAND zelvan_qt_test)
    zelvan_qt_test(${name} SOURCES ${sources} LIBS ${libs})
  else()
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${libs})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_compile_definitions(${name} PRIVATE ${ZELVAN_ENGINE_ACCESS_TEST_DEFINITIONS})
  add_dependencies(${name} zelvan_fake_notebook zelvan_logged_notebook zelvan_notebook)
endfunction()

zelvan_engine_access_test(native_bindings_test ${ZELVAN_ENGINE_ACCESS_DIR}/native_bindings_test.cpp)
zelvan_engine_access_test(storage_scheduler_test ${ZELVAN_ENGINE_ACCESS_DIR}/storage_scheduler_test.cpp)
zelvan_engine_access_test(backend_test ${ZELVAN_ENGINE_ACCESS_DIR}/backend_test.cpp)
zelvan_engine_access_test(backend_engine_test ${ZELVAN_ENGINE_ACCESS_DIR}/backend_engine_test.cpp)
