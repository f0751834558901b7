// A connection to nothing: what the driver writes is recorded, what it reads comes from bytes
// the test (or the fuzzer) queued. Headers are read from one queue of 512-byte transfers, bulk
// data from one stream, so that SendMsg and ReceiveMsg can be checked without a device.
#pragma once

#include "transport/connection.h"

#include <comrt/bstr.h>

#include <algorithm>
#include <cstring>
#include <deque>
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

}  // namespace korax3300::testing
