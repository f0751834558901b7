// Hdf5Recording: our recording object that writes each completed sweep into an HDF5 file, which
// h5py, MATLAB, HDFView or any HDF5 reader opens without our code (the entry tree, the writer
// thread and the file names are recording/recording_object.h's; README.md shows the layout and
// how to read volts and seconds).
//
// One dataset per channel that received samples, "/ch<number>", of raw 16-bit codes as the
// device recorded them, chunked (kChunkSamples) and compressed (shuffle and deflate, the
// filters every HDF5 build has), with the channel's scaling (value = offset + step * code, in
// `unit`) and description as attributes; the sweep's timing and origin are attributes of the
// root group. Samples go into the file as they are handed over, chunk by chunk, so memory stays
// the same whatever the sweep's length. A file is written beside its target and renamed into
// place; for a target written in place (a pipe, standard output) the file is made in the
// temporary folder and copied there at the end, since HDF5 writes a file out of order.
#pragma once

#include <Hdf5Recording.h>

#include <comrt/unknown.h>

#include <cstdint>
#include <string>

namespace hdf5rec {

inline constexpr uint64_t kChunkSamples = 65536;
inline constexpr int kDeflateLevel = 1;

// A new Hdf5Recording answering riid (the class factory's CreateInstance).
HRESULT CreateHdf5Recording(IUnknown* outer, REFIID riid, void** ppv);

// "#rrggbb" of an OLE colour (0x00BBGGRR).
std::string ColorText(uint32_t oleColor);
// ISO 8601 texts: the UTC start time "YYYY-MM-DDTHH:MM:SS.mmmZ" from year, day of the year (1
// January = 1) and seconds of the day; the day "YYYY-MM-DD" of an automation date (days since 30
// December 1899), "" for 0.
std::string StartTimeText(long year, long dayOfYear, double secondsOfDay);
std::string DateText(double automationDate);

}  // namespace hdf5rec
