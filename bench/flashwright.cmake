# flashwright's export against srec_cat and objcopy on 16 MiB HEX, S-record and raw files, and
# against objcopy on 128 MiB raw and S-record files with peak resident memory:
# bin/flashwright_bench [RUNS]. Run it from a release build (-DKORAX_SANITIZE=OFF; the
# sanitizers slow ours only). It needs about 1 GiB in the temporary folder.
add_executable(flashwright_bench ${CMAKE_CURRENT_SOURCE_DIR}/flashwright_bench.cpp)
target_link_libraries(flashwright_bench PRIVATE flashwright_decoders)
target_compile_definitions(flashwright_bench PRIVATE
    FLASHWRIGHT="$<TARGET_FILE:flashwright>"
    VSSTOOL="$<TARGET_FILE:vsstool>"
    REGSVR="$<TARGET_FILE:regsvr>"
    VSSSTORE_LIBRARY="$<TARGET_FILE:VssStore>")
add_dependencies(flashwright_bench flashwright vsstool regsvr VssStore)
korax_warnings(flashwright_bench)
