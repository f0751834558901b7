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

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korax3300ctl {

// JSON keeps the order in which a result's members are written.
using Json = nlohmann::ordered_json;

// Exit codes (also in --help). An interrupted run ends with 128 + the signal: 130 for SIGINT,
// 143 for SIGTERM.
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

// The bounds of a run (also in --help). The driver waits 25 s for each answer of a mainframe: a
// step that makes requests gets that and 5 s to finish; list asks each mainframe for far less.
inline constexpr std::chrono::milliseconds kAnswerBound{30000};
inline constexpr std::chrono::milliseconds kListAskBound{8000};
// After the command: the session's log-off and the driver's unloading.
inline constexpr std::chrono::milliseconds kCleanupBound{10000};
// A command that takes an interrupt over (load, acquire) gets this long to stop.
inline constexpr std::chrono::milliseconds kStopBound{30000};
// The attached mainframes are known once the driver's reports have settled: the first is given
// kFirstArrival, later ones kQuiet each, kSettleBound in all.
inline constexpr std::chrono::milliseconds kFirstArrival{2000};
inline constexpr std::chrono::milliseconds kQuiet{500};
inline constexpr std::chrono::milliseconds kSettleBound{5000};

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
    bool userGiven = false;
    bool passwordStdin = false;
    std::string passwordFile;
    // Read from standard input or the file once the command line is checked (set, even when
    // empty, as soon as --password-file is given).
    std::optional<std::string> password;
    std::optional<std::string> waitText;  // --wait as given; its unit depends on the command
    std::optional<double> waitSeconds;    // --wait: seconds for reboot, milliseconds for send
    std::string command;
    std::vector<std::string> arguments;
    std::vector<uint8_t> image;           // load: the file, read before any device is touched

    // acquire
    std::vector<LONG> channels;         // --channels, in channel order; empty: all four
    std::optional<LONG> samples;        // --samples
    std::optional<double> rate;         // --rate
    std::string trigger;                // --trigger: "", "manual" or "CH:LEVEL[:rising|falling]"
    LONG triggerChannel = 0;            // a level trigger's channel, level and edge, as checked
    double triggerLevel = 0;
    bool triggerFalling = false;
    std::optional<double> preTrigger;   // --pre-trigger
    std::optional<double> timeoutSeconds;  // --timeout
    std::string csv;                    // --csv: the same as --format csv --out
    std::string format;                 // --format: "", "csv" or "hdf5"
    std::string out;                    // --out
    std::string plot;                   // --plot
    std::vector<UserScale> scales;      // --scale, in order
    // send
    LONG code = 0;                             // the message code, as checked
    std::vector<std::pair<LONG, LONG>> route;  // --route, in order
    std::vector<SendParameter> parameters;     // --int, --bool, --double, --string, --bytes, in order
    std::string read;                          // --read: the kinds to read the reply's parameters as
};

// The options of acquire and send (acquire_send_options.cpp). `a` is the option at hand and
// `value` takes the word after it. -1 when `a` is none of them, kOk when it was taken, else the
// usage exit (after a message on standard error).
int ParseAcquireSendOption(const std::string& a, const std::function<std::optional<std::string>()>& value,
                           Options* o);
// Checks the options against the command once all are read (and keeps what it read: the
// message code); -1 when they fit, else the exit.
int CheckAcquireSendOptions(Options& o);
// What acquire writes: the format ("csv" or "hdf5"; by --format, else by the file's extension,
// .h5 and .hdf5 being HDF5) and the file (--out, or --csv).
struct AcquireOutput {
    std::string format, path;
};
AcquireOutput OutputOf(const Options& o);
int Usage(const std::string& why);

// ---- Checked values (option_values.cpp) ----------------------------------------------------
// A unit word that may follow a number, and the factor that brings it to the rule's unit.
struct UnitWord {
    std::string_view word;
    double factor;
};
// What a numeric option takes: a range in its unit, whole numbers only or not, and the unit
// words it accepts (longest first, "ms" before "s").
struct NumberRule {
    std::string_view unit;  // as shown: "seconds", "samples", "Hz"
    double low = 0, high = 0;
    bool whole = false;
    std::vector<UnitWord> units;
};
// The one routine for every number a user types: the value, or nullopt after a usage message
// that names the option, the range and what is wrong (empty, not a number, not whole, outside
// the range, too large to read).
std::optional<double> CheckedNumber(std::string_view name, std::string_view text, const NumberRule& rule);
// A text that must be non-empty UTF-8 of at most maxCharacters; false after a usage message.
bool CheckedText(std::string_view name, std::string_view text, size_t maxCharacters);
bool IsUtf8(std::string_view text);
// A value for a message: quoted, with bytes that are not UTF-8 or not printable as \xNN.
std::string Shown(std::string_view text);
// The bytes of a regular file (not empty, at most maxBytes); nullopt after a usage message when
// it is missing, unreadable, a folder, FIFO or device, empty or too large. `what` leads the
// message ("the image file").
std::optional<std::vector<uint8_t>> ReadRegularFile(std::string_view what, const std::string& path, size_t maxBytes);
// A regular file that can be opened for reading; false after a usage message.
bool CheckRegularFile(std::string_view what, const std::string& path);

