# Fuzz targets of flashwright's image decoders, one per decoder, all from one source.
foreach(format Coff TiCoff IntelHex SRecord Raw PassThrough)
    string(TOLOWER ${format} name)
    korax_fuzz_target(flashwright_${name}_fuzz
        SOURCES ${CMAKE_SOURCE_DIR}/flashwright/fuzz/decoder_fuzz.cpp
        LIBS flashwright_decoders)
    target_compile_definitions(flashwright_${name}_fuzz PRIVATE FW_FUZZ_FORMAT=${format})
endforeach()

# The package check's parsers: manifest, minisign signature, public and secret key files.
korax_fuzz_target(flashwright_package_fuzz
    SOURCES ${CMAKE_SOURCE_DIR}/flashwright/fuzz/package_fuzz.cpp
    LIBS flashwright_package)
