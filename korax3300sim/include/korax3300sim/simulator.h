// The simulated Korax3300 mainframe: one or more devices on a simbus folder that speak the
// device side of the message protocol. Use it from tests in-process:
//
//     korax3300sim::SimulatorOptions o;
//     o.folder = tmp / "bus";
//     o.mainframes.push_back({});                       // IES0000001, attached
//     std::string err;
//     auto sim = korax3300sim::Simulator::Start(std::move(o), &err);
//     sim->Update(0, [](MainframeConfig& c) { c.replyDelayMs = 300; });
//     ...
//     sim->Stop();                                      // detaches every device cleanly
//
// or as a child process (`korax3300-sim --simbus DIR ...`, see --help), whose control socket
// speaks the same commands as Execute().
//
// Every public method is thread-safe: it runs on the simulator's own thread and returns when
// that is done, so a knob changed here holds for the next request the device reads.
#pragma once

#include <korax3300sim/acquisition.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korax3300sim {

struct FirmwareVersion {
    int major = 0;
    int minor = 0;
    int build = 0;
    // "%d.%02d.%05d", the form the driver parses.
    std::string Text() const;
    // "2.10.00100", "2.10.100" and "2.10" are all read; the major may be 0 or negative
    // ("-1.00.00000"), as a mainframe with broken firmware reports it.
    static std::optional<FirmwareVersion> Parse(std::string_view text);
    // The address field of an image's Version record: (build << 16) | (major << 8) | minor.
    static FirmwareVersion FromPacked(uint32_t packed);
    uint32_t Packed() const;
    bool operator==(const FirmwareVersion&) const = default;
};

struct Fan {
    int32_t id = 0;
    int32_t rawSpeed = 0;  // the driver shows 60 * (8415 / raw) rpm
    bool operator==(const Fan&) const = default;
};

// What one mainframe is and how it (mis)behaves. Every field can be changed while it runs.
struct MainframeConfig {
    // The device's socket is <name>.sock in the folder; empty: the serial number (with "-2",
    // "-3" ... when another device of the simulator already has that name). Fixed once added.
    std::string name;
    bool attached = true;

    // Identity: vendor requests 10 and 11, information settings.
    std::string serial;  // empty: IES000000<n>, n counting the simulator's mainframes from 1
    std::string model = "KORAX3300";
    std::string type = "KORAX3300";  // or "KORAX3300m Memory"
    FirmwareVersion version{2, 10, 100};
    std::string physicalName;  // empty: the first 10 characters of the model, "_", the serial
    uint16_t usbVersion = 0x0200;
    std::vector<uint8_t> pipes = {0x01, 0x02, 0x81, 0x82};

    // Account rules of log-on 0x105C. The anonymous log-on (empty user, workstation and
    // password) is always accepted; any other is accepted unless the user is refused or a
    // password is required and the one sent differs.
    std::set<std::string> refusedUsers;
    std::optional<std::string> requiredPassword;

    // Faults for tests.
    uint32_t replyDelayMs = 0;                // every reply waits this long (order is kept)
    std::set<uint32_t> droppedCodes;          // requests handled, their replies never sent
    std::map<uint32_t, uint16_t> errorReplies;  // request code -> error reply code (0x4000-0x4FFF)
    uint32_t takeBytes = 392;                 // image bytes kept of each firmware block
    // When not empty: the i-th block of an upload keeps takeSequence[i] bytes, the last number
    // repeating (so a test can take every block whole but the last, for example).
    std::vector<uint32_t> takeSequence;
    std::optional<uint32_t> disconnectAfterBlocks;  // answer this many more blocks, then pull the cable
    int32_t waitHint = 0;                     // W of the firmware block reply; the driver waits W/6000 ms
    // Request code -> N: instead of answering the N-th such request, the device halts its header
    // pipe 0x81 (every bulk-in request on it is answered with a stall until the host resets it).
    std::map<uint32_t, uint32_t> stallAt;
    uint32_t rebootDelayMs = 1000;            // detached time of a reboot

