// korax3300ctl plot, and the picture of acquire --plot: both through libkorax3300ctl_plot.so
// (plot/plot.h), which is loaded only here, when a picture is asked for, so that no other
// command loads Qt.
#include "plot/plot.h"
#include "korax3300ctl.h"

#include <os/module.h>
#include <os/output_file.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace korax3300ctl {
namespace {

constexpr int kWidth = 1280, kHeight = 720;

Korax3300ctlPlotFunction g_plot = nullptr;

}  // namespace

bool LoadPlotter(std::string* why) {
    if (g_plot) return true;
    void* module = os::LoadProgramModule(kKorax3300ctlPlotModule, why);
    if (!module) return false;
    g_plot = reinterpret_cast<Korax3300ctlPlotFunction>(dlsym(module, kKorax3300ctlPlotEntry));
    if (!g_plot) *why = std::string("it has no entry point ") + kKorax3300ctlPlotEntry;
    return g_plot != nullptr;
}

bool DrawPicture(const std::string& data, const std::string& png, const std::vector<uint32_t>& colors,
                 std::string* why) {
    if (!LoadPlotter(why)) return false;
    Korax3300ctlPlotRequest request{
        data.c_str(), png.c_str(), kWidth, kHeight, colors.empty() ? nullptr : colors.data(), colors.size()};
    char error[1024] = {};
    if (g_plot(&request, error, sizeof error) == 0) return true;
    *why = error;
    return false;
}

int Plot(const Options& o, const std::string& data, const std::string& png) {
    if (!CheckRegularFile("the recorded file", data)) return kUsage;
    std::string why;
    if (FAILED(os::COutputFile::Check(png, &why))) return Usage(why);
    if (!LoadPlotter(&why)) {
        std::cerr << "korax3300ctl: the plot module " << kKorax3300ctlPlotModule << " cannot be loaded: " << why
                  << "\n";
        return kNoDriver;
    }
    if (!DrawPicture(data, png, {}, &why)) {
        std::cerr << "korax3300ctl: no picture of " << data << ": " << why << "\n";
        return kFailed;
    }
    // A picture on standard output leaves the program's own line to standard error.
    std::ostream& text = os::COutputFile::KindOf(png) == os::COutputFile::Kind::Descriptor ? std::cerr : std::cout;
    if (o.json)
        PrintJson({{"data", data}, {"picture", png}}, false, text);
    else
        text << "drew " << png << " from " << data << "\n";
    return kOk;
}

}  // namespace korax3300ctl
