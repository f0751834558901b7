// The entry tree and the sweeps of a recording object (see recording_object.h).
//
// A sweep entry's states, with the call that moves it:
//   1. open: SetSweepValues and SetDataFormat store what the sweep is.
//   2. open -> writing: the first AddChannelData, AddChannelSamples or Complete takes a picture
//      of the entries (the description the format gets) and queues Begin.
//   3. writing: each channel's samples are queued in order (a piece must start where the
//      channel's last one ended, and no channel gets more than the sweep's count).
//   4. writing -> done: Complete queues Finish; Fail queues Abandon with the driver's reason;
//      releasing the entry in states 1 to 3 queues Abandon with "ended without being completed".
//   5. A call after done, or one the entry refuses, changes nothing. Once the writer has failed
//      the sweep (it cannot write the file), every later call fails at once with LastError set,
//      so the driver stops reading samples nobody can keep.
// The writer, not the entry, sets the outcome: SweepsWritten and LastFile after Finish, or
// LastError after a failure or an Abandon. The first failure of a sweep is the one reported.
#include "recording_object.h"

#include "recording_writer.h"

#include <comrt/safearray.h>
#include <comrt/variant.h>
#include <os/output_file.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace recording {

namespace {

// Hands out an entry that its owner keeps in a ComPtr. The AddRef is the caller's own reference,
// so the caller's Release leaves the owner's intact.
template <class I, class C>
HRESULT Hand(const ComPtr<C>& c, I** out) {
    *out = c.Get();
    (*out)->AddRef();
    return S_OK;
}

std::string Utf8(BSTR text) {
    return comrt::Utf16ToUtf8(comrt::View(text));
}

constexpr LONG kSampleFormat = 0x20001;  // 16-bit integers, the only layout the driver sends

}  // namespace

// ---- What every entry of one recording shares --------------------------------------------------

struct MainframeValues {
    std::string physicalName, name, serial, connection;
    // Stays false until SetStartTime is called, so a start time that was never given can be told
    // from one whose values are zero.
    bool hasStartTime = false;
    LONG year = 0, day = 0;
    double seconds = 0;
};

// A mainframe entry's values, shared with its recorder entries (which must not hold the entry
// itself: it holds them).
struct MainframeBox {
    std::mutex lock;
    MainframeValues values;
    // Returns a copy, so the box's lock is already free again when Describe takes the recorder's
    // own lock.
    MainframeValues Get() {
        std::lock_guard l(lock);
        return values;
    }
};

// Held through a shared_ptr by the recording object and by its mainframe, recorder and sweep
// entries, so it lives until the last of them goes. The driver's threads and the writer thread
// meet here: `lock` guards the path, the counters and the last results. The mutex is not
// recursive, so Succeeded and Failed must be called without holding it.
class CRecordingState {
public:
    CRecordingState(FormatFactory f, std::string threadName) : format(f), writer(std::move(threadName)) {}

    // Runs on the writer thread once Finish has succeeded. A success clears the error text of an
    // earlier sweep, while Failed leaves the count and the last file as they were.
    void Succeeded(const std::string& file, uint64_t samples) {
        std::lock_guard l(lock);
        ++sweepsWritten;
        lastFile = file;
        lastSamples = LONG(samples);
        lastError.clear();
    }
    void Failed(const std::string& why) {
        std::lock_guard l(lock);
        lastError = why;
    }

    const FormatFactory format;
    std::mutex lock;
    std::string path;
    long sweepsWritten = 0;
    long sweepsStarted = 0;
    LONG lastSamples = 0;
    std::string lastFile, lastError;
    // Last member: destroyed first, running what is queued while the rest still exists.
    CRecordingWriter writer;
};

// ---- Entries ------------------------------------------------------------------------------------

