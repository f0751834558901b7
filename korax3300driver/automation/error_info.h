// The error-information step of the driver's automation objects: every method result other
// than S_OK is handed to ReportFailure, which puts a description of it into the calling
// thread's error information and returns the result unchanged.
//
// The description is the cause the failing request noted for the calling thread (the time-out,
// the lost connection, the mainframe's error reply with its text; failure_cause.h) when it
// explains the result. Otherwise it is the result's text: from the family's error-message
// library when its type library {8FA22420-6ECC-11D5-8EFA-005004ED952C} 1.0 is registered (the
// file registered for it is loaded once and its message table searched), else from the
// driver's own texts (a generic one for the mainframe's error replies 0x81004xxx) and the
// system's messages. The source is the ProgID of the failing class.
#pragma once

#include <comrt/message.h>
#include <comrt/unknown.h>

#include <string>

namespace korax3300 {

HRESULT ReportFailure(HRESULT hr, REFIID iid, REFCLSID clsid);

// The description ReportFailure gives hr (for the command-line client's messages and tests).
std::u16string FailureText(HRESULT hr);

// The driver's own message table (exported as ComrtMessageTable).
const comrt::MessageTableEntry* DriverMessageTable(size_t* count);

}  // namespace korax3300
