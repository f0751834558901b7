# Fuzz targets of the driver's transport: everything a mainframe sends (header blocks, bulk
# blocks, settings replies), notification bundles, and the message definition file.
set(transport_fuzz_dir ${CMAKE_SOURCE_DIR}/korax3300driver/transport/fuzz)
korax_fuzz_target(transport_receive_fuzz
    SOURCES ${transport_fuzz_dir}/receive_fuzz.cpp
    LIBS korax3300_transport)
target_include_directories(transport_receive_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/korax3300driver/transport/tests)
korax_fuzz_target(transport_notification_fuzz
    SOURCES ${transport_fuzz_dir}/notification_fuzz.cpp
    LIBS korax3300_transport)
korax_fuzz_target(transport_definitions_fuzz
    SOURCES ${transport_fuzz_dir}/definitions_fuzz.cpp
    LIBS korax3300_transport)
