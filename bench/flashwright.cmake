# flashwright's export against srec_cat and objcopy on 16 MiB HEX, S-record and raw files:
# bin/flashwright_bench [RUNS]. Run it from a release build (the sanitizers slow ours only).
add_executable(flashwright_bench ${CMAKE_CURRENT_SOURCE_DIR}/flashwright_bench.cpp)
target_link_libraries(flashwright_bench PRIVATE flashwright_decoders)
target_compile_definitions(flashwright_bench PRIVATE
    FLASHWRIGHT="$<TARGET_FILE:flashwright>"
    VSSTOOL="$<TARGET_FILE:vsstool>"
    REGSVR="$<TARGET_FILE:regsvr>"
    VSSSTORE_LIBRARY="$<TARGET_FILE:VssStore>")
add_dependencies(flashwright_bench flashwright vsstool regsvr VssStore)
korax_warnings(flashwright_bench)
