# HEATREC end to end (client, heatrecsv with its output read from a pipe,
# MariaDB over TCP, InnoDB table) against a relay that does the same prepared
# insert through libmariadb behind a Unix socket, between slots of the direct
# insert; four clients over one server and over a server each against a relay
# each, with latency percentiles; system calls per call (perf); the server's
# resident memory over 100,000 calls. Runs against an instance that
# scripts/bench.sh starts (its directory is the first argument).
find_library(MARIADB_CLIENT mariadb REQUIRED)
find_path(MARIADB_INCLUDE mysql.h PATH_SUFFIXES mariadb REQUIRED)
add_executable(heatrec_relay ${CMAKE_CURRENT_LIST_DIR}/relay.c ${CMAKE_CURRENT_LIST_DIR}/db_peer.c)
target_include_directories(heatrec_relay PRIVATE ${MARIADB_INCLUDE})
target_link_libraries(heatrec_relay PRIVATE ${MARIADB_CLIENT})
add_executable(heatrec_bench ${CMAKE_CURRENT_LIST_DIR}/heatrec_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_peer.c)
target_include_directories(heatrec_bench PRIVATE ${MARIADB_INCLUDE})
target_link_libraries(heatrec_bench PRIVATE kvt_calls ${MARIADB_CLIENT} Threads::Threads)
kvt_field_header(heatrec_bench ${CMAKE_CURRENT_LIST_DIR}/../server/heatrec.fd)
target_compile_definitions(heatrec_bench PRIVATE
  HEATREC_FIELDTBLS="${CMAKE_CURRENT_LIST_DIR}/../server/heatrec.fd"
  HEATREC_SERVER="$<TARGET_FILE:heatrecsv>"
  HEATREC_RELAY="$<TARGET_FILE:heatrec_relay>")
add_dependencies(heatrec_bench heatrecsv heatrec_relay)
