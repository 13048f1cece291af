# Servers and calls: the library kvt_calls, the kvtcall tool, the tests with
# their test server, and (with HEATREC_FUZZ) the request frame fuzz target.

add_library(kvt_calls STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/calls/tperrno.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/calls/buffers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/calls/frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/calls/trust.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/calls/run_dir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/calls/services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/calls/extensions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/calls/served_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/calls/server_limits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/calls/request_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/calls/stand_in.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/calls/event_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/calls/output_flush.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/calls/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/calls/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/calls/status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/calls/drop_counts.cpp
)
target_include_directories(kvt_calls PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}/include>
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(kvt_calls PUBLIC kvt_ubf Threads::Threads PRIVATE $<BUILD_INTERFACE:posix>)
# The version each server tells in its status report.
target_compile_definitions(kvt_calls PRIVATE KVT_VERSION="${PROJECT_VERSION}")

add_executable(kvtcall ${CMAKE_CURRENT_LIST_DIR}/tools/kvtcall.cpp)
target_link_libraries(kvtcall PRIVATE kvt_calls)

# The status of the servers in a run directory, asked of each server's own loop.
add_executable(kvtadm ${CMAKE_CURRENT_LIST_DIR}/tools/kvtadm.cpp)
target_include_directories(kvtadm PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(kvtadm PRIVATE kvt_calls $<BUILD_INTERFACE:posix>)
target_compile_definitions(kvtadm PRIVATE KVT_VERSION="${PROJECT_VERSION}")

# A server written against the C interface alone, and the tests that run it.
add_executable(calls_testsrv ${CMAKE_CURRENT_LIST_DIR}/tests/calls_testsrv.c)
target_link_libraries(calls_testsrv PRIVATE kvt_calls)
# C++ runtime pieces come from the static library: link as C++.
set_target_properties(calls_testsrv PROPERTIES LINKER_LANGUAGE CXX)

foreach(t calls_unit_test calls_call_test calls_lifecycle_test calls_kvtcall_test
    calls_peer_limits_test calls_trust_test calls_busy_test calls_status_test)
  # Threads calling at once, servers stopping under calls from threads, and
  # servers whose watchdog passes calls on or answers status queries while their
  # own thread is stuck.
  set(labels)
  if(t STREQUAL "calls_call_test" OR t STREQUAL "calls_lifecycle_test"
      OR t STREQUAL "calls_busy_test" OR t STREQUAL "calls_status_test")
    set(labels LABELS concurrent)
  endif()
  heatrec_add_test(NAME ${t} EACH_CASE SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/${t}.cpp
    LIBS kvt_calls testsupport INCLUDES ${CMAKE_CURRENT_LIST_DIR}/src
    DEFINES KVT_TEST_FIELDS="${CMAKE_CURRENT_LIST_DIR}/tests/calls_test.fd"
      KVT_TEST_VERSION="${PROJECT_VERSION}"
    DEPENDS calls_testsrv kvtcall kvtadm TIMEOUT 120 ${labels})
endforeach()

if(HEATREC_FUZZ)
  # Built from the sources themselves, so that the frame checks and the UBF
  # checks under them are all instrumented, whatever the libraries were built with.
  heatrec_add_fuzz_target(NAME calls_frame_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/frame_fuzz.cpp
      ${CMAKE_CURRENT_LIST_DIR}/src/calls/frame.cpp ${KVT_UBF_SOURCES}
    INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include ${CMAKE_CURRENT_LIST_DIR}/src
      ${CMAKE_CURRENT_LIST_DIR}/src/ubf
    LIBS posix Threads::Threads PkgConfig::RE2)
endif()
