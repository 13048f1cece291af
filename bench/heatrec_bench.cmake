# HEATREC end to end (client, heatrecsv, MariaDB, InnoDB table) against a relay
# that does the same prepared insert through libmariadb behind a Unix socket,
# with the direct insert as the lower bound; scale-out over 1, 2 and 4 servers
# against 4 relays; the server's resident memory over 100,000 calls. Runs
# against an instance that scripts/bench.sh starts (its directory is the first
# argument).
find_library(MARIADB_CLIENT mariadb REQUIRED)
find_path(MARIADB_INCLUDE mysql.h PATH_SUFFIXES mariadb REQUIRED)
add_executable(heatrec_relay ${CMAKE_CURRENT_LIST_DIR}/relay.c ${CMAKE_CURRENT_LIST_DIR}/db_peer.c)
target_include_directories(heatrec_relay PRIVATE ${MARIADB_INCLUDE})
target_link_libraries(heatrec_relay PRIVATE ${MARIADB_CLIENT})
add_executable(heatrec_bench ${CMAKE_CURRENT_LIST_DIR}/heatrec_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_peer.c)
target_include_directories(heatrec_bench PRIVATE ${MARIADB_INCLUDE}
  ${CMAKE_SOURCE_DIR}/middleware/src)
target_link_libraries(heatrec_bench PRIVATE middleware kvt_calls ${MARIADB_CLIENT} Threads::Threads)
kvt_field_header(heatrec_bench ${CMAKE_CURRENT_LIST_DIR}/../server/heatrec.fd)
target_compile_definitions(heatrec_bench PRIVATE
  HEATREC_FIELDTBLS="${CMAKE_CURRENT_LIST_DIR}/../server/heatrec.fd"
  HEATREC_SERVER="$<TARGET_FILE:heatrecsv>"
  HEATREC_RELAY="$<TARGET_FILE:heatrec_relay>")
add_dependencies(heatrec_bench heatrecsv heatrec_relay)