class CChannelEntry final : public comrt::Object<CChannelEntry, comrt::DispatchImpl<IRecordingChannelEntry>> {
public:
    explicit CChannelEntry(std::string physicalName) { info_.physicalName = std::move(physicalName); }
    HRESULT SetSerialNumber(BSTR serial) override { return Store(&ChannelDescription::serialNumber, serial); }
    HRESULT SetUnits(BSTR units) override { return Store(&ChannelDescription::units, units); }
    HRESULT SetName(BSTR name) override { return Store(&ChannelDescription::name, name); }
    HRESULT SetColors(OLE_COLOR primary, OLE_COLOR secondary) override {
        std::lock_guard l(lock_);
        info_.primaryColor = primary, info_.secondaryColor = secondary;
        return S_OK;
    }
    HRESULT SetCalibrationInfo(DATE calibration, DATE verification, BSTR calibrationLab,
                               BSTR verificationLab) override {
        std::lock_guard l(lock_);
        info_.calibrationDate = calibration, info_.verificationDate = verification;
        info_.calibrationLab = Utf8(calibrationLab), info_.verificationLab = Utf8(verificationLab);
        return S_OK;
    }
    HRESULT SetNote(LONG index, BSTR note) override {
        if (index < 1 || index > 4) return E_INVALIDARG;
        std::lock_guard l(lock_);
        // Notes are numbered 1 to 4 by the caller and kept at 0 to 3: note 4 goes to notes[3].
        info_.notes[size_t(index - 1)] = Utf8(note);
        return S_OK;
    }
    HRESULT SetVerticalScaling(double y0, double yStep) override {
        std::lock_guard l(lock_);
        info_.y0 = y0, info_.yStep = yStep;
        return S_OK;
    }
    // The entry does not know its place among the recorder's channels, so the caller passes the
    // number and it is set on the copy alone.
    ChannelDescription Info(LONG number) {
        std::lock_guard l(lock_);
        ChannelDescription d = info_;
        d.number = number;
        return d;
    }

private:
    // The pointer to member lets the three text setters share one locked conversion and store.
    HRESULT Store(std::string ChannelDescription::*field, BSTR text) {
        std::lock_guard l(lock_);
        info_.*field = Utf8(text);
        return S_OK;
    }
    std::mutex lock_;
    ChannelDescription info_;
};

class CRecorderEntry final : public comrt::Object<CRecorderEntry, comrt::DispatchImpl<IRecordingRecorderEntry>> {
public:
    CRecorderEntry(std::shared_ptr<MainframeBox> mainframe, std::shared_ptr<CRecordingState> state,
                   std::string physicalName)
        : mainframe_(std::move(mainframe)), state_(std::move(state)), physicalName_(std::move(physicalName)) {}
    HRESULT SetName(BSTR name) override {
        return Store([&](Values& v) { v.name = Utf8(name); });
    }
    HRESULT SetSerialNumber(BSTR serial) override {
        return Store([&](Values& v) { v.serial = Utf8(serial); });
    }
    HRESULT SetSweepDuration(double s) override {
        return Store([&](Values& v) { v.duration = s; });
    }
    HRESULT SetPreTriggerTime(double s) override {
        return Store([&](Values& v) { v.preTrigger = s; });
    }
    HRESULT SetStorageMode(LONG mode) override {
        return Store([&](Values& v) { v.storageMode = mode; });
    }
    HRESULT ChannelEntry(BSTR name, IRecordingChannelEntry** entry) override {
        if (!entry) return E_POINTER;
        std::lock_guard l(lock_);
        std::string key = Utf8(name);
        // A vector searched in order, not a map, because the position is the channel number.
        // Asking for "A", "B" and "A" again gives channels 1 and 2, and the third call returns the
        // object of the first.
        for (auto& c : channels_)
            if (c.first == key) return Hand(c.second, entry);
        ComPtr<CChannelEntry> c;
        // The entry is added to the list only once it has been made, so a failure here takes no
        // channel number.
        if (HRESULT hr = comrt::MakeObject(c, key); FAILED(hr)) return hr;
        channels_.emplace_back(key, c);
        return Hand(c, entry);
    }
    HRESULT SweepEntry(IRecordingSweepEntry** entry) override;
    // Does nothing to the recorder entry or its sweeps: a sweep ends through its own Complete,
    // Fail or release.
    HRESULT Close() override { return S_OK; }

