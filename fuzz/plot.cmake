# Fuzz target of korax3300ctl's picture: the reader of the files a user names to plot.
korax_fuzz_target(plot_file_fuzz
    SOURCES ${CMAKE_SOURCE_DIR}/tools/korax3300ctl/plot/fuzz/plot_file_fuzz.cpp
    LIBS korax3300ctl_plot_data)
