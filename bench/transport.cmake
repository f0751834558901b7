# Request/reply round trips through the driver's whole transport over simbus, against a bare
# Unix socket ping-pong of the same frames (the limit), in turns: bin/transport_bench [round trips] [turns].
add_executable(transport_bench ${CMAKE_CURRENT_SOURCE_DIR}/transport_bench.cpp)
target_link_libraries(transport_bench PRIVATE korax3300_transport korax_simbus_device)
korax_warnings(transport_bench)
