# download_bench: one download through the engine, no user interface (for download-bench.sh).
add_executable(download_bench ${CMAKE_CURRENT_LIST_DIR}/download_bench.cpp)
target_link_libraries(download_bench PRIVATE velmora_downloader)
