// CRecordingWriter (see recording_writer.h).
#include "recording_writer.h"

#include <os/thread.h>

namespace recording {

CRecordingWriter::~CRecordingWriter() {
    {
        std::lock_guard l(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool CRecordingWriter::Post(std::function<void()> task, size_t bytes) {
    std::unique_lock l(lock_);
    if (!thread_.joinable()) thread_ = os::StartThread(name_, [this] { Run(); });
    // A task larger than the whole queue still goes, once the queue is empty.
    while (!tasks_.empty() && queuedBytes_ + bytes > kMaxQueuedBytes) {
        const size_t before = tasks_.size();
        if (!changed_.wait_for(l, stallLimit_, [&] { return tasks_.size() < before; })) return false;
    }
    tasks_.push_back({std::move(task), bytes});
    queuedBytes_ += bytes;
    changed_.notify_all();
    return true;
}

void CRecordingWriter::Run() {
    std::unique_lock l(lock_);
    while (true) {
        changed_.wait(l, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping, and everything is done
        Task t = std::move(tasks_.front());
        l.unlock();
        t.run();
        t.run = nullptr;  // what the task holds goes before the room it frees is announced
        l.lock();
        tasks_.pop_front();
        queuedBytes_ -= t.bytes;
        changed_.notify_all();
    }
}

}  // namespace recording
