# The one way to add a test or a fuzz target. Included by the root CMakeLists.txt.
#
# heatrec_add_test(NAME <name>
#                  SOURCES <file>... | COMMAND <program> <arg>...
#                  [LIBS <target>...] [INCLUDES <dir>...] [DEFINES <NAME=value>...]
#                  [DEPENDS <target>...]      built first (servers, tools the test runs)
#                  [DB]                       needs the private MariaDB: label db, run alone
#                  [CLUSTER]                  needs the private three-node cluster: labels
#                                             db and cluster, run alone
#                  [EACH_CASE [PREFIX <p>]]   one ctest test per gtest case, named <p>Suite.Case
#                  [FIELD_TABLES <fd>...]     KVT_FIELDTBLS of the test, colon-joined
#                  [FIELD_HEADER <fd>...]     the identifiers of these tables as a header
#                  [LABELS <label>...] [TIMEOUT <seconds>])
#
# SOURCES builds an executable <name> linked with LIBS and GTest::gtest_main, and
# registers it as one test <name> unless EACH_CASE is given. COMMAND registers a
# test that runs a program or script of the tree. A DB or CLUSTER test is always
# run whole.
#
# heatrec_add_fuzz_target(NAME <name> SOURCES <file>...
#                         [LIBS <target>...] [INCLUDES <dir>...] [DEFINES <NAME=value>...])
#
# A libFuzzer executable (clang, with HEATREC_FUZZ) under AddressSanitizer and
# UBSan, its sources instrumented for coverage; `make fuzz` runs every one.

set(HEATREC_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

function(heatrec_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 T "DB;CLUSTER;EACH_CASE" "NAME;PREFIX;TIMEOUT"
    "SOURCES;COMMAND;LIBS;INCLUDES;DEFINES;DEPENDS;FIELD_TABLES;FIELD_HEADER;LABELS")
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "heatrec_add_test(${T_NAME}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT T_NAME OR (NOT T_SOURCES AND NOT T_COMMAND) OR (T_SOURCES AND T_COMMAND))
    message(FATAL_ERROR "heatrec_add_test(${T_NAME}): NAME and one of SOURCES or COMMAND")
  endif()
  if(T_EACH_CASE AND (T_DB OR T_CLUSTER OR T_COMMAND))
    message(FATAL_ERROR "heatrec_add_test(${T_NAME}): EACH_CASE is for gtest programs without DB")
  endif()

  if(T_DB OR T_CLUSTER)
    set(T_LABELS db ${T_LABELS})
    if(NOT T_TIMEOUT)
      set(T_TIMEOUT 600)
    endif()
  endif()
  if(T_CLUSTER)
    list(APPEND T_LABELS cluster)
  endif()
  set(env)
  if(T_DB)
    list(APPEND env "${HEATREC_TESTDB_ENV}")
  endif()
  if(T_CLUSTER)
    list(APPEND env "HEATREC_TESTCLUSTER_DIR=${HEATREC_TESTCLUSTER_DIR}")
  endif()
  if(T_FIELD_TABLES)
    string(REPLACE ";" ":" tables "${T_FIELD_TABLES}")
    list(APPEND env "KVT_FIELDTBLS=${tables}")
  endif()

  if(T_COMMAND)
    add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  else()
    add_executable(${T_NAME} ${T_SOURCES})
    target_include_directories(${T_NAME} PRIVATE ${T_INCLUDES})
    target_compile_definitions(${T_NAME} PRIVATE ${T_DEFINES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main)
    if(T_FIELD_HEADER)
      kvt_field_header(${T_NAME} ${T_FIELD_HEADER})
    endif()
    if(T_DEPENDS)
      add_dependencies(${T_NAME} ${T_DEPENDS})
    endif()
    if(T_EACH_CASE)
      # The discovered tests take their properties as one flat list: no value
      # may be a list itself.
      list(LENGTH T_LABELS labels)
      list(LENGTH env vars)
      if(labels GREATER 1 OR vars GREATER 1)
        message(FATAL_ERROR "heatrec_add_test(${T_NAME}): EACH_CASE takes one label at most")
      endif()
      set(props)
      foreach(p TIMEOUT LABELS)
        if(T_${p})
          list(APPEND props ${p} ${T_${p}})
        endif()
      endforeach()
      if(env)
        list(APPEND props ENVIRONMENT ${env})
      endif()
      gtest_discover_tests(${T_NAME} TEST_PREFIX "${T_PREFIX}" DISCOVERY_TIMEOUT 60
        PROPERTIES ${props})
      return()
    endif()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
  if(T_DB)
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED testdb RUN_SERIAL ON)
  endif()
  if(T_CLUSTER)
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED testcluster RUN_SERIAL ON)
  endif()
  if(env)
    set_property(TEST ${T_NAME} PROPERTY ENVIRONMENT ${env})
  endif()
  if(T_LABELS)
    set_property(TEST ${T_NAME} PROPERTY LABELS ${T_LABELS})
  endif()
  if(T_TIMEOUT)
    set_property(TEST ${T_NAME} PROPERTY TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

function(heatrec_add_fuzz_target)
  cmake_parse_arguments(PARSE_ARGV 0 F "" "NAME" "SOURCES;LIBS;INCLUDES;DEFINES")
  if(F_UNPARSED_ARGUMENTS OR NOT F_NAME OR NOT F_SOURCES)
    message(FATAL_ERROR "heatrec_add_fuzz_target(${F_NAME}): NAME and SOURCES, nothing else")
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_include_directories(${F_NAME} PRIVATE ${F_INCLUDES})
  target_compile_definitions(${F_NAME} PRIVATE ${F_DEFINES})
  target_compile_options(${F_NAME} PRIVATE ${HEATREC_FUZZ_FLAGS})
  target_link_options(${F_NAME} PRIVATE ${HEATREC_FUZZ_FLAGS})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  if(NOT TARGET fuzz)
    add_custom_target(fuzz)
  endif()
  add_dependencies(fuzz ${F_NAME})
endfunction()
