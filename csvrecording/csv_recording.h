// CsvRecording: our own recording object for command-line acquisitions and tests. A client
// (korax3300ctl, a test) creates it by class id, names a file with ICsvRecording::FilePath and
// hands it to a mainframe's CreateRecording; each completed sweep becomes one CSV file (the entry
// tree, the writer thread and the file names are recording/recording_object.h's):
//
//     Time (s),Ch 01 (V),Ch 03 (V)
//     -0.00002,0.25,-1.5
//     ...
//
// a header row with the name and units of every channel that received samples (in channel
// number order), then one row per sample time (i × interval − pre-trigger time, so 0 is the
// trigger), each value scaled to the channel's units (Y0 + sample × YStep of its channel entry),
// numbers as printf's %.10g writes them.
//
// Rows interleave the channels, which the driver hands over one after another: the samples are
// kept in a scratch file as they come (unnamed, beside the target, or in the temporary folder
// for a target written in place), 2 bytes per sample, and the rows are written from it in blocks
// once the sweep is complete, so memory stays the same whatever the sweep's length.
#pragma once

#include <SorvaneRecording.h>

#include <comrt/unknown.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace csvrec {

// A new CsvRecording answering riid (the class factory's CreateInstance).
HRESULT CreateCsvRecording(IUnknown* outer, REFIID riid, void** ppv);

// One column of the file: a channel with samples.
struct Column {
    std::string name;
    std::string units;
    double y0 = 0;
    double yStep = 1;
};

// Writes the rows of a sweep: the header, then blocks of rows from the columns' samples. Each
// column's value texts are made once per 16-bit code (a sweep has at most 65536 distinct values
// per channel), which makes long sweeps cheap to write.
class CCsvRows {
public:
    CCsvRows(std::vector<Column> columns, double startTime, double interval, double preTrigger);
    void AppendHeader(std::string* out) const;
    // Rows first .. first + n - 1; samples[c] holds column c's samples of those rows (fewer when
    // the column ends early: its cells are then empty).
    void AppendRows(std::string* out, uint64_t first, size_t n, const std::vector<std::span<const int16_t>>& samples);

private:
    struct Texts {
        std::vector<uint8_t> length;  // 0: not made yet
        std::vector<char> text;       // kTextSize characters per code
    };
    static constexpr size_t kTextSize = 24;
    std::vector<Column> columns_;
    std::vector<Texts> texts_;
    double startTime_, interval_, preTrigger_;
};

// The CSV text of one sweep in memory (for tests). Columns are the channels with samples.
struct SweepColumn {
    std::string name;
    std::string units;
    double y0 = 0;
    double yStep = 1;
    std::vector<int16_t> samples;
};
std::string FormatSweep(double startTime, double interval, double preTrigger, size_t rows,
                        const std::vector<SweepColumn>& columns);

}  // namespace csvrec
