# Benchmark of the storage library against raw file I/O and libgsf's gsf tool: bin/vss_bench.
add_executable(vss_bench ${CMAKE_CURRENT_SOURCE_DIR}/vss_bench.cpp)
target_link_libraries(vss_bench PRIVATE vss_engine)
korax_warnings(vss_bench)
