// libHdf5Recording.so: the entry points of the HDF5 recording server: the class Hdf5Recording
// and the Hdf5Recording type library, which this server carries.
#include "hdf5_recording.h"
#include "recording_server.h"

namespace {

const recording::RecordingServer kServer{
    {CLSID_Hdf5Recording, "HDF5 Recording", "Sorvane.Hdf5Recording.1", "Sorvane.Hdf5Recording", "Free",
     LIBID_Hdf5Recording},
    &hdf5rec::CreateHdf5Recording,
};

}  // namespace

KORAX_RECORDING_SERVER_ENTRY_POINTS(kServer)
