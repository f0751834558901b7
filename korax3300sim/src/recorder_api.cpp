// Simulator::Recorder: the simulated recorder's state for tests, read on the simulator's thread.
#include "simulator_core.h"

namespace korax3300sim {

std::string Simulator::Recorder(size_t index, RecorderStatus* out) {
    std::string r = "the simulator has stopped";
    core_->Call([&] {
        if (index >= core_->devices.size()) {
            r = "no mainframe " + std::to_string(index);
            return;
        }
        MainframeModel& m = *core_->devices[index]->model;
        m.Recorder().Advance(std::chrono::steady_clock::now(), m.Config().acquisition);
        *out = m.Recorder().Status();
        for (ChannelStatus& c : out->channels) c.written += m.Config().acquisition.initialWritten;
        r.clear();
    });
    return r;
}

}  // namespace korax3300sim