    // The picture of the entries a sweep's format gets (the path and sweep values left to fill).
    SweepDescription Describe();
    // Lets a sweep check a channel number before it has begun, when it has no channel list of its
    // own yet.
    size_t ChannelCount() {
        std::lock_guard l(lock_);
        return channels_.size();
    }

private:
    struct Values {
        std::string name, serial;
        double duration = 0, preTrigger = 0;
        LONG storageMode = 1;
    };
    // Each setter passes a lambda that changes the values, so the locking is written once. The
    // lambda runs with lock_ held and must not call back into a method that takes it.
    template <class F>
    HRESULT Store(F change) {
        std::lock_guard l(lock_);
        change(values_);
        return S_OK;
    }

    std::shared_ptr<MainframeBox> mainframe_;
    std::shared_ptr<CRecordingState> state_;
    const std::string physicalName_;
    std::mutex lock_;
    Values values_;
    std::vector<std::pair<std::string, ComPtr<CChannelEntry>>> channels_;
};

class CMainframeEntry final : public comrt::Object<CMainframeEntry, comrt::DispatchImpl<IRecordingMainframeEntry>> {
public:
    CMainframeEntry(std::shared_ptr<CRecordingState> state, std::string physicalName) : state_(std::move(state)) {
        // Written without the box's lock: no recorder entry shares the box before the constructor
        // has ended.
        values_->values.physicalName = std::move(physicalName);
    }
    HRESULT SetConnection(BSTR kind) override {
        return Store([&](MainframeValues& v) { v.connection = Utf8(kind); });
    }
    HRESULT SetName(BSTR name) override {
        return Store([&](MainframeValues& v) { v.name = Utf8(name); });
    }
    HRESULT SetSerialNumber(BSTR serial) override {
        return Store([&](MainframeValues& v) { v.serial = Utf8(serial); });
    }
    HRESULT SetStartTime(LONG year, LONG day, double seconds) override {
        return Store(
            [&](MainframeValues& v) { v.hasStartTime = true, v.year = year, v.day = day, v.seconds = seconds; });
    }
    HRESULT RecorderEntry(BSTR name, IRecordingRecorderEntry** entry) override {
        if (!entry) return E_POINTER;
        std::lock_guard l(lock_);
        std::string key = Utf8(name);
        // The slot is a reference into the map, so MakeObject fills it in place. When that fails
        // the empty slot stays, and the next request for the same name tries again.
        auto& slot = recorders_[key];
        if (!slot)
            if (HRESULT hr = comrt::MakeObject(slot, values_, state_, key); FAILED(hr)) return hr;
        return Hand(slot, entry);
    }

private:
    template <class F>
    HRESULT Store(F change) {
        std::lock_guard l(values_->lock);
        change(values_->values);
        return S_OK;
    }
    std::shared_ptr<CRecordingState> state_;
    std::shared_ptr<MainframeBox> values_ = std::make_shared<MainframeBox>();
    std::mutex lock_;
    std::map<std::string, ComPtr<CRecorderEntry>> recorders_;
};

// Copies everything by value, so what the driver changes in the entries later does not reach a
// sweep that has begun. Locks are taken from the outside in: the calling sweep holds its own, this
// takes the recorder's, and Info takes the channel's. Code that took them the other way round
// could deadlock.
SweepDescription CRecorderEntry::Describe() {
    SweepDescription d;
    MainframeValues m = mainframe_->Get();
    d.mainframePhysicalName = m.physicalName, d.mainframeName = m.name, d.mainframeSerial = m.serial;
    d.connection = m.connection;
    d.hasStartTime = m.hasStartTime, d.startYear = m.year, d.startDayOfYear = m.day, d.startSecondsOfDay = m.seconds;
    std::lock_guard l(lock_);
    d.recorderPhysicalName = physicalName_, d.recorderName = values_.name, d.recorderSerial = values_.serial;
    d.sweepDuration = values_.duration, d.recorderPreTriggerTime = values_.preTrigger;
    d.storageMode = values_.storageMode;
    // Index 0 becomes channel 1, the number the driver passes to AddChannelData and
    // AddChannelSamples.
    for (size_t i = 0; i < channels_.size(); ++i) d.channels.push_back(channels_[i].second->Info(LONG(i + 1)));
    return d;
}