    // A hostile device, for robustness tests: once a host connection has had `faultAfter`
    // requests answered (counting only requests of `faultCode` when it is not 0; a close 0xFFFF
    // never counts), the next counted request and every request after it meet the fault.
    enum class Fault {
        None,
        Stall,       // nothing more is handled or sent, not even the answer to a close
        CutFrame,    // the reply's header announces bulk data (4096 bytes when it has none) that never
                     // comes; then the device stalls
        HugeLength,  // each reply's header announces 0xFFFFFFF0 bytes of bulk data; none follow
        HopCursor,   // each reply's hop cursor is 0xFFFFFFFF
        WrongCode,   // each reply carries the code 0x3FFF, which answers no request
        Flood,       // each request is handled, but answered by 64 notification bundles instead
    };
    Fault fault = Fault::None;
    uint32_t faultAfter = 0;
    uint32_t faultCode = 0;

    // Status request 0x1090: temperatures in degrees (the fifth is the second sensor the driver
    // shows) and fans.
    std::vector<int32_t> temperatures = {38, 41, 36, 37, 45};
    std::vector<Fan> fans = {{1, 168}, {2, 170}};

    // Recorder 1: acquisition timing, trigger arrival, samples (korax3300sim/acquisition.h).
    AcquisitionConfig acquisition;
};

// One entry of a notification bundle 0x5011: two 32-bit values and the bytes after them.
struct NotificationEntry {
    uint32_t first = 0;
    uint32_t second = 0;
    std::vector<uint8_t> rest;
};

struct MainframeStatus {
    size_t index = 0;
    MainframeConfig config;      // as in use (name and serial filled in)
    std::string socketPath;
    bool attached = false;
    bool rebooting = false;      // detached by a reboot, reattaching
    bool hostConnected = false;
    bool loggedOn = false;
    std::string user;            // of the current log-on; empty when anonymous or none
    int32_t completion = 0;      // last 0x4075 value
    size_t firmwareBlocks = 0;   // 0x1075 blocks received since attach
    size_t uploadBytes = 0;      // image bytes of the upload in progress or last finished
    std::string uploadState;     // "none", "receiving", "complete", "broken: ..."
    std::vector<uint8_t> pendingImage;  // the complete image that takes effect at the next reboot
    size_t reboots = 0;
    int32_t trigger[4] = {1, 0, 0, 0};  // ExtTrigInMode, ExtTrigOutMode, AlarmMode, QualInMode
    std::map<uint32_t, size_t> requestsSeen;  // code -> how many arrived
};

struct SimulatorOptions {
    std::string folder;           // the simbus folder; made (mode 0700) when missing
    std::string controlPath;      // control socket; empty: none
    bool trace = false;           // log every message received and sent
    // Where log lines go (one line per call, no newline); default: standard error.
    std::function<void(std::string_view)> log;
    std::vector<MainframeConfig> mainframes;
};

class Simulator {
public:
    // Attaches the mainframes that are marked attached. nullptr and *error on failure
    // (folder not usable, a name taken by a live device, control socket in use, bad config).
    static std::unique_ptr<Simulator> Start(SimulatorOptions options, std::string* error);
    ~Simulator();  // Stop()
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Each returns an empty string on success, else what went wrong.
    std::string Add(MainframeConfig config, size_t* index = nullptr);
    std::string Attach(size_t index);
    std::string Detach(size_t index);
    std::string Update(size_t index, const std::function<void(MainframeConfig&)>& change);
    // One knob by its control-protocol name and text value ("reply-delay", "300").
    std::string Set(size_t index, std::string_view key, std::string_view value);
    std::string Notify(size_t index, std::vector<NotificationEntry> entries);
    std::string Status(size_t index, MainframeStatus* out);
    // What recorder 1 of the mainframe and its channels hold now.
    std::string Recorder(size_t index, RecorderStatus* out);
    size_t Count();
    void SetTrace(bool on);

    // One control-protocol command line; the answer as the control socket sends it (data
    // lines, then "ok" or "error: ...", each ending in a newline).
    std::string Execute(std::string_view command);

    // Detaches every device (sockets removed, host connections closed) and ends the thread.
    void Stop();
    // True once stopped (by Stop or the control command "stop").
    bool Stopped();
    // Waits up to timeoutMs for the simulator to stop; true when it has.
    bool WaitStopped(int timeoutMs);

    struct Core;

private:
    explicit Simulator(std::unique_ptr<Core> core);
    std::unique_ptr<Core> core_;
};

// The command-line / control-protocol knob names with their help texts, for --help.
std::string KnobHelp();
// The control protocol's command list, for --help and the "help" command.
std::string ControlHelp();

}  // namespace korax3300sim
