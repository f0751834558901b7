// One simulated Korax3300 (serial IES1234567, firmware 2.10.00100, back 300 ms after a reboot)
// on the dialog fixture's private bus, in this process; its log is kept for a failing test. And
// the files of a package for it: images KORAX3300.Final and KORAX3300.Fallback.
#pragma once

#include <korax3300sim/simulator.h>

#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace flashwright::ui::test {

// Intel HEX text of `size` bytes at address 0 (16 per line), with its end record.
inline std::string HexImage(size_t size) {
    std::string text;
    for (size_t at = 0; at < size; at += 16) {
        const size_t n = std::min<size_t>(16, size - at);
        char line[64];
        unsigned sum = static_cast<unsigned>(n + (at >> 8) + (at & 0xFF));
        std::snprintf(line, sizeof line, ":%02X%04X00", static_cast<unsigned>(n), static_cast<unsigned>(at));
        text += line;
        for (size_t i = 0; i < n; ++i) {
            const unsigned byte = static_cast<unsigned>((at + i) * 7 & 0xFF);
            sum += byte;
            std::snprintf(line, sizeof line, "%02X", byte);
            text += line;
        }
        std::snprintf(line, sizeof line, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += line;
    }
    return text + ":00000001FF\r\n";
}

// images.ini of a KORAX3300 package whose two images have `version`, from final.hex and
// fallback.hex.
inline std::string KoraxIni(const char* version) {
    return std::string("[Info]\nSystemType=Korax3300\nVersion=") + version + "\n[KORAX3300.Final]\nVersion=" + version +
           "\nFile=final.hex\n[KORAX3300.Fallback]\nVersion=" + version + "\nFile=fallback.hex\n";
}

class CSimulatedMainframe {
public:
    ~CSimulatedMainframe() { Stop(); }

    bool Start(const std::filesystem::path& bus, std::string* error) {
        korax3300sim::SimulatorOptions options;
        options.folder = bus.string();
        options.log = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            log_ << QString::fromUtf8(line.data(), qsizetype(line.size()));
        };
        korax3300sim::MainframeConfig mainframe;
        mainframe.serial = "IES1234567";
        mainframe.version = {2, 10, 100};
        mainframe.rebootDelayMs = 300;
        options.mainframes.push_back(mainframe);
        sim_ = korax3300sim::Simulator::Start(std::move(options), error);
        return sim_ != nullptr;
    }
    void Stop() {
        if (sim_) sim_->Stop();
        sim_.reset();
    }
    korax3300sim::Simulator* operator->() { return sim_.get(); }
    QString Log() {
        std::lock_guard lock(mutex_);
        return log_.join(QLatin1Char('\n'));
    }

private:
    std::unique_ptr<korax3300sim::Simulator> sim_;
    std::mutex mutex_;
    QStringList log_;
};

}  // namespace flashwright::ui::test
