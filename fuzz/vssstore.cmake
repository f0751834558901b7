# Fuzz target of the storage library: arbitrary bytes opened and walked as a storage file.
korax_fuzz_target(vss_open_fuzz
    SOURCES ${CMAKE_SOURCE_DIR}/vssstore/fuzz/vss_open_fuzz.cpp
    LIBS vss_engine)
