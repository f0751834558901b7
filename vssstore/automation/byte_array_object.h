// The byte-array object: IPhysicalByteArray over an engine byte array, one call at a time. The
// server hands it out (OpenByteArray, CreateByteArray); vsstool makes one over the array it
// builds a package on, and lays the package there with CreateStorageOnInterface.
#pragma once

#include "StructuredStorage.h"

#include "engine/physical_byte_array.h"

namespace vssauto {

HRESULT MakeByteArrayObject(vss::CPhysicalByteArray* array, IPhysicalByteArray** out);

}  // namespace vssauto
