// CsvRecording's file format (see csv_recording.h).
#include "csv_recording.h"

#include "recording_object.h"

#include <os/output_file.h>
#include <os/temp_file.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

namespace csvrec {
namespace {

// Turns a sweep whose channels arrive one after another into CSV text whose rows interleave them.
// CCsvFormat::Begin opens the target and a scratch file, Samples gives each channel its own region
// there, and Finish reads the regions back block by block, has CCsvRows format them and commits
// the target last. Begin must come first, because the regions are laid out by the sample count it
// stores. FormatSweep drives the same CCsvRows over samples in memory. Fields with a comma, quote
// or line break are quoted, inner quotes doubled.
std::string Csv(const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string out = "\"";
    for (char c : field) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

// %.10g (at most 17 characters): the precision a 16-bit code scaled to volts needs, and no
// noise digits from the sum.
constexpr size_t kNumberRoom = 24;
size_t Number(char* at, double v) {
    // to_chars ignores the locale, so the decimal point cannot become a comma and split a cell. It
    // writes no terminator; callers go by the returned length.
    return size_t(std::to_chars(at, at + kNumberRoom, v, std::chars_format::general, 10).ptr - at);
}

constexpr size_t kBlockRows = 32768;      // rows formatted from one read of the scratch file
constexpr size_t kWriteBytes = 1u << 20;  // text handed to the file at a time

// An unnamed file in `folder` that only this process sees; removed by the system when closed.
int OpenScratch(const std::string& folder, std::string* why) {
    // Not every file system supports O_TMPFILE. The fallback makes a named file and unlinks it at
    // once; the open descriptor keeps its data alive.
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string path;
    if (SUCCEEDED(os::CreateTempFile("csvsamples", &path, &fd, folder))) {
        unlink(path.c_str());
        return fd;
    }
    *why = "cannot make a scratch file for the samples in " + folder + ": " + std::strerror(errno);
    return -1;
}

bool ReadAll(int fd, void* to, size_t bytes, uint64_t at) {
    auto* p = static_cast<char*>(to);
    while (bytes > 0) {
        ssize_t n = pread(fd, p, bytes, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended early, which fails like an error but leaves errno as it was.
        if (n <= 0) return false;
        p += n, bytes -= size_t(n), at += uint64_t(n);
    }
    return true;
}

bool WriteAll(int fd, const void* from, size_t bytes, uint64_t at) {
    auto* p = static_cast<const char*>(from);
    while (bytes > 0) {
        ssize_t n = pwrite(fd, p, bytes, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n, bytes -= size_t(n), at += uint64_t(n);
    }
    return true;
}

// One sweep written as CSV: samples into the scratch file as they come, rows at Finish.
class CCsvFormat final : public recording::CSweepFormat {
public:
    ~CCsvFormat() override { Abandon(); }

    HRESULT Begin(const recording::SweepDescription& d, std::string* why) override {
        d_ = d;
        if (HRESULT hr = out_.Open(d.path, why); FAILED(hr)) return hr;
        // For a new file, "x.csv" gives ".", "/x.csv" gives "/" and "/data/x.csv" gives "/data".
        const size_t slash = d.path.rfind('/');
        const std::string folder = out_.GetKind() != os::COutputFile::Kind::NewFile ? os::GetTempFolder()
                                   : slash == std::string::npos                     ? "."
                                   : slash == 0                                     ? "/"
                                                                                    : d.path.substr(0, slash);
        scratch_ = OpenScratch(folder, why);
        return scratch_ >= 0 ? S_OK : E_FAIL;
    }

    HRESULT Samples(size_t channel, uint64_t first, std::span<const int16_t> samples, std::string* why) override {
        // Regions are numbered by first arrival: if channel 3 comes before channel 1, they get 0
        // and 1. A known channel keeps its slot.
        auto [it, added] = slots_.try_emplace(channel, Slot{slots_.size(), 0});
        // Each region holds d_.count samples: with a count of 70001, index 1 and first 10, the
        // offset is (70001 + 10) * 2 = 140022 bytes. A piece must end within the count, as the
        // next region starts right there.
        const uint64_t at = (it->second.index * d_.count + first) * sizeof(int16_t);
        if (!WriteAll(scratch_, samples.data(), samples.size_bytes(), at)) {
            *why = "cannot keep the samples of " + d_.path + " in the scratch file: " + std::strerror(errno);
            return HRESULT_FROM_ERRNO(errno);
        }
        // The furthest end reached, not a sum, so pieces may come in any order. A stretch skipped
        // before it reads back as code 0, as unwritten ranges of a file do.
        it->second.filled = std::max(it->second.filled, first + samples.size());
        return S_OK;
    }

    HRESULT Finish(std::string* why) override {
        std::vector<Column> columns;
        std::vector<Slot> slots;  // by column, in channel order (the map's)
        for (const auto& [channel, slot] : slots_) {
            const recording::ChannelDescription& c = d_.channels[channel];
            columns.push_back({c.name, c.units, c.y0, c.yStep});
            slots.push_back(slot);
        }
        CCsvRows rows(std::move(columns), d_.startTime, d_.interval, d_.preTriggerTime);
        std::string text;
        text.reserve(kWriteBytes + kBlockRows * 64);
        rows.AppendHeader(&text);
        std::vector<std::vector<int16_t>> blocks(slots.size(), std::vector<int16_t>(kBlockRows));
        std::vector<std::span<const int16_t>> spans(slots.size());
        for (uint64_t first = 0; first < d_.count; first += kBlockRows) {
            const size_t n = size_t(std::min<uint64_t>(kBlockRows, d_.count - first));
            for (size_t c = 0; c < slots.size(); ++c) {
                // Compared before subtracting, since the unsigned difference would wrap. With a
                // count of 70001, a channel filled to 40000 gives 32768, then 7232, then 0
                // samples.
                const size_t have =
                    size_t(std::min<uint64_t>(n, slots[c].filled > first ? slots[c].filled - first : 0));
                if (have && !ReadAll(scratch_, blocks[c].data(), have * sizeof(int16_t),
                                     (slots[c].index * d_.count + first) * sizeof(int16_t))) {
                    *why = "cannot read the samples of " + d_.path +
                           " back from the scratch file: " + std::strerror(errno ? errno : EIO);
                    return E_FAIL;
                }
                spans[c] = std::span<const int16_t>(blocks[c].data(), have);
            }
            rows.AppendRows(&text, first, n, spans);
            if (text.size() >= kWriteBytes) {
                if (HRESULT hr = out_.Write(text, why); FAILED(hr)) return hr;
                text.clear();
            }
        }
        // Writes what is left, which is just the header when the count is 0. A return before
        // Commit leaves the target to Abandon.
        if (HRESULT hr = out_.Write(text, why); FAILED(hr)) return hr;
        CloseScratch();
        return out_.Commit(why);
    }

    void Abandon() override {
        CloseScratch();
        out_.Abandon();
    }

private:
    struct Slot {
        uint64_t index;   // where the channel's samples lie in the scratch file, in sweeps
        uint64_t filled;  // samples given
    };
    // Resetting to -1 lets this run again from the destructor without closing a number that may
    // since belong to another file.
    void CloseScratch() {
        if (scratch_ >= 0) close(scratch_);
        scratch_ = -1;
    }

    recording::SweepDescription d_;
    os::COutputFile out_;
    int scratch_ = -1;
    std::map<size_t, Slot> slots_;  // by channel index
};

std::unique_ptr<recording::CSweepFormat> MakeCsvFormat() {
    return std::make_unique<CCsvFormat>();
}

}  // namespace

HRESULT CreateCsvRecording(IUnknown* outer, REFIID riid, void** ppv) {
    return recording::CreateFileRecording<ICsvRecording>(&MakeCsvFormat, "CsvWriter", outer, riid, ppv);
}

CCsvRows::CCsvRows(std::vector<Column> columns, double startTime, double interval, double preTrigger)
    : columns_(std::move(columns)),
      texts_(columns_.size()),
      startTime_(startTime),
      interval_(interval),
      preTrigger_(preTrigger) {}

void CCsvRows::AppendHeader(std::string* out) const {
    *out += "Time (s)";
    for (const Column& c : columns_) *out += "," + Csv(c.name + " (" + c.units + ")");
    *out += "\n";
}

// Grows the string to the worst case, writes through a pointer and trims at the end. samples needs
// an entry for every column, even an empty one.
void CCsvRows::AppendRows(std::string* out, uint64_t first, size_t n,
                          const std::vector<std::span<const int16_t>>& samples) {
    for (size_t c = 0; c < columns_.size(); ++c)
        if (texts_[c].length.empty()) {
            texts_[c].length.assign(65536, 0);
            // kTextSize must not be below kNumberRoom, which Number may fill. The tables take
            // about 1.6 MiB per column and are kept for later blocks.
            texts_[c].text.resize(65536 * kTextSize);
        }
    // Room for the longest row: the time and each value, each with its separator.
    const size_t rowRoom = (columns_.size() + 1) * (kNumberRoom + 1) + 1;
    size_t at = out->size();
    out->resize(at + n * rowRoom);
    char* p = out->data() + at;
    for (size_t i = 0; i < n; ++i) {
        // Computed from the row number instead of by adding up intervals, so rounding errors do
        // not pile up over a long sweep.
        p += Number(p, startTime_ + double(first + i) * interval_ - preTrigger_);
        for (size_t c = 0; c < columns_.size(); ++c) {
            *p++ = ',';
            if (i >= samples[c].size()) continue;
            // Code -4 becomes index 65532, and the cast back to int16_t below restores it: with y0
            // 0.5 and yStep 0.25 the text is -0.5.
            const size_t code = uint16_t(samples[c][i]);
            Texts& t = texts_[c];
            char* text = t.text.data() + code * kTextSize;
            if (t.length[code] == 0)
                t.length[code] = uint8_t(Number(text, columns_[c].y0 + double(int16_t(code)) * columns_[c].yStep));
            std::memcpy(p, text, t.length[code]);
            p += t.length[code];
        }
        *p++ = '\n';
    }
    out->resize(size_t(p - out->data()));
}

std::string FormatSweep(double startTime, double interval, double preTrigger, size_t rows,
                        const std::vector<SweepColumn>& columns) {
    std::vector<Column> cs;
    std::vector<std::span<const int16_t>> spans;
    for (const SweepColumn& c : columns) {
        cs.push_back({c.name, c.units, c.y0, c.yStep});
        // Samples beyond rows are cut off; a shorter column keeps its own length.
        spans.emplace_back(c.samples.data(), std::min(c.samples.size(), rows));
    }
    CCsvRows writer(std::move(cs), startTime, interval, preTrigger);
    std::string out;
    writer.AppendHeader(&out);
    writer.AppendRows(&out, 0, rows, spans);
    return out;
}

}  // namespace csvrec
