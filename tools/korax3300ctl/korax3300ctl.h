// korax3300ctl: the technicians' and scripts' command-line client of the Korax3300 driver. It is
// a client like any other: it creates the registered driver's DrvConfiguration and DrvMainFrame
// by class id through the component runtime and uses only their automation interfaces.
//
// The pieces: the command line (Options), the driver objects a command needs (Session: the
// monitor with its events, the mainframe object when the command connects), output for people
// and as JSON, and one function per command.
#pragma once

#include <Korax3300Driver.h>
#include <SorvaneDriver.h>

#include <comrt/bstr.h>
#include <comrt/connpoint.h>
#include <comrt/object.h>
#include <comrt/variant.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korax3300ctl {

// Exit codes (also in --help).
enum Exit : int {
    kOk = 0,
    kFailed = 1,          // the driver reported a failure
    kUsage = 2,           // the command line is wrong
    kNoDriver = 3,        // the driver is not registered, or another process owns the mainframes
    kNoMainframe = 4,     // no attached mainframe has that name
    kConnectionLost = 5,  // the mainframe went away or could not be reached
    kTimedOut = 6,        // what was waited for did not happen in time
};

// A user scaling of `acquire --scale`: value in the channel's units = multiplier × volts + offset.
struct UserScale {
    LONG channel = 0;
    double multiplier = 1, offset = 0;
    std::optional<std::string> units;
};

// One parameter of `send`, as given on the command line (checked when it was parsed).
struct SendParameter {
    char kind = 'i';  // i integer, b boolean, d real, s text, x bytes
    LONG integer = 0;
    double real = 0;
    std::string text;
    std::vector<uint8_t> bytes;
};

struct Options {
    bool json = false;
    std::string user;
    bool passwordStdin = false;
    std::string passwordFile;
    std::optional<double> waitSeconds;  // --wait: seconds for reboot, milliseconds for send
    std::string command;
    std::vector<std::string> arguments;

    // acquire
    std::vector<LONG> channels;         // --channels, in channel order; empty: all four
    std::optional<LONG> samples;        // --samples
    std::optional<double> rate;         // --rate
    std::string trigger;                // --trigger: "", "manual" or "CH:LEVEL[:rising|falling]"
    std::optional<double> preTrigger;   // --pre-trigger
    std::optional<double> timeoutSeconds;  // --timeout
    std::string csv;                    // --csv: the same as --format csv --out
    std::string format;                 // --format: "", "csv" or "hdf5"
    std::string out;                    // --out
    std::string plot;                   // --plot
    std::vector<UserScale> scales;      // --scale, in order
    // send
    std::vector<std::pair<LONG, LONG>> route;  // --route, in order
    std::vector<SendParameter> parameters;     // --int, --bool, --double, --string, --bytes, in order
    std::string read;                          // --read: the kinds to read the reply's parameters as
};

// The options of acquire and send (acquire_send_options.cpp). `a` is the option at hand and
// `value` takes the word after it. -1 when `a` is none of them, kOk when it was taken, else the
// usage exit (after a message on standard error).
int ParseAcquireSendOption(const std::string& a, const std::function<std::optional<std::string>()>& value,
                           Options* o);
// Checks the options against the command once all are read; -1 when they fit, else the exit.
int CheckAcquireSendOptions(const Options& o);
// What acquire writes: the format ("csv" or "hdf5"; by --format, else by the file's extension,
// .h5 and .hdf5 being HDF5) and the file (--out, or --csv).
struct AcquireOutput {
    std::string format, path;
};
AcquireOutput OutputOf(const Options& o);
int Usage(const std::string& why);

// One event of the monitor or the mainframe: its dispatch id and arguments in order.
struct Event {
    DISPID id = 0;
    std::vector<comrt::Variant> args;
    std::string Text(size_t i) const;
    double Number(size_t i) const;
    std::vector<double> Numbers(size_t i) const;
};

// A sink for one event interface; `onEvent` (optional) runs on the driver's thread.
class Sink final : public comrt::Object<Sink, IDispatch> {
public:
    HRESULT GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override;

