// A connection to nothing: what the driver writes is recorded, what it reads comes from bytes
// the test (or the fuzzer) queued. Headers are read from one queue of 512-byte transfers, bulk
// data from one stream, so that SendMsg and ReceiveMsg can be checked without a device.
#pragma once

#include "transport/connection.h"

#include <comrt/bstr.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace korax3300::testing {

class MemoryConnection : public CConnection {
public:
    struct Write {
        bool header;
        std::vector<uint8_t> bytes;
    };

    std::deque<std::vector<uint8_t>> headers;  // one transfer each
    std::vector<uint8_t> data;                 // the data pipe's bytes, read in order
    size_t dataPos = 0;
    std::vector<Write> writes;
    bool closed = false;

    // Queues a message as the device would send it: the header, and its bulk bytes.
    void QueueMessage(const HeaderBlock& header, std::span<const uint8_t> bulk = {}) {
        headers.emplace_back(header.begin(), header.end());
        data.insert(data.end(), bulk.begin(), bulk.end());
    }
    // Queues back what SendMsg wrote, as if the device echoed it.
    void Echo() {
        for (const Write& w : writes) {
            if (w.header)
                headers.push_back(w.bytes);
            else
                data.insert(data.end(), w.bytes.begin(), w.bytes.end());
        }
        writes.clear();
    }

    HRESULT Open(const char*) override { return S_OK; }
    void Close() override { closed = true; }
    HRESULT GetName(BSTR* name) override {
        *name = comrt::AllocBstrUtf8("MEMORY");
        return S_OK;
    }
    void LockWrite() override {}
    HRESULT WriteHeader(const HeaderBlock& block) override {
        writes.push_back({true, std::vector<uint8_t>(block.begin(), block.end())});
        return S_OK;
    }
    HRESULT WriteData(std::span<const uint8_t> bytes) override {
        writes.push_back({false, std::vector<uint8_t>(bytes.begin(), bytes.end())});
        return S_OK;
    }
    void UnlockWrite() override {}
    void LockRead() override {}
    HRESULT ReadHeader(HeaderBlock& block, Clock::time_point) override {
        if (headers.empty()) return E_FAIL;  // the device is gone
        std::vector<uint8_t> t = std::move(headers.front());
        headers.pop_front();
        size_t n = std::min(t.size(), block.size());
        std::memcpy(block.data(), t.data(), n);
        return n == block.size() ? S_OK : S_FALSE;
    }
    HRESULT ReadData(std::span<uint8_t> buffer, size_t* received) override {
        size_t n = std::min(buffer.size(), data.size() - dataPos);
        if (n) std::memcpy(buffer.data(), data.data() + dataPos, n);
        dataPos += n;
        *received = n;
        return n == buffer.size() ? S_OK : S_FALSE;
    }
    void UnlockRead() override {}
};

// A device in the test's own process behind a connection of its own: every request written is
// handed to Answer under the connection's lock (the close is answered with a close here), which
// queues the device's answers with Queue; reads wait for them, until their deadline, and fail
// once the device is gone (Close, or Answer said so).
class AnsweringConnection : public CConnection {
public:
    HRESULT Open(const char*) override { return S_OK; }
    void Close() override {
        std::lock_guard l(lock_);
        gone_ = true;
        ready_.notify_all();
    }
    HRESULT GetName(BSTR* name) override {
        *name = comrt::AllocBstrUtf8("ANSWERING");
        return S_OK;
    }
    void LockWrite() override {}
    HRESULT WriteHeader(const HeaderBlock& request) override {
        std::unique_lock l(lock_);
        if (GetBE32(request.data()) == kCodeClose) {
            HeaderBlock close{};
            PutBE32(close.data(), kCodeClose);
            Queue(close);
        } else {
            Answer(request, l);
        }
        ready_.notify_all();
        return S_OK;
    }
    HRESULT WriteData(std::span<const uint8_t>) override { return S_OK; }
    void UnlockWrite() override {}
    void LockRead() override {}
    HRESULT ReadHeader(HeaderBlock& block, Clock::time_point by) override {
        std::unique_lock l(lock_);
        auto ready = [&] { return gone_ || !headers_.empty(); };
        if (by == kNoDeadline)
            ready_.wait(l, ready);
        else if (!ready_.wait_until(l, by, ready))
            return RPC_E_TIMEOUT;
        if (headers_.empty()) return E_FAIL;
        block = headers_.front();
        headers_.pop_front();
        lastReader_ = std::this_thread::get_id();
        ready_.notify_all();
        return S_OK;
    }
    HRESULT ReadData(std::span<uint8_t> buffer, size_t* received) override {
        std::lock_guard l(lock_);
        size_t n = std::min(buffer.size(), data_.size());
        std::copy_n(data_.begin(), n, buffer.begin());
        data_.erase(data_.begin(), data_.begin() + ptrdiff_t(n));
        *received = n;
        return n == buffer.size() ? S_OK : S_FALSE;
    }
    void UnlockRead() override {}

protected:
    // The device's answer to a request other than the close; `held` holds the lock (waits on
    // ready_ may release it).
    virtual void Answer(const HeaderBlock& request, std::unique_lock<std::mutex>& held) = 0;
    // Under the lock: an answer for the driver to read, and its bulk bytes.
    void Queue(const HeaderBlock& header, std::span<const uint8_t> bulk = {}) {
        headers_.push_back(header);
        data_.insert(data_.end(), bulk.begin(), bulk.end());
    }

    std::mutex lock_;
    std::condition_variable ready_;  // an answer queued, one read, or the device gone
    std::deque<HeaderBlock> headers_;
    std::deque<uint8_t> data_;
    std::thread::id lastReader_;  // the thread that read the last answer
    bool gone_ = false;
};

}  // namespace korax3300::testing
