// mainframe_info: a small client of the installed Korax3300 suite, built against its headers and
// pkg-config files only. Like every client it never links a server: it creates the Korax3300
// driver's configuration monitor by class id through the component runtime, which finds the
// driver in the registry (the per-user one over the machine-wide one), and calls it through the
// SorvaneDriver interfaces.
//
//   mainframe_info SERIAL...   the driver's version, then each mainframe's type and firmware
//
// Exit code 0 when every mainframe answered, 1 when one did not, 2 for a usage error, 3 when the
// driver cannot be created.
#include <Korax3300Driver.h>
#include <SorvaneDriver.h>

#include <comrt/activation.h>
#include <comrt/bstr.h>
#include <comrt/message.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// A mainframe that was just plugged in is known to the driver once its USB kit has seen it
// arrive; it is asked again for this long.
constexpr auto kArrivalPatience = std::chrono::seconds(10);

int Show(IDrvConfigurationMonitor* monitor, const char* serial) {
    const comrt::BStr name = comrt::BStr::FromUtf8(serial);
    comrt::BStr type;
    LONG major = 0, minor = 0, build = 0;
    HRESULT hr = E_FAIL;
    const auto deadline = std::chrono::steady_clock::now() + kArrivalPatience;
    do {
        hr = monitor->RequestMainframeType(name.Get(), type.ReleaseAndGetAddressOf());
        if (SUCCEEDED(hr)) hr = monitor->RequestFirmwareVersion(name.Get(), &major, &minor, &build);
        if (SUCCEEDED(hr)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < deadline);
    if (FAILED(hr)) {
        std::fprintf(stderr, "mainframe_info: %s: 0x%08X %s\n", serial, static_cast<unsigned>(hr),
                     comrt::MessageText(hr).c_str());
        return 1;
    }
    std::printf("%s: %s, firmware %ld.%02ld.%05ld\n", serial, type.Utf8().c_str(), long(major), long(minor),
                long(build));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: mainframe_info SERIAL...\n", stderr);
        return 2;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
    int exit = 0;
    {
        ComPtr<IDrvConfigurationMonitor> monitor;
        const HRESULT hr = CoCreateInstance(CLSID_DrvConfiguration, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_IDrvConfigurationMonitor,
                                            reinterpret_cast<void**>(monitor.GetAddressOf()));
        if (FAILED(hr)) {
            std::fprintf(stderr, "mainframe_info: the Korax3300 driver cannot be created: 0x%08X %s\n",
                         static_cast<unsigned>(hr), comrt::LastActivationError().c_str());
            exit = 3;
        } else {
            LONG major = 0, minor = 0, build = 0;
            monitor->RequestCurrentVersion(&major, &minor, &build);
                    // The build number is -1 when the driver gives none.
            std::printf("Korax3300 driver %ld.%02ld", long(major), long(minor));
            if (build >= 0) std::printf(".%05ld", long(build));
            std::printf("\n");
            for (int i = 1; i < argc; ++i)
                if (Show(monitor.Get(), argv[i]) != 0) exit = 1;
        }
    }
    CoFreeUnusedLibraries();
    CoUninitialize();
    return exit;
}
