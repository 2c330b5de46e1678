# Sources that keep a translation unit of their own in a unity build, for a
# clash that the lines FastBuild.cmake reads do not show (it groups sources
# by the names that start their lines and those of their headers).
set(ZELVAN_UNITY_ALONE "")

# Inside a unit, GCC takes a type that holds types of the source's unnamed
# namespace (here a state and coroutine frames) for a header's, which other
# units could define differently (-Wsubobject-linkage). Clang does not.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND ZELVAN_UNITY_ALONE
    apps/desktop/host/audio/desktop_audio_channel.cpp
    apps/desktop/ui/src/engine/cooperative_work.cpp
    connectivity/src/lib/quic_endpoint.cpp
  )
endif()
