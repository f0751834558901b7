# Fuzz target of the driver's acquisition layer: every reply its recorder and channel requests
# read (settings replies, write position, sample arrays).
korax_fuzz_target(acquisition_replies_fuzz
    SOURCES ${CMAKE_SOURCE_DIR}/korax3300driver/acquisition/fuzz/replies_fuzz.cpp
    LIBS korax3300_acquisition)
target_include_directories(acquisition_replies_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/korax3300driver/transport/tests)
