# Firmware image loading through the whole driver (over simbus, and over libusb under
# usbdevfs-bridge) against the bare frames on the same socket: bin/image_load_bench [MiB] [turns].
if(TARGET Korax3300Driver)
    add_executable(image_load_bench ${CMAKE_CURRENT_SOURCE_DIR}/image_load_bench.cpp)
    target_include_directories(image_load_bench PRIVATE ${CMAKE_SOURCE_DIR}/platform/usb/include)
    target_link_libraries(image_load_bench PRIVATE comrt korax3300driver_interfaces korax3300sim_model)
    target_compile_definitions(image_load_bench PRIVATE
        KORAX3300_DRIVER_PATH="$<TARGET_FILE:Korax3300Driver>" SORVANE_DRIVER_PATH="$<TARGET_FILE:SorvaneDriver>")
    add_dependencies(image_load_bench Korax3300Driver SorvaneDriver)
    # The libusb path runs under the bridge where umockdev is installed.
    if(TARGET usbdevfs-bridge)
        target_compile_definitions(image_load_bench PRIVATE USBDEVFS_BRIDGE="$<TARGET_FILE:usbdevfs-bridge>")
        add_dependencies(image_load_bench usbdevfs-bridge)
    endif()
    korax_warnings(image_load_bench)
endif()
