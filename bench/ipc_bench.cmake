# An empty service call against a raw Unix-socket ping-pong of the same bytes.
add_executable(ipc_bench ${CMAKE_CURRENT_LIST_DIR}/ipc_bench.cpp)
target_link_libraries(ipc_bench PRIVATE kvt_calls)
