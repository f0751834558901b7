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

KORAX_RECORDING_SERVER_ENTRY_POINTS(kServer)
