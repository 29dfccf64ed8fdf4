# tui_toolkit_bench: the toolkit alone on a 200x60 screen: drawing a busy frame, diffing it
# (idle, a few cells changed, full repaint) and the bytes each case writes.
find_package(benchmark REQUIRED)
add_executable(tui_toolkit_bench ${CMAKE_CURRENT_LIST_DIR}/tui_toolkit_bench.cpp)
target_link_libraries(tui_toolkit_bench PRIVATE velmora_tui benchmark::benchmark)
