# Acquisitions into the CSV and the HDF5 recording against the device-read limit, and
# korax3300ctl's peak memory: bin/acquisition_bench [MSAMPLES...].
if(TARGET Korax3300Driver AND TARGET Hdf5Recording)
    add_executable(acquisition_bench ${CMAKE_CURRENT_SOURCE_DIR}/acquisition_bench.cpp)
    target_link_libraries(acquisition_bench PRIVATE comrt recording_core hdf5_recording_interfaces
        korax3300driver_interfaces)
    target_compile_definitions(acquisition_bench PRIVATE
        REGSVR="$<TARGET_FILE:regsvr>" KORAX3300CTL="$<TARGET_FILE:korax3300ctl>" KORAX3300_SIM="$<TARGET_FILE:korax3300-sim>"
        KORAX3300_DRIVER_PATH="$<TARGET_FILE:Korax3300Driver>" SORVANE_DRIVER_PATH="$<TARGET_FILE:SorvaneDriver>"
        CSV_RECORDING_PATH="$<TARGET_FILE:CsvRecording>" HDF5_RECORDING_PATH="$<TARGET_FILE:Hdf5Recording>")
    add_dependencies(acquisition_bench regsvr korax3300ctl korax3300-sim Korax3300Driver SorvaneDriver CsvRecording
        Hdf5Recording)
    korax_warnings(acquisition_bench)
endif()