// ---- Sweeps -------------------------------------------------------------------------------------

// A sweep as the writer sees it: its format, and whether it has failed. Only the writer thread
// touches the format; `failed` is read by the sweep entry too.
struct CSweepJob {
    std::unique_ptr<CSweepFormat> format;
    // Path and count are set before Begin is queued and only read afterwards, so they need no
    // lock.
    std::string path;
    uint64_t count = 0;
    // Set by the writer thread when the format fails or the sweep is abandoned, and by the entry
    // when the writer refuses a task. Tasks already queued see it and leave the format alone, and
    // the entry's next call returns E_FAIL.
    std::atomic<bool> failed{false};
    std::atomic<bool> over{false};  // finished or abandoned
};

// The driver's side of one sweep. Its methods check the call under lock_, then queue a task that
// does the file work on the writer thread, so S_OK means accepted and not yet written. The tasks
// share a CSweepJob with the entry and never refer to the entry itself, which may therefore be
// released while they wait.
class CSweepEntry final : public comrt::Object<CSweepEntry, comrt::DispatchImpl<IRecordingSweepEntry>,
                                               comrt::DispatchImpl<IRecordingSweepStream>> {
public:
    // The recorder is kept twice: the interface pointer holds the reference, and the plain pointer
    // gives access to Describe and ChannelCount, which the interface lacks.
    CSweepEntry(CRecorderEntry* recorder, std::shared_ptr<CRecordingState> state, long ordinal)
        : recorderRef_(recorder), recorder_(recorder), state_(std::move(state)), ordinal_(ordinal) {}
    ~CSweepEntry() override {
        if (!done_)
            End(false, "sweep " + std::to_string(ordinal_) + " ended without being completed: its data are incomplete");
    }

    HRESULT SetSweepValues(double startTime, double interval, LONG count, LONG number, double preTrigger, LONG s1,
                           LONG s2, LONG s3, LONG s4) override {
        // Written as !(interval > 0) so that NaN is refused too: a comparison with NaN is false,
        // where interval <= 0 would let it pass. A count of 0 is accepted.
        if (count < 0 || !(interval > 0)) return E_INVALIDARG;
        std::lock_guard l(lock_);
        // Once the sweep has started, its description has been copied for the format, and new
        // values would no longer reach it.
        if (started_ || done_) return E_UNEXPECTED;
        values_.startTime = startTime, values_.interval = interval, values_.count = uint64_t(count);
        values_.sweepNumber = number, values_.preTriggerTime = preTrigger, values_.triggerStatus = {s1, s2, s3, s4};
        return S_OK;
    }
    // Only checks the format and stores nothing, since a single value is accepted.
    HRESULT SetDataFormat(LONG format) override { return format == kSampleFormat ? S_OK : E_INVALIDARG; }
    HRESULT AddChannelData(LONG channel, VARIANT samples) override {
        std::lock_guard l(lock_);
        // filled_ is empty until the sweep starts, so the size test also keeps the first call from
        // reading past its end.
        if (channel >= 1 && size_t(channel) <= filled_.size() && filled_[size_t(channel - 1)] > 0)
            return E_INVALIDARG;  // one array per channel
        return Add(channel, 0, samples);
    }
    HRESULT AddChannelSamples(LONG channel, LONG first, VARIANT samples) override {
        if (first < 0) return E_INVALIDARG;
        std::lock_guard l(lock_);
        return Add(channel, uint64_t(first), samples);
    }
    HRESULT Complete() override {
        std::lock_guard l(lock_);
        if (done_) return E_UNEXPECTED;
        // Starts a sweep that got no samples as well, so that Begin comes before Finish in the
        // queue.
        if (HRESULT hr = Start(); FAILED(hr)) return hr;
        return End(true, "");
    }
    // Returns S_OK even if the writer has already failed the sweep: the queued end then finds
    // job->failed and keeps the first reason.
    HRESULT Fail(LONG result, BSTR reason) override {
        std::lock_guard l(lock_);
        if (done_) return E_UNEXPECTED;
        std::string why = Utf8(reason);
        if (why.empty()) why = "the driver could not hand the sweep over";
        char code[16];
        // The cast to unsigned prints a negative result as its eight hex digits: E_FAIL gives
        // 0x80004005, and the text reads "sweep 3 failed: reason (0x80004005)".
        std::snprintf(code, sizeof code, "0x%08X", unsigned(result));
        End(false, "sweep " + std::to_string(ordinal_) + " failed: " + why + " (" + code + ")");
        return S_OK;
    }

private:
    // Moves to writing (state 2) on the first data: the description is taken and Begin queued.
    HRESULT Start() {
        // Later calls come here just to learn whether the writer has failed the sweep meanwhile.
        if (started_) return Check();
        started_ = true;
        job_ = std::make_shared<CSweepJob>();
        SweepDescription d = recorder_->Describe();
        d.ordinal = ordinal_;
        {
            // The path is read when the sweep starts, so a FilePath set later counts for sweeps
            // that start after it. The lock is released at the end of this block because Failed,
            // further down, takes it again.
            std::lock_guard s(state_->lock);
            d.path = SweepFileName(state_->path, ordinal_);
        }
        d.startTime = values_.startTime, d.interval = values_.interval, d.count = values_.count;
        d.sweepNumber = values_.sweepNumber, d.preTriggerTime = values_.preTriggerTime;
        d.triggerStatus = values_.triggerStatus;
        // Fixes the number of channels for the whole sweep, one counter for each channel in the
        // description.
        filled_.assign(d.channels.size(), 0);
        job_->path = d.path;
        job_->count = d.count;
        if (d.path.empty()) {
            state_->Failed("no file given (FilePath is empty)");
            job_->failed = true;
            // Marks the sweep as over, so that releasing the entry does not replace this reason
            // with "ended without being completed".
            done_ = true;
            return E_FAIL;
        }
        auto job = job_;
        // A plain pointer on purpose. The state owns the writer and its destruction runs the
        // queued tasks first, so it outlives them. A shared_ptr held by a task could make the
        // writer thread drop the last reference and destroy its own writer.
        CRecordingState* state = state_.get();
        return Queue(
            [job, state, d = std::move(d)] {
                // The format is created here, on the writer thread, which is also where it is
                // used. If the factory gives none, `failed` keeps the later tasks from using the
                // null pointer.
                job->format = state->format();
                std::string why;
                if (!job->format) {
                    job->failed = true;
                    state->Failed("the recording has no file format");
                } else if (FAILED(job->format->Begin(d, &why))) {
                    job->failed = true;
                    job->format->Abandon();
                    state->Failed(why);
                }
            },
            0);
    }

    HRESULT Add(LONG channel, uint64_t first, const VARIANT& samples) {
        // The caller holds lock_. The state, the array's type and the channel number are checked
        // before Start, so a call with a wrong one of these does not begin a file.
        if (done_) return E_UNEXPECTED;
        if (samples.vt != (VT_ARRAY | VT_I2) || !samples.parray || SafeArrayGetDim(samples.parray) != 1)
            return E_INVALIDARG;
        if (channel < 1 || size_t(channel) > recorder_->ChannelCount()) return E_INVALIDARG;
        if (HRESULT hr = Start(); FAILED(hr)) return hr;
        if (size_t(channel) > filled_.size()) return E_INVALIDARG;  // an entry asked for after the sweep began
        uint64_t& filled = filled_[size_t(channel - 1)];
        // These starting bounds describe an empty array, so n is 0 if the bounds cannot be read.
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(samples.parray, 1, &lo);
        SafeArrayGetUBound(samples.parray, 1, &hi);
        // Computed in 64 bits, since the difference of two LONG bounds can overflow 32. Bounds 0
        // and 999 give 1000 samples, -5 and 4 give 10, and an upper bound below the lower gives 0.
        const size_t n = hi >= lo ? size_t(int64_t(hi) - lo + 1) : 0;
        // With a count of 1000 and 600 samples queued, 400 more from 600 on are taken. A piece
        // starting at 500 or 700 is refused, and so are 401 samples from 600 on.
        if (first != filled || first + n > values_.count) return E_INVALIDARG;
        if (n == 0) return S_OK;
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(samples.parray, &data))) return E_INVALIDARG;
        // The array belongs to the caller, who may free or reuse it as soon as the call returns,
        // while the writer gets to the samples later.
        std::vector<int16_t> copy(static_cast<const int16_t*>(data), static_cast<const int16_t*>(data) + n);
        SafeArrayUnaccessData(samples.parray);
        // Counts what has been queued, not what has been written, so the next piece can follow at
        // once.
        filled += n;
        auto job = job_;
        CRecordingState* state = state_.get();
        // The size is taken before the lambda moves the copy out: inside the call the order of the
        // arguments is not fixed, and the moved vector could already be empty. 400 samples count
        // as 800 bytes.
        const size_t index = size_t(channel - 1), bytes = copy.size() * sizeof(int16_t);
        return Queue(
            [job, state, index, first, copy = std::move(copy)] {
                if (job->failed || job->over) return;
                std::string why;
                if (FAILED(job->format->Samples(index, first, copy, &why))) {
                    job->failed = true;
                    job->format->Abandon();
                    state->Failed(why);
                }
            },
            bytes);
    }

    // Queues the end of the sweep (state 4): Finish, or Abandon with the reason.
    HRESULT End(bool finish, std::string why) {
        // Set before anything is queued, so that neither a later call nor the destructor ends the
        // sweep a second time.
        done_ = true;
        if (!job_) {
            // Nothing was started: there is no file to remove, only the reason to give.
            if (!finish) state_->Failed(why);
            return S_OK;
        }
        auto job = job_;
        CRecordingState* state = state_.get();
        return Queue(
            [job, state, finish, why = std::move(why)] {
                if (job->over) return;
                job->over = true;
                if (job->failed) return;  // abandoned when it failed
                if (!finish) {
                    job->format->Abandon();
                    job->failed = true;
                    state->Failed(why);
                    return;
                }
                std::string error;
                // Finish can still fail, and then the file is given up like after a failed write:
                // Abandon, and the format's reason as LastError.
                if (FAILED(job->format->Finish(&error))) {
                    job->failed = true;
                    job->format->Abandon();
                    state->Failed(error);
                    return;
                }
                state->Succeeded(job->path, job->count);
            },
            0);
    }

    // Needs job_, so it is called after Start has made it. A task that was accepted still returns
    // Check, so that a failure of an earlier task reaches the driver with its next call.
    HRESULT Queue(std::function<void()> task, size_t bytes) {
        if (state_->writer.Post(std::move(task), bytes)) return Check();
        job_->failed = true;
        state_->Failed("the file took no data for " + std::to_string(kStallLimit.count()) +
                       " s (a pipe that nobody reads?); sweep " + std::to_string(ordinal_) + " is given up");
        return E_FAIL;
    }
    // A sweep the writer has failed takes nothing more (state 5).
    HRESULT Check() const { return job_ && job_->failed ? E_FAIL : S_OK; }

    ComPtr<IRecordingRecorderEntry> recorderRef_;  // keeps the recorder entry alive
    CRecorderEntry* recorder_;
    std::shared_ptr<CRecordingState> state_;
    const long ordinal_;
    std::mutex lock_;
    // Filled by SetSweepValues. Start copies these fields over the description that Describe
    // returns.
    SweepDescription values_;  // only the sweep values are used
    bool started_ = false, done_ = false;
    std::vector<uint64_t> filled_;  // samples queued per channel
    std::shared_ptr<CSweepJob> job_;
};

