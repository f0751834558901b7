// Reading a recorded sweep into columns (see plot_data.h).
#include "plot_data.h"

#include <hdf5.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace plot {
namespace {

// Reduces a recorded sweep to four values per pixel column. ReadPlotData picks a reader by the
// file's first eight bytes; ReadCsv or ReadHdf5 then maps each sample it takes in to a column and
// hands it to Add, which merges it into the trace. The CSV reader places samples by time and so
// needs the end time before it places the first row, while the HDF5 reader places them by index
// and works the times out from the sample interval. Finish runs last, because it takes the overall
// value range from the filled columns. A reader that fails returns false with a text in why, and
// the data may then be partly filled.
constexpr float kNone = std::numeric_limits<float>::quiet_NaN();
constexpr size_t kBlock = 1u << 20;  // bytes of CSV, or samples of HDF5, read at a time
// A recording has a channel per channel entry (four for a Korax3300 recorder): a file naming
// more is not one of ours, and each costs memory for its columns.
constexpr size_t kMaxTraces = 64;

// NaN in each column is the mark Add uses to recognise a column's first value, and by which Finish
// and the drawing code skip empty columns.
PlotTrace NewTrace(std::string name, std::string units, uint32_t rgb, size_t columns) {
    PlotTrace t;
    t.name = std::move(name), t.units = std::move(units), t.rgb = rgb;
    t.first.assign(columns, kNone), t.last = t.low = t.high = t.first;
    return t;
}

// Calls must come in sample order, since first keeps the earliest value and last is overwritten by
// each call. The values 3, 7, 1 in one column leave first 3, low 1, high 7 and last 1. The caller
// keeps column within the trace.
void Add(PlotTrace& t, size_t column, float v) {
    if (std::isnan(t.first[column])) {
        t.first[column] = t.low[column] = t.high[column] = v;
    } else {
        t.low[column] = std::min(t.low[column], v);
        t.high[column] = std::max(t.high[column], v);
    }
    t.last[column] = v;
}

void Finish(PlotData* d) {
    bool any = false;
    for (const PlotTrace& t : d->traces)
        for (size_t c = 0; c < t.low.size(); ++c) {
            if (std::isnan(t.low[c])) continue;
            // The first filled column replaces the initial zeros instead of being merged with
            // them, so a sweep from 3 to 5 does not get a range starting at 0. With no filled
            // column both ends stay 0, and DrawPlot widens that range.
            d->low = any ? std::min(d->low, double(t.low[c])) : t.low[c];
            d->high = any ? std::max(d->high, double(t.high[c])) : t.high[c];
            any = true;
        }
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path comes back.
std::string BaseName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// The list may be shorter than the channels; those beyond its end take the fallback. Both are in
// OLE order and are converted here.
uint32_t ColorOf(std::span<const uint32_t> colors, size_t i, uint32_t fallbackOle) {
    return RgbOfOleColor(i < colors.size() ? colors[i] : fallbackOle);
}

// ---- CSV ----------------------------------------------------------------------------------------

// The fields of one line, with quoted fields unquoted.
std::vector<std::string> Fields(std::string_view line) {
    // Starts with one empty field, so an empty line yields one field and "a," yields two. The text
    // "a,b" in quotes followed by ,c gives the fields a,b and c, and a doubled quote inside quotes
    // stands for one.
    std::vector<std::string> out(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"')
                out.back() += '"', ++i;
            else if (c == '"')
                quoted = false;
            else
                out.back() += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.emplace_back();
        } else if (c != '\r') {
            // A carriage return outside quotes is dropped, so a CRLF line end does not stick to
            // the last header name, whose closing bracket ReadCsv looks for.
            out.back() += c;
        }
    }
    return out;
}

// The whole field has to be a number: "1.5" passes, while "1.5x" and an empty field do not.
// from_chars ignores the locale, so the decimal sign is a point on every system. Where no number
// is found at all, *v keeps its old value, which ReadCsv relies on for the end time.
bool Number(std::string_view text, double* v) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    if (text.empty()) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), *v);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

class CFile {
public:
    // A failed open leaves -1, which callers test through Fd() and the destructor passes over.
    explicit CFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~CFile() {
        if (fd_ >= 0) close(fd_);
    }
    int Fd() const { return fd_; }

private:
    int fd_;
};

