// CSlotThread: creation, the worker's body, the progress sample and the stop.
#include "slot_thread.h"

#include "upgrade_progress.h"

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/errorinfo.h>
#include <comrt/marshal.h>
#include <os/clock.h>
#include <os/thread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace flashwright {

namespace {

// What the driver said about the call that just failed on this thread (its error information).
std::string ErrorDescription() {
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.GetAddressOf()) != S_OK || !info) return {};
    comrt::BStr text;
    info->GetDescription(text.GetAddressOf());
    return text.Utf8();
}

}  // namespace

struct CSlotThread::Shared {
    struct Item {
        int row;
        int imageIndex;
        CImageVersion version;
        CImageFile image;  // a copy: the row table may change while a late thread still runs
        uint32_t size;
    };
    int moduleIndex = 0;
    std::vector<Item> items;
    ComPtr<IStream> marshalledLoader;  // taken by the thread
    bool hasProgress = false;
    int32_t writeSpeed = CFirmwarePackage::kDefaultWriteSpeed;

    std::atomic<uint64_t> startMs{0};
    std::atomic<uint32_t> currentSize{0};
    std::atomic<bool> started{false};  // the first image has been taken
    // 1 while running, 2 once Stop has asked for the end, 0 when Run is over.
    std::atomic<int> runState{1};

    mutable std::mutex lock;
    IUpgradeUi* ui = nullptr;  // cleared by Stop; posting happens under the lock
    bool done = false;
    std::vector<bool> failed;
    std::vector<std::string> reasons;  // the driver's description of each failed load

    void Post(int row, SlotStatus status) {
        // Holding the lock during the call means that once Stop has cleared ui, no post is under
        // way or can follow. PostSlotStatus must not call back into Stop, IsDone or Failures,
        // which take the same mutex.
        std::lock_guard guard(lock);
        if (ui) ui->PostSlotStatus(row, status);
    }

    void Run() {
        const bool comInitialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        ComPtr<IImageLoader> loader;
        if (marshalledLoader)
            (void)CoGetInterfaceAndReleaseStream(marshalledLoader.Detach(), IID_IImageLoader,
                                                 reinterpret_cast<void**>(loader.GetAddressOf()));
        startMs = os::GetTickCount64();
        std::vector<bool> results(items.size(), false);
        for (size_t i = 0; i < items.size(); ++i) {
            if (runState != 1) break;  // stopped: no further image is started
            const Item& item = items[i];
            currentSize = item.size;
            started = true;
            Post(item.row, SlotStatus::Uploading);
            ComPtr<CStreamOnBytes> stream;
            HRESULT hr = loader ? item.image.OpenDecodedImage(stream) : E_NOINTERFACE;
            std::string reason;
            if (SUCCEEDED(hr)) {
                if (!hasProgress) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(kWritingFlashDelayMs));
                    Post(item.row, SlotStatus::WritingFlash);
                }
                ComPtr<IImageLoaderProgress> unused;
                hr = loader->LoadModuleImage(moduleIndex, item.imageIndex, item.version.Major(), item.version.Minor(),
                                             item.version.Build(), static_cast<IStream*>(stream.Get()),
                                             unused.GetAddressOf());
                if (FAILED(hr)) reason = ErrorDescription();
            }
            results[i] = FAILED(hr);
            {
                std::lock_guard guard(lock);
                failed[i] = results[i];
                reasons[i] = reason;
                // Done before the last row's status goes out: that status is how the engine
                // learns of the end, at once instead of at its next tick.
                if (i + 1 == items.size()) done = true;
            }
            Post(item.row, results[i] ? SlotStatus::Failed : SlotStatus::Finished);
        }
        loader.Reset();
        {
            std::lock_guard guard(lock);
            done = true;
        }
        if (comInitialized) CoUninitialize();
        runState = 0;
    }
};

// The blend of the driver's completion with the main thread's estimates, written on a thread
// of its own (see the header).
struct CSlotThread::ProgressWriter {
    ComPtr<IImageLoaderProgress> progress;
    std::mutex lock;
    std::condition_variable wake;
    std::optional<double> estimate;  // the latest one not yet written
    bool stop = false;

    void Hand(double value) {
        {
            std::lock_guard guard(lock);
            // One place, not a queue: a newer estimate replaces one the writer has not fetched
            // yet, so a slow driver call builds up no backlog.
            estimate = value;
        }
        wake.notify_one();
    }
    void Stop() {
        {
            std::lock_guard guard(lock);
            stop = true;
        }
        wake.notify_one();
    }
    void Run() {
        const bool comInitialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        for (;;) {
            double value;
            {
                std::unique_lock guard(lock);
                wake.wait(guard, [this] { return stop || estimate; });
                // Stop wins over a waiting estimate, which is then dropped.
                if (stop) break;
                value = *estimate;
                estimate.reset();
            }
            // The driver is called outside the lock, so Hand never waits for it. When the
            // completion cannot be read, this estimate is skipped.
            LONG completion = 0;
            if (SUCCEEDED(progress->get_Completion(&completion)))
                (void)progress->put_Completion(BlendCompletion(completion, value));
        }
        progress.Reset();
        if (comInitialized) CoUninitialize();
    }
};

