# Outside assistants: the loopback endpoint and its HTTP server, grants,
# profiles and client configurations, with the YAML editor of the clients'
# files.
target_sources(app_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/assistant_file_access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loopback_http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/assistants.cpp
  ${CMAKE_CURRENT_LIST_DIR}/assistant_bridge_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/assistant_codex_configuration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/assistant_connections.cpp
  ${CMAKE_CURRENT_LIST_DIR}/yaml_edit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/assistant_connections_view.cpp)

app_core_test(assistant_file_access_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/assistant_file_access_test.cpp)
app_core_test(assistants_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/assistants_test.cpp)
if(ZELVAN_TESTS)
  target_compile_definitions(assistants_test PRIVATE QUADREL_MCP_PROGRAM="$<TARGET_FILE:quadrel_mcp>")
  add_dependencies(assistants_test quadrel_mcp)
endif()
app_core_test(assistant_codex_configuration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/assistant_codex_configuration_test.cpp)
if(ZELVAN_TESTS)
  target_compile_definitions(assistant_codex_configuration_test PRIVATE
    QUADREL_MCP_PROGRAM="$<TARGET_FILE:quadrel_mcp>")
  add_dependencies(assistant_codex_configuration_test quadrel_mcp)
endif()
app_core_test(assistant_connections_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/assistant_connections_test.cpp)
if(ZELVAN_TESTS)
  target_compile_definitions(assistant_connections_test PRIVATE QUADREL_MCP_PROGRAM="$<TARGET_FILE:quadrel_mcp>")
  add_dependencies(assistant_connections_test quadrel_mcp)
endif()
app_core_test(assistant_grants_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/assistant_grants_test.cpp)
app_core_test(assistant_connections_view_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/assistant_connections_view_test.cpp)
if(ZELVAN_TESTS)
  foreach(assistant_test assistant_grants_test assistant_connections_view_test)
    target_compile_definitions(${assistant_test} PRIVATE QUADREL_MCP_PROGRAM="$<TARGET_FILE:quadrel_mcp>")
    add_dependencies(${assistant_test} quadrel_mcp)
  endforeach()
endif()
