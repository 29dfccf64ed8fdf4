# finishing_bench: throughput of assembly and hashing on real files (compared with cp and openssl).
add_executable(finishing_bench ${CMAKE_CURRENT_LIST_DIR}/finishing_bench.cpp)
target_link_libraries(finishing_bench PRIVATE velmora_downloader)
