# vsstool seal and verify of a large package against sha256sum of the file: bin/package_check_bench.
add_executable(package_check_bench ${CMAKE_CURRENT_SOURCE_DIR}/package_check_bench.cpp)
target_compile_definitions(package_check_bench PRIVATE VSSTOOL="$<TARGET_FILE:vsstool>")
add_dependencies(package_check_bench vsstool VssStore)
korax_warnings(package_check_bench)