// The last line with text of the file.
std::string LastLine(int fd) {
    const off_t size = lseek(fd, 0, SEEK_END);
    // Looks at no more than the last 64 KiB; a shorter file is taken from its start.
    const off_t from = std::max<off_t>(0, size - 65536);
    std::string tail(size_t(size - from), '\0');
    if (pread(fd, tail.data(), tail.size(), from) != ssize_t(tail.size())) return "";
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
    // The line ends at the tail's end are gone by now, so the newline found here is the one before
    // the last line. With none, npos + 1 is 0 and the whole tail is the line.
    return tail.substr(tail.rfind('\n') + 1);
}

bool ReadCsv(const std::string& path, size_t columns, std::span<const uint32_t> colors, PlotData* d, std::string* why) {
    CFile file(path);
    // The comma expression sets the text first and then yields false as the return value; the
    // failures below use the same form.
    if (file.Fd() < 0) return *why = "cannot open " + path + ": " + std::strerror(errno), false;
    std::string buffer, pending;
    buffer.resize(kBlock);
    size_t line = 0, names = 0;
    bool timed = false;
    double span = 0;
    for (ssize_t n; (n = read(file.Fd(), buffer.data(), buffer.size())) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return *why = "cannot read " + path + ": " + std::strerror(errno), false;
        }
        pending.append(buffer.data(), size_t(n));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string_view text(pending.data() + start, end - start);
            if (line++ == 0) {
                std::vector<std::string> header = Fields(text);
                if (header.empty() || header[0] != "Time (s)")
                    return *why = path + " is not a recording's CSV file (its first column is not \"Time (s)\")", false;
                names = header.size() - 1;
                // Checked before any trace is made, as each one allocates four vectors of columns
                // floats.
                if (names > kMaxTraces)
                    return *why = path + " has " + std::to_string(names) +
                                  " columns of values; a recording has at most " + std::to_string(kMaxTraces),
                           false;
                for (size_t i = 1; i < header.size(); ++i) {
                    // "Voltage (V)" splits at index 7 into the name "Voltage" and the units "V".
                    // The search runs from the right, so "A (b) (V)" keeps "A (b)" as its name.
                    std::string name = header[i], units;
                    if (size_t open = name.rfind(" ("); open != std::string::npos && name.back() == ')')
                        units = name.substr(open + 2, name.size() - open - 3), name.resize(open);
                    // "Ch NN", the driver's default name, keeps channel NN's colour.
                    uint32_t fallback = kDefaultColors[(i - 1) % 8];
                    // The digit tests come before stoi, which throws on text without a number. "Ch
                    // 03" takes colour index 2; "Ch 00" or "Ch 12" stays with the colour of its
                    // position.
                    if (name.size() == 5 && name.compare(0, 3, "Ch ") == 0 && std::isdigit(name[3]) &&
                        std::isdigit(name[4]) && std::stoi(name.substr(3)) >= 1 && std::stoi(name.substr(3)) <= 8)
                        fallback = kDefaultColors[std::stoi(name.substr(3)) - 1];
                    d->traces.push_back(NewTrace(name, units, ColorOf(colors, i - 1, fallback), columns));
                }
                continue;
            }
            // Fields: the time, then one value per channel (empty where a channel has none).
            size_t at = 0, field = 0;
            double t = 0;
            // The <= lets a trailing comma yield one more, empty field: in "1," the second field
            // starts at 2, the text's size. An empty line has a single empty field and is refused
            // for its time.
            while (at <= text.size()) {
                size_t comma = text.find(',', at);
                if (comma == std::string_view::npos) comma = text.size();
                double v;
                if (field == 0) {
                    if (!Number(text.substr(at, comma - at), &t))
                        return *why = path + ", line " + std::to_string(line) + ": the time is not a number", false;
                    // The first data row fixes the time range, since no column can be worked out
                    // without both ends. If the last line has no readable time, last stays at t,
                    // the span is 0 and the samples go to column 0.
                    if (!timed) {
                        timed = true;
                        d->t0 = t;
                        double last = t;
                        std::string lastLine = LastLine(file.Fd());
                        Number(std::string_view(lastLine).substr(0, lastLine.find(',')), &last);
                        d->t1 = std::max(last, t);
                        span = d->t1 - d->t0;
                    }
                } else if (field <= names && Number(text.substr(at, comma - at), &v)) {
                    // With times from -1 to 1 and 5 columns, 0.5 gives 0.75 * 4 = column 3. The
                    // clamp puts rows timed outside the range into the edge columns. Fields that
                    // are empty or beyond the header's count never get here.
                    const double x = span > 0 ? (t - d->t0) / span * double(columns - 1) : 0;
                    Add(d->traces[field - 1], size_t(std::clamp(std::llround(x), 0ll, (long long)(columns - 1))),
                        float(v));
                }
                ++field;
                at = comma + 1;
            }
            ++d->samples;
        }
        // Done once per block, after its lines are parsed, because text points into pending. The
        // unfinished rest stays, and the next bytes read are appended to it.
        pending.erase(0, start);
    }
    if (line == 0) return *why = path + " is empty", false;
    d->title = BaseName(path);
    return true;
}