HRESULT CRecorderEntry::SweepEntry(IRecordingSweepEntry** entry) {
    if (!entry) return E_POINTER;
    long ordinal;
    {
        std::lock_guard l(state_->lock);
        // One count for all recorders of the recording, taken when the entry is asked for. A sweep
        // that fails keeps its number, so if sweep 1 is abandoned the next file still gets the
        // name of sweep 2.
        ordinal = ++state_->sweepsStarted;
    }
    return comrt::CreateObject<CSweepEntry>(nullptr, IID_PPV_ARGS(entry), this, state_, ordinal);
}

// ---- The recording object -------------------------------------------------------------------

CRecordingCore::CRecordingCore(FormatFactory format, std::string threadName)
    : state_(std::make_shared<CRecordingState>(format, std::move(threadName))) {}

// Gives up this object's share of the state only. Entries the driver still holds keep the state
// and its writer going, so their sweeps can be completed.
CRecordingCore::~CRecordingCore() = default;

// Gives the path as it was set, without a sweep number; LastFile has the name a sweep was written
// to.
HRESULT CRecordingCore::GetFilePath(BSTR* path) {
    if (!path) return E_POINTER;
    std::lock_guard l(state_->lock);
    *path = comrt::AllocBstrUtf8(state_->path);
    return S_OK;
}

