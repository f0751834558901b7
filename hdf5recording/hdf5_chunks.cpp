// CChunkPipeline (see hdf5_chunks.h).
#include "hdf5_chunks.h"

#include <os/thread.h>

#include <zlib.h>

namespace hdf5rec {

void Shuffle16(std::span<const int16_t> samples, uint8_t* out) {
    const size_t n = samples.size();
    for (size_t i = 0; i < n; ++i) {
        const uint16_t v = uint16_t(samples[i]);
        out[i] = uint8_t(v);  // little-endian: byte 0 of each sample first
        out[n + i] = uint8_t(v >> 8);
    }
}

CChunkPipeline::CChunkPipeline(size_t threads, int level) : level_(level), limit_(2 * std::max<size_t>(threads, 1)) {
    for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i)
        workers_.push_back(os::StartThread("Hdf5Deflate", [this] { Work(); }));
}

CChunkPipeline::~CChunkPipeline() {
    {
        std::lock_guard l(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void CChunkPipeline::Work() {
    std::vector<uint8_t> shuffled;
    std::unique_lock l(lock_);
    while (true) {
        changed_.wait(l, [&] { return stopping_ || !pending_.empty(); });
        if (stopping_) return;
        std::shared_ptr<Chunk> c = std::move(pending_.front());
        pending_.pop_front();
        l.unlock();
        const size_t bytes = c->samples.size() * sizeof(int16_t);
        shuffled.resize(bytes);
        Shuffle16(c->samples, shuffled.data());
        uLongf size = compressBound(uLong(bytes));
        c->compressed.resize(size);
        const bool ok = compress2(c->compressed.data(), &size, shuffled.data(), uLong(bytes), level_) == Z_OK;
        c->compressed.resize(ok ? size : 0);
        c->samples = {};
        l.lock();
        c->failed = !ok;
        c->done = true;
        changed_.notify_all();
    }
}

bool CChunkPipeline::Flush(const Sink& sink, bool wait) {
    std::unique_lock l(lock_);
    if (wait) changed_.wait(l, [&] { return order_.empty() || order_.front()->done; });
    while (!order_.empty() && order_.front()->done) {
        std::shared_ptr<Chunk> c = std::move(order_.front());
        order_.pop_front();
        l.unlock();
        if (c->failed || !sink(*c)) return false;
        l.lock();
    }
    return true;
}

bool CChunkPipeline::Submit(int64_t dataset, uint64_t offset, std::vector<int16_t> samples, const Sink& sink) {
    auto c = std::make_shared<Chunk>();
    c->dataset = dataset, c->offset = offset, c->samples = std::move(samples);
    size_t inFlight;
    {
        std::lock_guard l(lock_);
        order_.push_back(c);
        pending_.push_back(c);
        inFlight = order_.size();
    }
    changed_.notify_all();
    return Flush(sink, inFlight >= limit_);
}

bool CChunkPipeline::Drain(const Sink& sink) {
    while (true) {
        {
            std::lock_guard l(lock_);
            if (order_.empty()) return true;
        }
        if (!Flush(sink, true)) return false;
    }
}

}  // namespace hdf5rec
