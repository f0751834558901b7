# The simulated mainframe's handling of anything a host sends (frames, header blocks).
korax_fuzz_target(korax3300sim_device_input_fuzz
    SOURCES ${CMAKE_SOURCE_DIR}/korax3300sim/fuzz/device_input_fuzz.cpp
    LIBS korax3300sim_model)
target_include_directories(korax3300sim_device_input_fuzz PRIVATE
    ${CMAKE_SOURCE_DIR}/korax3300sim/src ${CMAKE_SOURCE_DIR}/platform/usb/include)
