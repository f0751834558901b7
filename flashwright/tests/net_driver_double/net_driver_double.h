// A stand-in for the family's network mainframe driver (outside this system), for tests: the
// server library libNetDriverDouble.so registers its two classes under the class ids by which
// flashwright creates that driver, DrvConfigurationMonitor {..038E..} and DrvCtrlMainFrame
// {..0391..}, and behaves as flashwright relies on:
//
//  - PollForMainframes announces every mainframe that is up by NewMainframe (address, name), on
//    the caller's thread; Announce does so from a thread of the double.
//  - RequestMainFrameInfo and ConfigurationString give the scripted XML texts.
//  - Connect accepts a non-empty user with the mainframe's password over an accepted connection
//    type; the mainframe is named by the text of Parameters up to its first blank. Several
//    mainframe objects may be connected at once, also to the same mainframe. A refused account
//    fails with E_ACCESSDENIED, a mainframe that is unknown or down with 0x81037004 (cannot be
//    reached), a connection type it does not take with E_FAIL. A mainframe scripted to hang
//    keeps Connect (and RequestMainFrameInfo) waiting until ReleaseHangs.
//  - IImageLoader reports the scripted modules and images; LoadModuleImage reads the stream
//    whole, takes loadMs, raises the completion, keeps the bytes, and fails for a scripted
//    (module, image). IImageLoaderProgress is offered when the mainframe says so.
//  - Reboot (name or address up to the first blank or '(') takes the mainframe down; after
//    rebootMs it comes up with the versions loaded into it and announces itself from a thread
//    of its own, unless it is told not to come back.
//
// A test reaches the double's state through NetDriverDoubleControl(), from the same library
// (dlopen of the registered path gives the handle the runtime uses).
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace netdouble {

struct Image {
    std::string slot;
    std::string moduleType;
    std::string imageName;
    int major = 0, minor = 0, build = 0;
};

struct Mainframe {
    std::string address;
    std::string name;
    std::string type = "Castrel 16";  // GetMainframeInfo
    std::vector<std::vector<Image>> modules;
    std::string password = "upgrader";  // the password Connect accepts
    int connectionTypes = 1;            // VortaConnectionType bits Connect accepts (TCPIP)
    std::string infoXml;                // RequestMainFrameInfo
    std::string configurationXml =
        "<Configuration><CommunicationProtocolVersion>4.05</CommunicationProtocolVersion>"
        "</Configuration>";
    bool progress = true;                   // offers IImageLoaderProgress
    std::set<std::pair<int, int>> failing;  // (module, image) whose load fails
    int loadMs = 0;                         // how long one load takes
    int rebootMs = 20;                      // down time of a reboot
    bool comesBack = true;
    bool up = true;  // announced by polls, answers connects
    // Ordering for tests: the first connect to this mainframe waits (up to a minute) until
    // another mainframe object is connected; a disconnect from it takes this long.
    bool firstConnectWaitsForOther = false;
    int disconnectMs = 0;
    bool hangs = false;  // Connect and RequestMainFrameInfo wait for ReleaseHangs
};

struct ConnectAttempt {
    int type = 0;
    std::string parameters, userName, workstationName, password;
    bool accepted = false;
};

struct Load {
    std::string address;
    int module = 0, image = 0, major = 0, minor = 0, build = 0;
    std::vector<uint8_t> bytes;
    bool failed = false;
};

class Control {
public:
    virtual void Clear() = 0;
    virtual void AddMainframe(Mainframe mainframe) = 0;
    virtual void Update(const std::string& address, const std::function<void(Mainframe&)>& change) = 0;
    virtual Mainframe Get(const std::string& address) = 0;
    // Fires NewMainframe (address, name) from a thread of the double and waits until it was fired.
    virtual void Announce(const std::string& address, const std::string& name) = 0;
    virtual std::vector<ConnectAttempt> Attempts() = 0;
    virtual std::vector<Load> Loads() = 0;
    virtual std::vector<std::string> Reboots() = 0;  // the names the reboots were addressed to
    virtual int MostConnectedAtOnce() = 0;
    virtual int ConnectedNow() = 0;
    // From now on every load waits (up to a minute) until `count` loads have started, so that a
    // test sees loads run side by side without depending on timing; 0 turns it off.
    virtual void LoadsMeet(int count) = 0;
    // A connect while another mainframe object is connected fails with 0x81063601, as the
    // Korax3300 driver allows one connection per process.
    virtual void OneConnectionAtATime(bool on) = 0;
    // Lets every call that hangs go on (they then fail as for a mainframe that is down); later
    // calls do not hang. HangingNow: how many calls wait at this moment.
    virtual void ReleaseHangs() = 0;
    virtual int HangingNow() = 0;

protected:
    ~Control() = default;
};

}  // namespace netdouble

using NetDriverDoubleControlFn = netdouble::Control* (*)();
