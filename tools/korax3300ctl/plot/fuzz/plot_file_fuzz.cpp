// Fuzz target of the picture's reader: any file a user may name to `korax3300ctl plot` (a CSV
// file or anything else; an input starting with the HDF5 signature goes to libhdf5), read into
// the columns of a small picture. The input lies in a memory file, named by its descriptor.
#include "plot_data.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("plot_file_fuzz", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
    plot::PlotData d;
    std::string why;
    plot::ReadPlotData(path, 64, {}, &d, &why);
    return 0;
}
