# UBF typed buffers: the library kvt_ubf, the field-table header generator, the
# tests, and (with HEATREC_FUZZ) the fuzz targets.

set(KVT_UBF_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/ubf/errors.cpp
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
target_link_libraries(kvt_ubf PUBLIC Threads::Threads PRIVATE PkgConfig::RE2)

add_executable(kvtfdgen ${CMAKE_CURRENT_LIST_DIR}/tools/kvtfdgen.cpp)
target_link_libraries(kvtfdgen PRIVATE kvt_ubf)
# The name kvt_field_header runs it by, here and in an installed package alike.
add_executable(heatrec::kvtfdgen ALIAS kvtfdgen)

include(${CMAKE_CURRENT_LIST_DIR}/kvt_field_header.cmake)

# Tests: one executable over the test field table and the server's.
add_executable(ubf_test
  ${CMAKE_CURRENT_LIST_DIR}/tests/ubf_fields_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/ubf_convert_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/ubf_access_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/ubf_alloc_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/ubf_print_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/ubf_serialize_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/ubf_expr_test.cpp
)
target_link_libraries(ubf_test PRIVATE kvt_ubf PkgConfig::RE2 testsupport GTest::gtest_main)
target_compile_definitions(ubf_test PRIVATE HEATREC_SOURCE_DIR="${CMAKE_CURRENT_LIST_DIR}/..")
kvt_field_header(ubf_test ${CMAKE_CURRENT_LIST_DIR}/tests/ubf_test.fd
  ${CMAKE_CURRENT_LIST_DIR}/../server/heatrec.fd)
add_dependencies(ubf_test kvtfdgen)
add_test(NAME ubf_test COMMAND ubf_test)
# The time limit turns a pattern that stalls matching into a failure, not a hang.
# Threads share the field tables and each has its own Berror: label concurrent.
set_tests_properties(ubf_test PROPERTIES TIMEOUT 300 LABELS concurrent ENVIRONMENT
  "KVT_FIELDTBLS=${CMAKE_CURRENT_LIST_DIR}/tests/ubf_test.fd:${CMAKE_CURRENT_LIST_DIR}/../server/heatrec.fd")

# Fuzz targets (clang's libFuzzer under AddressSanitizer and UBSan) for the
# calls that take hostile input: Bread, Bextread, Bboolco. `fuzz` builds them;
# run each as build/bin/ubf_<call>_fuzz [-max_total_time=N] [corpus dir].
if(HEATREC_FUZZ)
  set(kvt_fuzz_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_library(kvt_ubf_fuzzed STATIC ${KVT_UBF_SOURCES})
  target_include_directories(kvt_ubf_fuzzed PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include
    PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/ubf)
  target_compile_options(kvt_ubf_fuzzed PRIVATE -fsanitize=fuzzer-no-link ${kvt_fuzz_flags})
  target_link_libraries(kvt_ubf_fuzzed PRIVATE PkgConfig::RE2)
  if(NOT TARGET fuzz)
    add_custom_target(fuzz)
  endif()
  foreach(call read extread boolco)
    add_executable(ubf_${call}_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz/ubf_${call}_fuzz.cpp)
    target_link_libraries(ubf_${call}_fuzz PRIVATE kvt_ubf_fuzzed)
    target_compile_definitions(ubf_${call}_fuzz PRIVATE 
      KVT_FUZZ_FIELDTBLS="${CMAKE_CURRENT_LIST_DIR}/tests/ubf_test.fd:${CMAKE_CURRENT_LIST_DIR}/../server/heatrec.fd")
    target_compile_options(ubf_${call}_fuzz PRIVATE -fsanitize=fuzzer ${kvt_fuzz_flags})
    target_link_options(ubf_${call}_fuzz PRIVATE -fsanitize=fuzzer ${kvt_fuzz_flags})
    add_dependencies(fuzz ubf_${call}_fuzz)
  endforeach()
endif()
