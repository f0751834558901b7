// The smallest mainframe the link tests need: a simbus device that answers the vendor requests
// for its serial number and model, collects each message the driver sends (header and bulk
// block) and hands it to the test's script, which answers with Reply (or not at all). It
// answers the driver's close (0xFFFF) with a close of its own unless told not to.
#pragma once

#include "transport/message_layout.h"
#include "transport/routing_table.h"

#include <usb/simbus_device.h>

#include "patience.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korax3300::testing {

struct Request {
    HeaderBlock header{};
    std::vector<uint8_t> bulk;
    uint32_t Code() const { return GetBE32(header.data()); }
    CRoutingTable ReplyRoute() const;
    CRoutingTable DestinationRoute() const;
};

class ScriptedMainframe {
public:
    struct Options {
        std::string serial = "IES1234567";
        std::string model = "KORAX3300";
        uint16_t bcdUSB = 0x0200;
        std::vector<uint8_t> pipes = {0x01, 0x02, 0x81, 0x82};
        bool answerClose = true;
    };
    using Script = std::function<void(const Request&, ScriptedMainframe&)>;

    ScriptedMainframe(const std::string& folder, const std::string& name, Options options, Script script);
    ~ScriptedMainframe();

    // Sends a message back on the request's reply route; fill writes its parameters. A bulk
    // block goes on the data pipe padded to whole 512-byte packets, announced as `bulkType`
    // with the given innermost dimension.
    void Reply(const Request& to, uint32_t code, const std::function<void(HeaderBlock&)>& fill = {},
               std::vector<uint8_t> bulk = {}, uint32_t bulkType = 17, uint32_t dim1 = 0);
    // Sends a message of its own on the given route.
    void Send(uint32_t code, const CRoutingTable& route, std::vector<uint8_t> bulk = {}, uint32_t bulkType = 17,
              uint32_t dim1 = 0);
    void Unplug() { endpoint_->Unplug(); }

    // The messages received so far, in order.
    std::vector<Request> Received();
    // Waits until `count` messages have arrived.
    bool WaitReceived(size_t count, std::chrono::milliseconds limit = korax_test::kPatience);
    // Sizes of the transfers that arrived on the data pipe.
    std::vector<size_t> DataTransfers();
    size_t PendingInBytes() const { return endpoint_->PendingInBytes(); }
    // Waits until the driver's receive loop has its read of the next header outstanding, that is
    // until it is blocked in that read.
    bool WaitHostReading() {
        return korax_test::WaitUntil([this] { return endpoint_->HostReading(0x81); });
    }

private:
    void OnBulkOut(uint8_t pipe, std::vector<uint8_t> data);
    void Queue(HeaderBlock header, std::vector<uint8_t> bulk);

    Options options_;
    Script script_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Request> received_;
    std::vector<size_t> dataTransfers_;
    Request pending_;
    bool collecting_ = false;  // a header announced bulk data still arriving
    std::unique_ptr<simbus::DeviceEndpoint> endpoint_;
};

}  // namespace korax3300::testing
