// CChunkPipeline: compresses the chunks of an HDF5 dataset of 16-bit samples on a few threads, as
// HDF5's shuffle and deflate filters would (the low bytes of all samples, then the high bytes,
// through zlib at level 1), and hands them back in the order they were given, for a direct
// chunk write. One thread of deflate keeps up with about half the rate at which the driver reads
// samples from the device; a few side by side keep the recording from falling behind it.
//
// Submit and Drain run on one thread (the recording's writer); the sink gets each chunk there,
// in order. At most twice as many chunks as there are threads are in flight.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace hdf5rec {

// The bytes HDF5's shuffle filter makes of 16-bit samples: every low byte, then every high byte.
void Shuffle16(std::span<const int16_t> samples, uint8_t* out);

class CChunkPipeline {
public:
    struct Chunk {
        int64_t dataset = 0;  // whose chunk (the caller's handle)
        uint64_t offset = 0;  // its first sample
        std::vector<int16_t> samples;
        std::vector<uint8_t> compressed;
        bool failed = false;
        bool done = false;
    };
    // Gets a finished chunk; false stops the pipeline (the caller's write failed).
    using Sink = std::function<bool(const Chunk&)>;

    CChunkPipeline(size_t threads, int level);
    ~CChunkPipeline();
    CChunkPipeline(const CChunkPipeline&) = delete;
    CChunkPipeline& operator=(const CChunkPipeline&) = delete;

    // Queues a chunk and writes those finished before it; false when a write or a compression failed.
    bool Submit(int64_t dataset, uint64_t offset, std::vector<int16_t> samples, const Sink& sink);
    // Writes every queued chunk; false when a write or a compression failed.
    bool Drain(const Sink& sink);

private:
    void Work();
    // Hands the oldest chunks that are done to the sink; with `wait`, waits for the oldest first.
    bool Flush(const Sink& sink, bool wait);

    const int level_;
    const size_t limit_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Chunk>> order_;    // submitted, oldest first
    std::deque<std::shared_ptr<Chunk>> pending_;  // not yet taken by a worker
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace hdf5rec
