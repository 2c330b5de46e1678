# The prebuilt on-device ML runtimes that scripts/install-runtimes puts in
# third_party_runtimes/: ggml and llama.cpp (CPU backends as plugins) and
# ONNX Runtime. Defines the imported targets
#   zelvan::ggml_base   libggml-base (tensors, gguf, backend interface)
#   zelvan::ggml        libggml (backend registry and plugin loading; brings ggml_base)
#   zelvan::llama       libllama (brings ggml)
#   zelvan::onnxruntime libonnxruntime
# and the path of the outline emoji font (ZELVAN_EMOJI_FONT) that PDF
# exports compile in.
# Programs find these libraries through their build RPATH. The ggml backend
# plugins (libggml-cpu-*.so) are linked next to the programs in bin/ (and
# the test programs in tests/), where ggml_backend_load_all() looks first and
# where gpu_probe is pointed by its caller.

set(ZELVAN_RUNTIMES_DIR "${PROJECT_SOURCE_DIR}/third_party_runtimes/linux-x64"
    CACHE PATH "Folder of the prebuilt ML runtimes (filled by scripts/install-runtimes)")

set(_zr_lib "${ZELVAN_RUNTIMES_DIR}/lib")
set(_zr_required
    "${_zr_lib}/libggml-base.so"
    "${_zr_lib}/libggml.so"
    "${_zr_lib}/libllama.so"
    "${_zr_lib}/libonnxruntime.so.1"
    "${ZELVAN_RUNTIMES_DIR}/ggml/include/ggml-backend.h"
    "${ZELVAN_RUNTIMES_DIR}/llama/include/llama.h"
    "${ZELVAN_RUNTIMES_DIR}/onnxruntime/include/onnxruntime_cxx_api.h"
    "${ZELVAN_RUNTIMES_DIR}/fonts/NotoEmoji-Regular.ttf"
    "${ZELVAN_RUNTIMES_DIR}/fonts/plex/LICENSE.txt")
foreach(_zr_file IN LISTS _zr_required)
  if(NOT EXISTS "${_zr_file}")
    message(FATAL_ERROR
      "The ML runtimes are not installed (missing ${_zr_file}).\n"
      "Run scripts/install-runtimes (scripts/install-deps runs it too), then configure again.")
  endif()
endforeach()

set(ZELVAN_EMOJI_FONT "${ZELVAN_RUNTIMES_DIR}/fonts/NotoEmoji-Regular.ttf")

# Reconfigure when the runtimes are reinstalled.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ZELVAN_RUNTIMES_DIR}/.stamp")

# Resolves lib<name>.so to the versioned file it links to, so that the
# imported location and the soname agree.
function(_zelvan_runtime_library target file include_dirs)
  get_filename_component(_real "${_zr_lib}/${file}" REALPATH)
  get_filename_component(_soname "${_real}" NAME)
  add_library(${target} SHARED IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${_real}"
    IMPORTED_SONAME "${_soname}"
    INTERFACE_INCLUDE_DIRECTORIES "${include_dirs}")
endfunction()

_zelvan_runtime_library(zelvan_rt_ggml_base libggml-base.so "${ZELVAN_RUNTIMES_DIR}/ggml/include")
_zelvan_runtime_library(zelvan_rt_ggml libggml.so "${ZELVAN_RUNTIMES_DIR}/ggml/include")
_zelvan_runtime_library(zelvan_rt_llama libllama.so "${ZELVAN_RUNTIMES_DIR}/llama/include")
_zelvan_runtime_library(zelvan_rt_onnxruntime libonnxruntime.so.1 "${ZELVAN_RUNTIMES_DIR}/onnxruntime/include")
set_property(TARGET zelvan_rt_ggml APPEND PROPERTY INTERFACE_LINK_LIBRARIES zelvan_rt_ggml_base)
set_property(TARGET zelvan_rt_llama APPEND PROPERTY INTERFACE_LINK_LIBRARIES zelvan_rt_ggml)

add_library(zelvan::ggml_base ALIAS zelvan_rt_ggml_base)
add_library(zelvan::ggml ALIAS zelvan_rt_ggml)
add_library(zelvan::llama ALIAS zelvan_rt_llama)
add_library(zelvan::onnxruntime ALIAS zelvan_rt_onnxruntime)

# The backend plugins, linked beside the programs, the test programs and the
# libraries that load them from their own folder (the speech engine and the
# notebook engine).
file(GLOB _zr_plugins "${_zr_lib}/libggml-cpu-*.so")
set(_zr_program_dirs "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}" "${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
if(ZELVAN_TESTS)
  list(APPEND _zr_program_dirs "${CMAKE_BINARY_DIR}/tests")
endif()
foreach(_zr_dir IN LISTS _zr_program_dirs)
  file(MAKE_DIRECTORY "${_zr_dir}")
  foreach(_zr_plugin IN LISTS _zr_plugins)
    get_filename_component(_zr_name "${_zr_plugin}" NAME)
    file(CREATE_LINK "${_zr_plugin}" "${_zr_dir}/${_zr_name}" SYMBOLIC)
  endforeach()
endforeach()

# The ONNX model writer of tests and benchmarks, and the smoke tests of the
# installed runtimes, live beside their package files.
add_subdirectory("${PROJECT_SOURCE_DIR}/runtimes" "${PROJECT_BINARY_DIR}/runtimes")
