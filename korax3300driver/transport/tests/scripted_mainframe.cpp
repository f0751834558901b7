// The scripted mainframe of the link tests (see scripted_mainframe.h).
#include "scripted_mainframe.h"

#include <cstring>
#include <stdexcept>

namespace korax3300::testing {

// Plays the device side of the bulk pipes. Transfers from the driver reach OnBulkOut, which joins
// a header and its announced bulk bytes into one Request, records it, wakes waiting tests and then
// runs the script. Answers take the other way: Reply and Send build a header, and Queue puts it
// and any bulk data on the IN pipes. The mutex guards the received requests and the collecting
// state, which the test's thread and the device's thread share.
CRoutingTable Request::ReplyRoute() const {
    CRoutingTable t;
    t.ReadHops(header.data() + offsets::kReplyRoute);
    t.SetDepth(GetLE16(header.data() + offsets::kReplyDepth));
    return t;
}

CRoutingTable Request::DestinationRoute() const {
    CRoutingTable t;
    t.ReadHops(header.data() + offsets::kDestinationRoute);
    return t;
}

ScriptedMainframe::ScriptedMainframe(const std::string& folder, const std::string& name, Options options,
                                     Script script)
    : options_(std::move(options)), script_(std::move(script)) {
    simbus::Descriptor d;
    d.vendor = 0x04CC;
    d.product = 0x1B41;
    d.bcdUSB = options_.bcdUSB;
    d.pipes = options_.pipes;
    simbus::DeviceEndpoint::Handlers h;
    h.bulkOut = [this](uint8_t pipe, std::vector<uint8_t> data) { OnBulkOut(pipe, std::move(data)); };
    // setup[1] is the request number of the USB setup packet: 10 asks for the serial number, 11
    // for the model. The text is sent with a terminating zero; other requests get no answer.
    h.controlIn = [this](const uint8_t setup[8]) -> std::optional<std::vector<uint8_t>> {
        const std::string& text = setup[1] == 10 ? options_.serial : setup[1] == 11 ? options_.model : std::string();
        if (setup[1] != 10 && setup[1] != 11) return std::nullopt;
        std::vector<uint8_t> v(text.begin(), text.end());
        v.push_back(0);
        return v;
    };
    std::string error;
    // The handlers use this object's other members, so the endpoint is created last and, as the
    // last member, destroyed first.
    endpoint_ = simbus::DeviceEndpoint::Create(folder, name, d, std::move(h), &error);
    if (!endpoint_) throw std::runtime_error(error);
}

// The device thread (which runs the script) ends before the endpoint goes.
ScriptedMainframe::~ScriptedMainframe() { endpoint_->Unplug(); }

void ScriptedMainframe::OnBulkOut(uint8_t pipe, std::vector<uint8_t> data) {
    std::unique_lock lock(mutex_);
    // A new header replaces a request whose bulk data is still incomplete. A header that announces
    // no bulk data is a complete message at once.
    if (pipe == 0x01 && data.size() == kHeaderBlockSize) {
        pending_ = Request{};
        std::memcpy(pending_.header.data(), data.data(), kHeaderBlockSize);
        collecting_ = GetBE32(data.data() + offsets::kBulkBytes) != 0;
    } else if (pipe == 0x02 && collecting_) {
        dataTransfers_.push_back(data.size());
        pending_.bulk.insert(pending_.bulk.end(), data.begin(), data.end());
        // Data may come in several transfers; the message is complete when at least the announced
        // number of bytes is there.
        collecting_ = pending_.bulk.size() < GetBE32(pending_.header.data() + offsets::kBulkBytes);
    } else {
        return;
    }
    if (collecting_) return;
    Request r = pending_;
    received_.push_back(r);
    cv_.notify_all();
    // The script may call Received or WaitReceived, which lock the same mutex, so it must run
    // without the lock. It works on the copy r, since pending_ may change from here on.
    lock.unlock();
    if (r.Code() == kCodeClose) {
        if (options_.answerClose) Reply(r, kCodeClose);
        return;
    }
    if (script_) script_(r, *this);
}

void ScriptedMainframe::Queue(HeaderBlock header, std::vector<uint8_t> bulk) {
    endpoint_->QueueIn(0x81, std::vector<uint8_t>(header.begin(), header.end()));
    if (!bulk.empty()) {
        // Rounds up to whole packets: 513 bytes become 1024, while 512 stay 512.
        bulk.resize((bulk.size() + 511) / 512 * 512, 0);
        endpoint_->QueueIn(0x82, std::move(bulk));
    }
}

void ScriptedMainframe::Reply(const Request& to, uint32_t code, const std::function<void(HeaderBlock&)>& fill,
                              std::vector<uint8_t> bulk, uint32_t bulkType, uint32_t dim1) {
    HeaderBlock h{};
    PutBE32(h.data(), code);
    // The 40 bytes are the five hops of the reply route, which become the destination of the
    // answer.
    std::memcpy(h.data() + offsets::kDestinationRoute, to.header.data() + offsets::kReplyRoute, 40);
    if (!bulk.empty()) {
        // Announces the real length; the padding is added later, in Queue.
        PutBE32(h.data() + offsets::kBulkBytes, uint32_t(bulk.size()));
        PutBE32(h.data() + offsets::kBulkType, bulkType);
        PutBE32(h.data() + offsets::kBulkDim1, dim1 ? dim1 : uint32_t(bulk.size()));
    }
    // Runs last, so a test can also overwrite the header fields set above.
    if (fill) fill(h);
    Queue(h, std::move(bulk));
}

void ScriptedMainframe::Send(uint32_t code, const CRoutingTable& route, std::vector<uint8_t> bulk, uint32_t bulkType,
                             uint32_t dim1) {
    HeaderBlock h{};
    PutBE32(h.data(), code);
    route.WriteHops(h.data() + offsets::kDestinationRoute);
    if (!bulk.empty()) {
        PutBE32(h.data() + offsets::kBulkBytes, uint32_t(bulk.size()));
        PutBE32(h.data() + offsets::kBulkType, bulkType);
        PutBE32(h.data() + offsets::kBulkDim1, dim1 ? dim1 : uint32_t(bulk.size()));
    }
    Queue(h, std::move(bulk));
}

std::vector<Request> ScriptedMainframe::Received() {
    std::lock_guard lock(mutex_);
    return received_;
}

bool ScriptedMainframe::WaitReceived(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Counts from the start of the test, as received_ is not emptied; returns false when the limit
    // passes first.
    return cv_.wait_for(lock, limit, [&] { return received_.size() >= count; });
}

std::vector<size_t> ScriptedMainframe::DataTransfers() {
    std::lock_guard lock(mutex_);
    return dataTransfers_;
}

}  // namespace korax3300::testing
