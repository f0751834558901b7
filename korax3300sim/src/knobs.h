// The settings of a simulated mainframe by name: one table serves the command line
// (--KEY VALUE), the control protocol (KEY=VALUE), Simulator::Set and the help texts, so a
// knob is named, parsed, checked and shown in one place.
#pragma once

#include <korax3300sim/simulator.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korax3300sim {

// Sets one knob; an empty result on success, else why the value is refused.
std::string ApplyKnob(MainframeConfig& c, std::string_view key, std::string_view value);
bool IsKnob(std::string_view key);
// Knobs that only make sense before a mainframe is added ("name", "attached").
bool IsAddOnlyKnob(std::string_view key);
// The whole configuration checked at once (string lengths, status reply room, ...).
std::string ValidateConfig(const MainframeConfig& c);
// Every knob with its current value as text (a required password shows as "set").
std::vector<std::pair<std::string, std::string>> ShowKnobs(const MainframeConfig& c);

// Numbers as the knobs read them: decimal, or hexadecimal with 0x.
bool ParseNumber(std::string_view text, long long* out);

}  // namespace korax3300sim
