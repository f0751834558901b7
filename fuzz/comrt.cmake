# Fuzz targets of the component runtime: the registry file's text form, and texts converted by
# VariantChangeType. Registry inputs go up to 512 KiB, room for keys nested far past the limit
# (two bytes a level).
korax_fuzz_target(comrt_registry_fuzz
    SOURCES ${CMAKE_SOURCE_DIR}/platform/com/fuzz/registry_fuzz.cpp ${CMAKE_SOURCE_DIR}/platform/com/src/registry_format.cpp
    OPTIONS -max_len=524288)
target_include_directories(comrt_registry_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/platform/com/src)
korax_fuzz_target(comrt_variant_text_fuzz
    SOURCES ${CMAKE_SOURCE_DIR}/platform/com/fuzz/variant_text_fuzz.cpp
    LIBS comrt)
