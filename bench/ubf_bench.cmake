# UBF buffers: Bget, CBget, CBchg, Bprint (through Bfprint) and Bwrite on
# buffers of 2 and of 200 fields.
add_executable(ubf_bench ${CMAKE_CURRENT_LIST_DIR}/ubf_bench.cpp)
# tpalloc and tpfree are the calls half's: the whole middleware.
target_link_libraries(ubf_bench PRIVATE middleware benchmark::benchmark)
kvt_field_header(ubf_bench ${CMAKE_CURRENT_LIST_DIR}/../server/heatrec.fd)
target_compile_definitions(ubf_bench PRIVATE
  KVT_BENCH_FIELDTBLS="${CMAKE_CURRENT_LIST_DIR}/../server/heatrec.fd")