// A path that Check refuses leaves the previous one in place and puts the reason in LastError. The
// check runs before the lock is taken because Failed needs it. An empty path is accepted, but a
// sweep that starts with it fails.
HRESULT CRecordingCore::PutFilePath(BSTR path) {
    const std::string p = Utf8(path);
    std::string why;
    if (!p.empty())
        if (HRESULT hr = os::COutputFile::Check(p, &why); FAILED(hr)) {
            state_->Failed(why);
            return hr;
        }
    std::lock_guard l(state_->lock);
    state_->path = p;
    return S_OK;
}

HRESULT CRecordingCore::GetSweepsWritten(LONG* count) {
    if (!count) return E_POINTER;
    std::lock_guard l(state_->lock);
    *count = LONG(state_->sweepsWritten);
    return S_OK;
}

HRESULT CRecordingCore::GetLastFile(BSTR* path) {
    if (!path) return E_POINTER;
    std::lock_guard l(state_->lock);
    *path = comrt::AllocBstrUtf8(state_->lastFile);
    return S_OK;
}

// Empty after a sweep has been written, until the next failure.
HRESULT CRecordingCore::GetLastError(BSTR* text) {
    if (!text) return E_POINTER;
    std::lock_guard l(state_->lock);
    *text = comrt::AllocBstrUtf8(state_->lastError);
    return S_OK;
}

