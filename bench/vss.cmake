# Benchmark of the storage library against raw file I/O and libgsf's gsf tool: bin/vss_bench.
add_executable(vss_bench ${CMAKE_CURRENT_SOURCE_DIR}/vss_bench.cpp)
target_link_libraries(vss_bench PRIVATE vss_engine)
korax_warnings(vss_bench)

# Whole vsstool commands against tar, cp and cat: bin/vsstool_bench.
add_executable(vsstool_bench ${CMAKE_CURRENT_SOURCE_DIR}/vsstool_bench.cpp)
target_compile_definitions(vsstool_bench PRIVATE VSSTOOL="$<TARGET_FILE:vsstool>")
add_dependencies(vsstool_bench vsstool VssStore)
korax_warnings(vsstool_bench)
