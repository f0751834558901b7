// The picture of a recorded sweep, as korax3300ctl asks for it (acquire --plot, plot): the C
// entry point of libkorax3300ctl_plot.so, the module that draws with Qt. The program loads it only
// when a picture is asked for, so no other command loads Qt.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct Korax3300ctlPlotRequest {
    const char* data;  // a CSV or HDF5 file our recordings wrote
    const char* png;   // where the picture goes (written whole or not at all)
    int width, height;
    // The colours of the file's channels in order (OLE colours, 0x00BBGGRR), or none: then an
    // HDF5 file's own, and for a CSV file the channels' default colours.
    const uint32_t* colors;
    size_t colorCount;
};

// 0 when the picture was written; otherwise `error` holds a text for people.
typedef int (*Korax3300ctlPlotFunction)(const Korax3300ctlPlotRequest* request, char* error, size_t errorSize);

}  // extern "C"

inline constexpr const char* kKorax3300ctlPlotModule = "libkorax3300ctl_plot.so";
inline constexpr const char* kKorax3300ctlPlotEntry = "Korax3300ctlPlot";
