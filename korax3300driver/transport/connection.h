// CConnection: the abstract connection to a mainframe, and the two operations every link uses
// on it, SendMsg and ReceiveMsg, which move one whole message (header block and bulk block).
//
// A connection is reference counted: the count starts at 0, the creator adds the first
// reference, and the last Release closes and destroys it. One thread at a time sends (the write
// lock is held for the header and the data of one message) and one thread at a time receives
// (the read lock); sending and receiving run in parallel.
//
// ReceiveMsg treats what it reads as untrusted: a bulk block whose announced type or dimensions
// cannot be rebuilt is still read off the pipe (so the next message stays in step), logged, and
// the message is handed on without it. A frame that cannot be satisfied fails the receive, and
// with it the connection: a block larger than any message carries (kMaxBulkBytes), which can be
// neither read nor skipped, and a block whose data stops coming (ReadData's failure).
#pragma once

#include "transport/bulk_array.h"
#include "transport/message_layout.h"

#include <comrt/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <span>

namespace korax3300 {

class CConnection {
public:
    using Clock = std::chrono::steady_clock;
    // A read that may wait without limit.
    static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

    CConnection() = default;
    virtual ~CConnection() = default;
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    // At 0: Close, then destroy.
    void Release();

    virtual HRESULT Open(const char* name) = 0;
    // Forgets the device; a transfer of this connection that is waiting ends with a failure.
    virtual void Close() = 0;
    virtual HRESULT GetName(BSTR* name) = 0;
    virtual void LockWrite() = 0;
    virtual HRESULT WriteHeader(const HeaderBlock& block) = 0;
    virtual HRESULT WriteData(std::span<const uint8_t> bytes) = 0;
    virtual void UnlockWrite() = 0;
    virtual void LockRead() = 0;
    // S_FALSE when the device sent fewer than 512 bytes; RPC_E_TIMEOUT when nothing had come by
    // `by` (then nothing was taken: a header that comes later is the next read's).
    virtual HRESULT ReadHeader(HeaderBlock& block, Clock::time_point by) = 0;
    // S_FALSE when the device's block ended before buffer.size() bytes (*received says where).
    virtual HRESULT ReadData(std::span<uint8_t> buffer, size_t* received) = 0;
    virtual void UnlockRead() = 0;

    // Sends the header block (its bulk fields are filled in here) and the bulk array, when there
    // is one. E_FAIL, and nothing sent, for an array that cannot travel.
    HRESULT SendMsg(HeaderBlock& header, SAFEARRAY* bulk);
    // Receives one message; the caller owns what it gets. RPC_E_TIMEOUT when no header had come
    // by headerBy; a header that has come is read whole, its bulk data within the connection's
    // own bound.
    HRESULT ReceiveMsg(std::unique_ptr<HeaderBlock>* block, SafeArrayHolder* bulk,
                       Clock::time_point headerBy = kNoDeadline);

    // Whether anything was received since the last call (the flag is cleared).
    bool IsCommunicationActive() { return active_.exchange(false); }
    // How many messages ReceiveMsg has handed on so far (the link's sign that the device answers).
    uint64_t ReceivedCount() const { return received_.load(std::memory_order_acquire); }

private:
    // Reads `bytes` of a refused bulk block off the data pipe without keeping them.
    HRESULT DrainData(uint32_t bytes);

    std::atomic<int32_t> refs_{0};
    std::atomic<bool> active_{false};
    std::atomic<uint64_t> received_{0};
};

}  // namespace korax3300
