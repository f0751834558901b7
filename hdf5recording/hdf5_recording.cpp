// Hdf5Recording's file format (see hdf5_recording.h and README.md for the layout).
#include "hdf5_recording.h"

#include "hdf5_chunks.h"
#include "recording_object.h"

#include <os/output_file.h>
#include <os/temp_file.h>

#include <hdf5.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

namespace hdf5rec {
namespace {

// Streams one sweep into an HDF5 file. Begin chooses the file HDF5 may write to, puts the sweep's
// attributes on the root group and starts the compression pipeline; Samples gathers each channel's
// codes into chunk-sized buffers and hands full ones to the pipeline, whose sink stores the
// compressed bytes directly. Finish sends the partly filled chunks, drains the pipeline, closes
// datasets and then the file, and only then copies or commits the result. Abandon undoes an
// unfinished sweep and also runs from the destructor. The small helpers wrap identifiers,
// attributes, error texts and calendar arithmetic.
constexpr const char* kFileFormat = "Sorvane.Hdf5Recording 1";

// An HDF5 identifier closed with its own function when it goes.
class Id {
public:
    Id() = default;
    // Takes ownership of id. A failed HDF5 call returns a negative identifier, which is kept as it
    // is, tests false and is not passed to close.
    Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    ~Id() { Reset(); }
    Id(Id&& o) noexcept : id_(o.id_), close_(o.close_) { o.id_ = H5I_INVALID_HID; }
    Id& operator=(Id&& o) noexcept {
        if (this != &o) {
            // What this object held is closed first; overwriting id_ would leak it inside the
            // library.
            Reset();
            id_ = o.id_, close_ = o.close_;
            o.id_ = H5I_INVALID_HID;
        }
        return *this;
    }
    // Closes now; false when the close failed (for a file: its last writes).
    bool Reset() {
        bool ok = true;
        if (id_ >= 0 && close_) ok = close_(id_) >= 0;
        // Cleared even after a failed close, so the destructor does not try the same identifier
        // again.
        id_ = H5I_INVALID_HID;
        return ok;
    }
    hid_t Get() const { return id_; }
    explicit operator bool() const { return id_ >= 0; }

private:
    hid_t id_ = H5I_INVALID_HID;
    herr_t (*close_)(hid_t) = nullptr;
};

// The deepest and the outermost description on the thread's HDF5 error stack, then cleared.
std::string Hdf5Reason() {
    struct Texts {
        std::string first, last;
    } t;
    // The upward walk starts at the innermost error and ends at the API function called, so the
    // first text stays in first while each later one overwrites last. Returning 0 keeps the walk
    // going.
    H5Ewalk2(
        H5E_DEFAULT, H5E_WALK_UPWARD,
        [](unsigned, const H5E_error2_t* e, void* data) -> herr_t {
            auto* t = static_cast<Texts*>(data);
            if (e && e->desc) (t->first.empty() ? t->first : t->last) = e->desc;
            return 0;
        },
        &t);
    H5Eclear2(H5E_DEFAULT);
    if (t.first.empty()) return "the HDF5 library gives no reason";
    return t.last.empty() || t.last == t.first ? t.first : t.last + " (" + t.first + ")";
}

Id StringType() {
    Id t(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(t.Get(), H5T_VARIABLE);
    H5Tset_cset(t.Get(), H5T_CSET_UTF8);
    return t;
}

// Attributes: each writes one value (or a list) of the type people would expect to read.
bool PutStrings(hid_t at, const char* name, const std::vector<std::string>& values, bool scalar) {
    Id type = StringType();
    const hsize_t n = values.size();
    // A scalar space holds one element, so scalar callers pass exactly one value; otherwise the
    // attribute is a list of n, which may be 0.
    Id space(scalar ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &n, nullptr), H5Sclose);
    Id a(H5Acreate2(at, name, type.Get(), space.Get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    // Variable-length strings are written from an array of char pointers. The pointers borrow from
    // values, which outlives the write.
    std::vector<const char*> texts;
    for (const std::string& v : values) texts.push_back(v.c_str());
    // An empty vector's data() may be null. The placeholder gives H5Awrite a real pointer, and a
    // space of 0 elements reads nothing through it.
    if (texts.empty()) texts.push_back("");
    return a && H5Awrite(a.Get(), type.Get(), texts.data()) >= 0;
}
bool PutString(hid_t at, const char* name, const std::string& value) {
    return PutStrings(at, name, {value}, true);
}

// memoryType must describe T, because the vector's memory is handed over untyped; fileType sets
// the stored form, which HDF5 converts to.
template <class T>
bool PutNumbers(hid_t at, const char* name, hid_t fileType, hid_t memoryType, const std::vector<T>& values,
                bool scalar) {
    const hsize_t n = values.size();
    Id space(scalar ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &n, nullptr), H5Sclose);
    Id a(H5Acreate2(at, name, fileType, space.Get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    return a && H5Awrite(a.Get(), memoryType, values.data()) >= 0;
}
bool PutDouble(hid_t at, const char* name, double v) {
    return PutNumbers<double>(at, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {v}, true);
}
bool PutInt(hid_t at, const char* name, int64_t v) {
    return PutNumbers<int64_t>(at, name, H5T_STD_I64LE, H5T_NATIVE_INT64, {v}, true);
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day is the last day of its year. 2024-02-29 becomes
    // year 2023, era 5, year of era 23, day of year 365, day of era 8765, and so 5 * 146097 + 8765
    // - 719468 = 19782.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    // Division truncates toward zero, so negative days are shifted first to get the era rounded
    // down.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // Takes the leap days out before dividing by 365. For day 19782 the day of the era is 8765 and
    // (8765 - 6) / 365 gives 23; month 11 counted from March is then February of the following
    // year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = int64_t(yoe) + era * 400 + (*m <= 2);
}

// One sweep written as an HDF5 file, chunk by chunk as the samples come.
class CHdf5Format final : public recording::CSweepFormat {
public:
    ~CHdf5Format() override { Abandon(); }

    HRESULT Begin(const recording::SweepDescription& d, std::string* why) override {
        d_ = d;
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // errors are reported here, not printed
        if (HRESULT hr = out_.Open(d.path, why); FAILED(hr)) return hr;
        std::string file = out_.WritingPath();
        // HDF5 seeks back and forth in its file, so it writes directly only to a new file; any
        // other kind of target gets a temporary one.
        if (out_.GetKind() != os::COutputFile::Kind::NewFile) {
            if (HRESULT hr = os::CreateTempFile("hdf5recording", &temporary_); FAILED(hr)) {
                *why = "cannot make a file for " + d.path + " in " + os::GetTempFolder() + ": " + std::strerror(errno);
                return hr;
            }
            file = temporary_;
        }
        file_ = Id(H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
        if (!file_) return Fail("cannot create the HDF5 file", why);
        if (!Describe(file_.Get())) return Fail("cannot write the attributes of", why);
        // hardware_concurrency may return 0 when it does not know. The pipeline gets half the
        // cores, within 1 and 4: 1 core gives 1, 6 give 3, 16 give 4.
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        pipeline_ = std::make_unique<CChunkPipeline>(std::clamp(cores / 2, 1u, 4u), kDeflateLevel);
        return S_OK;
    }

    HRESULT Samples(size_t channel, uint64_t first, std::span<const int16_t> samples, std::string* why) override {
        // A dataset is made when a channel's first samples arrive, so a channel without samples
        // gets none. channel must be a valid index into d_.channels.
        auto it = datasets_.find(channel);
        if (it == datasets_.end()) {
            Dataset ds;
            if (!CreateDataset(d_.channels[channel], &ds))
                return Fail("cannot create the dataset of a channel in", why);
            it = datasets_.emplace(channel, std::move(ds)).first;
        }
        Dataset& ds = it->second;
        // Pieces must follow each other without gap or overlap, since a sample's place in the file
        // comes only from how many came before it.
        if (first != ds.filled) return Fail("samples out of order for", why);
        while (!samples.empty()) {
            // Fills the buffer up to the chunk and no further. With chunks of 65536, a first piece
            // of 70001 submits one chunk and leaves 4465 samples waiting.
            const size_t take = std::min<size_t>(samples.size(), ds.chunk - ds.buffer.size());
            ds.buffer.insert(ds.buffer.end(), samples.begin(), samples.begin() + take);
            samples = samples.subspan(take);
            ds.filled += take;
            if (ds.buffer.size() == ds.chunk && !SubmitChunk(ds)) return Fail("cannot write the samples of", why);
        }
        return S_OK;
    }

    HRESULT Finish(std::string* why) override {
        std::vector<std::string> names, sets;
        for (auto& [channel, ds] : datasets_) {
            // Samples submits a buffer as soon as it is full, so what is left here is a partial
            // chunk. Of 300001 samples, 4 * 65536 are already submitted and 37857 are padded to
            // 65536.
            if (!ds.buffer.empty()) {
                ds.buffer.resize(ds.chunk, 0);  // an edge chunk is stored whole; what lies past the end is 0
                if (!SubmitChunk(ds)) return Fail("cannot write the samples of", why);
            }
            // Both lists grow in the map's order, so entry i of channel_names belongs to entry i
            // of channel_datasets.
            names.push_back(d_.channels[channel].name);
            sets.push_back(DatasetName(d_.channels[channel]));
        }
        // Must come before the datasets close, because the sink writes through their raw
        // identifiers.
        if (!pipeline_->Drain(Sink())) return Fail("cannot write the samples of", why);
        pipeline_.reset();
        if (!PutStrings(file_.Get(), "channel_names", names, false) ||
            !PutStrings(file_.Get(), "channel_datasets", sets, false))
            return Fail("cannot write the attributes of", why);
        // Datasets go before the file: HDF5 keeps a file open while objects in it are open, and
        // its last writes would not be done when it is copied or committed.
        for (auto& [channel, ds] : datasets_)
            if (!ds.id.Reset()) return Fail("cannot write the samples of", why);
        if (!file_.Reset()) return Fail("cannot finish the HDF5 file", why);
        if (!temporary_.empty()) {
            if (HRESULT hr = CopyTemporary(why); FAILED(hr)) return hr;
        }
        return out_.Commit(why);
    }

    void Abandon() override {
        // The pipeline goes first because its chunks carry raw dataset identifiers. The members
        // are left empty, so a second call finds nothing of theirs to close or remove.
        pipeline_.reset();
        datasets_.clear();
        file_.Reset();
        H5Eclear2(H5E_DEFAULT);
        if (!temporary_.empty()) unlink(temporary_.c_str());
        temporary_.clear();
        out_.Abandon();
    }

private:
    struct Dataset {
        Id id;
        uint64_t chunk = 1;  // samples per chunk
        // Samples accepted so far, which is also the index the next piece must start at.
        uint64_t filled = 0;
        // Index in the dataset of the buffer's first sample, a multiple of chunk.
        uint64_t chunkStart = 0;
        std::vector<int16_t> buffer;  // the chunk being gathered
    };

    static std::string DatasetName(const recording::ChannelDescription& c) { return "ch" + std::to_string(c.number); }

    // what must read on into the path, as in "cannot write the samples of". Hdf5Reason empties the
    // error stack, so it is called once per failure.
    HRESULT Fail(const char* what, std::string* why) {
        *why = std::string(what) + " " + d_.path + ": " + Hdf5Reason();
        return E_FAIL;
    }

    CChunkPipeline::Sink Sink() {
        return [](const CChunkPipeline::Chunk& c) {
            const hsize_t offset = c.offset;
            // H5Dwrite_chunk bypasses HDF5's own filters. Mask 0 declares that none was skipped,
            // so the bytes must already be shuffled and deflated as CreateDataset set up; offset
            // counts samples, not bytes.
            return H5Dwrite_chunk(hid_t(c.dataset), H5P_DEFAULT, 0, &offset, c.compressed.size(),
                                  c.compressed.data()) >= 0;
        };
    }

    bool SubmitChunk(Dataset& ds) {
        const uint64_t at = ds.chunkStart;
        ds.chunkStart += ds.chunk;
        std::vector<int16_t> samples;
        samples.swap(ds.buffer);
        ds.buffer.reserve(ds.chunk);
        return pipeline_->Submit(int64_t(ds.id.Get()), at, std::move(samples), Sink());
    }

    // The root group's attributes: the sweep's timing and where it came from.
    bool Describe(hid_t root) {
        // Seconds from the first sample to the trigger; a reader subtracts it from index *
        // interval to get time relative to the trigger.
        const double trigger = d_.preTriggerTime - d_.startTime;
        // A sweep without duration gets 0 rather than a division by zero.
        const double share = d_.sweepDuration > 0 ? 100.0 * d_.recorderPreTriggerTime / d_.sweepDuration : 0.0;
        const std::vector<int32_t> status(d_.triggerStatus.begin(), d_.triggerStatus.end());
        return PutString(root, "file_format", kFileFormat) && PutDouble(root, "sample_rate", 1.0 / d_.interval) &&
               PutDouble(root, "sample_interval", d_.interval) && PutInt(root, "sample_count", int64_t(d_.count)) &&
               PutDouble(root, "trigger_time", trigger) && PutDouble(root, "pre_trigger_percent", share) &&
               PutInt(root, "sweep_number", d_.sweepNumber) &&
               PutNumbers<int32_t>(root, "trigger_status", H5T_STD_I32LE, H5T_NATIVE_INT32, status, false) &&
               PutString(root, "start_time",
                         d_.hasStartTime ? StartTimeText(d_.startYear, d_.startDayOfYear, d_.startSecondsOfDay) : "") &&
               PutString(root, "mainframe_name", d_.mainframeName) &&
               PutString(root, "mainframe_serial", d_.mainframeSerial) &&
               PutString(root, "mainframe_physical_name", d_.mainframePhysicalName) &&
               PutString(root, "connection", d_.connection) && PutString(root, "recorder_name", d_.recorderName) &&
               PutString(root, "recorder_serial", d_.recorderSerial) && PutInt(root, "storage_mode", d_.storageMode);
    }

    bool CreateDataset(const recording::ChannelDescription& c, Dataset* ds) {
        const hsize_t n = d_.count;
        Id space(H5Screate_simple(1, &n, nullptr), H5Sclose);
        Id create(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
        // HDF5 refuses a chunk larger than a dataset of fixed size, and a chunk of 0. So 300001
        // samples get 65536, 1000 get 1000, and none gets 1.
        ds->chunk = std::max<uint64_t>(1, std::min<uint64_t>(n, kChunkSamples));
        if (n > 0) {
            const hsize_t chunk = ds->chunk;
            // Filters run in the order they are added. Shuffle first puts the high bytes next to
            // each other, which deflate then compresses better.
            if (H5Pset_chunk(create.Get(), 1, &chunk) < 0 || H5Pset_shuffle(create.Get()) < 0 ||
                H5Pset_deflate(create.Get(), kDeflateLevel) < 0)
                return false;
        }
        ds->id = Id(H5Dcreate2(file_.Get(), DatasetName(c).c_str(), H5T_STD_I16LE, space.Get(), H5P_DEFAULT,
                               create.Get(), H5P_DEFAULT),
                    H5Dclose);
        ds->buffer.reserve(ds->chunk);
        const hid_t at = ds->id.Get();
        return ds->id && PutString(at, "name", c.name) && PutString(at, "unit", c.units) &&
               PutDouble(at, "offset", c.y0) && PutDouble(at, "step", c.yStep) &&
               PutInt(at, "channel_number", c.number) && PutString(at, "physical_name", c.physicalName) &&
               PutString(at, "serial_number", c.serialNumber) && PutString(at, "color", ColorText(c.primaryColor)) &&
               PutString(at, "secondary_color", ColorText(c.secondaryColor)) &&
               PutString(at, "calibration_date", DateText(c.calibrationDate)) &&
               PutString(at, "verification_date", DateText(c.verificationDate)) &&
               PutString(at, "calibration_lab", c.calibrationLab) &&
               PutString(at, "verification_lab", c.verificationLab) &&
               PutStrings(at, "notes", std::vector<std::string>(c.notes.begin(), c.notes.end()), false);
    }

    // The finished file from the temporary folder into a target written in place.
    HRESULT CopyTemporary(std::string* why) {
        const int fd = open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *why = "cannot read the HDF5 file made for " + d_.path + ": " + std::strerror(errno);
            return HRESULT_FROM_ERRNO(errno);
        }
        std::vector<char> buffer(1u << 20);
        HRESULT hr = S_OK;
        while (SUCCEEDED(hr)) {
            const ssize_t n = read(fd, buffer.data(), buffer.size());
            // A read interrupted by a signal is simply repeated.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *why = "cannot read the HDF5 file made for " + d_.path + ": " + std::strerror(errno);
                hr = HRESULT_FROM_ERRNO(errno);
            }
            if (n <= 0) break;
            hr = out_.Write(std::span<const char>(buffer.data(), size_t(n)), why);
        }
        close(fd);
        unlink(temporary_.c_str());
        // Emptied so that Abandon does not try to remove the file a second time.
        temporary_.clear();
        return hr;
    }

    recording::SweepDescription d_;
    os::COutputFile out_;
    std::string temporary_;  // the file HDF5 writes for a target written in place
    Id file_;
    std::map<size_t, Dataset> datasets_;  // by channel index
    std::unique_ptr<CChunkPipeline> pipeline_;
};

std::unique_ptr<recording::CSweepFormat> MakeHdf5Format() {
    return std::make_unique<CHdf5Format>();
}

}  // namespace

HRESULT CreateHdf5Recording(IUnknown* outer, REFIID riid, void** ppv) {
    return recording::CreateFileRecording<IHdf5Recording>(&MakeHdf5Format, "Hdf5Writer", outer, riid, ppv);
}

std::string ColorText(uint32_t c) {
    // Room for the hash sign, six digits and the terminator. The lowest byte is red, so 0x0000FF
    // gives "#ff0000".
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
    return text;
}

std::string StartTimeText(long year, long dayOfYear, double secondsOfDay) {
    int64_t y;
    unsigned m, d;
    // Adds the day to 1 January and converts back, which handles leap years: day 60 of 2024 is
    // 19723 + 59 = 19782, 29 February.
    CivilFromDays(DaysFromCivil(year, 1, 1) + dayOfYear - 1, &y, &m, &d);
    // The limit keeps rounding from reaching 24:00:00.000; 86399.9994 ends as 23:59:59.999.
    const int64_t ms = std::llround(std::clamp(secondsOfDay, 0.0, 86399.999) * 1000.0);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", (long long)y, m, d,
                  (long long)(ms / 3600000), (long long)(ms / 60000 % 60), (long long)(ms / 1000 % 60),
                  (long long)(ms % 1000));
    return text;
}

std::string DateText(double date) {
    // Rejected before the conversion to an integer, which is undefined for values out of range. As
    // an example of what passes, 45351.5 is floored to 45351, less 25569 is 19782, 2024-02-29.
    if (date == 0 || !std::isfinite(date) || std::abs(date) > 3e6) return "";
    int64_t y;
    unsigned m, d;
    // Day 0 of automation dates is 1899-12-30, 25569 days before 1970-01-01.
    CivilFromDays(int64_t(std::floor(date)) - 25569, &y, &m, &d);
    char text[24];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u", (long long)y, m, d);
    return text;
}

}  // namespace hdf5rec
