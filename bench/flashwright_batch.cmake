# flashwright --batch over 1, 4 and 16 simulated mainframes against the floor the driver's rules
# set: bin/flashwright_batch_bench [RUNS]. Through the Korax3300 driver on korax3300-sim's device
# model, and in-process over the network driver's test double (parallel connections). Run it
# from a release build.
if(TARGET Korax3300Driver AND TARGET NetDriverDouble)
    add_executable(flashwright_batch_bench ${CMAKE_CURRENT_SOURCE_DIR}/flashwright_batch_bench.cpp)
    target_include_directories(flashwright_batch_bench PRIVATE ${CMAKE_SOURCE_DIR}/flashwright/tests/net_driver_double)
    target_link_libraries(flashwright_batch_bench PRIVATE flashwright_core korax3300sim_model
                          ${CMAKE_DL_LIBS})
    target_compile_definitions(flashwright_batch_bench PRIVATE
        FLASHWRIGHT="$<TARGET_FILE:flashwright>"
        VSSTOOL="$<TARGET_FILE:vsstool>"
        REGSVR="$<TARGET_FILE:regsvr>"
        KORAX3300CTL="$<TARGET_FILE:korax3300ctl>"
        VSSSTORE_LIBRARY="$<TARGET_FILE:VssStore>"
        SORVANE_DRIVER_LIBRARY="$<TARGET_FILE:SorvaneDriver>"
        KORAX3300_DRIVER_LIBRARY="$<TARGET_FILE:Korax3300Driver>"
        NET_DRIVER_DOUBLE_LIBRARY="$<TARGET_FILE:NetDriverDouble>")
    add_dependencies(flashwright_batch_bench flashwright vsstool regsvr korax3300ctl VssStore SorvaneDriver
                     Korax3300Driver NetDriverDouble)
    korax_warnings(flashwright_batch_bench)
endif()
