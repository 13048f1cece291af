# Our prepared execute against libmariadb's on a BLACKHOLE table of a private
# MariaDB instance that the benchmark starts and stops itself.
find_library(MARIADB_CLIENT mariadb REQUIRED)
find_path(MARIADB_INCLUDE mysql.h PATH_SUFFIXES mariadb REQUIRED)
add_executable(db_bench ${CMAKE_CURRENT_LIST_DIR}/db_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/db_peer.c)
target_include_directories(db_bench PRIVATE ${MARIADB_INCLUDE})
target_compile_definitions(db_bench PRIVATE HEATREC_SOURCE_DIR="${CMAKE_CURRENT_LIST_DIR}/..")
target_link_libraries(db_bench PRIVATE db ${MARIADB_CLIENT})