// ---- HDF5 ---------------------------------------------------------------------------------------

class Id {
public:
    // Takes the close function along with the handle, as HDF5 has a different one for each kind of
    // object. A negative id means the open failed, and nothing is closed.
    Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    ~Id() {
        if (id_ >= 0) close_(id_);
    }
    // A copy would close the same handle a second time.
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    hid_t Get() const { return id_; }
    explicit operator bool() const { return id_ >= 0; }

private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

// An attribute that is missing, unreadable, not of strings or larger than 4096 elements gives an
// empty list, so callers see one kind of absence.
std::vector<std::string> Strings(hid_t at, const char* name) {
    std::vector<std::string> out;
    if (H5Aexists(at, name) <= 0) return out;
    Id a(H5Aopen(at, name, H5P_DEFAULT), H5Aclose);
    Id space(H5Aget_space(a.Get()), H5Sclose);
    const hssize_t n = H5Sget_simple_extent_npoints(space.Get());
    if (n <= 0 || n > 4096) return out;
    // Read in the character set the file has (HDF5 converts between none).
    Id stored(H5Aget_type(a.Get()), H5Tclose);
    if (H5Tget_class(stored.Get()) != H5T_STRING) return out;
    Id type(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(type.Get(), H5T_VARIABLE);
    H5Tset_cset(type.Get(), H5Tget_cset(stored.Get()));
    // Null at the start, so that after a failed read the reclaim below finds no stray pointers.
    std::vector<char*> texts(size_t(n), nullptr);
    if (H5Aread(a.Get(), type.Get(), texts.data()) >= 0)
        for (char* t : texts) out.emplace_back(t ? t : "");
#if H5_VERSION_GE(1, 12, 0)
    // HDF5 allocated the variable-length texts and has to free them; out holds its own copies by
    // now.
    H5Treclaim(type.Get(), space.Get(), H5P_DEFAULT, texts.data());
#else
    H5Dvlen_reclaim(type.Get(), space.Get(), H5P_DEFAULT, texts.data());
#endif
    return out;
}
std::string String(hid_t at, const char* name) {
    std::vector<std::string> v = Strings(at, name);
    return v.empty() ? "" : v[0];
}
double Real(hid_t at, const char* name, double otherwise) {
    if (H5Aexists(at, name) <= 0) return otherwise;
    Id a(H5Aopen(at, name, H5P_DEFAULT), H5Aclose);
    double v = otherwise;
    return H5Aread(a.Get(), H5T_NATIVE_DOUBLE, &v) >= 0 ? v : otherwise;
}

// "#FF8000" gives 0xFF8000, already in RGB order, so the result must not go through RgbOfOleColor.
// The end check refuses text such as "#12345g", where parsing stops early.
uint32_t RgbOfText(const std::string& text, uint32_t otherwise) {
    if (text.size() != 7 || text[0] != '#') return otherwise;
    uint32_t v = 0;
    const auto r = std::from_chars(text.data() + 1, text.data() + 7, v, 16);
    return r.ec == std::errc() && r.ptr == text.data() + 7 ? v : otherwise;
}

bool ReadHdf5(const std::string& path, size_t columns, std::span<const uint32_t> colors, PlotData* d,
              std::string* why) {
    // Stops HDF5 from printing its error stack to standard error; failures are reported through
    // why instead. The setting stays in force after the return.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    Id file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
    if (!file) return *why = "cannot open " + path + " as an HDF5 file", false;
    const hid_t root = file.Get();
    const double interval = Real(root, "sample_interval", 0);
    // Written as a negation so that a NaN interval is refused along with zero, which Real gives
    // for a missing attribute.
    if (!(interval > 0)) return *why = path + " is not a recording's HDF5 file (it has no sample_interval)", false;
    const double trigger = Real(root, "trigger_time", 0);
    std::vector<std::string> sets = Strings(root, "channel_datasets");
    if (sets.size() > kMaxTraces)
        return *why = path + " names " + std::to_string(sets.size()) + " datasets; a recording has at most " +
                      std::to_string(kMaxTraces),
               false;
    std::vector<int16_t> block(kBlock);
    for (size_t i = 0; i < sets.size(); ++i) {
        Id set(H5Dopen2(root, sets[i].c_str(), H5P_DEFAULT), H5Dclose);
        if (!set) return *why = path + " names the dataset " + sets[i] + ", which it lacks", false;
        Id space(H5Dget_space(set.Get()), H5Sclose);
        hsize_t n = 0;
        // The dimension count is tested first because the second call writes one extent per
        // dimension, and n has room for one.
        if (H5Sget_simple_extent_ndims(space.Get()) != 1 || H5Sget_simple_extent_dims(space.Get(), &n, nullptr) < 0)
            return *why = path + ": " + sets[i] + " is not a list of samples", false;
        // The longest dataset sets the sample count, and with it the end time below.
        d->samples = std::max<uint64_t>(d->samples, n);
        const double y0 = Real(set.Get(), "offset", 0), step = Real(set.Get(), "step", 1);
        const uint32_t fallback = RgbOfOleColor(kDefaultColors[i % 8]);
        PlotTrace t = NewTrace(
            String(set.Get(), "name"), String(set.Get(), "unit"),
            i < colors.size() ? RgbOfOleColor(colors[i]) : RgbOfText(String(set.Get(), "color"), fallback), columns);
        // The last block may be shorter, so both the memory space and the file selection are sized
        // by count.
        for (hsize_t at = 0; at < n; at += kBlock) {
            const hsize_t count = std::min<hsize_t>(kBlock, n - at);
            Id memory(H5Screate_simple(1, &count, nullptr), H5Sclose);
            if (H5Sselect_hyperslab(space.Get(), H5S_SELECT_SET, &at, nullptr, &count, nullptr) < 0 ||
                H5Dread(set.Get(), H5T_NATIVE_INT16, memory.Get(), space.Get(), H5P_DEFAULT, block.data()) < 0)
                return *why = "cannot read " + sets[i] + " of " + path, false;
            for (hsize_t k = 0; k < count; ++k) {
                const uint64_t sample = at + k;
                // Whole-number scaling puts the first sample in column 0 and the last in columns -
                // 1: with 9 samples and 5 columns, sample 7 gives 28 / 8 = 3 and sample 8 gives 4.
                // A single sample would divide by zero, hence the test.
                const size_t column = n > 1 ? size_t(sample * (columns - 1) / (n - 1)) : 0;
                Add(t, column, float(y0 + step * block[k]));
            }
        }
        d->traces.push_back(std::move(t));
    }
    // Times count from the trigger: an interval of 0.5, a trigger time of 1 and 5 samples give -1
    // to 1.
    d->t0 = -trigger;
    d->t1 = d->samples > 0 ? double(d->samples - 1) * interval - trigger : -trigger;
    d->title = BaseName(path);
    const std::string serial = String(root, "mainframe_serial"), start = String(root, "start_time");
    if (!serial.empty()) d->title += ", " + serial;
    if (!start.empty()) d->title += ", " + start;
    return true;
}

}  // namespace

// Swaps the lowest and third bytes and keeps the middle one: 0x0080FF becomes 0xFF8000. The top
// byte is dropped.
uint32_t RgbOfOleColor(uint32_t ole) {
    return ((ole & 0xFF) << 16) | (ole & 0xFF00) | ((ole >> 16) & 0xFF);
}

bool ReadPlotData(const std::string& file, size_t columns, std::span<const uint32_t> colors, PlotData* data,
                  std::string* why) {
    *data = {};
    // Both readers compute columns - 1, which would wrap around for zero.
    columns = std::max<size_t>(columns, 1);
    CFile f(file);
    if (f.Fd() < 0) return *why = "cannot open " + file + ": " + std::strerror(errno), false;
    char signature[8] = {};
    // A file shorter than eight bytes counts as CSV. This descriptor serves only the signature;
    // the readers open the file again by name.
    const bool hdf5 = pread(f.Fd(), signature, 8, 0) == 8 && std::memcmp(signature, "\x89HDF\r\n\x1a\n", 8) == 0;
    if (!(hdf5 ? ReadHdf5(file, columns, colors, data, why) : ReadCsv(file, columns, colors, data, why))) return false;
    Finish(data);
    return true;
}

}  // namespace plot