    std::function<void(const Event&)> onEvent;
    // The first event from index `from` on that matches, waiting until `deadline`; `at` (when
    // given) receives its index, from which a wait for what follows it starts.
    std::optional<Event> WaitFor(const std::function<bool(const Event&)>& match, size_t from,
                                 std::chrono::steady_clock::time_point deadline, size_t* at = nullptr);
    size_t Count();
    std::vector<Event> Events();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// Advises a sink on an object's connection point for `events`; unadvises when it goes.
class Subscription {
public:
    Subscription(IUnknown* source, REFIID events);
    ~Subscription();
    Sink& Events() { return *sink_.Get(); }
    bool Advised() const { return cookie_ != 0; }

private:
    ComPtr<IConnectionPoint> point_;
    ComPtr<Sink> sink_;
    DWORD cookie_ = 0;
};

struct AttachedMainframe {
    std::string name;    // the display name, e.g. KORAX3300_IES1234567
    std::string serial;  // IES1234567
};

// A failure to report: what failed, the driver's result and its description.
struct Failure {
    std::string what;
    HRESULT hr = S_OK;
    std::string description;
};

class Session {
public:
    explicit Session(const Options& options);
    ~Session();

    // Creates the monitor and subscribes to its events; kNoDriver when it cannot be created.
    int OpenMonitor();
    IDrvConfigurationMonitor* Monitor() { return monitor_.Get(); }
    Sink& MonitorEvents() { return monitorEvents_->Events(); }
    // The mainframes attached now: those the monitor reports, after the driver has had time to
    // find the devices present when it started.
    std::vector<AttachedMainframe> Attached();
    // The attached mainframe `name` (serial number or display name), waiting a while for it to
    // appear; nullopt when it does not.
    std::optional<AttachedMainframe> Find(const std::string& name);
    // Connects a mainframe object, anonymously unless --user was given. The result is the
    // driver's; *failure says what went wrong.
    HRESULT Connect(const AttachedMainframe& mf, Failure* failure);
    // The password of --password-stdin or --password-file (read once), or "".
    HRESULT Password(std::string* password, Failure* failure);
    IDrvCtrlMainFrame* Mainframe() { return mainframe_.Get(); }
    Sink& MainframeEvents() { return mainframeEvents_->Events(); }

    // The exit code for a failed call, with a message on standard error.
    int Fail(const Failure& f);
    // Whether the monitor has reported the mainframe `name` gone since its event `since` (waiting
    // up to `wait` for it).
    bool WentAway(const std::string& name, size_t since, std::chrono::milliseconds wait);
    // A failure of `what` with the thread's error information.
    static Failure Failed(std::string what, HRESULT hr);

    const Options& options;

private:
    std::optional<std::string> password_;
    ComPtr<IDrvConfigurationMonitor> monitor_;
    std::unique_ptr<Subscription> monitorEvents_;
    ComPtr<IDrvCtrlMainFrame> mainframe_;
    std::unique_ptr<Subscription> mainframeEvents_;
};

// The commands; each returns the process's exit code.
int List(Session& s);
int Watch(Session& s);
int Info(Session& s, const std::string& name);
int Status(Session& s, const std::string& name);
int Settings(Session& s, const std::string& name);
int Load(Session& s, const std::string& name, const std::string& file);
int Reboot(Session& s, const std::string& name);
int Acquire(Session& s, const std::string& name);
int Send(Session& s, const std::string& name, const std::string& code);
int Plot(const Options& o, const std::string& data, const std::string& png);

// The picture of a recorded file (plot.cpp, through libkorax3300ctl_plot.so, loaded on first
// use): LoadPlotter says why it cannot be loaded; DrawPicture draws `data` into `png` in the given
// OLE colours (none: the file's own), and says why not.
bool LoadPlotter(std::string* why);
bool DrawPicture(const std::string& data, const std::string& png, const std::vector<uint32_t>& colors,
                 std::string* why);

// The attached mainframe named on the command line (opening the monitor), or nullopt with the
// exit code in *exit after a message.
std::optional<AttachedMainframe> Named(Session& s, const std::string& name, int* exit);
// Connects, or says why not; the exit code.
int Connected(Session& s, const AttachedMainframe& mf);

// Output helpers.
std::string JsonString(std::string_view s);
// A number as people read it (up to 10 significant digits).
std::string Number(double v);
std::string HexCode(HRESULT hr);
// An XML text with one element per line, indented by depth (the header line kept as it is).
std::string PrettyXml(const std::string& xml);

}  // namespace korax3300ctl
