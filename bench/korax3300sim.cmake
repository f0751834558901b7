# The simulated mainframe's round trips against a bare socket echo (the bus's limit).
add_executable(korax3300sim_round_trip_bench ${CMAKE_SOURCE_DIR}/korax3300sim/bench/round_trip_bench.cpp)
target_include_directories(korax3300sim_round_trip_bench PRIVATE
    ${CMAKE_SOURCE_DIR}/korax3300sim/src ${CMAKE_SOURCE_DIR}/korax3300sim/tests
    ${CMAKE_SOURCE_DIR}/platform/usb/include)
target_link_libraries(korax3300sim_round_trip_bench PRIVATE korax3300sim_model korax_test_support)
korax_warnings(korax3300sim_round_trip_bench)
