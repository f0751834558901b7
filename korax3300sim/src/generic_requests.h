// The diagnostic requests every level of the simulated device answers (the mainframe, recorder 1
// and its channels 1 to 4), beside that level's own table: what a technician's generic message
// (IDrvCtrlCommand, korax3300ctl send) reaches wherever it is routed, with replies a test can
// predict from the request alone.
//
//   echo 0x1F00 (S layout, then the parameters the layout names)
//       -> 0x1F00 (S where, then the same parameters, written again by the device)
//   bulk pattern 0x1F01 (I element type, I count)
//       -> 0x1F01 (S where, I type, I count) and a bulk array of `count` elements, element k
//          being k (strings: k in decimal)
//
// Layout letters: I integer (booleans travel as integers), D real, S string, B byte array.
// "where" names the level that answered: "mainframe", "recorder 1", "channel 2".
#pragma once

#include "request_table.h"

#include <string>

namespace korax3300sim {

inline constexpr uint32_t kCodeEcho = 0x1F00;
inline constexpr uint32_t kCodeBulkPattern = 0x1F01;
// The longest bulk pattern one request may ask for.
inline constexpr uint32_t kMaxPatternElements = 4096;

// The readable name of a diagnostic request, or nullptr when `code` is none.
const char* GenericRequestName(uint32_t code);

// Answers the diagnostic request `request` (its code named by GenericRequestName) at the level
// `where`; a request whose parameters do not match its layout gets the error reply "bad
// parameters". *shown receives the parameters as the trace prints them.
Message AnswerGeneric(const Message& request, const std::string& where, std::string* shown);

}  // namespace korax3300sim
