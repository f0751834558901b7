// libCsvRecording.so: the entry points of the CSV recording server: the class CsvRecording and
// the SorvaneRecording type library, which this server carries.
#include "csv_recording.h"
#include "recording_server.h"

namespace {

const recording::RecordingServer kServer{
    {CLSID_CsvRecording, "CSV Recording", "Sorvane.CsvRecording.1", "Sorvane.CsvRecording", "Free",
     LIBID_SorvaneRecording},
    &csvrec::CreateCsvRecording,
};

}  // namespace

COMRT_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    return recording::GetClassObject(kServer, rclsid, riid, ppv);
}

COMRT_EXPORT HRESULT DllCanUnloadNow() { return comrt::ModuleCanUnloadNow(); }

COMRT_EXPORT HRESULT DllRegisterServer() { return recording::RegisterServer(kServer); }

COMRT_EXPORT HRESULT DllUnregisterServer() { return recording::UnregisterServer(kServer); }
