// CsvRecording and its entries (see csv_recording.h).
#include "csv_recording.h"

#include <comrt/bstr.h>
#include <comrt/dispatch_impl.h>
#include <comrt/object.h>
#include <comrt/safearray.h>
#include <comrt/variant.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

namespace csvrec {
namespace {


// Hands out a new reference to the entry as its interface.
template <class I, class C>
HRESULT Hand(const ComPtr<C>& c, I** out) {
    *out = c.Get();
    (*out)->AddRef();
    return S_OK;
}

// What every entry of one recording shares: the file settings and the outcome of the sweeps.
struct Shared {
    // Guards the fields below. Complete lets go of its sweep's own lock before taking this one, so
    // the two are not held together there.
    std::mutex lock;
    std::string path;
    long sweepsWritten = 0;
    // Supplies the sweep numbers for the whole recording, across its mainframes and recorders. An
    // abandoned sweep keeps its number, so the next one is still written under number 2.
    long sweepsStarted = 0;
    std::string lastFile;
    // Holds the latest failure and is emptied again by the next sweep that is written.
    std::string lastError;
};

// A field with a comma, quote or line break is wrapped in quotes and its inner quotes are doubled,
// so a"b becomes "a""b". Other fields pass unchanged.
std::string Csv(const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string out = "\"";
    for (char c : field) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

// Ten significant digits hide binary rounding noise: 0.1 + 0.2 prints as 0.3. The longest result,
// with sign, point and exponent, is well within the buffer.
std::string Number(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// A sample s stands for y0 + s * yStep. The defaults leave samples as they are.
struct ChannelInfo {
    std::string name;
    std::string units;
    double y0 = 0;
    double yStep = 1;
};

// Keeps the name, units and scaling of one channel; the other setters accept their values and drop
// them. The settings are read when a sweep completes, so a change made before then still affects
// that sweep's column.
class CChannelEntry final : public comrt::Object<CChannelEntry, comrt::DispatchImpl<IRecordingChannelEntry>> {
public:
    HRESULT SetSerialNumber(BSTR) override { return S_OK; }
    HRESULT SetUnits(BSTR units) override { return Store(&ChannelInfo::units, units); }
    HRESULT SetName(BSTR name) override { return Store(&ChannelInfo::name, name); }
    HRESULT SetColors(OLE_COLOR, OLE_COLOR) override { return S_OK; }
    HRESULT SetCalibrationInfo(DATE, DATE, BSTR, BSTR) override { return S_OK; }
    HRESULT SetNote(LONG index, BSTR) override { return index >= 1 && index <= 4 ? S_OK : E_INVALIDARG; }
    HRESULT SetVerticalScaling(double y0, double yStep) override {
        std::lock_guard l(lock_);
        info_.y0 = y0;
        info_.yStep = yStep;
        return S_OK;
    }
    // Returns a copy, so the caller can use it after the lock is released.
    ChannelInfo Info() {
        std::lock_guard l(lock_);
        return info_;
    }

private:
    // One setter body serves both text fields; the member pointer selects which one is written.
    HRESULT Store(std::string ChannelInfo::*field, BSTR text) {
        std::lock_guard l(lock_);
        info_.*field = comrt::Utf16ToUtf8(comrt::View(text));
        return S_OK;
    }
    std::mutex lock_;
    ChannelInfo info_;
};

class CRecorderEntry;

// Collects the samples of one sweep in memory, and only Complete turns them into a file. Samples
// may arrive before or after the sweep values, as the two are combined at the end.
class CSweepEntry final : public comrt::Object<CSweepEntry, comrt::DispatchImpl<IRecordingSweepEntry>> {
public:
    CSweepEntry(CRecorderEntry* recorder, std::shared_ptr<Shared> shared, long number);
    HRESULT SetSweepValues(double startTime, double interval, LONG count, LONG, double preTrigger, LONG, LONG, LONG,
                           LONG) override {
        // Written as a negation so that NaN is rejected along with zero and negative intervals.
        if (count < 0 || !(interval > 0)) return E_INVALIDARG;
        std::lock_guard l(lock_);
        startTime_ = startTime, interval_ = interval, count_ = size_t(count), preTrigger_ = preTrigger;
        return S_OK;
    }
    HRESULT SetDataFormat(LONG format) override { return format == 0x20001 ? S_OK : E_INVALIDARG; }
    HRESULT AddChannelData(LONG channel, VARIANT samples) override;
    HRESULT Complete() override;
    ~CSweepEntry() override;

private:
    ComPtr<IRecordingRecorderEntry> recorderRef_;  // keeps the recorder entry alive
    // Points to the same object as recorderRef_, which keeps it valid. The class pointer is needed
    // because ChannelByNumber is not part of the interface.
    CRecorderEntry* recorder_ = nullptr;
    std::shared_ptr<Shared> shared_;
    long number_ = 0;
    std::mutex lock_;
    double startTime_ = 0, interval_ = 1, preTrigger_ = 0;
    // The number of rows to write. It stays 0 until SetSweepValues is called, and the file then
    // has only its header line.
    size_t count_ = 0;
    // Ordered by channel number, which fixes the column order whatever order the data arrive in.
    // Sending a channel again replaces its samples.
    std::map<LONG, std::vector<int16_t>> data_;
    bool completed_ = false;
};

// Owns the channels and hands out sweeps. A channel's number is its position in order of first
// request, so entries are only appended and never removed or reordered.
class CRecorderEntry final : public comrt::Object<CRecorderEntry, comrt::DispatchImpl<IRecordingRecorderEntry>> {
public:
    explicit CRecorderEntry(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    HRESULT SetName(BSTR) override { return S_OK; }
    HRESULT SetSerialNumber(BSTR) override { return S_OK; }
    HRESULT SetSweepDuration(double) override { return S_OK; }
    HRESULT SetPreTriggerTime(double) override { return S_OK; }
    HRESULT SetStorageMode(LONG) override { return S_OK; }
    HRESULT ChannelEntry(BSTR name, IRecordingChannelEntry** entry) override {
        if (!entry) return E_POINTER;
        std::lock_guard l(lock_);
        std::string key = comrt::Utf16ToUtf8(comrt::View(name));
        // Asking for a known name returns the existing entry, so it gets no second number.
        for (auto& [k, c] : channels_)
            if (k == key) return Hand(c, entry);
        ComPtr<CChannelEntry> c;
        if (HRESULT hr = comrt::MakeObject(c); FAILED(hr)) return hr;
        channels_.emplace_back(key, c);
        return Hand(c, entry);
    }
    HRESULT SweepEntry(IRecordingSweepEntry** entry) override {
        if (!entry) return E_POINTER;
        long number;
        {
            // The lock covers only taking the number, so concurrent callers get different ones. It
            // is released before the sweep object is created.
            std::lock_guard l(shared_->lock);
            number = ++shared_->sweepsStarted;
        }
        return comrt::CreateObject<CSweepEntry>(nullptr, IID_PPV_ARGS(entry), this, shared_, number);
    }
    HRESULT Close() override { return S_OK; }

    // The channel entry with the 1-based number, or none.
    ComPtr<CChannelEntry> ChannelByNumber(LONG number) {
        std::lock_guard l(lock_);
        if (number < 1 || size_t(number) > channels_.size()) return nullptr;
        return channels_[size_t(number - 1)].second;
    }

private:
    std::shared_ptr<Shared> shared_;
    std::mutex lock_;
    std::vector<std::pair<std::string, ComPtr<CChannelEntry>>> channels_;
};

// Takes a counted reference to the recorder, so a sweep stays usable after the client has released
// the recorder entry.
CSweepEntry::CSweepEntry(CRecorderEntry* recorder, std::shared_ptr<Shared> shared, long number)
    : recorderRef_(recorder), recorder_(recorder), shared_(std::move(shared)), number_(number) {}

HRESULT CSweepEntry::AddChannelData(LONG channel, VARIANT samples) {
    // Only a one-dimensional array of 16-bit integers is accepted, because the data are read as
    // int16_t below.
    if (samples.vt != (VT_ARRAY | VT_I2) || !samples.parray || SafeArrayGetDim(samples.parray) != 1)
        return E_INVALIDARG;
    // Unknown channels are refused here. As channels are never removed, Complete can look the
    // number up again without a null check.
    if (!recorder_->ChannelByNumber(channel)) return E_INVALIDARG;
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(samples.parray, 1, &lo);
    SafeArrayGetUBound(samples.parray, 1, &hi);
    // Both bounds are inclusive: 0 to 4 means 5 samples. An empty array has its upper bound below
    // the lower one and gives 0.
    size_t n = hi >= lo ? size_t(hi - lo + 1) : 0;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(samples.parray, &data))) return E_INVALIDARG;
    // The samples are copied because the array belongs to the caller. The access must be ended
    // again before returning.
    std::vector<int16_t> v(static_cast<int16_t*>(data), static_cast<int16_t*>(data) + n);
    SafeArrayUnaccessData(samples.parray);
    std::lock_guard l(lock_);
    data_[channel] = std::move(v);
    return S_OK;
}

// Builds the text under the sweep's lock and then writes it without holding any lock, so slow disk
// access does not block other entries. The outcome is recorded in the shared state at the end.
HRESULT CSweepEntry::Complete() {
    std::vector<SweepColumn> columns;
    std::string text;
    {
        std::lock_guard l(lock_);
        for (auto& [number, samples] : data_) {
            ChannelInfo info = recorder_->ChannelByNumber(number)->Info();
            columns.push_back({info.name, info.units, info.y0, info.yStep, samples});
        }
        text = FormatSweep(startTime_, interval_, preTrigger_, count_, columns);
        // Set before the file is written, so that after a failed write the destructor does not
        // replace the real error with its own message.
        completed_ = true;
    }
    std::string path;
    {
        std::lock_guard l(shared_->lock);
        // The path is read only now, so a FilePath set after the sweep began still applies to it.
        path = SweepFileName(shared_->path, number_);
    }
    std::string error;
    if (path.empty()) {
        error = "no file given (FilePath is empty)";
    } else {
        // The text goes to a neighbouring file that is renamed when complete, so a reader of the
        // final path never sees a half-written sweep. Being in the same folder, the rename stays
        // within one file system.
        std::string temp = path + ".part";
        // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link.
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        bool ok = fd >= 0;
        size_t done = 0;
        // write may take only part of the text, so done tracks the progress. An interrupted call
        // is repeated and any other failure ends the loop.
        while (ok && done < text.size()) {
            ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += size_t(n);
        }
        // Saved at once, as the close and unlink calls below can change errno.
        int err = errno;
        // The file is closed even after a failed write, but a close error counts only if all went
        // well before, so the first cause is the one reported.
        if (fd >= 0 && close(fd) != 0 && ok) ok = false, err = errno;
        if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false, err = errno;
        if (!ok) {
            unlink(temp.c_str());
            error = "cannot write " + path + ": " + std::strerror(err);
        }
    }
    std::lock_guard l(shared_->lock);
    // A failure leaves the count and the last file as they were, so these still describe the last
    // sweep that succeeded.
    if (!error.empty()) {
        shared_->lastError = error;
        return E_FAIL;
    }
    ++shared_->sweepsWritten;
    shared_->lastFile = path;
    shared_->lastError.clear();
    return S_OK;
}

// A sweep released without Complete writes no file; this message is the only trace it leaves.
CSweepEntry::~CSweepEntry() {
    if (completed_ || !shared_) return;
    std::lock_guard l(shared_->lock);
    shared_->lastError = "sweep " + std::to_string(number_) + " ended without being completed: its data are incomplete";
}

class CMainframeEntry final : public comrt::Object<CMainframeEntry, comrt::DispatchImpl<IRecordingMainframeEntry>> {
public:
    explicit CMainframeEntry(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    HRESULT SetConnection(BSTR) override { return S_OK; }
    HRESULT SetName(BSTR) override { return S_OK; }
    HRESULT SetSerialNumber(BSTR) override { return S_OK; }
    HRESULT SetStartTime(LONG, LONG, double) override { return S_OK; }
    HRESULT RecorderEntry(BSTR name, IRecordingRecorderEntry** entry) override {
        if (!entry) return E_POINTER;
        std::lock_guard l(lock_);
        // The lookup adds an empty slot for a new name. If creating the object fails, the slot
        // stays empty and the next call with that name tries again.
        auto& slot = recorders_[comrt::Utf16ToUtf8(comrt::View(name))];
        if (!slot)
            if (HRESULT hr = comrt::MakeObject(slot, shared_); FAILED(hr)) return hr;
        return Hand(slot, entry);
    }

private:
    std::shared_ptr<Shared> shared_;
    std::mutex lock_;
    std::map<std::string, ComPtr<CRecorderEntry>> recorders_;
};

// The root of the tree, with one interface for the file settings and results and another through
// which the recording is fed. The entries share ownership of the settings block, so they can
// outlive this object.
class CCsvRecording final
    : public comrt::Object<CCsvRecording, comrt::DispatchImpl<ICsvRecording>, comrt::DispatchImpl<IRecording>> {
public:
    HRESULT get_FilePath(BSTR* path) override {
        if (!path) return E_POINTER;
        std::lock_guard l(shared_->lock);
        *path = comrt::AllocBstrUtf8(shared_->path);
        return S_OK;
    }
    // Changing the path does not restart the numbering: after two sweeps, the next one with path
    // b.csv goes to b-3.csv.
    HRESULT put_FilePath(BSTR path) override {
        std::lock_guard l(shared_->lock);
        shared_->path = comrt::Utf16ToUtf8(comrt::View(path));
        return S_OK;
    }
    HRESULT get_SweepsWritten(LONG* count) override {
        if (!count) return E_POINTER;
        std::lock_guard l(shared_->lock);
        *count = LONG(shared_->sweepsWritten);
        return S_OK;
    }
    HRESULT get_LastFile(BSTR* path) override {
        if (!path) return E_POINTER;
        std::lock_guard l(shared_->lock);
        *path = comrt::AllocBstrUtf8(shared_->lastFile);
        return S_OK;
    }
    HRESULT get_LastError(BSTR* text) override {
        if (!text) return E_POINTER;
        std::lock_guard l(shared_->lock);
        *text = comrt::AllocBstrUtf8(shared_->lastError);
        return S_OK;
    }
    HRESULT MainframeEntry(BSTR name, IRecordingMainframeEntry** entry) override {
        if (!entry) return E_POINTER;
        std::lock_guard l(lock_);
        auto& slot = mainframes_[comrt::Utf16ToUtf8(comrt::View(name))];
        if (!slot)
            if (HRESULT hr = comrt::MakeObject(slot, shared_); FAILED(hr)) return hr;
        return Hand(slot, entry);
    }

private:
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::mutex lock_;
    std::map<std::string, ComPtr<CMainframeEntry>> mainframes_;
};

}  // namespace

HRESULT CreateCsvRecording(IUnknown* outer, REFIID riid, void** ppv) {
    return comrt::CreateObject<CCsvRecording>(outer, riid, ppv);
}

// Writes a header line and then one line per row. Row 0 lies preTrigger before startTime: with
// start 10, interval 0.5 and preTrigger 1 the times are 9, 9.5, 10.
std::string FormatSweep(double startTime, double interval, double preTrigger, size_t rows,
                        const std::vector<SweepColumn>& columns) {
    std::string out = "Time (s)";
    for (const SweepColumn& c : columns) out += "," + Csv(c.name + " (" + c.units + ")");
    out += "\n";
    for (size_t i = 0; i < rows; ++i) {
        // Each time is computed from the row number instead of by repeated addition, so rounding
        // errors do not build up over long sweeps.
        out += Number(startTime + double(i) * interval - preTrigger);
        for (const SweepColumn& c : columns) {
            out += ',';
            // A column shorter than rows gets empty cells, and samples beyond rows are left out.
            // With y0 1 and yStep 0.5 a sample of -4 prints -1.
            if (i < c.samples.size()) out += Number(c.y0 + double(c.samples[i]) * c.yStep);
        }
        out += '\n';
    }
    return out;
}

// The first sweep keeps the given path; later ones get their number before the extension, so
// data.csv with k = 3 becomes data-3.csv.
std::string SweepFileName(const std::string& path, long k) {
    if (k <= 1 || path.empty()) return path;
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // The number goes at the end when the file name has no extension: no dot, a dot only in a
    // folder (/a.b/run gives /a.b/run-2), or a leading dot (/tmp/.csv gives /tmp/.csv-2). Without
    // a slash, slash + 1 wraps to 0, so the last test also catches a plain .csv.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        return path + "-" + std::to_string(k);
    return path.substr(0, dot) + "-" + std::to_string(k) + path.substr(dot);
}

}  // namespace csvrec
