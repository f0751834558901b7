// What a picture of a sweep is drawn from: each channel of a CSV or HDF5 file our recordings
// wrote, reduced to one column per pixel (the first, last, lowest and highest value of the samples
// that fall into it), so a sweep of any length is read once, in blocks, into a few kilobytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace plot {

struct PlotTrace {
    std::string name, units;
    uint32_t rgb = 0;  // 0xRRGGBB
    // Per column; NaN where no sample falls.
    std::vector<float> first, last, low, high;
};

struct PlotData {
    std::string title;
    double t0 = 0, t1 = 0;  // times of the first and the last sample, from the trigger (s)
    uint64_t samples = 0;   // per channel
    std::vector<PlotTrace> traces;
    double low = 0, high = 0;  // over every trace
};

// The channels' default colours (OLE, 0x00BBGGRR) by channel index, as the driver gives them.
inline constexpr uint32_t kDefaultColors[8] = {0x0000FF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                               0xFF0000, 0xFF00FF, 0xFFFFFF, 0x0080FF};
uint32_t RgbOfOleColor(uint32_t ole);

// Reads `file` (HDF5 by its signature, else CSV) into `columns` columns. `colors` (OLE colours,
// one per channel of the file in order) replaces the file's own; without them an HDF5 file's
// channels keep theirs, and a CSV column named "Ch NN" (the driver's default name) gets channel
// NN's default colour, any other the default colour of its position.
bool ReadPlotData(const std::string& file, size_t columns, std::span<const uint32_t> colors, PlotData* data,
                  std::string* why);

}  // namespace plot
