// CConnection's SendMsg and ReceiveMsg (see connection.h).
#include "transport/connection.h"

#include "transport/driver_errors.h"
#include "transport/driver_log.h"

#include <cstring>
#include <vector>

namespace korax3300 {
namespace {

// Refused bulk data is read off the pipe in pieces of this size, never allocated whole.
constexpr size_t kDrainPiece = 64 * 1024;

// Ties the write lock to a scope, so every return path of SendMsg gives it back.
class WriteGuard {
public:
    explicit WriteGuard(CConnection& c) : c_(c) { c_.LockWrite(); }
    ~WriteGuard() { c_.UnlockWrite(); }

private:
    CConnection& c_;
};

class ReadGuard {
public:
    explicit ReadGuard(CConnection& c) : c_(c) { c_.LockRead(); }
    ~ReadGuard() { c_.UnlockRead(); }

private:
    CConnection& c_;
};

}  // namespace

// fetch_sub returns the count before the decrement, so 1 marks the last reference. Close is
// virtual and has to run before delete, while the derived object is still whole.
void CConnection::Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Close();
        delete this;
    }
}

HRESULT CConnection::SendMsg(HeaderBlock& header, SAFEARRAY* bulk) {
    if (!bulk) {
        PutBE32(header.data() + offsets::kBulkBytes, 0);
        WriteGuard lock(*this);
        return WriteHeader(header);
    }
    BulkDescription d;
    // The array is checked before the lock is taken, so one that cannot travel costs other senders
    // no wait and leaves the pipe untouched.
    if (FAILED(DescribeBulk(bulk, &d))) return E_FAIL;
    WriteBulkDescription(d, header.data());
    WriteGuard lock(*this);
    HRESULT hr = WriteHeader(header);
    if (FAILED(hr) || d.bytes == 0) return hr;
    // The guard lives until this call returns, which keeps another sender's header from landing
    // between the pieces.
    return ForEachBulkChunk(bulk, d, [this](std::span<const uint8_t> piece) { return WriteData(piece); });
}

// Reuses one buffer for the whole block: 150000 bytes are read as 65536, 65536 and 18928. A short
// piece (S_FALSE) also ends the loop, because the device's block is then over.
HRESULT CConnection::DrainData(uint32_t bytes) {
    std::vector<uint8_t> piece(std::min<size_t>(bytes, kDrainPiece));
    size_t left = bytes;
    while (left) {
        // Whole pieces keep the transfers on 512-byte packet boundaries, as one read would.
        size_t n = left > kDrainPiece ? kDrainPiece : left;
        size_t got = 0;
        HRESULT hr = ReadData(std::span(piece).first(n), &got);
        if (hr != S_OK) return hr;
        left -= n;
    }
    return S_OK;
}

HRESULT CConnection::ReceiveMsg(std::unique_ptr<HeaderBlock>* block, SafeArrayHolder* bulk, Clock::time_point headerBy) {
    block->reset();
    bulk->reset();
    std::unique_ptr<HeaderBlock> header;
    SafeArrayHolder array;
    {
        ReadGuard lock(*this);
        active_ = true;
        HRESULT hr;
        // Each retry starts with a fresh zeroed block but keeps the same headerBy, so short blocks
        // do not extend the wait.
        for (;;) {
            header = std::make_unique<HeaderBlock>();
            header->fill(0);
            hr = ReadHeader(*header, headerBy);
            if (hr != S_FALSE) break;
            LogEntry("Received a header block shorter than 512 bytes; dropped");
        }
        if (FAILED(hr)) return hr;

        uint8_t* h = header->data();
        uint32_t code = GetBE32(h + offsets::kCode);
        uint32_t bytes = GetBE32(h + offsets::kBulkBytes);
        if (bytes > kMaxBulkBytes) {
            // Neither readable nor skippable: where the next message starts is not known.
            LogEntry("Message %04X announces %u bytes of bulk data, more than any message carries (%u); the "
                     "connection is given up",
                     code, bytes, kMaxBulkBytes);
            return KORAX_E_USB_CONNECTION;
        }
        if (bytes) {
            ReceivedBulkPlan plan;
            std::string why;
            // A failed plan is only noted, not returned: the announced bytes still have to come
            // off the pipe before the next header can be read.
            bool refused = FAILED(PlanReceivedBulk(h, &plan, &why));
            size_t got = 0;
            if (refused) {
                hr = DrainData(bytes);
            } else if (plan.vt == VT_BSTR) {
                // Strings are built from the raw bytes once these are all read, so a failed build
                // needs no drain.
                std::vector<uint8_t> scratch(bytes);
                hr = ReadData(scratch, &got);
                if (hr == S_OK && FAILED(BuildStringArray(plan, scratch, &array, &why))) refused = true;
            } else {
                array = CreateReceivedArray(plan);
                if (!array || !array->pvData) {
                    array.reset();
                    refused = true;
                    why = "no memory for it";
                    hr = DrainData(bytes);
                } else {
                    // Reads straight into the array's storage, which must therefore hold at least
                    // `bytes` bytes.
                    hr = ReadData({static_cast<uint8_t*>(array->pvData), bytes}, &got);
                }
            }
            // S_FALSE counts as success for FAILED, so a short block is turned into a refusal here
            // and its partly filled array is dropped below.
            if (hr == S_FALSE) {
                refused = true;
                why = "the device sent only " + std::to_string(got) + " of " + std::to_string(bytes) + " bytes";
            }
            if (FAILED(hr)) return hr;
            if (refused) {
                array.reset();
                LogEntry("Message %04X: bulk data of %u bytes refused (%s); delivered without it", code, bytes,
                         why.c_str());
            }
        }
        std::memset(h + offsets::kReserved, 0, 4);
    }
    // The read lock is already released, so tracing does not hold up the next receiver.
    if (TraceReceive()) LogTrace("Rcv:", *header, TraceFull());
    *block = std::move(header);
    *bulk = std::move(array);
    // Counted only once both outputs are set; a message delivered without its bulk data counts
    // too.
    received_.fetch_add(1, std::memory_order_release);
    return S_OK;
}

}  // namespace korax3300