// ---- Bounds and signals (watchdog.cpp) ------------------------------------------------------
// The command runs on a thread of its own (Supervise, from main); the main thread ends the
// process when a step overruns or a signal comes. Call BlockInterrupts before any thread starts.
void BlockInterrupts();
int Supervise(const std::function<int()>& command);
// The step the command takes now: when it has not ended within `bound`, the process ends with
// "korax3300ctl: <overrun>" and `exit`. An empty overrun: no bound (watch).
void Step(std::string overrun, std::chrono::milliseconds bound, int exit = kTimedOut);
std::string WithinText(std::chrono::milliseconds bound);  // "within 30 s"
// The command takes SIGINT and SIGTERM over: `stop` (may be empty) runs on a thread of its own
// at the first one, and the command notices through Interrupted and ends with InterruptExit. A
// later call replaces the stop (an empty one lets go of what the previous one holds).
void HandleInterrupt(std::function<void()> stop);
bool Interrupted();
int InterruptExit();
// Runs call on a thread of its own and waits up to `bound`; false when it has not returned then
// (it goes on alone: the run must end through ExitNow).
bool Bounded(const std::function<void()>& call, std::chrono::milliseconds bound);
// Flushes the output and ends the process without running destructors.
[[noreturn]] void ExitNow(int code);

// One event of the monitor or the mainframe: its dispatch id and arguments in order.
struct Event {
    DISPID id = 0;
    std::vector<comrt::Variant> args;
    std::string Text(size_t i) const;
    double Number(size_t i) const;
    std::vector<double> Numbers(size_t i) const;
};

// A sink for one event interface.
class Sink final : public comrt::Object<Sink, IDispatch> {
public:
    HRESULT GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override;

    // `onEvent` (may be empty) is called for each event from now on, on the driver's thread.
    void OnEvent(std::function<void(const Event&)> onEvent);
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
    std::function<void(const Event&)> onEvent_;  // guarded by mutex_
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
    // The mainframes attached now: those the monitor reports once its reports have settled
    // (the driver finds the devices present at its start on a thread of its own); at most
    // kSettleBound. With `wanted`, the wait ends as soon as a mainframe of that name is known.
    std::vector<AttachedMainframe> Attached(const std::string& wanted = {});
    // The attached mainframe `name` (serial number or display name), or nullopt once the list
    // has settled without it.
    std::optional<AttachedMainframe> Find(const std::string& name);
    // Whether the mainframe is still attached after a failure: it is gone when it has left the
    // monitor's list within a second.
    bool StillAttached(const AttachedMainframe& mf);
    // Connects a mainframe object, anonymously unless --user was given. The result is the
    // driver's; *failure says what went wrong.
    HRESULT Connect(const AttachedMainframe& mf, Failure* failure);
    IDrvCtrlMainFrame* Mainframe() { return mainframe_.Get(); }
    Sink& MainframeEvents() { return mainframeEvents_->Events(); }
    // The step of asking the mainframe something (see Step): the driver's time for an answer.
    void Asking(const AttachedMainframe& mf, const std::string& doing, std::chrono::milliseconds bound = kAnswerBound);

    // The exit code for a failed call, with a message on standard error: 6 for the driver's
    // time-out, 5 for a mainframe that cannot be reached or (given mf) is no longer attached.
    int Fail(const Failure& f, const AttachedMainframe* mf = nullptr);
    // Whether the monitor has reported the mainframe `name` gone since its event `since` (waiting
    // up to `wait` for it).
    bool WentAway(const std::string& name, size_t since, std::chrono::milliseconds wait);
    // A failure of `what` with the thread's error information.
    static Failure Failed(std::string what, HRESULT hr);

    const Options& options;

private:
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
// A number as people read it (up to 10 significant digits).
std::string Number(double v);
// A number for JSON: whole values as integers, NaN and infinities as null.
Json JsonNumber(double v);
// The JSON form of a result, on standard output unless told (texts that are not UTF-8 get U+FFFD).
void PrintJson(const Json& j, bool oneLine = false, std::ostream& out = std::cout);
std::string HexCode(HRESULT hr);
// An XML text with one element per line, indented by depth (the header line kept as it is).
std::string PrettyXml(const std::string& xml);

}  // namespace korax3300ctl
