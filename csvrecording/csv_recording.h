// CsvRecording: our own recording object. A client (korax3300ctl, a test) creates it by class
// id, names a file with ICsvRecording::FilePath and hands it to a mainframe's CreateRecording;
// the driver then fills its tree of entries (IRecording and the entry interfaces of
// SorvaneRecording.idl) and each completed sweep becomes one CSV file:
//
//     Time (s),Ch 01 (V),Ch 03 (V)
//     -0.00002,0.25,-1.5
//     ...
//
// a header row with the name and units of every channel that received samples (in channel
// number order), then one row per sample time (i × interval − pre-trigger time, so 0 is the
// trigger), each value scaled to the channel's units (Y0 + sample × YStep of its channel entry).
// Channel entries are numbered 1, 2, ... in the order they were asked for, which is the order in
// which a recorder adds its channels. The first sweep goes to FilePath, the k-th to the same
// name with "-k" before the extension; a file is written under a temporary name and renamed
// into place, so it is either whole or absent.
#pragma once

#include <SorvaneRecording.h>

#include <comrt/unknown.h>

#include <string>
#include <vector>

namespace csvrec {

// A new CsvRecording answering riid (the class factory's CreateInstance).
HRESULT CreateCsvRecording(IUnknown* outer, REFIID riid, void** ppv);

// The CSV text of one sweep (exposed for tests). Columns are the channels with samples.
struct SweepColumn {
    std::string name;
    std::string units;
    double y0 = 0;
    double yStep = 1;
    std::vector<int16_t> samples;
};
std::string FormatSweep(double startTime, double interval, double preTrigger, size_t rows,
                        const std::vector<SweepColumn>& columns);
// The file of the k-th sweep (k from 1).
std::string SweepFileName(const std::string& path, long k);

}  // namespace csvrec
