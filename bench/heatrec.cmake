# HEATREC end to end (client, heatrecsv, MariaDB, InnoDB table) against the same
# prepared insert through libmariadb; scale-out over 1, 2 and 4 servers; the
# server's resident memory over 100,000 calls. Runs against an instance that
# scripts/bench.sh starts (its directory is the first argument).
find_library(MARIADB_CLIENT mariadb REQUIRED)
find_path(MARIADB_INCLUDE mysql.h PATH_SUFFIXES mariadb REQUIRED)
add_executable(heatrec_bench ${CMAKE_CURRENT_LIST_DIR}/heatrec_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_peer.c)
target_include_directories(heatrec_bench PRIVATE ${MARIADB_INCLUDE})
target_link_libraries(heatrec_bench PRIVATE middleware ${MARIADB_CLIENT} Threads::Threads)
kvt_field_header(heatrec_bench ${CMAKE_CURRENT_LIST_DIR}/../server/heatrec.fd)
target_compile_definitions(heatrec_bench PRIVATE
  HEATREC_FIELDTBLS="${CMAKE_CURRENT_LIST_DIR}/../server/heatrec.fd"
  HEATREC_SERVER="$<TARGET_FILE:heatrecsv>")
add_dependencies(heatrec_bench heatrecsv)
