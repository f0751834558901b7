// The mainframe's recorder (number 1, made on first use, given the link while the mainframe is
// logged on, polled by the poll thread) and the client's recording.
#include "mainframe/mainframe.h"

#include "acquisition/recorder.h"

#include <comrt/bstr.h>

#include <SorvaneRecording.h>

#include <chrono>
#include <ctime>
#include <mutex>

namespace korax3300 {

CRecorder& CMainframe::EnsureRecorder() {
    std::lock_guard lock(recorderLock_);
    if (!recorder_) recorder_ = std::make_unique<CRecorder>(*this);
    return *recorder_;
}

CRecorder* CMainframe::ExistingRecorder() {
    std::lock_guard lock(recorderLock_);
    return recorder_.get();
}

HRESULT CMainframe::NumRecorders(LONG* count) {
    if (!count) return E_POINTER;
    EnsureRecorder();
    *count = 1;
    return S_OK;
}

HRESULT CMainframe::Recorder(LONG index, CRecorder** recorder) {
    if (!recorder) return E_POINTER;
    *recorder = nullptr;
    if (index != 1) return E_INVALIDARG;
    *recorder = &EnsureRecorder();
    return S_OK;
}

void CMainframe::SetRecorderLink(CMfCommunication* link) {
    std::lock_guard lock(recorderLock_);
    if (recorder_) recorder_->SetLink(link);
}

void CMainframe::DestroyRecorder() {
    std::unique_ptr<CRecorder> going;
    {
        std::lock_guard lock(recorderLock_);
        going = std::move(recorder_);
    }
}

// The recorder lives until the mainframe goes, which stops the poll thread first.
bool CMainframe::PollRecorder() {
    CRecorder* r = ExistingRecorder();
    return r && r->PollAcquisition();
}

void CMainframe::SetRecorderDefaults(VortaGuiMode guiMode) { EnsureRecorder().SetDefaultSettings(guiMode); }

HRESULT CMainframe::SimultaneousExecute() {
    CRecorder* r = ExistingRecorder();
    bool started = false;
    if (r) r->ExecutePendingCommand(&started);
    if (started) Fire(&CMainframeEventReceiver::StorageActiveStateChanged, VARIANT_BOOL(VARIANT_TRUE));
    return S_OK;
}

HRESULT CMainframe::CreateRecording(IDispatch* recording) {
    ComPtr<IRecording> target;
    if (!recording || FAILED(recording->QueryInterface(IID_PPV_ARGS(target.GetAddressOf()))) || !target) return E_FAIL;
    Info info;
    ReadInfo(0x1, &info);  // PhysicalName and SerialNumber
    ComPtr<IRecordingMainframeEntry> entry;
    if (FAILED(target->MainframeEntry(info.physicalName.Get(), entry.GetAddressOf())) || !entry) return E_FAIL;
    comrt::BStr usb(u"USB"), name;
    {
        std::lock_guard lock(settingsLock_);
        name = comrt::BStr(settings_.name);
    }
    entry->SetConnection(usb.Get());
    entry->SetName(name.Get());
    entry->SetSerialNumber(info.serialNumber.Get());
    // The start: UTC year, day of the year from 1, seconds of the day with milliseconds.
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    entry->SetStartTime(utc.tm_year + 1900, utc.tm_yday + 1,
                        utc.tm_hour * 3600.0 + utc.tm_min * 60.0 + utc.tm_sec + double(ms) / 1000.0);
    return EnsureRecorder().CreateRecording(entry.Get());
}

}  // namespace korax3300
