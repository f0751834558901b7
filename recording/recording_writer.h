// CRecordingWriter: the one thread of a recording object on which its files are written, fed by
// a queue of tasks, so that the driver's thread that hands samples over (the mainframe's poll
// thread) only copies them and goes on reading the device.
//
// The queue holds at most kMaxQueuedBytes of sample data (a task says how much it carries): a
// hand-over faster than the file waits for room, so memory stays bounded whatever the sweep's
// length. That wait gives up once the writer has finished no task for kStallLimit (a pipe that
// nobody reads, a hung network file system); the caller then fails its sweep.
//
// The thread starts with the first task and ends when the writer is destroyed, after running
// every task queued before (so a sweep handed over is never lost to its recording's release).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace recording {

inline constexpr size_t kMaxQueuedBytes = 16u << 20;
inline constexpr std::chrono::seconds kStallLimit{60};

class CRecordingWriter {
public:
    explicit CRecordingWriter(std::string threadName, std::chrono::milliseconds stallLimit = kStallLimit)
        : name_(std::move(threadName)), stallLimit_(stallLimit) {}
    ~CRecordingWriter();
    CRecordingWriter(const CRecordingWriter&) = delete;
    CRecordingWriter& operator=(const CRecordingWriter&) = delete;

    // Queues `task`, which carries `bytes` of data; false (nothing queued) when there was no room
    // and the writer finished nothing for the stall limit.
    bool Post(std::function<void()> task, size_t bytes);

private:
    struct Task {
        std::function<void()> run;
        size_t bytes;
    };
    void Run();

    const std::string name_;
    const std::chrono::milliseconds stallLimit_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Task> tasks_;
    size_t queuedBytes_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace recording
