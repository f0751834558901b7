# Fuzz targets of the OS services: the profile (INI) file reader.
korax_fuzz_target(profile_fuzz
    SOURCES ${CMAKE_SOURCE_DIR}/platform/os/fuzz/profile_fuzz.cpp
    LIBS korax_os)
