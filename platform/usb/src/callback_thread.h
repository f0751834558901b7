// The kit's callback thread: work items (device arrivals and departures) run one at a time, in
// the order they were posted, on one named thread. Both backends post to it from the threads
// that notice a change (inotify, libusb's event handling), which must not block on a device.
// An item, and what it captured, is destroyed without the thread's lock held: destroying a
// libusb device waits for libusb's event handling, which may be posting meanwhile.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace usb::detail {

class CallbackThread {
public:
    explicit CallbackThread(std::string name) : name_(std::move(name)) {}
    ~CallbackThread() { Stop(); }
    CallbackThread(const CallbackThread&) = delete;
    CallbackThread& operator=(const CallbackThread&) = delete;

    void Start();
    // Queued items are dropped; a running item is waited for. Never call from the thread itself.
    void Stop();
    void Post(std::function<void()> item);
    // Waits until every item posted before the call has run, or the thread stops.
    void Drain();
    bool IsCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void Run();

    std::string name_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable ran_;  // an item has run, or the thread is stopping
    std::deque<std::function<void()>> items_;
    uint64_t posted_ = 0;  // items ever posted, and of them run (or dropped by Stop)
    uint64_t finished_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace usb::detail
