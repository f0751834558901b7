# Fuzz targets of the component runtime: the registry file's text form, and texts converted by
# VariantChangeType.
korax_fuzz_target(comrt_registry_fuzz
    SOURCES ${CMAKE_SOURCE_DIR}/platform/com/fuzz/registry_fuzz.cpp ${CMAKE_SOURCE_DIR}/platform/com/src/registry_format.cpp)
target_include_directories(comrt_registry_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/platform/com/src)
korax_fuzz_target(comrt_variant_text_fuzz
    SOURCES ${CMAKE_SOURCE_DIR}/platform/com/fuzz/variant_text_fuzz.cpp
    LIBS comrt)