HRESULT CSlotThread::Create(int moduleIndex, const std::vector<CSlotRow>& rows, IImageLoader* loader, IUpgradeUi* ui,
                            const CFirmwarePackage& package, std::unique_ptr<CSlotThread>* worker) {
    worker->reset();
    std::unique_ptr<CSlotThread> w(new CSlotThread);
    auto shared = std::make_shared<Shared>();
    w->moduleIndex_ = moduleIndex;
    shared->moduleIndex = moduleIndex;
    // Rows whose image could not be measured are taken too: their decoding fails again in the
    // worker, which marks them Failed instead of leaving them Waiting in a "finished" upgrade.
    for (size_t r = 0; r < rows.size(); ++r) {
        const CSlotRow& row = rows[r];
        if (!row.program || row.moduleIndex != moduleIndex || !row.image) continue;
        const uint64_t size = row.image->DecodedSizeKnown() ? row.image->DecodedSize() : 0;
        w->rowIndices_.push_back(static_cast<int>(r));
        w->totalBytes_ += size;
        w->totalDuration_ += row.image->Duration;
        shared->items.push_back({static_cast<int>(r), row.imageIndex, row.image->Version, *row.image,
                                 static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX))});
    }
    shared->failed.assign(shared->items.size(), false);
    shared->reasons.assign(shared->items.size(), std::string());
    shared->startMs = os::GetTickCount64();
    shared->writeSpeed = package.WriteSpeed;
    if (loader) {
        ComPtr<IImageLoaderProgress> progress;
        (void)loader->QueryInterface(IID_IImageLoaderProgress, reinterpret_cast<void**>(progress.GetAddressOf()));
        shared->hasProgress = static_cast<bool>(progress);
        if (progress) {
            w->writer_ = std::make_shared<ProgressWriter>();
            w->writer_->progress = std::move(progress);
        }
        HRESULT hr =
            CoMarshalInterThreadInterfaceInStream(IID_IUnknown, loader, shared->marshalledLoader.GetAddressOf());
        if (FAILED(hr)) return hr;
    }
    shared->ui = ui;
    w->shared_ = shared;
    HRESULT hr = w->thread_.Start("SlotThread", [shared] { shared->Run(); });
    if (FAILED(hr)) return hr;
    if (auto writer = w->writer_) {
        if (FAILED(hr = w->writerThread_.Start("SlotProg", [writer] { writer->Run(); }))) {
            w->Stop(kStopTimeoutMs);
            return hr;
        }
    }
    *worker = std::move(w);
    return S_OK;
}

CSlotThread::~CSlotThread() {
    if (!stopped_ && shared_) Stop(kStopTimeoutMs);
}

int CSlotThread::ProgressSample(uint64_t nowMs) {
    const uint64_t elapsed = nowMs - shared_->startMs.load();
    const double estimate = CompletionEstimate(elapsed, shared_->writeSpeed, shared_->currentSize, shared_->started);
    // Only handed over; the driver's progress calls happen on the writer's thread, so sampling
    // does not wait for them.
    if (writer_) writer_->Hand(estimate);
    return WorkerSampleSeconds(elapsed, IsDone(), totalDuration_);
}

bool CSlotThread::IsDone() const {
    std::lock_guard guard(shared_->lock);
    return shared_->done;
}

std::vector<bool> CSlotThread::Failures() const {
    std::lock_guard guard(shared_->lock);
    return shared_->failed;
}

std::vector<std::string> CSlotThread::FailureReasons() const {
    std::lock_guard guard(shared_->lock);
    return shared_->reasons;
}

bool CSlotThread::Stop(uint32_t timeoutMs) {
    stopped_ = true;
    {
        std::lock_guard guard(shared_->lock);
        shared_->ui = nullptr;
    }
    int running = 1;
    // Changes 1 to 2 only, so a worker that has already set 0 keeps it.
    shared_->runState.compare_exchange_strong(running, 2);
    bool ended = thread_.Join(timeoutMs);
    if (writer_) {
        writer_->Stop();
        // Join stands first, so the writer is waited for even when the worker timed out. Each join
        // has its own time-out, so Stop can take up to twice timeoutMs.
        ended = writerThread_.Join(timeoutMs) && ended;
    }
    return ended;
}

}  // namespace flashwright
