// Fuzz target: whatever a host may send to a simulated mainframe. The first byte picks the
// shape: 0 feeds the rest as the raw byte stream of a simbus connection; any other value cuts
// the rest into 512-byte header blocks sent on pipe 0x01 (each followed by a bulk-in request),
// which reaches the request decoding, the firmware image walk and the trace directly.
#include "device_connection.h"
#include "mainframe_model.h"

#include <cstddef>
#include <cstdint>

using namespace korax3300sim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    MainframeConfig config;
    config.name = config.serial = "IES1234567";
    config.requiredPassword = "pw";
    config.refusedUsers = {"Mallory"};
    config.disconnectAfterBlocks = 50;
    bool trace = true;
    MainframeModel model(config, [](const std::string&) {}, &trace);
    DeviceConnection conn(model);
    conn.Start();
    auto now = Clock::time_point{};
    std::span<const uint8_t> rest(data + 1, size - 1);
    if (data[0] == 0) {
        conn.Receive(rest, now);
    } else {
        for (size_t at = 0; at < rest.size() && !conn.Failed(); at += kHeaderBlockSize) {
            auto block = rest.subspan(at, std::min(kHeaderBlockSize, rest.size() - at));
            conn.Receive(simbus::EncodeFrame(simbus::FrameKind::BulkOut, 0x01, block), now);
            uint8_t want[4];
            simbus::PutU32(want, 512);
            conn.Receive(simbus::EncodeFrame(simbus::FrameKind::BulkInRequest, 0x81, want), now);
            conn.TakeAction();
            conn.Output().clear();
        }
    }
    conn.Tick(now + std::chrono::hours(2));
    model.Reboot();
    return 0;
}
