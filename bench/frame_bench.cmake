# frame_bench: cost of one wizard frame (build + diff) and the bytes it writes to the console.
find_package(benchmark REQUIRED)
add_executable(frame_bench ${CMAKE_CURRENT_LIST_DIR}/frame_bench.cpp)
target_link_libraries(frame_bench PRIVATE velmora_wizard benchmark::benchmark)
