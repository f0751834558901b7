// The entry points of a recording server library (libCsvRecording.so, libHdf5Recording.so): one
// creatable class and the type library the library carries. A server's server.cpp names its
// class once (a RecordingServer) and exports the four entry points with
// KORAX_RECORDING_SERVER_ENTRY_POINTS(kServer).
//
// Compiled into the server library itself (a static library's code is), so "this module" is it.
#pragma once

#include <comrt/server.h>

namespace recording {

struct RecordingServer {
    comrt::ClassRegistration registration;  // its typeLib is the library the server carries
    HRESULT (*create)(IUnknown* outer, REFIID riid, void** ppv);
    LCID typeLibLocale = 0x0409;
};

HRESULT GetClassObject(const RecordingServer& server, REFCLSID clsid, REFIID riid, void** ppv);
// The class, then the type library from the library's own file.
HRESULT RegisterServer(const RecordingServer& server);
// The class and the type library (one that was not registered is no failure).
HRESULT UnregisterServer(const RecordingServer& server);

}  // namespace recording

#define KORAX_RECORDING_SERVER_ENTRY_POINTS(server)                                    \
    COMRT_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) { \
        return recording::GetClassObject(server, rclsid, riid, ppv);                   \
    }                                                                                  \
    COMRT_EXPORT HRESULT DllCanUnloadNow() {                                           \
        return comrt::ModuleCanUnloadNow();                                            \
    }                                                                                  \
    COMRT_EXPORT HRESULT DllRegisterServer() {                                         \
        return recording::RegisterServer(server);                                      \
    }                                                                                  \
    COMRT_EXPORT HRESULT DllUnregisterServer() {                                       \
        return recording::UnregisterServer(server);                                    \
    }
