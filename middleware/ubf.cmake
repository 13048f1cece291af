# UBF typed buffers: the library kvt_ubf, the field-table header generator, the
# tests, and (with HEATREC_FUZZ) the fuzz targets.

set(KVT_UBF_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/ubf/berror.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ubf/buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ubf/convert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ubf/fieldtable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ubf/access.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ubf/maintenance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ubf/alloc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ubf/live_buffers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ubf/wire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ubf/print.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ubf/serialize.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ubf/expr_parse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ubf/expr_eval.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ubf/expr_print.cpp
)

# Expression patterns are matched by RE2, whose time is linear in the text.
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

add_library(kvt_ubf STATIC ${KVT_UBF_SOURCES})
target_include_directories(kvt_ubf PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}/include>
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/ubf)
target_link_libraries(kvt_ubf PUBLIC Threads::Threads PRIVATE PkgConfig::RE2 $<BUILD_INTERFACE:posix>)

add_executable(kvtfdgen ${CMAKE_CURRENT_LIST_DIR}/tools/kvtfdgen.cpp)
target_link_libraries(kvtfdgen PRIVATE kvt_ubf)
# The name kvt_field_header runs it by, here and in an installed package alike.
add_executable(heatrec::kvtfdgen ALIAS kvtfdgen)

include(${CMAKE_CURRENT_LIST_DIR}/kvt_field_header.cmake)

# Tests: one executable over the two field tables of the tests, linking the
# buffer library and the calls half that allocates buffers (tpalloc). The time
# limit turns a pattern that stalls matching into a failure, not a hang. Threads
# share the field tables and each has its own Berror: label concurrent.
set(ubf_test_tables ${CMAKE_CURRENT_LIST_DIR}/tests/ubf_test.fd
  ${CMAKE_CURRENT_LIST_DIR}/tests/ubf_reading.fd)
heatrec_add_test(NAME ubf_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/ubf_fields_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ubf_convert_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ubf_access_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ubf_alloc_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ubf_print_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ubf_serialize_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ubf_expr_test.cpp
  LIBS kvt_calls PkgConfig::RE2 testsupport
  DEFINES KVT_TEST_TABLES_DIR="${CMAKE_CURRENT_LIST_DIR}/tests"
  FIELD_HEADER ${ubf_test_tables} FIELD_TABLES ${ubf_test_tables}
  TIMEOUT 300 LABELS concurrent)

# Fuzz targets (clang's libFuzzer under AddressSanitizer and UBSan) for the
# calls that take hostile input: Bread, Bextread, Bboolco. `fuzz` builds them;
# run each as build/bin/ubf_<call>_fuzz [-max_total_time=N] [corpus dir].
if(HEATREC_FUZZ)
  add_library(kvt_ubf_fuzzed STATIC ${KVT_UBF_SOURCES})
  target_include_directories(kvt_ubf_fuzzed PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include
    PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/ubf)
  target_compile_options(kvt_ubf_fuzzed PRIVATE -fsanitize=fuzzer-no-link
    -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  target_link_libraries(kvt_ubf_fuzzed PRIVATE PkgConfig::RE2 posix)
  foreach(call read extread boolco)
    heatrec_add_fuzz_target(NAME ubf_${call}_fuzz
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/ubf_${call}_fuzz.cpp LIBS kvt_ubf_fuzzed
      INCLUDES ${CMAKE_CURRENT_LIST_DIR}/src/ubf ${CMAKE_CURRENT_LIST_DIR}/tests
      DEFINES KVT_FUZZ_FIELDTBLS="${CMAKE_CURRENT_LIST_DIR}/tests/ubf_test.fd:${CMAKE_CURRENT_LIST_DIR}/tests/ubf_reading.fd")
  endforeach()
endif()