HRESULT CRecordingCore::GetLastSampleCount(LONG* count) {
    if (!count) return E_POINTER;
    std::lock_guard l(state_->lock);
    *count = state_->lastSamples;
    return S_OK;
}

HRESULT CRecordingCore::MainframeEntry(BSTR name, IRecordingMainframeEntry** entry) {
    if (!entry) return E_POINTER;
    std::lock_guard l(lock_);
    // Asking for the same name again gives the same entry. A slot left empty by a failed
    // MakeObject is filled by the next request.
    auto& slot = mainframes_[Utf8(name)];
    if (!slot)
        if (HRESULT hr = comrt::MakeObject(slot, state_, Utf8(name)); FAILED(hr)) return hr;
    return Hand(slot, entry);
}

// The first sweep gets the path unchanged. Later ones get their number only where the path is a
// new file; a path of another kind is used as it is for every sweep.
std::string SweepFileName(const std::string& path, long k) {
    if (k <= 1 || path.empty() || os::COutputFile::KindOf(path) != os::COutputFile::Kind::NewFile) return path;
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // Finds names without an extension. "/data/run.dat" with k = 3 becomes "/data/run-3.dat". In
    // "/data.d/run" the dot belongs to the folder, so the number goes to the end: "/data.d/run-2".
    // A leading dot is no extension either: "/data/.run" becomes "/data/.run-2". Without a slash,
    // npos + 1 wraps to 0, so the last test also catches a bare ".run".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        return path + "-" + std::to_string(k);
    return path.substr(0, dot) + "-" + std::to_string(k) + path.substr(dot);
}

}  // namespace recording
